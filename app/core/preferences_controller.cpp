/*
 * Applies each settings change twice, first to the record in memory and then to the one on disk.
 * The setters wrap their new value in a lambda and pass it to update(), which runs it on current_,
 * notifies listeners, and runs it again on a fresh read of the file under the directory lock. A
 * transform must therefore make the same change to whatever record it is given and must not rely
 * on running once.
 */
#include "app/core/preferences_controller.h"

#include <utility>

#include "app/core/app_log.h"

namespace qvr::ui {

PreferencesController::PreferencesController(AppPreferences initial, JsonFilePreferencesStore store)
    : PreferencesController(std::move(initial), std::move(store), AppLog::instance()) {}

PreferencesController::PreferencesController(AppPreferences initial, JsonFilePreferencesStore store,
                                             AppLog& log)
    : current_(std::move(initial)), store_(std::move(store)), log_(log) {
  log_.setLevel(current_.logLevel);
}

// There is no co_await in the body, so the lock is not held across a suspension.
Task<void> PreferencesController::update(Transform transform) {
  current_ = transform(current_);
  changed_.emit();
  // Read-modify-write under the directory lock: only this one change is
  // applied to what the file holds now, so the other process's changes stay.
  auto lock = store_.lockForUpdate();
  // If the file cannot be read, this yields current_, which already holds the change. The setters
  // assign fixed values, so applying them again alters nothing.
  AppPreferences fresh = store_.loadForUpdate(current_);
  store_.save(transform(fresh));
  co_return;
}

Task<void> PreferencesController::setThemeMode(ThemeModePref mode) {
  return update([mode](const AppPreferences& p) { return p.copyWith({.themeMode = mode}); });
}

Task<void> PreferencesController::setUiScale(double scale) {
  return update([scale](const AppPreferences& p) { return p.copyWith({.uiScale = scale}); });
}

Task<void> PreferencesController::setUiMode(UiMode mode) {
  return update([mode](const AppPreferences& p) { return p.copyWith({.uiMode = mode}); });
}

// The lambda runs twice, so it copies code out instead of moving it; a move would leave the second
// run, the one that is saved, without the text.
Task<void> PreferencesController::setLanguage(std::string code) {
  return update(
      [code = std::move(code)](const AppPreferences& p) { return p.copyWith({.language = code}); });
}

Task<void> PreferencesController::setMonitor(MonitorPrefs monitor) {
  return update([monitor](const AppPreferences& p) { return p.copyWith({.monitor = monitor}); });
}

// A coroutine of its own because work follows the save. If update() throws, setLevel() is skipped:
// current_ then holds the new level while the log keeps the old one.
Task<void> PreferencesController::setLogLevel(LogLevel level) {
  co_await update([level](const AppPreferences& p) { return p.copyWith({.logLevel = level}); });
  log_.setLevel(level);
}

Task<void> PreferencesController::setSelectedPanel(int index) {
  return update([index](const AppPreferences& p) { return p.copyWith({.selectedPanel = index}); });
}

Task<void> PreferencesController::setMainOnTop(bool on) {
  return update([on](const AppPreferences& p) { return p.copyWith({.mainOnTop = on}); });
}

Task<void> PreferencesController::setKeyboardOnTop(bool on) {
  return update([on](const AppPreferences& p) { return p.copyWith({.keyboardOnTop = on}); });
}

Task<void> PreferencesController::setKeyboardOpen(bool open) {
  return update([open](const AppPreferences& p) { return p.copyWith({.keyboardOpen = open}); });
}

Task<void> PreferencesController::setAutoConnectInputs(bool on) {
  return update([on](const AppPreferences& p) { return p.copyWith({.autoConnectInputs = on}); });
}

Task<void> PreferencesController::setAutoConnectOutputs(bool on) {
  return update([on](const AppPreferences& p) { return p.copyWith({.autoConnectOutputs = on}); });
}

Task<void> PreferencesController::setRoutes(std::vector<SavedRoute> routes) {
  return update([routes = std::move(routes)](const AppPreferences& p) {
    return p.copyWith({.routes = routes});
  });
}

}  // namespace qvr::ui
