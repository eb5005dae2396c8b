// Publishes the application as a MIDI source that other programs can read
// from, remembers the choice in the preferences and restores it at start.
#pragma once

#include <sigc++/signal.h>

#include <optional>
#include <string>

#include "app/base/product.h"
#include "app/base/async.h"
#include "app/core/midi_client.h"

namespace qvr::ui {

class AppLog;
class PreferencesController;

class VirtualSourceController {
 public:
  // The name under which the source is published.
  static constexpr std::string_view kSourceName = kProductName;

  VirtualSourceController(MIDIClient& client, PreferencesController& preferences);
  VirtualSourceController(MIDIClient& client, PreferencesController& preferences, AppLog& log);
  VirtualSourceController(const VirtualSourceController&) = delete;
  VirtualSourceController& operator=(const VirtualSourceController&) = delete;

  // Publishes (true) or withdraws (false) the source. Does nothing while
  // another change runs or when the state is already `value`. With `persist`
  // the preference publishSource is set to the resulting state. Failures are
  // kept in error() and logged under "source"; they do not fail the task
  // (only a failing preferences write does).
  Task<void> setActive(bool value, bool persist = true);
  // Start-up: publishes when the preference says so, without writing it.
  Task<void> restore();

  bool active() const { return source_.has_value(); }
  bool busy() const { return busy_; }
  const std::optional<PortId>& source() const { return source_; }
  const std::optional<std::string>& error() const { return error_; }

  // Emitted after every completed change.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  MIDIClient& client_;
  PreferencesController& preferences_;
  AppLog& log_;
  std::optional<PortId> source_;
  bool busy_ = false;
  std::optional<std::string> error_;
  sigc::signal<void()> changed_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
