// The engine facade: one process-wide engine (backend, capture pipeline with
// route table and statistics, note trackers, the history of the newest kHistoryCapacity
// events, the bookkeeping of open connections) behind one mutex, a capture
// thread per connected input, the operations the UI calls, and the notices
// that tell it what changed. Every operation takes owned arguments and
// returns its value or an error text; backend and router errors become their
// display texts here and nowhere else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/src/midi_backend.h"
#include "engine/src/event.h"
#include "engine/src/note_tracker.h"
#include "engine/src/pipeline.h"
#include "engine/src/result.h"
#include "engine/src/router.h"
#include "model/records.h"
#include "service/src/event_history.h"
#include "service/src/notices.h"

namespace qvr {

// Result of an operation: its value or the error text shown to the user.
template <class T>
using OpResult = Result<T, std::string>;

// Room of the history: the newest events kept for last_events. A burst of
// 10 000 events per second for 10 s fits whole, so a reader that falls
// behind during it (a busy or slow machine) still reads every event once it
// catches up. About 144 bytes per event: 19 MB when full.
inline constexpr size_t kHistoryCapacity = 131072;
// Messages an input's ingest channel holds before it drops the oldest.
inline constexpr size_t kIngestCapacity = 4096;
// Source of the events recorded for messages the engine sent itself.
inline constexpr const char* kOwnSourceName = kProductName;

// What the capture path keeps per connected input, touched only under the
// engine's lock.
struct CaptureState {
  explicit CaptureState(PortId p) : port(std::move(p)) {}
  PortId port;
  // The ingest channel's overflow count already added to overflow_total.
  uint64_t seen_overflow = 0;
  // The run the direct consumer records, kept between runs (under the
  // engine's mutex).
  std::vector<RawMessage> direct_batch;
};

struct InputSession {
  PortId port;
  // The input's ingest channel; closing it stops the capture thread.
  IngestChannel channel;
  std::shared_ptr<CaptureState> capture;
};

// The engine record. Every field is touched only under EngineService's mutex.
struct Engine {
  explicit Engine(std::unique_ptr<MIDIBackend> b) : backend(std::move(b)) {}

  CapturePipeline pipeline;
  NoteTracker notes;
  EventHistory history{kHistoryCapacity};
  std::map<Handle, InputSession> sessions;
  std::map<PortId, Handle> input_handles;
  std::map<Handle, PortId> outputs;
  // Loopback pairs created here: input-side port id -> output-side port id.
  std::map<std::string, std::string> loopbacks;
  // Per output port: notes that send delivered there and that are still held.
  std::map<std::string, NoteTracker> sent_notes;
  // Every port the engine has sent to or forwards to: what send delivered to
  // and the target of every route added. Panic silences them all, whether or
  // not a note is known to be held there.
  std::set<std::string> sent_to;
  std::unique_ptr<MIDIBackend> backend;
  // Taps in the order they were made: source port -> tapped targets ("" for
  // the port alone). Captured events of a source take its newest non-empty
  // target as their destination.
  std::map<PortId, std::vector<PortId>> taps;
  // Inputs a tap connected (and its removal disconnects).
  std::set<PortId> tap_inputs;
  uint64_t overflow_total = 0;
  uint64_t route_counter = 0;
  // The backend's input overruns already added to overflow_total.
  uint64_t overruns_seen = 0;
};

// Display texts of the typed errors.
std::string err(const BackendError& e);
std::string err(const RouterError& e);

PortInfoDto port_dto(const PortInfo& info);
EventDto event_dto(const EngineEvent& event);
// event_dto into `dto`, whose strings and bytes keep their room.
void fill_event_dto(const EngineEvent& event, EventDto& dto);
// event_dto with the event's time stamp (narrowed to 64 bits, which hold
// nanoseconds since the epoch until the year 2554).
TimedEventDto timed_event_dto(const EngineEvent& event);

// Fails with "loop detected: {source} → {target} (loopback pair is wired
// internally)" when source/target are the two sides of one loopback pair.
OpResult<void> check_loopback_guard(const Engine& engine, const std::string& source,
                                    const std::string& target);

// Nanoseconds since the Unix epoch, 0 if the clock reads earlier.
Nanos wall_clock_ns();

// The facade: the engine, its lock and its operations. The library has one
// process-wide instance (api::engine()); tests make their own with an
// in-memory backend.
//
// Capture: the backend offers each run of arrived messages to the input's
// ingest channel, whose direct consumer records it at once when the engine's
// lock is free. When it is not, the run waits in the channel and the input's
// capture thread, asleep on the channel until then, records it as soon as the
// lock is free. Taking messages out of the channel and recording them happen
// in one locked step, so nothing taken is ever dropped and the history keeps
// arrival order.
class EngineService {
 public:
  // Creates the engine around `backend` and writes "engine created (shared
  // process-global state)" to the engine log.
  explicit EngineService(std::unique_ptr<MIDIBackend> backend);
  // Shuts down (below). The process-wide instance is never destroyed.
  ~EngineService();

