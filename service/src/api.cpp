/*
 * Carries out the MIDI service's operations (connections, routes, taps, history, clock, latency
 * runs, panic) on one Shared state, whose engine is guarded by one mutex. An incoming message goes
 * from the backend's reader thread into an IngestChannel and reaches record either directly on
 * that thread or through the input's own capture thread. record runs the pipeline, sends the
 * routed copies, then updates held notes and history and raises notices for whoever watches
 * notice_fd. Connections that ended from outside are queued under a small lock of their own and
 * cleaned up by a later call. Capture threads are joined only while the engine mutex is free,
 * because they need it to finish.
 */
#include "service/src/api.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>
#include <thread>

#include "engine/src/graph_loop.h"
#include "service/src/logging.h"

namespace qvr {
namespace {

using logging::engine_log;
using logging::quote;

// A default-constructed result is the success value, which is what the `!result` tests further
// down rely on.
OpResult<void> ok() {
  return {};
}

// The longest run of messages the reader thread records itself: what the
// backend gathers while nothing forwards (20 ms) at a few thousand messages a
// second, so that steady traffic costs no second thread's wake per run.
constexpr size_t kDirectRunLimit = 64;

}  // namespace

// ---- Helpers.

std::string err(const BackendError& e) {
  return e.display();
}
// The same name serves both error types, so a refusal by the router and a failure of the backend
// become text in the same way at the call sites.
std::string err(const RouterError& e) {
  return e.display();
}

PortInfoDto port_dto(const PortInfo& info) {
  return PortInfoDto{.id = info.id, .name = info.name, .is_virtual = info.is_virtual};
}

// Writes or resets the DTO's fields in full, because visit_timed_events fills the same object
// again for event after event. A field left alone here would show the value of the event before.
void fill_event_dto(const EngineEvent& ev, EventDto& dto) {
  dto.seq = ev.seq;
  dto.source = ev.source;
  dto.kind = ev.event.event_class();
  dto.channel = ev.event.channel();
  // Emptied first, since only some kinds set them: a Note sets both, polyphonic pressure sets the
  // note alone, and for other kinds both stay empty.
  dto.note.reset();
  dto.velocity.reset();
  if (const auto* note = std::get_if<Note>(&ev.event.variant())) {
    dto.note = note->note;
    dto.velocity = note->velocity;
  } else if (const auto* pressure = std::get_if<PolyAftertouch>(&ev.event.variant())) {
    // Its first data byte is the note the pressure belongs to.
    if (!pressure->data.empty()) dto.note = pressure->data[0];
  }
  // Nanoseconds to milliseconds with the fraction kept: 1500000 ns becomes 1.5.
  dto.delta_ms = static_cast<double>(ev.delta_ns) / 1000000.0;
  dto.raw.clear();
  MIDIEvent::encode_into(ev.event, dto.raw);
  dto.destination = ev.destination;
}

EventDto event_dto(const EngineEvent& ev) {
  EventDto dto;
  fill_event_dto(ev, dto);
  return dto;
}

// The time is capped at the largest 64-bit value before the cast, so a timestamp beyond it comes
// out as that maximum instead of losing its upper bits.
TimedEventDto timed_event_dto(const EngineEvent& ev) {
  constexpr Nanos kMax = std::numeric_limits<uint64_t>::max();
  return TimedEventDto{.event = event_dto(ev),
                       .time_ns = static_cast<uint64_t>(std::min(ev.timestamp_ns, kMax))};
}

// Refuses exactly one direction of a loopback pair. With loopbacks holding A -> B, source A and
// target B is refused, since what goes to B comes back at A by itself; source B and target A
// passes. Longer cycles are not looked for here. The caller holds the mutex, as the map is read
// directly.
OpResult<void> check_loopback_guard(const Engine& engine, const std::string& source,
                                    const std::string& target) {
  const auto it = engine.loopbacks.find(source);
  if (it != engine.loopbacks.end() && it->second == target) {
    return Err{"loop detected: " + source + " \u2192 " + target +
               " (loopback pair is wired internally)"};
  }
  return ok();
}

// Time since the epoch by the system clock, which can jump when the clock is set, so it serves as
// a timestamp and not for measuring intervals. A clock set before the epoch gives 0 instead of a
// negative count forced into Nanos.
Nanos wall_clock_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? Nanos{0} : static_cast<Nanos>(ns);
}

// ---- Creation.

EngineService::EngineService(std::unique_ptr<MIDIBackend> backend)
    : shared_(std::make_shared<Shared>(std::move(backend))) {
  // No route yet: nothing is forwarded.
  if (shared_->engine.backend) {
    shared_->engine.backend->set_forwarding(false);
    // Called on the backend's reader thread. The lock is only tried: the
    // engine may hold it while it stops that thread. What is not dropped
    // here is dropped by the next call that looks at the inputs.
    shared_->engine.backend->set_input_lost_listener([sh = shared_.get()](std::vector<Handle> lost) {
      {
        // Held just for the append, and released before the engine mutex is tried.
        // drop_lost_inputs takes the two in the other order, mutex first and then lost_mutex, so
        // holding both here could deadlock.
        std::lock_guard<std::mutex> lock(sh->lost_mutex);
        sh->lost_inputs.insert(sh->lost_inputs.end(), lost.begin(), lost.end());
      }
      std::unique_lock<std::mutex> lock(sh->mutex, std::try_to_lock);
      if (lock.owns_lock()) drop_lost_inputs(*sh);
      // Raised even when the lock was busy: a watcher that then asks for connected_inputs makes
      // the postponed cleanup happen.
      sh->notices.raise(kNoticePorts);
    });
  }
  engine_log("engine created (shared process-global state)");
}

