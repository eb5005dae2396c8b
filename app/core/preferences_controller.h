// The one in-memory holder of a process's preferences. Every change goes
// through update(): the new record is shown at once (listeners notified
// synchronously), then the same change is applied to a fresh read of the file
// and saved, so a change made meanwhile by the other process (main window or
// keyboard window) to another field survives.
#pragma once

#include <sigc++/signal.h>

#include <functional>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/core/preferences.h"

namespace qvr::ui {

class AppLog;

class PreferencesController {
 public:
  using Transform = std::function<AppPreferences(const AppPreferences&)>;

  // Sets the log's level from initial.logLevel. Uses the process-wide AppLog
  // unless one is given.
  PreferencesController(AppPreferences initial, JsonFilePreferencesStore store);
  PreferencesController(AppPreferences initial, JsonFilePreferencesStore store, AppLog& log);
  PreferencesController(const PreferencesController&) = delete;
  PreferencesController& operator=(const PreferencesController&) = delete;

  const AppPreferences& current() const { return current_; }
  const JsonFilePreferencesStore& store() const { return store_; }

  // Emitted synchronously after every change of current().
  sigc::signal<void()>& signalChanged() { return changed_; }

  // Applies `transform` to current(), notifies, then applies it to the
  // record read fresh from the file and saves that. The returned task has
  // finished when the file has been written; it fails only when the store
  // fails (the temporary file could not be written). The in-memory change
  // stays in effect either way.
  Task<void> update(Transform transform);

  Task<void> setThemeMode(ThemeModePref mode);
  Task<void> setUiScale(double scale);  // stored unclamped
  Task<void> setUiMode(UiMode mode);
  Task<void> setLanguage(std::string code);
  Task<void> setMonitor(MonitorPrefs monitor);
  // Saves first, then changes the log's level: the "saved → " line of this
  // save is written under the old level.
  Task<void> setLogLevel(LogLevel level);
  Task<void> setSelectedPanel(int index);
  Task<void> setMainOnTop(bool on);
  Task<void> setKeyboardOnTop(bool on);
  Task<void> setKeyboardOpen(bool open);
  Task<void> setAutoConnectInputs(bool on);
  Task<void> setAutoConnectOutputs(bool on);
  Task<void> setRoutes(std::vector<SavedRoute> routes);

 private:
  AppPreferences current_;
  JsonFilePreferencesStore store_;
  AppLog& log_;
  sigc::signal<void()> changed_;
};

}  // namespace qvr::ui