  // The process is ending: disconnects every input, stops and joins every
  // capture thread and the backend's threads. The engine still answers
  // calls afterwards; connecting an input starts capturing again.
  void shutdown();
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  // ---- Ports, connections, virtual sources, loopbacks.
  std::vector<PortInfoDto> list_input_ports();
  std::vector<PortInfoDto> list_output_ports();
  OpResult<void> connect_input(const std::string& port);
  OpResult<void> disconnect_input(const std::string& port);
  // The inputs the engine reads now, in port order. An input whose
  // subscription another program ended is no longer among them.
  std::vector<std::string> connected_inputs();
  OpResult<void> connect_output(const std::string& port);
  OpResult<void> disconnect_output(const std::string& port);
  OpResult<std::string> publish_source(const std::string& name);
  OpResult<void> unpublish_source(const std::string& id);
  OpResult<LoopbackDto> create_loopback(const std::string& name);
  OpResult<void> remove_loopback(const std::string& input);
  bool supports_loopback();

  // ---- The whole graph of the MIDI system, and connections between any two
  // of its ports (what other programs made included).
  GraphDto sequencer_graph();
  // Connects `sender` to `dest`, refused when it would close a loop through
  // the engine's own routes.
  OpResult<void> connect_ports(const std::string& sender, const std::string& dest,
                               SubscribeOptions options);
  // A connection into the engine's capture port is its input: disconnected
  // as disconnect_input does.
  OpResult<void> disconnect_ports(const std::string& sender, const std::string& dest);
  // Taps: the engine reads `source` as one more reader (connecting it as an
  // input if it is not yet); with a `target`, the existing connection
  // source → target is tapped and its events carry `target` as their
  // destination. Removing the last tap of a port the tap connected
  // disconnects it again.
  OpResult<void> add_tap(const std::string& source, const std::string& target);
  OpResult<void> remove_tap(const std::string& source, const std::string& target);

  // ---- Routes.
  OpResult<std::string> add_route(const std::string& source, const std::string& target,
                                  int32_t transpose, const Bytes& channels);
  OpResult<void> remove_route(const std::string& id);
  OpResult<void> set_route_enabled(const std::string& id, bool enabled);
  OpResult<void> set_route_transpose(const std::string& id, int32_t transpose);
  // The route's channel filter becomes `channels` (empty: every channel).
  OpResult<void> set_route_channels(const std::string& id, const Bytes& channels);
  std::vector<RouteDto> list_routes();

  // ---- Recorded events, statistics, sending.
  std::vector<EventDto> last_events(uint64_t since, uint32_t limit);
  // The same events as last_events, each with its time stamp.
  std::vector<TimedEventDto> last_timed_events(uint64_t since, uint32_t limit);
  // The same events handed out one at a time in one locked pass, for a reply
  // written as they come: `count` first with how many follow, then `each`
  // with every one, oldest first, in a DTO reused from one to the next.
  void visit_timed_events(uint64_t since, uint32_t limit, const std::function<void(size_t)>& count,
                          const std::function<void(const TimedEventDto&)>& each);
  uint64_t clear_events();
  std::vector<NoteDto> active_notes();
  StatsDto stats();
  OpResult<void> send(const std::string& port, const Bytes& bytes);
  // Silences every output the engine is connected to, has sent to or routes
  // to: the notes it sent there and the notes held on the inputs are ended,
  // then All Notes Off and All Sound Off go out on every channel. Returns the
  // number of messages that reached their port.
  uint32_t panic(bool flag);
  std::string echo(std::string text) { return text; }

  // ---- The clock generator (MIDIBackend::start_clock): `tenths` is the
  // tempo in tenths of a BPM, kClockMinTenths..kClockMaxTenths.
  static constexpr uint32_t kClockMinTenths = 200;
  static constexpr uint32_t kClockMaxTenths = 3000;
  OpResult<void> start_clock(const std::string& port, uint32_t tenths, bool resume);
  OpResult<void> stop_clock();
  OpResult<void> set_clock_tempo(uint32_t tenths);

