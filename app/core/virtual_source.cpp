/*
 * Switches the published MIDI source on and off and keeps the stored preference in step with the
 * result. A change runs in a fixed order: call the client, record success or failure, clear busy_,
 * save the preference, then signal the change.
 */
#include "app/core/virtual_source.h"

#include <fmt/format.h>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"

namespace qvr::ui {

namespace {
constexpr std::string_view kTag = "source";
}  // namespace

VirtualSourceController::VirtualSourceController(MIDIClient& client,
                                                 PreferencesController& preferences)
    : VirtualSourceController(client, preferences, AppLog::instance()) {}

VirtualSourceController::VirtualSourceController(MIDIClient& client,
                                                 PreferencesController& preferences, AppLog& log)
    : client_(client), preferences_(preferences), log_(log) {}

Task<void> VirtualSourceController::setActive(bool value, bool persist) {
  // The busy check is needed besides the comparison: during a publish active() is still false, so
  // a second setActive(true) would publish again.
  if (busy_ || value == active()) co_return;
  const AliveToken alive = lifetime_.token();
  busy_ = true;
  std::string failure;
  try {
    if (value) {
      source_ = co_await guard(alive, client_.publishSource(std::string(kSourceName)));
    } else {
      // The id is copied because the next line clears source_, which makes the controller inactive
      // even if the withdrawal fails.
      const PortId id = *source_;
      source_.reset();
      co_await guard(alive, client_.unpublishSource(id));
    }
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty text means success below, so an exception without a message needs a substitute.
    if (failure.empty()) failure = "unknown failure";
  }
  if (failure.empty()) {
    error_.reset();
    log_.add(kTag, value ? "virtual source on" : "virtual source off");
  } else {
    error_ = failure;
    log_.error(kTag,
               fmt::format("virtual source {} FAILED: {}", value ? "true" : "false", failure));
  }
  busy_ = false;
  if (persist) {
    // Saves the state reached, not the one requested: a failed publish stores false.
    const bool published = active();
    std::exception_ptr saveFailure;
    try {
      co_await guard(alive, preferences_.update([published](const AppPreferences& p) {
        return p.copyWith({.publishSource = published});
      }));
    } catch (const std::exception&) {
      saveFailure = std::current_exception();
    }
    if (saveFailure) {
      // Listeners are told before the save error leaves the task, because the source itself has
      // changed.
      changed_.emit();
      std::rethrow_exception(saveFailure);
    }
  }
  changed_.emit();
}

Task<void> VirtualSourceController::restore() {
  if (preferences_.current().publishSource) co_await setActive(true, false);
}

}  // namespace qvr::ui
