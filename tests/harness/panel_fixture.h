// A panel on its own, the way the main window hosts it: built by its factory
// with a PanelContext of fakes (engine client, desktop services) and real
// preferences in a scratch directory, in a window of the test application
// so that its actions and accelerators work.
//
//   uitest::PanelFixture f;
//   f.client.addInput("14:0", "Midi Through Port-0");
//   Gtk::Window& w = f.mount(qvr::ui::createDevicesPanel, 900, 600);
//   uitest::press(w, "devices-refresh");
//   EXPECT_TRUE(f.actions().activate("monitor.clear"));
//
// In a `seq` test the panel talks to the real engine library instead:
//   ui::EngineClient engine;  (after the library is loaded and initialised,
//   see app/core/tests/engine_client_seq_test.cpp)
//   f.engine = &engine;
#pragma once

#include <filesystem>
#include <memory>

#include "app/core/midi_access.h"
#include "app/core/port_timeline.h"
#include "app/core/preferences_controller.h"
#include "app/core/saved_routes.h"
#include "app/core/virtual_source.h"
#include "app/features/panel_host.h"
#include "app/features/window_actions.h"
#include "tests/harness/fake_midi_client.h"
#include "tests/harness/fake_services.h"

namespace qvr::uitest {

class PanelFixture {
 public:
  // English, automatic connection off; change `prefs` before mount().
  PanelFixture();
  ~PanelFixture();
  PanelFixture(const PanelFixture&) = delete;
  PanelFixture& operator=(const PanelFixture&) = delete;

  FakeMIDIClient client;
  // Set before mount() to hand the panel another client instead of the fake
  // (a real EngineClient in the sequencer tests).
  ui::MIDIClient* engine = nullptr;
  FakeFileDialogService files;
  FakeUrlLauncher urls;
  FakeWindowService windows;
  ui::RefreshTicker ticker;
  ui::AppPreferences prefs;              // the initial preferences
  ui::LinuxMidiAccess access = ui::LinuxMidiAccess::ok;  // what the access check answers
  bool shown = true;                     // what context.isShown() answers
  int reveals = 0;                       // how often context.reveal() was called
  std::shared_ptr<void> memory;          // the panel's kept state
  ui::InputConnections inputConnections;  // the window's input connections
  ui::PortTimeline timeline;              // the ports that came and went

  // Created on first use, from `prefs`.
  ui::PreferencesController& preferences();
  ui::VirtualSourceController& virtualSource();
  ui::SavedRoutesController& savedRoutes();
  const std::filesystem::path& directory() const { return dir_; }

  // A context for building a panel by hand (valid while the fixture lives).
  ui::PanelContext context();
  // Builds the panel in a new window (theme applied, laid out).
  Gtk::Window& mount(const ui::PanelFactory& factory, int width = 1000, int height = 700);
  // The mounted panel, and the window's action host.
  Gtk::Widget& panel() { return *panel_; }
  ui::WindowActions& actions() { return *actions_; }
  // Destroys the panel (as a switch to simple mode does) and keeps the window.
  void destroyPanel();
  // Builds the panel again in the same window after destroyPanel (as a
  // switch back to advanced mode does); it finds its kept state in `memory`.
  Gtk::Widget& rebuild(const ui::PanelFactory& factory);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ui::PreferencesController> preferences_;
  std::unique_ptr<ui::VirtualSourceController> virtualSource_;
  std::unique_ptr<ui::SavedRoutesController> savedRoutes_;
  Gtk::Box* root_ = nullptr;
  Gtk::Widget* panel_ = nullptr;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<ui::WindowActions> actions_;
  // The panel's view of the host: records the prefixes it installs so they
  // leave the window with the panel, as in the shell.
  class Host;
  std::unique_ptr<Host> host_;
};

}  // namespace qvr::uitest
