/*
 * Keeps the engine's routes and the stored list in step across restarts and ports that come and
 * go. Public calls become jobs on one queue, which pump() runs one at a time, so pending_ is
 * changed by only one turn at once. A turn moves routes between the engine and pending_, and
 * writeCurrentState() then stores the engine's routes followed by the waiting ones. start() has to
 * come first: until it has loaded pending_, a save() would store the engine's routes alone and
 * lose the stored ones still waiting.
 */
#include "app/core/saved_routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"

namespace qvr::ui {

namespace {
constexpr std::string_view kTag = "routes";
}  // namespace

// Two passes, so that an exact match wins over an earlier port of the same name. With ports (20:0,
// "Synth") and (24:0, "Synth"), a saved 24:0 "Synth" gets the second port; a saved 28:0 "Synth"
// fits neither id and gets the first.
std::optional<PortInfo> matchPort(const std::vector<PortInfo>& ports, const std::string& id,
                                  const std::string& name) {
  for (const auto& port : ports) {
    if (port.id.value == id && port.name == name) return port;
  }
  for (const auto& port : ports) {
    if (port.name == name) return port;
  }
  return std::nullopt;
}

SavedRoutesController::SavedRoutesController(MIDIClient& client, PreferencesController& preferences)
    : SavedRoutesController(client, preferences, AppLog::instance()) {}

SavedRoutesController::SavedRoutesController(MIDIClient& client, PreferencesController& preferences,
                                             AppLog& log)
    : client_(client), preferences_(preferences), log_(log) {}

Task<void> SavedRoutesController::start() {
  return enqueue([this]() -> Task<void> {
    // Read when the turn runs, not when start() is called, so it sees what earlier turns stored.
    // Routes the engine already has are in this list too; restoreFrom() drops them as present.
    pending_ = preferences_.current().routes;
    return restore();
  });
}

Task<void> SavedRoutesController::restorePending() {
  return enqueue([this]() -> Task<void> {
    // This lambda is no coroutine and must hand back a task, hence the empty one. It captures
    // nothing, so its closure may be gone before the task is awaited.
    if (pending_.empty()) return []() -> Task<void> { co_return; }();
    return restore();
  });
}

Task<void> SavedRoutesController::save() {
  return enqueue([this] { return writeCurrentState(); });
}

Task<void> SavedRoutesController::forget(SavedRoute route) {
  return enqueue([this, route = std::move(route)]() -> Task<void> {
    // Compares whole records. A route that an earlier turn has restored meanwhile is no longer
    // found, and then nothing is written.
    const auto it = std::find(pending_.begin(), pending_.end(), route);
    if (it == pending_.end()) return []() -> Task<void> { co_return; }();
    pending_.erase(it);
    changed_.emit();
    return writeCurrentState();
  });
}

Task<void> SavedRoutesController::followPorts() {
  // Announcements come in bursts (a client, then its ports): one turn that
  // has not started yet reads the sequencer late enough for all of them.
  if (followQueued_) co_return;
  followQueued_ = true;
  co_await enqueue([this]() -> Task<void> {
    // Cleared before the listings are asked for: an announcement arriving while they are under way
    // may be too late for them, and must be able to queue another turn.
    followQueued_ = false;
    // The three listings run at once: a port that came back is routed after
    // one round trip to the engine and the add.
    Task<std::vector<PortInfo>> listingInputs = client_.listInputs();
    Task<std::vector<PortInfo>> listingOutputs = client_.listOutputs();
    Task<std::vector<RouteInfo>> listingRoutes = client_.listRoutes();
    const auto inputs = co_await guarded(std::move(listingInputs));
    const auto outputs = co_await guarded(std::move(listingOutputs));
    auto routes = co_await guarded(std::move(listingRoutes));
    // Takes the parked routes out of `routes` too, so the restore below compares against what the
    // engine still holds.
    const int parked = co_await parkVanishedRoutes(inputs, outputs, routes);
    if (parked == 0 && pending_.empty()) co_return;
    const int restored = co_await restoreFrom(inputs, outputs, routes);
    if (restored > 0) log_.add(kTag, fmt::format("restored {} route(s)", restored));
    changed_.emit();
    co_await writeCurrentState();
  });
}

Task<int> SavedRoutesController::parkVanishedRoutes(const std::vector<PortInfo>& inputs,
                                                    const std::vector<PortInfo>& outputs,
                                                    std::vector<RouteInfo>& routes) {
  // A copy, so the whole walk is judged against one list even if the preferences change while a
  // removal is awaited.
  const std::vector<SavedRoute> stored = preferences_.current().routes;
  // Whether the port with `id` is listed under `name`.
  auto listedAs = [](const std::vector<PortInfo>& ports, const std::string& id,
                     const std::string& name) {
    return std::any_of(ports.begin(), ports.end(),
                       [&](const PortInfo& p) { return p.id.value == id && p.name == name; });
  };
  auto listedId = [](const std::vector<PortInfo>& ports, const std::string& id) {
    return std::any_of(ports.begin(), ports.end(),
                       [&](const PortInfo& p) { return p.id.value == id; });
  };
  int parked = 0;
  // The loop walks a copy because it erases from `routes` as it goes.
  const std::vector<RouteInfo> snapshot = routes;
  for (const RouteInfo& route : snapshot) {
    // The names it was saved with (the stored list holds every engine route
    // under its current ids after each change).
    const auto known = std::find_if(stored.begin(), stored.end(), [&](const SavedRoute& s) {
      return s.sourceId == route.source.value && s.targetId == route.target.value;
    });
    // With a stored record, both id and name must still fit: a route saved for 24:0 "Synth" counts
    // as gone once 24:0 is listed as "Drums". Without a record there is no name to compare, so the
    // id alone decides.
    const bool sourceThere = known != stored.end()
                                 ? listedAs(inputs, known->sourceId, known->sourceName)
                                 : listedId(inputs, route.source.value);
    const bool targetThere = known != stored.end()
                                 ? listedAs(outputs, known->targetId, known->targetName)
                                 : listedId(outputs, route.target.value);
    if (sourceThere && targetThere) continue;
    SavedRoute waiting{
        .sourceId = route.source.value,
        .sourceName = known != stored.end() ? known->sourceName : route.source.value,
        .targetId = route.target.value,
        .targetName = known != stored.end() ? known->targetName : route.target.value,
        .enabled = route.enabled,
        .transpose = route.transpose,
        .channels = route.channels,
    };
    // Out of the engine first: a device that now holds the old number must
    // not receive (or send) what was meant for the one that went.
    try {
      co_await guarded(client_.removeRoute(route.id));
    } catch (const std::exception& e) {
      log_.add(kTag, fmt::format("FAILED: {}", e.what()));
      // The route is still in the engine, so it must not enter pending_ as well;
      // writeCurrentState() would then store it twice.
      continue;
    }
    // A stale entry would mislead restoreFrom(): if another device now holds the old number, a
    // waiting route of that device would look present and not be added.
    std::erase_if(routes, [&](const RouteInfo& r) { return r.id == route.id; });
    ++parked;
    log_.add(kTag, fmt::format("waiting for its ports again: {} \u2192 {}", waiting.sourceName,
                               waiting.targetName));
    // Keeps an equal record from waiting twice. The route counts as parked either way, so
    // followPorts() still goes on to write.
    if (std::find(pending_.begin(), pending_.end(), waiting) == pending_.end())
      pending_.push_back(std::move(waiting));
  }
  co_return parked;
}

Task<void> SavedRoutesController::enqueue(std::function<Task<void>()> run) {
  Completer<void> done;
  Task<void> finished = done.task();
  queue_.push_back(Job{std::move(run), done});
  // A pump that is already running takes the new job when it gets there; starting a second one
  // would let turns overlap.
  if (!running_) detach(pump(lifetime_.token()));
  co_await std::move(finished);
}

Task<void> SavedRoutesController::pump(AliveToken alive) {
  running_ = true;
  while (!queue_.empty()) {
    // Moved into this frame, to live until the turn has finished. The followPorts() turn is a
    // coroutine lambda that reads `this` from its closure after each suspension, so the closure
    // must outlast the co_await.
    Job job = std::move(queue_.front());
    queue_.pop_front();
    std::exception_ptr failure;
    try {
      co_await job.run();
    } catch (const OwnerGone&) {
      co_return;  // the controller is gone; touch nothing of it
    } catch (...) {
      failure = std::current_exception();
    }
    // The token belongs to this frame and can be tested even when the controller has gone; log_
    // and queue_ cannot be used before that test.
    if (!alive) co_return;
    if (failure) log_.add(kTag, "FAILED: " + describeFailure(failure));
    // Whoever is resumed here may enqueue again. running_ is still true then, so no second pump
    // starts and the loop finds the new job.
    job.done.complete();
  }
  running_ = false;
}

Task<void> SavedRoutesController::restore() {
  const auto inputs = co_await guarded(client_.listInputs());
  const auto outputs = co_await guarded(client_.listOutputs());
  const auto routes = co_await guarded(client_.listRoutes());
  const int restored = co_await restoreFrom(inputs, outputs, routes);
  if (restored > 0) log_.add(kTag, fmt::format("restored {} route(s)", restored));
  changed_.emit();
  co_await writeCurrentState();
}

Task<int> SavedRoutesController::restoreFrom(const std::vector<PortInfo>& inputs,
                                             const std::vector<PortInfo>& outputs,
                                             const std::vector<RouteInfo>& routes) {
  int restored = 0;
  // A copy, since entries are erased from pending_ during the walk.
  const std::vector<SavedRoute> snapshot = pending_;
  for (const SavedRoute& saved : snapshot) {
    const auto source = matchPort(inputs, saved.sourceId, saved.sourceName);
    const auto target = matchPort(outputs, saved.targetId, saved.targetName);
    if (!source || !target) continue;
    // Once both ports are found the route stops waiting, whatever comes next: it is added, already
    // present, or refused by the engine. A refused one is therefore logged and not retried by the
    // next restore.
    if (const auto it = std::find(pending_.begin(), pending_.end(), saved); it != pending_.end()) {
      pending_.erase(it);
    }
    // Compares the ports only. A route already in the engine keeps its own channels, transpose and
    // enabled state; the saved values are not applied to it.
    const bool present = std::any_of(routes.begin(), routes.end(), [&](const RouteInfo& r) {
      return r.source == source->id && r.target == target->id;
    });
    if (present) continue;
    // co_await is not allowed inside a catch handler, so the handler only keeps the message and
    // the removal follows after it. `added` lives outside the try to tell whether there is a route
    // to remove.
    std::string failure;
    std::optional<std::string> added;
    try {
      added = co_await guarded(
          client_.addRoute(source->id, target->id, saved.channels, saved.transpose));
      // addRoute() takes no enabled state, so a disabled route needs this second call. Only when
      // both have succeeded does the route count as restored.
      if (!saved.enabled) co_await guarded(client_.setRouteEnabled(*added, false));
      ++restored;
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log_.add(kTag, fmt::format("restore skipped {} \u2192 {}: {}", saved.sourceName,
                               saved.targetName, failure));
    // A route that was added but could not be disabled would forward traffic
    // the user had switched off; take it out again.
    if (added) {
      try {
        co_await guarded(client_.removeRoute(*added));
      } catch (const std::exception& e) {
        log_.add(kTag, fmt::format("FAILED: {}", e.what()));
      }
    }
  }
  co_return restored;
}

Task<void> SavedRoutesController::writeCurrentState() {
  // Listed afresh, because the turn may have added or removed routes since its own listings.
  const auto inputs = co_await guarded(client_.listInputs());
  const auto outputs = co_await guarded(client_.listOutputs());
  const auto routes = co_await guarded(client_.listRoutes());
  const std::vector<SavedRoute> stored = preferences_.current().routes;

  // The listed name comes first, then the name stored for that id, then the id itself. A port that
  // vanished a moment ago thus keeps its saved name, which matchPort() needs to find it under a
  // new number.
  auto nameOf = [&](const std::vector<PortInfo>& ports, const PortId& id, bool source) {
    for (const auto& port : ports) {
      if (port.id == id) return port.name;
    }
    for (const auto& s : stored) {
      if ((source ? s.sourceId : s.targetId) == id.value)
        return source ? s.sourceName : s.targetName;
    }
    return id.value;
  };

  std::vector<SavedRoute> next;
  next.reserve(routes.size() + pending_.size());
  for (const RouteInfo& route : routes) {
    next.push_back(SavedRoute{
        .sourceId = route.source.value,
        .sourceName = nameOf(inputs, route.source, true),
        .targetId = route.target.value,
        .targetName = nameOf(outputs, route.target, false),
        .enabled = route.enabled,
        .transpose = route.transpose,
        .channels = route.channels,
    });
  }
  // Waiting routes are stored as well, or a restart while a device is unplugged would lose them.
  next.insert(next.end(), pending_.begin(), pending_.end());
  // An unchanged list costs no file write. The comparison includes the order, so the same routes
  // in another order are saved again.
  if (next != stored) co_await guarded(preferences_.setRoutes(std::move(next)));
}

}  // namespace qvr::ui
