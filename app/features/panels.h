// The contract between the main window shell and the panels.
//
// Each panel area (app/features/<area>/) builds a static library named
// qvr_app_<area> (qvr_app_devices, qvr_app_monitor, qvr_app_keyboard,
// qvr_app_sender, qvr_app_routing, qvr_app_preferences) and defines the
// factory of its panel declared below. The shell calls a factory only when
// that library exists (the build defines QVR_HAVE_<AREA>_PANEL); until then
// the slot shows the panel's title.
//
// A factory returns a new widget that the shell takes over (Gtk::manage) and
// shows (show(), not show_all(): a panel shows its own children). The
// inputs live longer than every panel. A panel that throws while it is built
// is replaced by MidiVelmoraErrorWidget and the failure is logged.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "app/core/async.h"

namespace qvr::ui {

class MIDIClient;
class PreferencesController;
class VirtualSourceController;
class SavedRoutesController;
class WindowService;
class FileDialogService;
class RealUrlLauncher;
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

// Six callbacks held by the main window and filled in by the Monitor panel;
// the shell runs them for Ctrl+S, Ctrl+Shift+S, Ctrl+O, Ctrl+K, Ctrl+F,
// Ctrl+C and for the "menuAction" call of the window channel. The Monitor
// panel clears them when it is destroyed.
struct MonitorActions {
  std::function<void()> saveLog, saveCsv, openLog, clear, find, copy;
  // The callback of that name, or nullptr for an unknown name.
  std::function<void()>* byName(const std::string& name) {
    if (name == "saveLog") return &saveLog;
    if (name == "saveCsv") return &saveCsv;
    if (name == "openLog") return &openLog;
    if (name == "clear") return &clear;
    if (name == "find") return &find;
    if (name == "copy") return &copy;
    return nullptr;
  }
};

struct DevicesPanelInputs {
  MIDIClient& client;
  RefreshTicker& ticker;
  VirtualSourceController& virtualSource;
  std::function<LinuxMidiAccess()> checkMidiAccess;
  PreferencesController& preferences;
};

struct MonitorPanelInputs {
  MIDIClient& client;
  PreferencesController& preferences;  // current().monitor, listen for changes
  WindowService& windows;
  FileDialogService& files;
  MonitorActions& actions;
};

struct KeyboardPanelInputs {
  MIDIClient& client;
  PreferencesController& preferences;  // current().monitor.middleC3
};

struct SenderPanelInputs {
  MIDIClient& client;
  RefreshTicker& ticker;
  WindowService& windows;
  VirtualSourceController& virtualSource;
  PreferencesController& preferences;  // monitor.middleC3, monitor.programFromOne
};

struct RoutingPanelInputs {
  MIDIClient& client;
  RefreshTicker& ticker;
  SavedRoutesController& savedRoutes;
};

Gtk::Widget* createDevicesPanel(const DevicesPanelInputs& inputs);
Gtk::Widget* createMonitorPanel(const MonitorPanelInputs& inputs);
Gtk::Widget* createKeyboardPanel(const KeyboardPanelInputs& inputs);
Gtk::Widget* createSenderPanel(const SenderPanelInputs& inputs);
Gtk::Widget* createRoutingPanel(const RoutingPanelInputs& inputs);

// The preferences dialog: modal, transient for `parent`; completes when it
// is closed.
Task<void> showPreferencesDialog(Gtk::Window& parent, PreferencesController& preferences,
                                 RealUrlLauncher& urlLauncher);

}  // namespace qvr::ui
