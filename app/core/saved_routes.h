// Routes survive a restart: the engine's routes are kept in the preferences
// as SavedRoute records and brought back at the next start. Ports are matched
// by id and, failing that, by display name (ALSA client numbers change between
// runs); routes whose ports are missing stay pending and are retried.
#pragma once

#include <sigc++/signal.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/base/async.h"
#include "app/core/midi_client.h"
#include "app/core/preferences.h"

namespace qvr::ui {

class AppLog;
class PreferencesController;

// The first port whose id and name both equal `id` and `name`, else the first
// whose name equals `name`, else none. An id alone never matches: after a
// device went away, another one may hold its old number.
std::optional<PortInfo> matchPort(const std::vector<PortInfo>& ports, const std::string& id,
                                  const std::string& name);

class SavedRoutesController {
 public:
  SavedRoutesController(MIDIClient& client, PreferencesController& preferences);
  SavedRoutesController(MIDIClient& client, PreferencesController& preferences, AppLog& log);
  SavedRoutesController(const SavedRoutesController&) = delete;
  SavedRoutesController& operator=(const SavedRoutesController&) = delete;

  // The operations run strictly one after another on the controller's
  // own queue, in call order; each returns when its turn has finished. A
  // failing turn is logged under "routes" as "FAILED: <failure>" and the queue
  // goes on; the returned task then still completes normally.

  // Start-up: pending = the stored routes, then restore.
  Task<void> start();
  // The periodic retry: restore when anything is pending.
  Task<void> restorePending();
  // After a change in the Routing panel: write the current state.
  Task<void> save();
  // Drops the first pending route equal to `route`; when one was dropped,
  // notifies and writes the current state.
  Task<void> forget(SavedRoute route);
  // After the engine said ports came or went: every engine route whose
  // source or target is no longer listed (or is listed under another name
  // than the one it was saved with) is taken out of the engine and waits in
  // `pending` under its saved names; then restore, which routes again what
  // is back (under any number). When nothing changed and nothing waits, it
  // writes nothing. A call while another one waits to start adds nothing.
  Task<void> followPorts();

  // Saved routes not (yet) present in the engine, in stored order.
  std::vector<SavedRoute> pending() const { return pending_; }

  // Emitted after every restore and every successful forget.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  struct Job {
    std::function<Task<void>()> run;
    Completer<void> done;
  };

  Task<void> enqueue(std::function<Task<void>()> run);
  Task<void> pump(AliveToken alive);
  Task<void> restore();
  // The restore's walk over `pending` against given listings; the number of
  // routes restored.
  Task<int> restoreFrom(const std::vector<PortInfo>& inputs, const std::vector<PortInfo>& outputs,
                        const std::vector<RouteInfo>& routes);
  // Takes the routes over ports that went away out of the engine (and out of
  // `routes`) into `pending`; the number taken.
  Task<int> parkVanishedRoutes(const std::vector<PortInfo>& inputs,
                               const std::vector<PortInfo>& outputs,
                               std::vector<RouteInfo>& routes);
  Task<void> writeCurrentState();
  template <class T>
  Task<T> guarded(Task<T> task) {
    return guard(lifetime_.token(), std::move(task));
  }

  MIDIClient& client_;
  PreferencesController& preferences_;
  AppLog& log_;
  std::vector<SavedRoute> pending_;
  std::deque<Job> queue_;
  bool running_ = false;
  bool followQueued_ = false;  // a followPorts turn waits in the queue
  sigc::signal<void()> changed_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
