// The application root: the view the launcher shows, the preferences-driven
// theme and language (ReactiveApp), the UI scale (ScaledApp), and the roots
// of the main window (MainWindowApp) and of the keyboard window
// (KeyboardWindowApp).
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/base/async.h"
#include "app/core/desktop_services.h"
#include "app/core/midi_access.h"
#include "app/core/midi_client.h"
#include "app/core/port_timeline.h"
#include "app/core/preferences_controller.h"
#include "app/core/saved_routes.h"
#include "app/core/virtual_source.h"
#include "app/features/panel_host.h"
#include "app/l10n/app_localizations.h"
#include "app/main/destinations.h"
#include "app/main/screenshot.h"

namespace qvr::ui {

class AppLog;
class Shell;

// Magnifies everything inside by the UI scale: the stylesheet and every
// custom drawing are sized with Theme::scale(); the logical size is the
// device size divided by the scale.
class ScaledApp : public Gtk::Box {
 public:
  ScaledApp(double scale, Gtk::Widget* child);
  double scale() const { return scale_; }
  void setScale(double scale) { scale_ = effective(scale); }
  // A scale not greater than 0 (or not a number) counts as 1.0.
  static double effective(double scale);

 private:
  double scale_;
};

// Follows the preferences: the stylesheet follows themeMode (the desktop's
// preference for system) and the clamped uiScale; a change of language gives
// the content the new message set and retranslates it in place (nothing is
// rebuilt, so every panel keeps its state).
class ReactiveApp : public Gtk::Box {
 public:
  using Builder = std::function<Gtk::Widget*()>;
  ReactiveApp(PreferencesController& preferences, Builder build);
  ~ReactiveApp() override;

  const Locale& locale() const { return locale_; }
  bool darkActive() const;
  double scale() const;
  Gtk::Widget* content() const { return content_; }

 private:
  void refresh();
  void build();
  void retranslate();
  PreferencesController& preferences_;
  Builder build_;
  ScaledApp* scaled_ = nullptr;
  Gtk::Widget* content_ = nullptr;
  std::optional<Locale> shownLocale_;
  Locale locale_;
  Lifetime lifetime_;
};

// buildThemedApp(controller, child): the themed, scaled, localized root.
ReactiveApp* buildThemedApp(PreferencesController& preferences, ReactiveApp::Builder build);

// The services every root shares; created once at start. Tests hand in
// fakes for any of them.
struct AppServices {
  MIDIClient& client;
  PreferencesController& preferences;
  WindowService& windows;
  FileDialogService& files;
  UrlLauncher& urls;
  std::function<LinuxMidiAccess()> checkMidiAccess = [] { return checkLinuxMidiAccess(); };
};

// What the main window keeps for its whole life, outside the widgets: the
// controllers the panels share (they exist before any panel is built) and
// each panel's kept state.
struct ShellState {
  ShellState(MIDIClient& client, PreferencesController& preferences)
      : virtualSource(std::make_unique<VirtualSourceController>(client, preferences)),
        savedRoutes(std::make_unique<SavedRoutesController>(client, preferences)) {}

  int selected = 0;
  bool started = false;
  std::set<std::string> triedInputs;
  // The inputs of the last listing (id → display name): an input that went
  // away (or whose number another port took) loses its connection, and its
  // address may be tried again.
  std::map<std::string, std::string> listedInputs;
  bool listedOnce = false;
  // The window's timeline of ports coming and going (the process's one, which
  // the support report carries).
  PortTimeline& timeline = PortTimeline::instance();
  // Listings of the shell's port following, counted as they arrive, and the
  // last one the timeline recorded: an older listing never follows a newer.
  std::uint64_t portListings = 0;
  std::uint64_t timelineListing = 0;
  std::string lastAutoConnectFailure;
  RefreshTicker ticker;
  InputConnections inputConnections;
  std::unique_ptr<VirtualSourceController> virtualSource;
  std::unique_ptr<SavedRoutesController> savedRoutes;
  // Destination key → the panel's kept state (PanelContext::memory).
  std::map<std::string, std::shared_ptr<void>> panelMemory;
};

// The context of the panel `key` in a window with these services and this
// state: the one place a PanelContext is made. `actions` is the host's action
// host for this panel, `reveal` shows the panel and `isShown` says whether it
// is the shown one.
PanelContext panelContext(const AppServices& services, ShellState& state, const std::string& key,
                          ActionHost& actions, std::function<void()> reveal,
                          std::function<bool()> isShown);

// Root of the main window: the shell inside the screenshot boundary, themed.
class MainWindowApp {
 public:
  MainWindowApp(AppServices services, ScreenshotKey key, bool openSettings);
  ~MainWindowApp();
  ReactiveApp* build();
  ShellState& state() { return state_; }
  Shell* shell() const;
  // The panels the shell hosts (tests put stand-ins in); before build().
  void setDestinations(std::vector<Destination> destinations) {
    destinations_ = std::move(destinations);
  }

 private:
  AppServices services_;
  ScreenshotKey key_;
  bool openSettings_;
  ShellState state_;
  std::vector<Destination> destinations_ = standardDestinations();
};

class WindowActions;

// Root of the stand-alone keyboard window: the Keyboard panel with its own
// engine client, ticker and actions.
class KeyboardWindowApp {
 public:
  KeyboardWindowApp(AppServices services, ScreenshotKey key);
  ~KeyboardWindowApp();
  ReactiveApp* build();

 private:
  AppServices services_;
  ScreenshotKey key_;
  ShellState state_;
  std::unique_ptr<WindowActions> actions_;
};

// The widget the launcher puts into its window. Start-up mounts the
// content into it; the host hears about the first frame or a failed start.
class AppView : public Gtk::EventBox {
 public:
  // The keyboard window's width and least height (logical pixels): two
  // octaves of keys about 60 wide, and the panel's controls above them.
  static constexpr int kKeyboardWindowWidth = 880;
  static constexpr int kKeyboardWindowMinHeight = 440;
  using FirstFrame = std::function<void()>;
  using StartFailed = std::function<void(const std::string&)>;
  AppView(FirstFrame firstFrame, StartFailed startFailed);
  ~AppView() override;

  void mountMainWindow(std::unique_ptr<PreferencesController> preferences, ScreenshotKey key,
                       bool openSettings);
  void mountKeyboardWindow(std::unique_ptr<PreferencesController> preferences, ScreenshotKey key);
  void reportStartFailed(const std::string& reason);
  // Opens the keyboard window through the window service and remembers it.
  Task<void> openKeyboardWindow();

  PreferencesController* preferences() const { return preferences_.get(); }
  MIDIClient& client() { return client_; }
  MainWindowApp* mainApp() const { return mainApp_.get(); }
  const Lifetime& lifetime() const { return lifetime_; }

 private:
  void mount(Gtk::Widget* root);
  AppServices services();
  FirstFrame firstFrame_;
  StartFailed startFailed_;
  EngineClient client_;
  std::unique_ptr<PreferencesController> preferences_;
  // Created when the content is mounted, with the window as their parent.
  std::unique_ptr<RealWindowService> windows_;
  std::unique_ptr<RealFileDialogService> files_;
  std::unique_ptr<RealUrlLauncher> urls_;
  std::unique_ptr<MainWindowApp> mainApp_;
  std::unique_ptr<KeyboardWindowApp> keyboardApp_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