// Ends the sessions of connections that are already gone, with the same steps as disconnect_input.
// The caller holds the engine mutex. The capture threads are not joined here, since they may be
// waiting for that very mutex; closing the channel marks them for reap_workers. A handle that is
// listed twice, or was disconnected meanwhile, is skipped because its session no longer exists.
void EngineService::drop_lost_inputs(Shared& sh) {
  std::vector<Handle> lost;
  {
    std::lock_guard<std::mutex> lock(sh.lost_mutex);
    // Swapped out, so that the reader thread can report further losses while the entries taken
    // here are worked through.
    lost.swap(sh.lost_inputs);
  }
  Engine& e = sh.engine;
  for (const Handle handle : lost) {
    const auto session = e.sessions.find(handle);
    if (session == e.sessions.end()) continue;  // disconnected meanwhile
    // A copy, because the log line at the end still needs the name after the session is erased.
    const PortId port = session->second.port;
    const auto it = e.input_handles.find(port);
    // Only an entry that still names this handle goes. One with another handle belongs to a
    // different connection of the same port and must stay.
    if (it != e.input_handles.end() && it->second == handle) e.input_handles.erase(it);
    IngestChannel& channel = session->second.channel;
    // Closed before it is drained: nothing can be added after the last drain, and the capture
    // thread wakes and ends.
    channel.close();
    const std::vector<RawMessage> rest = channel.drain();
    record(sh, *session->second.capture, channel.overflow_count(), rest);
    // Only now, because `channel` and the capture state used above live inside the session.
    e.sessions.erase(session);
    (void)e.backend->disconnect_input(handle);
    engine_log("input " + port + ": its connection was ended by another program");
  }
}

// Replaces the live router and keeps the backend's forwarding switch in step with it: on as soon
// as one route is enabled, off when there is none. Router changes go through here, since calling
// set_router alone could leave the switch at its old value. The caller holds the mutex.
void EngineService::install_router(Engine& e, Router router) {
  const auto& routes = router.routes();
  // Worked out before the move below, while the routes can still be read from `router`.
  const bool forwarding =
      std::any_of(routes.begin(), routes.end(), [](const Route& r) { return r.enabled; });
  e.pipeline.set_router(std::move(router));
  e.backend->set_forwarding(forwarding);
}

EngineService::~EngineService() {
  shutdown();
}

// Works in two stages: sessions and backend are stopped under the engine mutex, then the capture
// threads are joined with no lock held, as one of them may be waiting for that mutex. Unlike
// disconnect_input, it does not record what the channels still hold. A second call finds no
// sessions and no workers left, which matters because the destructor calls it too.
void EngineService::shutdown() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    for (auto& [handle, session] : e.sessions) {
      session.channel.close();
      (void)e.backend->disconnect_input(handle);
    }
    e.sessions.clear();
    e.input_handles.clear();
    e.backend->shutdown();
  }
  // Channels left behind by a session that vanished are closed here too.
  std::map<Handle, std::pair<IngestChannel, std::thread>> workers;
  {
    std::lock_guard<std::mutex> lock(shared_->workers_mutex);
    // Taking the threads out of the map under the lock gives them a single owner, so a
    // reap_workers running at the same time cannot join the same thread.
    workers.swap(shared_->workers);
  }
  // Closed before the first join: a thread whose channel stays open would sleep in wait() and the
  // join would not return.
  for (auto& [handle, worker] : workers) worker.first.close();
  for (auto& [handle, worker] : workers) {
    if (worker.second.joinable()) worker.second.join();
  }
}

