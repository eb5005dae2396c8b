/*
 * Builds the widget roots of the main and the keyboard window and keeps their theme, scale and
 * language in step with the preferences. AppView owns the engine client, the preferences and the
 * desktop services; its mount methods store the preferences, pass the services on by reference and
 * let a window root make a ReactiveApp. That widget runs the root's builder once, inside its
 * constructor, and afterwards answers preference and desktop appearance changes by updating what
 * is there. Since roots and panels hold references into AppView, teardown goes from the widgets to
 * the roots to the services.
 */
#include "app/main/app_root.h"

#include <algorithm>
#include <cmath>

#include "app/core/app_log.h"
#include "app/features/window_actions.h"
#include "app/l10n/l10n.h"
#include "app/main/shell.h"
#include "app/main/startup.h"
#include "app/main/window_channel.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// ---- ScaledApp

double ScaledApp::effective(double scale) {
  // NaN > 0 is false, so the first test already catches NaN along with zero and negatives;
  // infinity passes it and needs its own. Thus 0 and -2 give 1.0, while 1.5 stays 1.5.
  if (!(scale > 0) || std::isnan(scale) || std::isinf(scale)) return 1.0;
  return scale;
}

ScaledApp::ScaledApp(double scale, Gtk::Widget* child)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), scale_(effective(scale)) {
  set_name("scaled-app");
  if (child) pack_start(*Gtk::manage(child), Gtk::PACK_EXPAND_WIDGET);
}

// ---- ReactiveApp

ReactiveApp::ReactiveApp(PreferencesController& preferences, Builder build)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), preferences_(preferences), build_(std::move(build)) {
  set_name("app-root");
  get_style_context()->add_class("qvr-root");
  // lifetime_ is declared last and so destroyed first: these connections end before the members
  // refresh() works on are gone.
  lifetime_.connect(preferences_.signalChanged(), [this] { refresh(); });
  lifetime_.connect(SystemAppearance::get().signalChanged(), [this] { refresh(); });
  refresh();
}

ReactiveApp::~ReactiveApp() = default;

bool ReactiveApp::darkActive() const {
  switch (preferences_.current().themeMode) {
    case ThemeModePref::light:
      return false;
    case ThemeModePref::dark:
      return true;
    // Leaves the switch for the desktop's preference below.
    case ThemeModePref::system:
      break;
  }
  return SystemAppearance::get().prefersDark();
}

double ReactiveApp::scale() const {
  return clampScale(preferences_.current().uiScale);
}

// The constructor's call finds no scaled_ and builds. Later calls retranslate just when the
// resolved locale differs from the shown one, so a switch from light to dark leaves the texts
// alone.
void ReactiveApp::refresh() {
  const AppPreferences& prefs = preferences_.current();
  // The language: one of the eleven codes, else the system's languages.
  locale_ = resolveLocale(prefs.language);
  // Comes before build(), so widgets that read the theme while being constructed find the current
  // scale.
  Theme::get().apply(darkActive(), scale());
  if (scaled_) scaled_->setScale(scale());
  if (!scaled_) {
    build();
  } else if (!(*shownLocale_ == locale_)) {
    retranslate();
  }
}

void ReactiveApp::build() {
  const AppLocalizations& set = lookupAppLocalizations(locale_);
  provideLocalizations(*this, set);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) provideLocalizations(*window, set);
  // Widgets under construction have no parent yet through which to find their messages; the scope
  // supplies the set while build_ runs.
  LocalizationScope scope(set);
  content_ = buildGuarded("application", build_);
  scaled_ = Gtk::manage(new ScaledApp(scale(), content_));
  pack_start(*scaled_, Gtk::PACK_EXPAND_WIDGET);
  scaled_->show_all();
  // refresh() dereferences this optional as soon as scaled_ is set, so build() must leave both
  // filled.
  shownLocale_ = locale_;
}

void ReactiveApp::retranslate() {
  // The content stays; every text bound with localize() is set again.
  const AppLocalizations& set = lookupAppLocalizations(locale_);
  provideLocalizations(*this, set);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) provideLocalizations(*window, set);
  shownLocale_ = locale_;
  // Comes last: the bound texts are set again from the message set provided above.
  announceLanguageChange();
}

