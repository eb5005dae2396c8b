// What a panel gets from the window that hosts it (the main window shell or
// the stand-alone keyboard window), and how it gives the window its commands.
//
// A panel area (app/features/<area>/) is a static library qvr_app_<area>
// whose factory takes a PanelContext and returns a new widget; the host takes
// the widget over and destroys it when the panel leaves the window (a UI mode
// switch removes the Sender and Routing panels). Adding a panel is one row in
// the shell's destination table (app/main/destinations.cpp) and one entry in
// the list of panel areas (app/features/CMakeLists.txt).
//
// Rules every panel keeps:
//   - Everything it starts (timers, idles, signal connections, coroutines)
//     goes through one `Lifetime lifetime_` member, declared last
//     (app/base/lifetime.h); coroutines check `lifetime_.token()` after every
//     co_await.
//   - Its commands are actions of its own Gio::SimpleActionGroup, installed
//     with `context.actions.install(prefix, group, accels)`; shortcuts are
//     accelerators there, never decoded keys.
//   - Every text it shows is set through localize() (app/l10n/l10n.h), so a
//     language change retranslates it in place: panels are never rebuilt for
//     a language change and keep all their state.
//   - State that must outlive the panel itself (it is destroyed by a switch
//     to simple mode) lives in `context.memory<T>()`.
#pragma once

#include <giomm/simpleactiongroup.h>
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/core/shortcuts.h"
#include "app/core/support_report.h"

namespace qvr::ui {

class MIDIClient;
class PreferencesController;
class VirtualSourceController;
class SavedRoutesController;
class PortTimeline;
class WindowService;
class FileDialogService;
class UrlLauncher;
enum class LinuxMidiAccess;

// Every increment asks the port-showing panels (Devices, Sender, Routing) to
// reload their port lists.
class RefreshTicker {
 public:
  int value() const { return value_; }
  void increment() {
    ++value_;
    changed_.emit(value_);
  }
  sigc::signal<void(int)>& signalChanged() { return changed_; }

 private:
  int value_ = 0;
  sigc::signal<void(int)> changed_;
};

// The window's record of its input connections, shared by the shell's
// automatic connection and the panels: which inputs are connected (by port
// id), and which the user switched off by hand (by display name, so that a
// device plugged in again keeps the choice). Automatic connection leaves a
// switched-off input alone until the user switches it on again or turns
// automatic input connection off and on.
class InputConnections {
 public:
  bool connected(const std::string& id) const { return connected_.count(id) > 0; }
  const std::set<std::string>& connectedIds() const { return connected_; }
  void setConnected(const std::string& id, bool on) {
    if (on ? connected_.insert(id).second : connected_.erase(id) > 0) changed_.emit();
  }

  bool switchedOff(const std::string& name) const { return switchedOff_.count(name) > 0; }
  void setSwitchedOff(const std::string& name, bool off) {
    if (off ? switchedOff_.insert(name).second : switchedOff_.erase(name) > 0) changed_.emit();
  }
  // Inputs (by id) whose connection another program ended while the port
  // stayed: automatic connection leaves them alone, as if the user had
  // switched them off, until the port goes away or the user connects it.
  bool released(const std::string& id) const { return released_.count(id) > 0; }
  void setReleased(const std::string& id, bool on) {
    if (on ? released_.insert(id).second : released_.erase(id) > 0) changed_.emit();
  }
  void clearSwitchedOff() {
    if (switchedOff_.empty()) return;
    switchedOff_.clear();
    changed_.emit();
  }

  // Emitted after every change.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  std::set<std::string> connected_;
  std::set<std::string> switchedOff_;
  std::set<std::string> released_;
  sigc::signal<void()> changed_;
};

// Makes action groups reachable from anywhere in a window — whatever has the
// keyboard focus, also when the focused widget was hidden — and binds their
// accelerators on the application.
class ActionHost {
 public:
  virtual ~ActionHost() = default;
  // Installs `group` as "<prefix>.<action>" for the life of the panel being
  // built (the host removes it when it destroys the panel), and binds the
  // accelerators the panel declares for its actions in `accels` (the table
  // its tooltips read too). Installing a prefix again replaces the earlier
  // group.
  virtual void install(const std::string& prefix, Glib::RefPtr<Gio::SimpleActionGroup> group,
                       std::vector<ActionAccels> accels = {}) = 0;
  // Activates "<prefix>.<action>" if it is installed and enabled; returns
  // whether it ran.
  virtual bool activate(const std::string& detailedName) = 0;
};

// Everything a panel may use. References stay valid for the panel's whole
// life; the panel must not keep them beyond it.
struct PanelContext {
  MIDIClient& client;
  PreferencesController& preferences;
  RefreshTicker& ticker;
  VirtualSourceController& virtualSource;
  SavedRoutesController& savedRoutes;
  WindowService& windows;
  FileDialogService& files;
  UrlLauncher& urls;
  std::function<LinuxMidiAccess()> checkMidiAccess;
  ActionHost& actions;
  // Makes this panel the shown one (and stores the choice), e.g. before a
  // command of the panel runs from another page.
  std::function<void()> reveal;
  // Whether this panel is the shown one now.
  std::function<bool()> isShown;
  // The panel's slot for state that outlives the panel widget (kept for the
  // window's life).
  std::shared_ptr<void>& memorySlot;
  // The window's input connections (shared with the shell's automatic
  // connection).
  InputConnections& inputConnections;
  // The ports that came and went while the program ran.
  PortTimeline& timeline;

  // The panel's kept state of type T, created on first use.
  template <class T>
  std::shared_ptr<T> memory() const {
    if (!memorySlot) memorySlot = std::make_shared<T>();
    return std::static_pointer_cast<T>(memorySlot);
  }
};

using PanelFactory = std::function<Gtk::Widget*(const PanelContext&)>;

// The preferences dialog: modal, transient for `parent`; completes when it
// is closed.
Task<void> showPreferencesDialog(Gtk::Window& parent, PreferencesController& preferences,
                                 UrlLauncher& urlLauncher,
                                 SupportConfig supportConfig = SupportConfig::standard());

}  // namespace qvr::ui