// Joins the capture threads whose channel is closed and leaves the others alone. It must be called
// without the engine mutex: such a thread may stand just before taking it in capture_loop, and the
// join would then wait for ever. The joins also come after workers_mutex is released, so a slow
// one does not hold up a new connection.
void EngineService::reap_workers() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(shared_->workers_mutex);
    for (auto it = shared_->workers.begin(); it != shared_->workers.end();) {
      if (it->second.first.closed()) {
        done.push_back(std::move(it->second.second));
        // The thread was moved out just before, so the entry destroyed here holds no running
        // thread; destroying a joinable std::thread would end the process.
        it = shared_->workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
}

// ---- Reads on the caller's thread.

bool EngineService::try_read_now(const std::function<void()>& read) {
  // Never waits: when the engine is busy it returns false and `read` has not run, so the caller
  // can do the read elsewhere or later.
  std::unique_lock<std::mutex> lock(shared_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Only this thread ever finds its own id here, and only while it holds the
  // lock, so relaxed order is enough.
  struct Reading {
    // Marks this thread as the one reading, so that read_lock inside `read` does not lock the
    // mutex a second time, which std::mutex does not allow. The destructor clears the mark even
    // when `read` throws. As the object is declared after the lock, it is destroyed first, and the
    // mark is gone before another thread can get the mutex.
    explicit Reading(Shared& sh) : shared(sh) {
      shared.reading_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Reading() { shared.reading_thread.store(std::thread::id{}, std::memory_order_relaxed); }
    Shared& shared;
  } reading(*shared_);
  read();
  return true;
}

// Gives the lock for a read, or an empty lock that owns and releases nothing when this thread
// already holds the mutex through try_read_now. Only methods that lock through here, such as
// list_routes, stats, active_notes and the event reads, may be called inside that callback; one
// that locks the mutex itself, such as clear_events, would block on its own thread.
std::unique_lock<std::mutex> EngineService::read_lock() {
  if (shared_->reading_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return {};
  }
  return std::unique_lock<std::mutex>(shared_->mutex);
}

// ---- Capture.

void EngineService::absorb_overruns(Engine& e) {
  // The backend's counter is a running total, so only its growth since the last look is added.
  // With 5 seen and 8 reported, 3 are added and 8 is remembered; a second call straight after adds
  // nothing. The caller holds the mutex.
  const uint64_t overruns = e.backend->input_overruns();
  if (overruns > e.overruns_seen) {
    e.overflow_total += overruns - e.overruns_seen;
    e.overruns_seen = overruns;
  }
}

// Processes one batch of an input from start to end. The caller holds the engine mutex, which
// protects the pipeline, the scratch buffer, the held notes and the history, and keeps sequence
// numbers in the order of appending. `overflow` is the channel's running total, not an increase:
// after 10, a value of 12 adds 2. An empty batch is fine and just books the losses.
void EngineService::record(Shared& sh, CaptureState& state, uint64_t overflow,
                           std::span<const RawMessage> batch) {
  Engine& e = sh.engine;
  if (overflow > state.seen_overflow) {
    e.overflow_total += overflow - state.seen_overflow;
    state.seen_overflow = overflow;
  }
  absorb_overruns(e);
  if (batch.empty()) return;
  // One buffer shared by the inputs, so that steady traffic need not allocate for each batch. This
  // works because the mutex lets only one record run at a time.
  DrainResult& result = sh.scratch;
  result.clear();
  try {
    e.pipeline.process_into(state.port, batch, result);
    // The routed copies leave first: a receiver waits for them, nobody waits
    // for the bookkeeping that follows.
    for (const RoutedBytes& routed : result.routed) {
      (void)e.backend->send(routed.target, routed.bytes);  // failures are skipped
    }
    // Tells whether the held notes may have changed, so that a batch of controllers alone does not
    // raise kNoticeNotes.
    bool notes = false;
    for (const EngineEvent& ev : result.events) {
      e.notes.feed(ev.event);
      notes = notes || std::holds_alternative<Note>(ev.event.variant());
    }
    if (!e.taps.empty()) {
      // A tapped connection's traffic is shown as what went to its target.
      if (const auto tap = e.taps.find(state.port); tap != e.taps.end()) {
        // The last target with a name wins, and an empty one, a tap on the source alone, is passed
        // over: the targets "", X, Y give Y. When none has a name, the events stay without a
        // destination.
        const PortId* target = nullptr;
        for (const PortId& t : tap->second) {
          if (!t.empty()) target = &t;
        }
        if (target) {
          for (EngineEvent& ev : result.events) {
            // An event that already has a destination keeps it.
            if (ev.destination.empty()) ev.destination = *target;
          }
        }
      }
    }
    // Copied only after the taps have filled in destinations, since the history keeps the events
    // as they are at this point.
    for (const EngineEvent& ev : result.events) e.history.push_back(ev);
    if (!result.events.empty()) sh.notices.raise(kNoticeEvents | (notes ? kNoticeNotes : 0u));
  } catch (...) {
    // A batch that could not be processed (out of memory) is lost; capture
    // goes on with the next one.
  }
  // Reached after a failure as well, so half-finished results do not stay in the shared buffer.
  result.clear();
}

// Body of the one capture thread an input has. It gets its own channel object and a share of the
// capture state, so both remain usable after the session is erased. `sh` is a plain pointer:
// shutdown, which the destructor runs, joins the workers before the service lets go of Shared.
void EngineService::capture_loop(Shared* sh, IngestChannel channel,
                                 std::shared_ptr<CaptureState> state) {
  pthread_setname_np(pthread_self(), "qvr-capture");
  // Asleep until the channel holds messages the direct consumer could not
  // take, or until the channel is closed.
  while (channel.wait()) {
    // Taken before the drain, so that removing messages and recording them is one step. Otherwise
    // the direct consumer could record newer messages between the two, or a disconnect could
    // finish while a batch is still in hand.
    std::lock_guard<std::mutex> lock(sh->mutex);
    // Closed meanwhile: the disconnect recorded what the channel held.
    if (channel.closed()) break;
    const std::vector<RawMessage> batch = channel.drain();
    record(*sh, *state, channel.overflow_count(), batch);
  }
  // The counterpart of the fetch_add in connect_input, made once when the loop has ended.
  sh->live_threads.fetch_sub(1);
}

// ---- Ports and connections.

std::vector<PortInfoDto> EngineService::list_input_ports() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<PortInfoDto> out;
  for (const PortInfo& p : shared_->engine.backend->input_ports()) out.push_back(port_dto(p));
  return out;
}

std::vector<PortInfoDto> EngineService::list_output_ports() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<PortInfoDto> out;
  for (const PortInfo& p : shared_->engine.backend->output_ports()) out.push_back(port_dto(p));
  return out;
}

// Opens the connection and starts its capture thread; a port that is already connected counts as
// success. Lost inputs are dropped first, because their old entry would otherwise make the port
// look connected. The mutex is released in between for reap_workers, which is why the check is
// made twice. A backend error comes back as a result, while a thread that cannot be started throws
// after everything is undone.
OpResult<void> EngineService::connect_input(const std::string& port) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    drop_lost_inputs(*shared_);
    if (shared_->engine.input_handles.contains(port)) return ok();
  }
  reap_workers();
  IngestChannel channel(kIngestCapacity);
  // Shared by the direct consumer, the session and the capture thread, so the overflow already
  // counted is the same number whichever of them records.
  auto state = std::make_shared<CaptureState>(port);
  // Short runs (single messages as played, the latency-bound case, or what
  // gathered for a few milliseconds) are recorded and routed on the backend's
  // reader thread when the lock is free.
  // A busy engine, or a long run (a flood, when throughput counts), is left to
  // the capture thread, which then works while the reader reads on.
  channel.set_direct_consumer(
      [sh = shared_.get(), state](IngestChannel& ch, std::vector<RawMessage>& offered) {
        // Returning false leaves the run to the capture thread: 64 messages are still handled
        // here, 65 are not.
        if (offered.size() > kDirectRunLimit) return false;
        std::unique_lock<std::mutex> lock(sh->mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        // Kept between runs so that single messages need no allocation. It is touched only with
        // the mutex held, here in the consumer.
        std::vector<RawMessage>& batch = state->direct_batch;
        batch.clear();
        uint64_t overflow = 0;
        if (ch.take_with(offered, batch, &overflow)) record(*sh, *state, overflow, batch);
        // clear() keeps the memory for the next run. Only above room for 4 * 64 = 256 messages
        // does the swap below really free it, so one flood does not pin a large buffer for the
        // life of the input.
        batch.clear();
        // A run that took a full ring with it gives its room back.
        if (batch.capacity() > 4 * kDirectRunLimit) std::vector<RawMessage>().swap(batch);
        return true;  // taken, or the input is gone
      });
  engine_log("connect_input: connecting port=" + port);
  Handle handle = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    drop_lost_inputs(*shared_);
    // Another caller may have connected the port while the lock was free. The channel made above
    // is then simply dropped; no thread has been started for it.
    if (e.input_handles.contains(port)) return ok();
    // Messages may arrive from here on. While this lock is held the direct consumer cannot get it
    // and declines, so they are left for the capture thread started below.
    auto connected = e.backend->connect_input(port, channel);
    if (!connected) return Err{err(connected.error())};
    handle = connected.value();
    // Registered in the same locked step that opened the connection, so a
    // second connect_input of the port that arrives meanwhile finds it.
    e.input_handles[port] = handle;
    e.sessions.insert_or_assign(handle, InputSession{port, channel, state});
  }
  engine_log("connect_input: OK handle=" + std::to_string(handle) + " port=" + port);
  // Counted before the thread exists, since the thread takes itself off at its end; counted
  // afterwards, a thread that ends at once could bring the number below its true value. The catch
  // block takes it back if no thread came about.
  shared_->live_threads.fetch_add(1);
  try {
    // Held from before the thread starts until it is in the map, so neither reap_workers nor
    // shutdown sees the state in between. Unwinding releases it before the catch block takes the
    // engine mutex, so the two are not nested.
    std::lock_guard<std::mutex> lock(shared_->workers_mutex);
    std::thread t(capture_loop, shared_.get(), channel, state);
    // Named here too, so the name is there when connect_input returns.
    pthread_setname_np(t.native_handle(), "qvr-capture");
    shared_->workers.insert_or_assign(handle, std::make_pair(channel, std::move(t)));
  } catch (...) {
    shared_->live_threads.fetch_sub(1);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    // The port may have been disconnected, or even connected anew, since the lock was released.
    // Only the connection with this handle is undone.
    const auto it = e.input_handles.find(port);
    if (it != e.input_handles.end() && it->second == handle) {
      channel.close();
      e.input_handles.erase(it);
      e.sessions.erase(handle);
      (void)e.backend->disconnect_input(handle);
    }
    throw;
  }
  return ok();
}