// The content already exists when this returns, because the constructor runs the builder. The
// widget is managed, so the container it is added to owns it.
ReactiveApp* buildThemedApp(PreferencesController& preferences, ReactiveApp::Builder build) {
  return Gtk::manage(new ReactiveApp(preferences, std::move(build)));
}

// ---- PanelContext

PanelContext panelContext(const AppServices& services, ShellState& state, const std::string& key,
                          ActionHost& actions, std::function<void()> reveal,
                          std::function<bool()> isShown) {
  // The values are matched to the fields by position, so their order must follow PanelContext.
  // panelMemory[key] makes an empty entry on first use; a panel destroyed and built again under
  // the same key meets the same entry.
  return PanelContext{
      services.client,
      services.preferences,
      state.ticker,
      *state.virtualSource,
      *state.savedRoutes,
      services.windows,
      services.files,
      services.urls,
      services.checkMidiAccess,
      actions,
      std::move(reveal),
      std::move(isShown),
      state.panelMemory[key],
      state.inputConnections,
      state.timeline,
  };
}

// ---- MainWindowApp

MainWindowApp::MainWindowApp(AppServices services, ScreenshotKey key, bool openSettings)
    : services_(services),
      key_(std::move(key)),
      openSettings_(openSettings),
      state_(services_.client, services_.preferences) {
  state_.selected = services_.preferences.current().selectedPanel;
}

MainWindowApp::~MainWindowApp() = default;

// Finds the shell through the boundary registered in the key; null before build() and once the
// boundary is gone.
Shell* MainWindowApp::shell() const {
  auto* boundary = dynamic_cast<Gtk::Bin*>(key_.widget());
  return boundary ? dynamic_cast<Shell*>(boundary->get_child()) : nullptr;
}

ReactiveApp* MainWindowApp::build() {
  return buildThemedApp(services_.preferences, [this]() -> Gtk::Widget* {
    auto* boundary = new RepaintBoundary(key_);
    auto* shell = Gtk::manage(new Shell(services_, state_, openSettings_, destinations_));
    boundary->add(*shell);
    return boundary;
  });
}

// ---- KeyboardWindowApp

KeyboardWindowApp::KeyboardWindowApp(AppServices services, ScreenshotKey key)
    : services_(services), key_(std::move(key)), state_(services_.client, services_.preferences) {
  PreferencesController* prefs = &services_.preferences;
  // The handler captures the preferences pointer, not this object. The channel is shared by name
  // with the main window's shell, which sets its own handler on it.
  MethodChannel::named(MethodChannel::kWindows).setHandler([prefs](const MethodCall& call) {
    if (call.method == "toggleAlwaysOnTop") {
      const bool on = call.boolArg("on");
      AppLog::instance().add("keyboard", std::string("always-on-top(keyboard) via titlebar = ") +
                                             (on ? "true" : "false"));
      detach(prefs->setKeyboardOnTop(on));
    }
    return nlohmann::json();
  });
}

// Clears the handler first, since it would otherwise keep a pointer to preferences that AppView is
// about to destroy.
KeyboardWindowApp::~KeyboardWindowApp() {
  MethodChannel::named(MethodChannel::kWindows).setHandler({});
  actions_.reset();
}

ReactiveApp* KeyboardWindowApp::build() {
  return buildThemedApp(services_.preferences, [this]() -> Gtk::Widget* {
    auto* boundary = new RepaintBoundary(key_);
    auto* page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    page->get_style_context()->add_class("qvr-page");
    actions_ = std::make_unique<WindowActions>(*page);
    const Destination* keyboard = nullptr;
    // The pointer stays valid after the loop because the table is static. It is used unchecked
    // below, so the table must keep its "keyboard" row.
    for (const auto& d : standardDestinations())
      if (d.key == "keyboard") keyboard = &d;
    // The panel is this window's sole page: there is nothing to reveal, and it counts as shown at
    // any time.
    PanelContext context = panelContext(
        services_, state_, "keyboard", *actions_, [] {}, [] { return true; });
    Gtk::Widget* panel = buildGuarded("keyboard panel", [&] { return keyboard->factory(context); });
    page->pack_start(*Gtk::manage(panel), Gtk::PACK_EXPAND_WIDGET);
    boundary->add(*page);
    return boundary;
  });
}

