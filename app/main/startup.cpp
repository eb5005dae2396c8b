/*
 * Brings the UI up in a fixed order and logs what fails on the way. appMain drives it: log, error
 * hooks and engine library come first, then the preferences, then either the keyboard window or
 * the main window is mounted in the view. The GLib, glibmm and coroutine hooks share one pointer,
 * hookLog, and log nothing until installErrorHooks has set it. For the main window, launch options
 * are laid over the stored preferences before the controller is created, so the window starts with
 * the overridden values.
 */
#include "app/main/startup.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "app/core/app_log.h"
#include "app/core/midi_client.h"
#include "app/core/preferences_controller.h"
#include "app/l10n/l10n.h"
#include "app/main/app_root.h"
#include "app/main/screenshot.h"
#include "app/theme/accessibility.h"
#include "app/widgets/error_widget.h"

namespace qvr::ui {

std::optional<std::string> launchArg(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (const auto& arg : args) {
    // The first match wins. "--panel=" yields an empty string rather than nullopt, and "--panel 3"
    // does not match.
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

AppPreferences applyLaunchArgs(AppPreferences preferences, const std::vector<std::string>& args) {
  if (auto panel = launchArg(args, "panel")) {
    // Only a whole integer counts.
    try {
      std::size_t used = 0;
      long long value = std::stoll(*panel, &used);
      // stoll stops at the first character it cannot use: "3x" gives used 1 against size 2 and is
      // ignored. The range is checked before the cast, so 3000000000, which fits long long but not
      // int, leaves the stored panel in place.
      if (used == panel->size() && value >= INT32_MIN && value <= INT32_MAX) {
        preferences.selectedPanel = static_cast<int>(value);
      }
    } catch (const std::exception&) {
    }
  }
  if (auto mode = launchArg(args, "ui-mode")) {
    // A value that does not parse keeps the stored mode; the theme works the same way, while the
    // language is taken as given.
    if (auto parsed = parseUiMode(*mode)) preferences.uiMode = *parsed;
  }
  if (auto theme = launchArg(args, "theme")) {
    if (auto parsed = parseThemeMode(*theme)) preferences.themeMode = *parsed;
  }
  if (auto lang = launchArg(args, "lang")) preferences.language = *lang;
  return preferences;
}

std::filesystem::path prefsPath() {
  return defaultPreferencesPath();
}

std::string renderArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i];
  }
  return out + "]";
}

std::string formatScale(double scale) {
  std::string text = fmt::format("{}", scale);
  // 1.0 is formatted as "1" and gets ".0" added; 1.25 already has its point. The letters leave
  // exponents, inf and nan as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string currentStack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  // backtrace_symbols returns a single malloc block for pointers and text, so one free releases
  // it. On failure it is null and the loop is skipped.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function itself, so the list starts at frame 1, printed as #0.
  for (int i = 1; symbols && i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += "  #";
    out += std::to_string(i - 1);
    out += ' ';
    out += symbols.get()[i];
  }
  return out.empty() ? "  (no stack)" : out;
}