// Stops an input without losing what it had already taken; a port that is not connected counts as
// success. When the backend reports an error it is passed on, but the session is gone by then and
// the port counts as disconnected. The join waits until the mutex is free again.
OpResult<void> EngineService::disconnect_input(const std::string& port) {
  OpResult<void> result = ok();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    drop_lost_inputs(*shared_);
    const auto it = e.input_handles.find(port);
    if (it == e.input_handles.end()) return ok();
    const Handle handle = it->second;
    e.input_handles.erase(it);
    const auto session = e.sessions.find(handle);
    // Both maps are filled and emptied together under the mutex, so this is reached only if that
    // rule has been broken somewhere.
    if (session == e.sessions.end()) return Err{"session missing for " + port};
    // The stop: the channel takes nothing more, and what it took before is
    // recorded now; then the connection closes.
    IngestChannel& channel = session->second.channel;
    channel.close();
    const std::vector<RawMessage> rest = channel.drain();
    record(*shared_, *session->second.capture, channel.overflow_count(), rest);
    e.sessions.erase(session);
    auto done = e.backend->disconnect_input(handle);
    if (!done) result = Err{err(done.error())};
  }
  reap_workers();
  return result;
}

// A read that also tidies up: it drops lost inputs, so that the list does not name dead
// connections, and joins their threads. It therefore locks the mutex itself and must not be called
// from inside try_read_now.
std::vector<std::string> EngineService::connected_inputs() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    drop_lost_inputs(*shared_);
    for (const auto& [port, handle] : shared_->engine.input_handles) out.push_back(port);
  }
  reap_workers();
  return out;
}

// The map is keyed by handle, so the port is found by going through the values. A port that is
// already open counts as success and gets no second connection; a failed one leaves no entry.
OpResult<void> EngineService::connect_output(const std::string& port) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  for (const auto& [handle, id] : e.outputs) {
    if (id == port) return ok();
  }
  auto connected = e.backend->connect_output(port);
  if (!connected) return Err{err(connected.error())};
  e.outputs[connected.value()] = port;
  return ok();
}

// The entry goes before the backend is asked, so the port is forgotten even if closing it fails.
// The handle is copied first, because the erase invalidates the iterator. panic can still reach
// the port through sent_to if something was sent there.
OpResult<void> EngineService::disconnect_output(const std::string& port) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  const auto it = std::find_if(e.outputs.begin(), e.outputs.end(),
                               [&](const auto& entry) { return entry.second == port; });
  if (it == e.outputs.end()) return ok();
  const Handle handle = it->first;
  e.outputs.erase(it);
  auto done = e.backend->disconnect_output(handle);
  if (!done) return Err{err(done.error())};
  return ok();
}

// On success the result is the id the backend gave, which unpublish_source takes, and not the name
// passed in.
OpResult<std::string> EngineService::publish_source(const std::string& name) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto published = shared_->engine.backend->publish_source(name);
  if (!published) {
    engine_log("publish_source FAILED '" + name + "': " + err(published.error()));
    return Err{err(published.error())};
  }
  engine_log("source published '" + name + "' id=" + quote(published.value()));
  return published.value();
}

OpResult<void> EngineService::unpublish_source(const std::string& id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto done = shared_->engine.backend->unpublish_source(id);
  if (!done) return Err{err(done.error())};
  engine_log("source unpublished '" + id + "'");
  return ok();
}

OpResult<LoopbackDto> EngineService::create_loopback(const std::string& name) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  auto created = e.backend->create_loopback(name);
  if (!created) {
    engine_log("loopback FAILED '" + name + "': " + err(created.error()));
    return Err{err(created.error())};
  }
  auto [input, output] = created.value();
  // Keyed by the side that is read from. check_loopback_guard and link_loopbacks both depend on
  // this direction.
  e.loopbacks[input] = output;
  link_loopbacks(e);
  engine_log("loopback created '" + name + "' rx=" + quote(input) + " tx=" + quote(output));
  return LoopbackDto{.input = input, .output = output};
}

// The pair is forgotten and the router's links are rebuilt before the backend removes the ports,
// so an error from the backend does not bring the entry back. An unknown input is an error here,
// unlike a disconnect of a port that is not connected.
OpResult<void> EngineService::remove_loopback(const std::string& input) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  if (e.loopbacks.erase(input) == 0) return Err{"no loopback with input " + input};
  link_loopbacks(e);
  auto done = e.backend->remove_loopback(input);
  if (!done) return Err{err(done.error())};
  return ok();
}