// ---- AppView

AppView::AppView(FirstFrame firstFrame, StartFailed startFailed)
    : firstFrame_(std::move(firstFrame)), startFailed_(std::move(startFailed)) {
  set_name("qvr-view");
  set_can_focus(false);
}

AppView::~AppView() {
  // The content goes before the services it uses. When the window was
  // closed, GTK has destroyed the view and its content already (gobj() is
  // gone): there is nothing left to remove.
  if (gobj() && GTK_IS_BIN(gobj()))
    if (auto* child = get_child()) remove(), delete child;
  // The roots hold references to the client, preferences and services, so they go before those
  // members.
  keyboardApp_.reset();
  mainApp_.reset();
}

// Creates the desktop services on the first call and reuses them later. The view must be inside
// its window by then, as the dialogs' parent is fixed here, and preferences_ must be set because
// it is dereferenced.
AppServices AppView::services() {
  if (!windows_) {
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    if (window && !window->get_is_toplevel()) window = nullptr;
    windows_ = std::make_unique<RealWindowService>();
    files_ = std::make_unique<RealFileDialogService>(window);
    urls_ = std::make_unique<RealUrlLauncher>(window);
  }
  return AppServices{client_, *preferences_, *windows_, *files_, *urls_};
}

void AppView::mount(Gtk::Widget* root) {
  add(*root);
  root->show_all();
  // The content is in place; the host shows the window once the pending
  // layout work has run.
  lifetime_.idle([this] {
    if (firstFrame_) firstFrame_();
  });
}

void AppView::mountMainWindow(std::unique_ptr<PreferencesController> preferences, ScreenshotKey key,
                              bool openSettings) {
  // Must precede services(), which dereferences preferences_.
  preferences_ = std::move(preferences);
  mainApp_ = std::make_unique<MainWindowApp>(services(), key, openSettings);
  mount(mainApp_->build());
}

void AppView::mountKeyboardWindow(std::unique_ptr<PreferencesController> preferences,
                                  ScreenshotKey key) {
  preferences_ = std::move(preferences);
  keyboardApp_ = std::make_unique<KeyboardWindowApp>(services(), key);
  ReactiveApp* root = keyboardApp_->build();
  mount(root);
  // The host made its window for the main window: the keyboard window has
  // its own title (in the user's language) and a size that fits the piano.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window || !window->get_is_toplevel()) return;
  localize(*root, [window](const AppLocalizations& t) {
    const std::string title = t.keyboardWindowTitle();
    window->set_title(title);
    if (auto* bar = dynamic_cast<Gtk::HeaderBar*>(window->get_titlebar())) bar->set_title(title);
  });
  const Theme& theme = Theme::get();
  int minimum = 0, natural = 0;
  // Asks how tall the content wants to be at the chosen width, then takes the larger of that and
  // the minimum. If px(440) is 440, a natural height of 390 opens at 440 and one of 520 at 520.
  root->get_preferred_height_for_width(theme.px(kKeyboardWindowWidth), minimum, natural);
  window->set_default_size(theme.px(kKeyboardWindowWidth),
                           std::max(natural, theme.px(kKeyboardWindowMinHeight)));
  // The default size counts only until a window has been sized; resize() also covers a window that
  // already has a size.
  window->resize(theme.px(kKeyboardWindowWidth),
                 std::max(natural, theme.px(kKeyboardWindowMinHeight)));
}

void AppView::reportStartFailed(const std::string& reason) {
  if (startFailed_) startFailed_(reason);
}

// The preference is written after the window service succeeds, so a failed opening is logged and
// leaves it unchanged.
Task<void> AppView::openKeyboardWindow() {
  AppLog& log = AppLog::instance();
  try {
    co_await services().windows.openKeyboard();
    co_await preferences_->setKeyboardOpen(true);
    log.add("main", "keyboard window opened (reopen=true)");
  } catch (const std::exception& e) {
    log.error("main", std::string("openKeyboard failed: ") + e.what() + "\n" + currentStack());
  }
}

}  // namespace qvr::ui
