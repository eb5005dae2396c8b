// Start-up of the UI module: launch options, error hooks, the engine
// library's handshake and the order in which log, preferences and the window
// content come up.
#pragma once

#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/async.h"
#include "app/core/preferences.h"

namespace qvr::ui {

class AppLog;
class AppView;

// Tags of the two error hooks.
inline constexpr const char* kToolkitErrorTag = "gtk";
inline constexpr const char* kAsyncErrorTag = "async";

// The value of the first argument that begins with "--" + name + "=".
std::optional<std::string> launchArg(const std::vector<std::string>& args, std::string_view name);

// The preferences with selectedPanel, uiMode, themeMode and language replaced
// where the matching option is present and valid.
AppPreferences applyLaunchArgs(AppPreferences preferences, const std::vector<std::string>& args);

// The preferences file path.
std::filesystem::path prefsPath();

// "[a, b]".
std::string renderArgs(const std::vector<std::string>& args);
// A decimal number with at least one decimal: 1.0, 1.25.
std::string formatScale(double scale);

// The current call stack, one frame a line (best effort).
std::string currentStack();

// The three error hooks: GLib/GTK warnings and criticals, failures escaping
// coroutines and signal handlers, and (through buildGuarded) widgets that
// throw while being built. Installing twice is harmless.
void installErrorHooks(AppLog& log);

// Builds a widget; when building throws, the failure is logged under the
// toolkit tag and MidiVelmoraErrorWidget stands in its place.
Gtk::Widget* buildGuarded(const std::string& what, const std::function<Gtk::Widget*()>& build);

// Loads and initializes the engine library; logs under "bridge" and rethrows
// on failure.
void initBridge(AppLog& log, const std::string& libraryFile = "qvr_core.so");

// The UI's entry point: runs start-up and mounts the window content in
// `view`. Completes when the content is mounted and the screenshot hook has
// run; fails (without content) when the engine library cannot be initialized.
Task<void> appMain(std::vector<std::string> args, AppView& view);

}  // namespace qvr::ui