// Rebuilds the router's whole link list from the map, so it suits both adding and removing a pair.
// The order is turned round on purpose: what is sent to the output arrives at the input, so the
// entry rx = tx becomes the link tx -> rx. A route rx -> tx together with that link closes a
// circle. The caller holds the mutex.
void EngineService::link_loopbacks(Engine& e) {
  std::vector<std::pair<PortId, PortId>> links;
  for (const auto& [input, output] : e.loopbacks) links.emplace_back(output, input);
  Router router = e.pipeline.router();
  router.set_links(std::move(links));
  install_router(e, std::move(router));
}

bool EngineService::supports_loopback() {
  return true;
}

// ---- The whole graph, connections between any two ports, taps.

namespace {

// Flattens the taps to one entry per target: a source tapped towards two targets gives two TapDto
// with the same source.
GraphDto graph_dto(const SequencerGraph& g, const std::map<PortId, std::vector<PortId>>& taps) {
  GraphDto out;
  for (const GraphClient& c : g.clients) {
    out.clients.push_back(GraphClientDto{.client = c.client,
                                         .name = c.name,
                                         .kind = c.kernel ? "kernel" : "user",
                                         .card = c.card,
                                         .pid = c.pid});
  }
  for (const GraphPort& p : g.ports) {
    out.ports.push_back(GraphPortDto{.id = p.id,
                                     .client = p.client,
                                     .name = p.name,
                                     .capabilities = p.capabilities,
                                     .type = p.type});
  }
  for (const GraphSubscription& s : g.subscriptions) {
    out.subscriptions.push_back(GraphSubscriptionDto{.sender = s.sender,
                                                     .dest = s.dest,
                                                     .exclusive = s.options.exclusive,
                                                     .time_update = s.options.time_update,
                                                     .time_real = s.options.time_real,
                                                     .queue = s.queue});
  }
  for (const auto& [source, targets] : taps) {
    for (const PortId& target : targets) out.taps.push_back(TapDto{source, target});
  }
  return out;
}

// Returns null when no port has the id. The pointer leads into `g`, so it is good only as long as
// that snapshot lives.
const GraphPort* find_graph_port(const SequencerGraph& g, const std::string& id) {
  for (const GraphPort& p : g.ports) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Looks in the given direction only: a subscription from dest to sender does not count.
bool has_subscription(const SequencerGraph& g, const std::string& sender, const std::string& dest) {
  for (const GraphSubscription& s : g.subscriptions) {
    if (s.sender == sender && s.dest == dest) return true;
  }
  return false;
}

// Joins the ports for an error text: A, B, A gives "A → B → A", and an empty list gives an empty
// string.
std::string arrow_joined(const std::vector<PortId>& ports) {
  std::string out;
  for (const PortId& p : ports) out += (out.empty() ? "" : " \u2192 ") + p;
  return out;
}

}  // namespace

GraphDto EngineService::sequencer_graph() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  return graph_dto(e.backend->graph(), e.taps);
}

// Subscribes one port to another, unless that would close a circle through an enabled route. With
// the route A -> B and another program's connection C -> A, connecting B to C is refused: B, C, A
// and B again. Without the route the same circle would be let through.
OpResult<void> EngineService::connect_ports(const std::string& sender, const std::string& dest,
                                            SubscribeOptions options) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  if (auto guard = check_loopback_guard(e, sender, dest); !guard) return Err{guard.error()};
  // A loop through the engine's routes would send every message round for
  // ever; cycles of other programs' connections alone are theirs to make.
  const Router& router = e.pipeline.router();
  std::vector<PortEdge> routes;
  for (const Route& r : router.routes()) {
    if (r.enabled) routes.emplace_back(r.source, r.target);
  }
  // With no enabled route there is no such circle to find, so the connection graph need not be
  // read for it.
  if (!routes.empty()) {
    // The router's own links, from the loopback pairs, count as connections too, together with the
    // subscriptions that exist right now.
    std::vector<PortEdge> links = router.links();
    for (const GraphSubscription& s : e.backend->graph().subscriptions)
      links.emplace_back(s.sender, s.dest);
    if (auto cycle = loop_through_routes(sender, dest, routes, links)) {
      return Err{err(RouterError::loop(arrow_joined(*cycle) + " (through a route of this program)"))};
    }
  }
  engine_log("connect_ports: " + sender + " -> " + dest);
  auto done = e.backend->connect_ports(sender, dest, options);
  if (!done) return Err{err(done.error())};
  return ok();
}

OpResult<void> EngineService::disconnect_ports(const std::string& sender, const std::string& dest) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  engine_log("disconnect_ports: " + sender + " -> " + dest);
  // The engine's own subscription of an input: only its own client may end
  // it (the sequencer refuses any other), and the input's session goes too.
  const std::vector<PortId> captures = shared_->engine.backend->capture_ports();
  if (std::find(captures.begin(), captures.end(), dest) != captures.end() &&
      shared_->engine.input_handles.contains(sender)) {
    // disconnect_input locks the same mutex, so it must be released first; this is why a
    // unique_lock is used here.
    lock.unlock();
    return disconnect_input(sender);
  }
  auto done = shared_->engine.backend->disconnect_ports(sender, dest);
  if (!done) return Err{err(done.error())};
  return ok();
}

// Registers a tap and, if the source is not yet an input of the engine, connects it. The checks
// look at the graph as it is now: the port must exist, send, allow subscribers and, when a target
// is named, be connected to it. A tap that already exists counts as success. The connecting
// happens after the lock is released, because connect_input takes it itself.
OpResult<void> EngineService::add_tap(const std::string& source, const std::string& target) {
  bool connect = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    const SequencerGraph g = e.backend->graph();
    const GraphPort* port = find_graph_port(g, source);
    if (!port) return Err{err(BackendError::PortNotFound(source))};
    if (!(port->capabilities & port_cap::kRead))
      return Err{"cannot tap " + source + ": the port sends nothing"};
    if (!(port->capabilities & port_cap::kSubsRead))
      return Err{"cannot tap " + source + ": its program lets no other reader subscribe to it"};
    if (!target.empty() && !has_subscription(g, source, target))
      return Err{"cannot tap " + source + " \u2192 " + target + ": the two are not connected"};
    auto& targets = e.taps[source];
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) return ok();
    targets.push_back(target);
    connect = !e.input_handles.contains(source);
    // Remembers that this input was opened for a tap alone. remove_tap closes only such inputs, so
    // one that was connected before the tap stays open.
    if (connect) e.tap_inputs.insert(source);
  }
  if (!connect) return ok();
  auto connected = connect_input(source);
  if (!connected) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    auto& targets = e.taps[source];
    // Takes back just this target. Another one may have been added to the source while the lock
    // was free, so the source's entries go only when its list is empty.
    std::erase(targets, target);
    if (targets.empty()) {
      e.taps.erase(source);
      e.tap_inputs.erase(source);
    }
    return Err{"cannot tap " + source + ": " + connected.error()};
  }
  return ok();
}