namespace {

// Not owned: the log must outlive the hooks, which stay installed.
AppLog* hookLog = nullptr;

GLogWriterOutput glibWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  // The level is a bit mask that can carry extra flags such as fatal, hence the test by bits.
  if (hookLog && (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) {
    std::string domain, message;
    for (gsize i = 0; i < count; ++i) {
      std::string_view key = fields[i].key;
      if (fields[i].length >= 0 && key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
      const char* value = static_cast<const char*>(fields[i].value);
      if (!value) continue;
      if (key == "MESSAGE") message = value;
      if (key == "GLIB_DOMAIN") domain = value;
    }
    std::string text = domain.empty() ? message : domain + ": " + message;
    hookLog->error(kToolkitErrorTag, text + "\n" + currentStack());
  }
  // The default writer still gets the message, so the usual output is kept.
  return g_log_writer_default(level, fields, count, nullptr);
}

void glibmmExceptionHandler() {
  try {
    // glibmm calls this while the exception is being handled; rethrowing it recovers its type.
    // Returning normally marks it as handled.
    throw;
  } catch (const std::exception& e) {
    if (hookLog) hookLog->error(kToolkitErrorTag, std::string(e.what()) + "\n" + currentStack());
  } catch (const Glib::Exception& e) {
    if (hookLog) hookLog->error(kToolkitErrorTag, e.what().raw() + "\n" + currentStack());
  } catch (...) {
    if (hookLog) hookLog->error(kToolkitErrorTag, "unknown exception\n" + currentStack());
  }
}

}  // namespace

void installErrorHooks(AppLog& log) {
  const bool first = hookLog == nullptr;
  hookLog = &log;
  // g_log_set_writer_func may be called only once per process, so a later call just switches the
  // target log.
  if (!first) return;
  // 1. GLib and GTK warnings and criticals, and exceptions that escape a
  //    signal handler.
  g_log_set_writer_func(glibWriter, nullptr, nullptr);
  Glib::add_exception_handler(sigc::ptr_fun(&glibmmExceptionHandler));
  // 2. Failures of coroutines nobody awaits.
  setUncaughtHandler([](std::exception_ptr failure) {
    if (hookLog) {
      hookLog->error(kAsyncErrorTag, describeFailure(failure) + "\n" + currentStack());
    }
  });
  // 3. buildGuarded replaces widgets that fail to build.
}

Gtk::Widget* buildGuarded(const std::string& what, const std::function<Gtk::Widget*()>& build) {
  std::string failure;
  try {
    // A null result counts as a failure too, so the caller gets the error widget instead.
    if (Gtk::Widget* widget = build()) return widget;
    failure = "no widget";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (const Glib::Exception& e) {
    failure = e.what().raw();
  }
  AppLog& log = hookLog ? *hookLog : AppLog::instance();
  log.error(kToolkitErrorTag,
            fmt::format("building {} failed: {}\n{}", what, failure, currentStack()));
  const auto& t = l10n();
  // Managed, so the container it is added to takes ownership.
  auto* replacement = Gtk::manage(new MidiVelmoraErrorWidget(t.errorTitle(), t.errorBody()));
  return replacement;
}

void initBridge(AppLog& log, const std::string& libraryFile) {
  try {
    EngineLibrary::Options options;
    options.file = libraryFile;
    EngineClient::initBridge(options);
  } catch (const std::exception& e) {
    log.error("bridge", fmt::format("engine library initialization failed: {}\n{}", e.what(),
                                    currentStack()));
    throw;
  }
  log.add("bridge", "engine library initialized (" + libraryFile + ")");
}

Task<void> appMain(std::vector<std::string> args, AppView& view) {
  // Start-up runs from the main loop, once the host has put the view into
  // its window.
  co_await yieldToMainLoop();
  // 1. The log and its start line.
  AppLog& log = AppLog::instance();
  log.init();
  // 2. Error hooks.
  installErrorHooks(log);
  // 3. The toolkit binding; controls without a text of their own are named
  // for screen readers after their tooltips.
  Gtk::Main::init_gtkmm_internals();
  // Works through a hook on the "map" signal, so it must be in place before the content is shown.
  a11y::installAccessibleNames();
  // 4. The engine library; without it nothing is built.
  try {
    initBridge(log);
  } catch (const std::exception& e) {
    view.reportStartFailed(e.what());
    throw;
  }
  const AliveToken alive = view.lifetime().token();

  bool keyboardMode = false;
  for (const auto& arg : args) keyboardMode = keyboardMode || arg == "--window=keyboard";

  if (keyboardMode) {
    log.add("keyboard", "keyboard window isolate started (args: " + renderArgs(args) + ")");
    JsonFilePreferencesStore store(prefsPath());
    // This mode uses the stored preferences without the launch options.
    auto prefs = std::make_unique<PreferencesController>(store.load(), store);
    ScreenshotKey key;
    view.mountKeyboardWindow(std::move(prefs), key);
    co_await maybeScreenshot(key, log, "keyboard");
    co_return;
  }

  log.add("main", "main isolate started (args: " + renderArgs(args) + ")");
  bool openSettings = false;
  bool openKeyboard = false;
  for (const auto& arg : args) {
    openSettings = openSettings || arg == "--open-settings";
    openKeyboard = openKeyboard || arg == "--open-keyboard";
  }
  JsonFilePreferencesStore store(prefsPath());
  AppPreferences loaded = applyLaunchArgs(store.load(), args);
  auto prefs = std::make_unique<PreferencesController>(loaded, store);
  log.add("prefs", "loaded: uiMode=" + toString(loaded.uiMode) + " theme=" +
                       toString(loaded.themeMode) + " scale=" + formatScale(loaded.uiScale));
  ScreenshotKey key;
  view.mountMainWindow(std::move(prefs), key, openSettings);
  co_await maybeScreenshot(key, log, "main");
  // The view may be destroyed while this coroutine is suspended, so the token is checked after
  // each wait before the view is used again.
  if (!alive) co_return;
  if (openKeyboard || view.preferences()->current().keyboardOpen) {
    co_await yieldToMainLoop();
    if (!alive) co_return;
    co_await view.openKeyboardWindow();
  }
}

}  // namespace qvr::ui
