// The engine facade: one process-wide engine (backend, capture pipeline with
// route table and statistics, note trackers, the history of the newest kHistoryCapacity
// events, the bookkeeping of open connections) behind one mutex, a capture
// thread per connected input, and the 23 operations the UI calls. Every
// operation takes owned arguments and returns its value or an error text;
// backend and router errors become their display texts here and nowhere else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/src/lib.h"
#include "engine/src/event.h"
#include "engine/src/note_tracker.h"
#include "engine/src/pipeline.h"
#include "engine/src/result.h"
#include "engine/src/router.h"
#include "service/src/dto.h"

namespace qvr {

// Result of an operation: its value or the error text shown to the user.
template <class T>
using OpResult = Result<T, std::string>;

// Room of the history: the newest events kept for last_events.
inline constexpr size_t kHistoryCapacity = 8192;
// Messages an input's ingest channel holds before it drops the oldest.
inline constexpr size_t kIngestCapacity = 4096;
// Source of the events recorded for messages the engine sent itself.
inline constexpr const char* kOwnSourceName = "MIDI Velmora";

// The stopping end of a capture thread: the thread ends when a stop was sent
// or when the sender is gone.
class StopSignal {
 public:
  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stopped_{false};
};

class StopSender {
 public:
  StopSender() : signal_(std::make_shared<StopSignal>()) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      close();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { close(); }

  void send() { close(); }
  std::shared_ptr<const StopSignal> receiver() const { return signal_; }

 private:
  void close() {
    if (signal_) signal_->stop();
  }
  std::shared_ptr<StopSignal> signal_;
};

struct InputSession {
  StopSender stop;
  PortId port;
};

// The engine record. Every field is touched only under EngineService's mutex.
struct Engine {
  explicit Engine(std::unique_ptr<MIDIBackend> b) : backend(std::move(b)) {}

  CapturePipeline pipeline;
  NoteTracker notes;
  std::deque<EngineEvent> history;
  std::map<Handle, InputSession> sessions;
  std::map<PortId, Handle> input_handles;
  std::map<Handle, PortId> outputs;
  // Loopback pairs created here: input-side port id -> output-side port id.
  std::map<std::string, std::string> loopbacks;
  // Per output port: notes that send delivered there and that are still held.
  std::map<std::string, NoteTracker> sent_notes;
  std::unique_ptr<MIDIBackend> backend;
  uint64_t overflow_total = 0;
  uint64_t route_counter = 0;

  // Drops the oldest events until at most kHistoryCapacity remain.
  void trim_history();
};

// Display texts of the typed errors.
std::string err(const BackendError& e);
std::string err(const RouterError& e);

PortInfoDto port_dto(const PortInfo& info);
EventDto event_dto(const EngineEvent& event);

// Fails with "loop detected: {source} → {target} (loopback pair is wired
// internally)" when source/target are the two sides of one loopback pair.
OpResult<void> check_loopback_guard(const Engine& engine, const std::string& source,
                                    const std::string& target);

// Nanoseconds since the Unix epoch, 0 if the clock reads earlier.
Nanos wall_clock_ns();

// The facade: the engine, its lock and its operations. The library has one
// process-wide instance (api::engine()); tests make their own with an
// in-memory backend.
class EngineService {
 public:
  // Creates the engine around `backend` and writes "engine created (shared
  // process-global state)" to the engine log.
  explicit EngineService(std::unique_ptr<MIDIBackend> backend);
  // Stops every capture thread and waits for them to end. The process-wide
  // instance is never destroyed.
  ~EngineService();
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  // ---- Ports, connections, virtual sources, loopbacks.
  std::vector<PortInfoDto> list_input_ports();
  std::vector<PortInfoDto> list_output_ports();
  OpResult<void> connect_input(const std::string& port);
  OpResult<void> disconnect_input(const std::string& port);
  OpResult<void> connect_output(const std::string& port);
  OpResult<void> disconnect_output(const std::string& port);
  OpResult<std::string> publish_source(const std::string& name);
  OpResult<void> unpublish_source(const std::string& id);
  OpResult<LoopbackDto> create_loopback(const std::string& name);
  OpResult<void> remove_loopback(const std::string& input);
  bool supports_loopback();

  // ---- Routes.
  OpResult<std::string> add_route(const std::string& source, const std::string& target,
                                  int32_t transpose, const Bytes& channels);
  OpResult<void> remove_route(const std::string& id);
  OpResult<void> set_route_enabled(const std::string& id, bool enabled);
  OpResult<void> set_route_transpose(const std::string& id, int32_t transpose);
  std::vector<RouteDto> list_routes();

  // ---- Recorded events, statistics, sending.
  std::vector<EventDto> last_events(uint64_t since, uint32_t limit);
  uint64_t clear_events();
  std::vector<NoteDto> active_notes();
  StatsDto stats();
  OpResult<void> send(const std::string& port, const Bytes& bytes);
  uint32_t panic(bool flag);
  std::string echo(std::string text) { return text; }

  // Runs `f(engine)` under the lock (tests and benchmarks look inside).
  template <class F>
  auto with_engine(F&& f) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return f(shared_->engine);
  }

  // Number of capture threads still running.
  size_t capture_threads() const { return shared_->live_threads.load(); }

 private:
  struct Shared {
    explicit Shared(std::unique_ptr<MIDIBackend> backend) : engine(std::move(backend)) {}
    std::mutex mutex;
    Engine engine;
    std::atomic<size_t> live_threads{0};
    std::mutex done_mutex;
    std::condition_variable done;
  };

  static void capture_loop(std::shared_ptr<Shared> shared, PortId port, IngestChannel channel,
                           std::shared_ptr<const StopSignal> stop);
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
}  // namespace api

}  // namespace qvr