// Removing one of two targets leaves the input open. Removing the last one closes it too, but only
// if add_tap noted it in tap_inputs. A tap that does not exist is an error.
OpResult<void> EngineService::remove_tap(const std::string& source, const std::string& target) {
  bool disconnect = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Engine& e = shared_->engine;
    const auto it = e.taps.find(source);
    if (it == e.taps.end() || std::find(it->second.begin(), it->second.end(), target) == it->second.end())
      return Err{"no such tap: " + (target.empty() ? source : source + " \u2192 " + target)};
    std::erase(it->second, target);
    if (it->second.empty()) {
      e.taps.erase(it);
      // erase returns 1 if the source was in the set and 0 if not, so the question is answered and
      // the note removed in one step.
      disconnect = e.tap_inputs.erase(source) > 0;
    }
  }
  if (disconnect) return disconnect_input(source);
  return ok();
}

// ---- Notices.

int EngineService::notice_fd() {
  Shared* sh = shared_.get();
  // The backend is asked to report port changes only once somebody wants the descriptor, and only
  // once however many callers there are. If setting the listener throws, call_once lets the next
  // call try again.
  std::call_once(sh->watching_ports, [sh] {
    std::lock_guard<std::mutex> lock(sh->mutex);
    if (sh->engine.backend)
      sh->engine.backend->set_port_listener([sh] { sh->notices.raise(kNoticePorts); });
  });
  return sh->notices.fd();
}

// ---- Routes.

template <class F>
OpResult<void> EngineService::change_routes(Engine& e, F&& change) {
  // The change is made on a copy, and only an accepted one replaces the live router, so a refused
  // change leaves the routes as they were and raises no notice. The caller holds the mutex.
  // Pointers into the old router must not be used after this returns.
  Router copy = e.pipeline.router();
  RouterResult changed = change(copy);
  if (!changed) return Err{err(changed.error())};
  install_router(e, std::move(copy));
  shared_->notices.raise(kNoticeRoutes);
  return ok();
}

OpResult<std::string> EngineService::add_route(const std::string& source, const std::string& target,
                                               int32_t transpose, const Bytes& channels) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  if (auto guard = check_loopback_guard(e, source, target); !guard) return Err{guard.error()};
  // The engine's own capture port would hand every copy back to the engine.
  for (const PortId& own : e.backend->capture_ports()) {
    if (own == target)
      return Err{err(RouterError::loop(source + " -> " + target + " (capture port)"))};
  }
  // Goes up even if the router then refuses the route, so an id is not given twice: when route-3
  // is refused, the next attempt is route-4.
  e.route_counter += 1;
  Route route;
  route.id = "route-" + std::to_string(e.route_counter);
  route.source = source;
  route.target = target;
  if (!channels.empty())
    route.filter.channels = std::set<uint8_t>(channels.begin(), channels.end());
  route.transpose = static_cast<int16_t>(transpose);
  route.enabled = true;
  // Copied now, because the route is moved away inside the change.
  std::string id = route.id;
  auto added = change_routes(e, [&](Router& r) { return r.add(std::move(route)); });
  if (!added) return Err{added.error()};
  // Noted only for an accepted route. The entry stays when the route is removed, so panic can
  // still silence notes that the route left sounding.
  e.sent_to.insert(target);
  return id;
}

OpResult<void> EngineService::remove_route(const std::string& id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return change_routes(shared_->engine, [&](Router& r) { return r.remove(id); });
}

// Enabling repeats the loopback check of add_route, because the pair may have been created while
// the route was disabled. Disabling needs no check. Either way install_router sets the backend's
// forwarding anew, so disabling the last enabled route turns it off.
OpResult<void> EngineService::set_route_enabled(const std::string& id, bool enabled) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  if (enabled) {
    if (const Route* route = e.pipeline.router().find(id)) {
      if (auto guard = check_loopback_guard(e, route->source, route->target); !guard) {
        return Err{guard.error()};
      }
    }
  }
  return change_routes(e, [&](Router& r) { return r.set_enabled(id, enabled); });
}

OpResult<void> EngineService::set_route_transpose(const std::string& id, int32_t transpose) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  const Route* found = e.pipeline.router().find(id);
  if (!found) return Err{"route not found: " + id};
  // `found` leads into the live router, so the change is made on a copy of the route and handed
  // over as a whole, with its other settings kept.
  Route updated = *found;
  updated.transpose = static_cast<int16_t>(transpose);
  return change_routes(e, [&](Router& r) { return r.update(std::move(updated)); });
}

OpResult<void> EngineService::set_route_channels(const std::string& id, const Bytes& channels) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  const Route* found = e.pipeline.router().find(id);
  if (!found) return Err{"route not found: " + id};
  Route updated = *found;
  // An empty list removes the filter instead of setting one that names no channel; list_routes
  // shows a missing filter as an empty list again. Otherwise the set sorts and drops duplicates:
  // 3, 1, 3 becomes 1, 3.
  if (channels.empty())
    updated.filter.channels.reset();
  else
    updated.filter.channels = std::set<uint8_t>(channels.begin(), channels.end());
  return change_routes(e, [&](Router& r) { return r.update(std::move(updated)); });
}

// Locks through read_lock, so it can also run inside try_read_now.
std::vector<RouteDto> EngineService::list_routes() {
  const auto lock = read_lock();
  std::vector<RouteDto> out;
  for (const Route& r : shared_->engine.pipeline.router().routes()) {
    RouteDto dto{.id = r.id,
                 .source = r.source,
                 .target = r.target,
                 .enabled = r.enabled,
                 .transpose = r.transpose,
                 .channels = {}};
    if (r.filter.channels)
      dto.channels.assign(r.filter.channels->begin(), r.filter.channels->end());
    out.push_back(std::move(dto));
  }
  return out;
}

