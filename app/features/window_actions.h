// The action host of a window: the action groups of the window itself
// ("win") and of its panels ("monitor", "keyboard", …), inserted into the
// toplevel window so that they are reachable whatever has the keyboard focus
// (also when the focused widget was hidden), and their accelerators bound on
// the application.
#pragma once

#include <gtkmm.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/features/panel_host.h"

namespace qvr::ui {

class WindowActions : public ActionHost {
 public:
  // `anchor` is a widget of the window (the shell); the groups are inserted
  // into its toplevel once it has one, and taken out again when this host is
  // destroyed.
  explicit WindowActions(Gtk::Widget& anchor);
  ~WindowActions() override;

  void install(const std::string& prefix, Glib::RefPtr<Gio::SimpleActionGroup> group,
               std::vector<ActionAccels> accels = {}) override;
  bool activate(const std::string& detailedName) override;
  // Binds accelerators to "prefix.action" whether or not that action exists
  // yet (a panel may install it later).
  void setAccels(const std::string& detailedName, std::vector<Glib::ustring> accels);
  // Takes a group out of the window. Its accelerators stay bound: without
  // an action they do nothing, and a group installed again under the same
  // prefix finds them.
  void uninstall(const std::string& prefix);

  // Accelerators that text fields use themselves (copy, cut, paste, select
  // all, undo): while a text field has the focus they are unbound, so the
  // field gets the key.
  static bool isTextEditingAccel(const Glib::ustring& accel);

 private:
  void attach();
  void detachFromWindow();
  void insert(const std::string& prefix, const Glib::RefPtr<Gio::SimpleActionGroup>& group);
  void remove(const std::string& prefix, const Glib::RefPtr<Gio::SimpleActionGroup>& group);
  // Binds every accelerator on the application (text-editing ones only while
  // no text field has the focus).
  void bindAccels();
  void onFocusChanged(Gtk::Widget* focus);

  Gtk::Widget& anchor_;
  Gtk::Window* window_ = nullptr;
  std::map<std::string, Glib::RefPtr<Gio::SimpleActionGroup>> groups_;
  // "prefix.action" (detailed) → accelerators.
  std::map<std::string, std::vector<Glib::ustring>> accels_;
  bool textFocus_ = false;
  sigc::connection focusWatch_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