  // ---- Round-trip latency (MIDIBackend::start_latency), arguments within
  // these limits.
  static constexpr uint32_t kLatencyMaxCount = 10000;
  PortId logged_gone_;
  static constexpr uint32_t kLatencyMaxWarmup = 1000;
  static constexpr uint32_t kLatencyMinSpacingUs = 1000;
  static constexpr uint32_t kLatencyMaxSpacingUs = 1000000;
  OpResult<void> start_latency(const LatencyRun& run);
  OpResult<void> stop_latency();
  LatencyStatus latency_status(uint32_t from);
  // The clock generator's state; logs a clock that its port's going away
  // stopped, once.
  ClockStatus clock_status();

  // Runs `read` at once on the calling thread if the engine's lock is free,
  // and returns whether it did. `read` may call the read-only operations
  // (list_routes, last_events, last_timed_events, active_notes, stats) and nothing else: they
  // then run under the lock held here.
  bool try_read_now(const std::function<void()>& read);

  // Runs `f(engine)` under the lock (tests and benchmarks look inside).
  template <class F>
  auto with_engine(F&& f) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return f(shared_->engine);
  }

  // ---- Notices: what changed since the last take_notices (NoticeBits).
  uint32_t take_notices() { return shared_->notices.take(); }
  // The descriptor that becomes readable when a notice is raised (-1 when it
  // cannot be created). The first call also has the backend report every
  // port announcement from then on.
  int notice_fd();

  // Number of capture threads still running.
  size_t capture_threads() const { return shared_->live_threads.load(); }

 private:
  struct Shared {
    explicit Shared(std::unique_ptr<MIDIBackend> backend) : engine(std::move(backend)) {}
    // First: it outlives the backend, whose reader thread raises port notices.
    NoticeBoard notices;
    std::once_flag watching_ports;
    std::mutex mutex;
    Engine engine;
    DrainResult scratch;  // reused by every batch, under the lock
    std::atomic<size_t> live_threads{0};
    // The thread that holds `mutex` inside try_read_now, if any. Kept here
    // rather than in a thread_local: this library is loaded with dlopen, where
    // every thread_local access goes through the dynamic TLS machinery.
    std::atomic<std::thread::id> reading_thread{};
    // Capture threads by handle, with their channels; joined once their
    // channel is closed. Never touched under the engine's lock.
    std::mutex workers_mutex;
    std::map<Handle, std::pair<IngestChannel, std::thread>> workers;
    // Input connections the backend reported lost (another program ended
    // their subscription) and the engine has not dropped yet.
    std::mutex lost_mutex;
    std::vector<Handle> lost_inputs;
  };

  static void capture_loop(Shared* shared, IngestChannel channel,
                           std::shared_ptr<CaptureState> state);
  // Records a batch of the input (under the lock); `overflow` is the input's
  // ingest channel's overflow count.
  static void record(Shared& shared, CaptureState& state, uint64_t overflow,
                     std::span<const RawMessage> batch);
  // The lock for a read-only operation, or none when this thread holds it
  // already in try_read_now.
  std::unique_lock<std::mutex> read_lock();
  // The events after `since` (at most `limit`), each through `convert`.
  template <class Dto, class Convert>
  std::vector<Dto> events_after(uint64_t since, uint32_t limit, Convert convert);
  // Adds the backend's new input overruns to overflow_total (under the lock).
  static void absorb_overruns(Engine& e);
  // Joins the capture threads whose channel is closed.
  void reap_workers();
  // Drops the sessions of the inputs the backend reported lost (under the
  // lock): what they captured is recorded, then they are gone.
  static void drop_lost_inputs(Shared& shared);
  // Gives the router the loopback pairs as links dest -> src (under the lock).
  static void link_loopbacks(Engine& e);
  // Makes `router` the capture pipeline's and tells the backend whether
  // captured messages are now forwarded (an enabled route).
  static void install_router(Engine& e, Router router);
  // Applies `change` to a copy of the active router and installs the copy when
  // the change succeeded.
  template <class F>
  OpResult<void> change_routes(Engine& e, F&& change);

  std::shared_ptr<Shared> shared_;
};

namespace api {
// The process-wide engine, created (with the ALSA backend) on first use.
// Defined in api_global.cpp, part of qvr_core.so only.
EngineService& engine();
// Shuts the process-wide engine down if it was ever created.
void shutdown_engine();
}  // namespace api

}  // namespace qvr