// ---- Events, statistics, sending.

template <class Dto, class Convert>
std::vector<Dto> EngineService::events_after(uint64_t since, uint32_t limit, Convert convert) {
  const auto lock = read_lock();
  const EventHistory& history = shared_->engine.history;
  // Sequence numbers are given and appended under the one lock, so the
  // history is in ascending order: the first event after `since` is found by
  // halving, and a poll costs what it returns, not the history's length.
  const size_t first = history.first_after(since);
  // Taking the smaller of the two before adding keeps the end within the history even for a huge
  // limit. With 100 events, first at 90 and a limit of 20, the end is 100. When the limit cuts,
  // the oldest events are returned, so the caller goes on from the last sequence number it got.
  const size_t end = first + std::min<size_t>(limit, history.size() - first);
  std::vector<Dto> out;
  out.reserve(end - first);
  for (size_t i = first; i < end; ++i) out.push_back(convert(history[i]));
  return out;
}

std::vector<EventDto> EngineService::last_events(uint64_t since, uint32_t limit) {
  return events_after<EventDto>(since, limit, event_dto);
}

std::vector<TimedEventDto> EngineService::last_timed_events(uint64_t since, uint32_t limit) {
  return events_after<TimedEventDto>(since, limit, timed_event_dto);
}

// Covers the same range as events_after without building a list. `count` is called once with the
// number of events, before the first `each`. The DTO passed to `each` is filled again for the next
// event, so a callback must copy what it wants to keep. Both callbacks run with the mutex held and
// must not call service methods that would lock it again.
void EngineService::visit_timed_events(uint64_t since, uint32_t limit,
                                       const std::function<void(size_t)>& count,
                                       const std::function<void(const TimedEventDto&)>& each) {
  const auto lock = read_lock();
  const EventHistory& history = shared_->engine.history;
  const size_t first = history.first_after(since);
  const size_t end = first + std::min<size_t>(limit, history.size() - first);
  count(end - first);
  constexpr Nanos kMax = std::numeric_limits<uint64_t>::max();
  TimedEventDto dto;
  for (size_t i = first; i < end; ++i) {
    fill_event_dto(history[i], dto.event);
    dto.time_ns = static_cast<uint64_t>(std::min(history[i].timestamp_ns, kMax));
    each(dto);
  }
}

// Empties the history and the statistics and returns how many events were removed. The held notes
// are not touched, as keys may still be down.
uint64_t EngineService::clear_events() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  const uint64_t removed = e.history.size();
  e.history.clear();
  e.pipeline.reset_stats();
  // Marks the overruns so far as seen before the total is set to 0. With 5 seen and 8 at the
  // backend, the next stats call would otherwise report 3 old losses as new.
  absorb_overruns(e);
  e.overflow_total = 0;
  shared_->notices.raise(kNoticeEvents);
  return removed;
}

// These are the notes fed in by record. Notes sent with send are tracked per port in sent_notes
// and do not appear here.
std::vector<NoteDto> EngineService::active_notes() {
  const auto lock = read_lock();
  std::vector<NoteDto> out;
  for (const HeldNote& n : shared_->engine.notes.active_notes()) {
    out.push_back(NoteDto{.channel = n.channel, .note = n.note});
  }
  return out;
}

StatsDto EngineService::stats() {
  const auto lock = read_lock();
  Engine& e = shared_->engine;
  // Brings the loss count up to date, since overruns may have grown without a batch coming through
  // record.
  absorb_overruns(e);
  StatsDto dto;
  std::map<std::string, uint64_t> kinds;  // ordered by kind name, byte order
  for (const auto& [port, state] : e.pipeline.stats().port_states()) {
    dto.total += state.count;
    for (EventClass cls : kAllEventClasses) {
      // Adds up across ports: 3 notes on one and 2 on another give one entry of 5. The has_kind
      // test comes first because kinds[...] would create an entry of 0 for a kind that was never
      // seen.
      if (state.has_kind(cls)) kinds[std::string(event_class_name(cls))] += state.kind(cls);
    }
  }
  dto.dropped = e.overflow_total;
  dto.active_notes = static_cast<uint32_t>(e.notes.active_notes().size());
  for (const auto& [kind, count] : kinds) dto.kinds.push_back({.kind = kind, .count = count});
  return dto;
}

namespace {
// "120.5": a tempo in tenths of a BPM as BPM with one decimal.
std::string bpm_text(uint32_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Both limits are included. The range in the message is fixed text, so a change of the two
// constants has to be made there as well.
OpResult<void> check_clock_tempo(uint32_t tenths) {
  if (tenths >= EngineService::kClockMinTenths && tenths <= EngineService::kClockMaxTenths) {
    return ok();
  }
  return Err{"tempo out of range: " + bpm_text(tenths) + " BPM (20.0-300.0)"};
}
}  // namespace

OpResult<void> EngineService::start_clock(const std::string& port, uint32_t tenths, bool resume) {
  // Checked before the lock is taken, so a bad tempo neither waits for the engine nor reaches the
  // backend.
  if (auto valid = check_clock_tempo(tenths); !valid) return valid;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto started = shared_->engine.backend->start_clock(port, tenths, resume);
  if (!started) {
    engine_log("start_clock FAILED port=" + quote(port) + ": " + err(started.error()));
    return Err{err(started.error())};
  }
  engine_log(std::string("clock ") + (resume ? "continued" : "started") + " port=" + quote(port) +
             " tempo=" + bpm_text(tenths));
  return ok();
}

OpResult<void> EngineService::stop_clock() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto stopped = shared_->engine.backend->stop_clock();
  if (!stopped) return Err{err(stopped.error())};
  engine_log("clock stopped");
  return ok();
}

OpResult<void> EngineService::set_clock_tempo(uint32_t tenths) {
  if (auto valid = check_clock_tempo(tenths); !valid) return valid;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto changed = shared_->engine.backend->set_clock_tempo(tenths);
  if (!changed) return Err{err(changed.error())};
  return ok();
}

