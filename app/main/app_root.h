// The application root: the view the launcher shows, the preferences-driven
// theme and language (ReactiveApp), the UI scale (ScaledApp), and the roots
// of the main window (MIDIHarnwickApp) and of the keyboard window
// (KeyboardWindowApp).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/core/async.h"
#include "app/core/midi_client.h"
#include "app/core/preferences_controller.h"
#include "app/features/panels.h"
#include "app/l10n/app_localizations.h"
#include "app/main/screenshot.h"
#include "app/main/services.h"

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

// Rebuilds the theme and the language on every preferences change: the
// stylesheet follows themeMode (the desktop's preference for system) and the
// clamped uiScale; a change of language builds the content again.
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
  void rebuild();
  PreferencesController& preferences_;
  Builder build_;
  ScaledApp* scaled_ = nullptr;
  Gtk::Widget* content_ = nullptr;
  std::optional<Locale> builtLocale_;
  Locale locale_;
};

// buildThemedApp(controller, child): the themed, scaled, localized root.
ReactiveApp* buildThemedApp(PreferencesController& preferences, ReactiveApp::Builder build);

// What the shell keeps for the whole life of the main window, across the
// rebuilds of its widgets.
struct ShellState {
  int selected = 0;
  bool started = false;
  std::set<std::string> triedInputs;
  std::string lastAutoConnectFailure;
  RefreshTicker ticker;
  MonitorActions monitorActions;
#if QVR_HAVE_VIRTUAL_SOURCE
  std::unique_ptr<VirtualSourceController> virtualSource;
#endif
#if QVR_HAVE_SAVED_ROUTES
  std::unique_ptr<SavedRoutesController> savedRoutes;
#endif
};

// The services every root shares; created once at start.
struct AppServices {
  MIDIClient& client;
  PreferencesController& preferences;
#if QVR_HAVE_DESKTOP_SERVICES
  RealWindowService& windows;
  RealFileDialogService& files;
  RealUrlLauncher& urls;
#endif
};

// Root of the main window: the shell inside the screenshot boundary, themed.
class MIDIHarnwickApp {
 public:
  MIDIHarnwickApp(AppServices services, ScreenshotKey key, bool openSettings);
  ~MIDIHarnwickApp();
  ReactiveApp* build();
  ShellState& state() { return state_; }
  Shell* shell() const;

 private:
  AppServices services_;
  ScreenshotKey key_;
  bool openSettings_;
  ShellState state_;
  Gtk::Widget* boundary_ = nullptr;
};

// Root of the stand-alone keyboard window.
class KeyboardWindowApp {
 public:
  KeyboardWindowApp(AppServices services, ScreenshotKey key);
  ~KeyboardWindowApp();
  ReactiveApp* build();

 private:
  AppServices services_;
  ScreenshotKey key_;
};

// The widget the launcher puts into its window. Start-up mounts the
// content into it; the host hears about the first frame or a failed start.
class AppView : public Gtk::EventBox {
 public:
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
  MIDIHarnwickApp* mainApp() const { return mainApp_.get(); }
  const Lifetime& lifetime() const { return lifetime_; }

 private:
  void mount(Gtk::Widget* root);
  AppServices services();
  FirstFrame firstFrame_;
  StartFailed startFailed_;
  EngineClient client_;
  std::unique_ptr<PreferencesController> preferences_;
#if QVR_HAVE_DESKTOP_SERVICES
  // Created when the content is mounted, with the window as their parent.
  std::unique_ptr<RealWindowService> windows_;
  std::unique_ptr<RealFileDialogService> files_;
  std::unique_ptr<RealUrlLauncher> urls_;
#endif
  std::unique_ptr<MIDIHarnwickApp> mainApp_;
  std::unique_ptr<KeyboardWindowApp> keyboardApp_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
