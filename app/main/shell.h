// The main window's content: the navigation rail, the panels and what they
// share (selected panel, refresh ticker, monitor actions), the keyboard
// shortcuts, automatic input connection and the window channel handler.
#pragma once

#include <gtkmm.h>

#include <array>
#include <string>
#include <vector>

#include "app/main/app_root.h"
#include "app/main/window_channel.h"
#include "app/theme/components.h"

namespace qvr::ui {

class CvlRailButton;

// What a panel slot shows until its panel's area is part of the build.
Gtk::Widget* placeholderPanel(const Glib::ustring& title);

// One destination of the rail: icon above label (label hidden when compact).
class RailButton : public Gtk::Button {
 public:
  RailButton(const std::string& key, const std::string& icon, const Glib::ustring& label);
  void setSelected(bool selected);
  void setCompact(bool compact);
  bool isCompact() const { return compact_; }
  Glib::ustring labelText() const { return label_.get_text(); }

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box indicator_{Gtk::ORIENTATION_HORIZONTAL};
  Icon icon_;
  Gtk::Label label_;
  bool compact_ = false;
};

class Shell : public Gtk::Box {
 public:
  static constexpr int kMonitorIndex = 1;
  static constexpr double kCompactBelow = 620;

  Shell(AppServices services, ShellState& state, bool openSettings);
  ~Shell() override;

  // The panels of the current UI mode.
  int panelCount() const;
  // The panel shown: the selected index, or 0 when it is beyond the panels.
  int shownIndex() const;
  bool isCompact() const { return compact_; }

  // Key handler of the shell; true when handled.
  bool onKey(const GdkEventKey* event, int panelCount);
  void runMonitorAction(const std::string& name);
  Task<void> openPreferences();
  void selectPanel(int index);
  // One pass of automatic input connection.
  Task<void> autoConnectPass();

  // Test hooks: how often the preferences dialog was asked for.
  int preferencesRequests() const { return preferencesRequests_; }
  Gtk::Stack& stack() { return stack_; }
  Gtk::Widget* panel(int index) const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;

 private:
  void setup();
  void applyMode();
  void applyCompact(bool compact);
  void updateSelection();
  Gtk::Widget* buildPanel(int index);
  nlohmann::json onNativeCall(const MethodCall& call);
  Task<void> openKeyboard();
  Task<void> persistMainTopmost(bool on);
  void onToplevelActive();

  AppServices services_;
  ShellState& state_;
  bool openSettings_;
  bool compact_ = false;
  bool advanced_ = false;
  bool preferencesOpen_ = false;
  int preferencesRequests_ = 0;
  bool wasActive_ = true;

  Gtk::Box rail_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box destinations_{Gtk::ORIENTATION_VERTICAL};
  std::vector<RailButton*> railButtons_;
  Gtk::Button settings_;
  Icon settingsIcon_{"gear", 20};
  CvlRailButton* promo_ = nullptr;
  Gtk::Separator divider_{Gtk::ORIENTATION_VERTICAL};
  ToastOverlay overlay_;
  Gtk::Stack stack_;
  std::array<Gtk::Widget*, 5> panels_{};

  sigc::connection autoConnectTimer_;
  sigc::connection prefsChanged_;
  sigc::connection compactIdle_;
  sigc::connection activeWatch_;
  sigc::connection windowKeys_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