// Checks the run's numbers without the lock, then hands it to the backend. The limits themselves
// are allowed, and the first value out of range decides which message is returned.
OpResult<void> EngineService::start_latency(const LatencyRun& run) {
  if (run.count < 1 || run.count > kLatencyMaxCount) {
    return Err{"probe count out of range: " + std::to_string(run.count) + " (1-" +
               std::to_string(kLatencyMaxCount) + ")"};
  }
  if (run.warmup > kLatencyMaxWarmup) {
    return Err{"warm-up out of range: " + std::to_string(run.warmup) + " (0-" +
               std::to_string(kLatencyMaxWarmup) + ")"};
  }
  if (run.spacing_us < kLatencyMinSpacingUs || run.spacing_us > kLatencyMaxSpacingUs) {
    return Err{"probe spacing out of range: " + std::to_string(run.spacing_us) + " us (" +
               std::to_string(kLatencyMinSpacingUs) + "-" + std::to_string(kLatencyMaxSpacingUs) +
               ")"};
  }
  // An enum can carry a number outside its named values when it was cast from an integer, so the
  // kind is checked like the other fields.
  if (run.probe != LatencyProbeKind::sysex && run.probe != LatencyProbeKind::note) {
    return Err{"unknown probe kind: " + std::to_string(static_cast<int>(run.probe))};
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto started = shared_->engine.backend->start_latency(run);
  if (!started) {
    engine_log("start_latency FAILED output=" + quote(run.output) + " input=" + quote(run.input) +
               ": " + err(started.error()));
    return Err{err(started.error())};
  }
  engine_log("latency run started output=" + quote(run.output) + " input=" + quote(run.input) +
             " probes=" + std::to_string(run.count) + " warmup=" + std::to_string(run.warmup) +
             " spacing_us=" + std::to_string(run.spacing_us) +
             (run.random_spacing ? " random" : " fixed") +
             (run.probe == LatencyProbeKind::sysex ? " sysex" : " note"));
  return ok();
}

OpResult<void> EngineService::stop_latency() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto stopped = shared_->engine.backend->stop_latency();
  if (!stopped) return Err{err(stopped.error())};
  engine_log("latency run stopped");
  return ok();
}

ClockStatus EngineService::clock_status() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  ClockStatus status = shared_->engine.backend->clock_status();
  // Callers may ask for the status again and again; comparing with the name logged last keeps one
  // loss to a single log line.
  if (!status.gone.empty() && status.gone != logged_gone_) {
    engine_log("clock stopped: port=" + quote(status.gone) + " went away");
  }
  // Stored even when empty: once the backend has cleared the name, losing the same port again is
  // logged again.
  logged_gone_ = status.gone;
  return status;
}

LatencyStatus EngineService::latency_status(uint32_t from) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->engine.backend->latency_status(from);
}

// Sends first and records afterwards, so a failed send leaves no trace in the history or the note
// tracking. What was sent is decoded and entered under kOwnSourceName with the port as its
// destination. The numbers come from the pipeline under the same lock as those of incoming events,
// which keeps the history in ascending order.
OpResult<void> EngineService::send(const std::string& port, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  auto sent = e.backend->send(port, bytes);
  if (!sent) {
    engine_log("send FAILED port=" + quote(port) + ": " + err(sent.error()));
    return Err{err(sent.error())};
  }
  // Read once, so the events of one call share a timestamp; their order shows in the sequence
  // numbers.
  const Nanos now = wall_clock_ns();
  const std::vector<MIDIEvent> events = MIDIEvent::decode(bytes);
  for (const MIDIEvent& ev : events) {
    EngineEvent rec;
    rec.seq = e.pipeline.next_seq();
    rec.source = kOwnSourceName;
    rec.event = ev;
    rec.timestamp_ns = now;
    rec.delta_ns = 0;
    rec.destination = port;
    e.history.push_back(std::move(rec));
  }
  if (!events.empty()) shared_->notices.raise(kNoticeEvents);
  for (const MIDIEvent& ev : events) {
    // Kept per port, so that panic can release on each port exactly the notes that were sent to
    // it.
    if (std::holds_alternative<Note>(ev.variant())) e.sent_notes[port].feed(ev);
  }
  // Noted even if the bytes decode to no event, since the port did receive something.
  e.sent_to.insert(port);
  return ok();
}

// Silences the ports the engine may have left sounding: the open outputs, the ports sent or routed
// to, and those with notes still held from send. The whole plan is made first and then sent, all
// under the mutex, so no other message of the service gets in between. Returns the number of
// messages that were sent successfully.
uint32_t EngineService::panic(bool /*flag*/) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Engine& e = shared_->engine;
  std::set<std::string> targets;  // byte order, no duplicates
  for (const auto& [handle, port] : e.outputs) targets.insert(port);
  targets.insert(e.sent_to.begin(), e.sent_to.end());
  for (const auto& [port, tracker] : e.sent_notes) {
    if (!tracker.empty()) targets.insert(port);
  }
  // Called once and not per target, because the result is appended to the messages of every
  // target.
  const std::vector<Bytes> base = e.notes.panic(true);
  shared_->notices.raise(kNoticeNotes);
  std::vector<std::pair<std::string, std::vector<Bytes>>> plan;
  for (const std::string& target : targets) {
    std::vector<Bytes> messages;
    if (auto it = e.sent_notes.find(target); it != e.sent_notes.end()) {
      // The port's own held notes are released first, then the general messages follow. With 2
      // held notes on one of two ports and 4 general messages, that makes 6 + 4 = 10 attempts.
      messages = it->second.release_all();
    }
    messages.insert(messages.end(), base.begin(), base.end());
    plan.emplace_back(target, std::move(messages));
  }
  // The releases are already in the plan, so the trackers can go; they are not brought back if a
  // send below fails.
  e.sent_notes.clear();
  uint32_t attempts = 0;
  uint32_t successes = 0;
  for (const auto& [target, messages] : plan) {
    for (const Bytes& message : messages) {
      ++attempts;
      // A failed send is left out of the count and the loop goes on, so one dead port does not
      // keep the others from being silenced.
      if (e.backend->send(target, message)) ++successes;
    }
  }
  engine_log("panic: " + std::to_string(successes) + "/" + std::to_string(attempts) +
             " messages sent to " + std::to_string(targets.size()) + " ports");
  return successes;
}

}  // namespace qvr
