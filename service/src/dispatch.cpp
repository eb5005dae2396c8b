/*
 * Turns each call into one reply message and sends it through a single stored post function.
 * dispatch checks the frame and picks a thread: the notices are answered on the caller's thread, a
 * few reads are tried there, and the rest goes to the worker pool. On either thread handle_request
 * decodes the arguments, runs the operation on the engine and encodes the reply. Replies are
 * dropped until store_post has set a function, and again once the last counted context has ended.
 * The post function and the hook are atomics, while the context count has its own mutex.
 */
#include "service/src/dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "service/src/wire.h"

namespace qvr::dispatch {
namespace {

using wire::Reader;
using wire::Writer;

// Operation `op` is named by the entry at op - 1, so the order must follow the ids: id 1 is
// "active_notes" and id 23 is "unpublish_source". Operations outside this range are named in
// op_name.
constexpr std::array<std::string_view, 23> kOpNames = {
    "active_notes",
    "add_route",
    "clear_events",
    "connect_input",
    "connect_output",
    "create_loopback",
    "disconnect_input",
    "disconnect_output",
    "echo",
    "last_events",
    "list_input_ports",
    "list_output_ports",
    "list_routes",
    "panic",
    "publish_source",
    "remove_loopback",
    "remove_route",
    "send",
    "set_route_enabled",
    "set_route_transpose",
    "stats",
    "supports_loopback",
    "unpublish_source",
};

Bytes ok_empty() {
  return Bytes{QVR_STATUS_OK};
}

template <class T>
Bytes ok_list(const std::vector<T>& list) {
  Writer w(QVR_STATUS_OK);
  wire::put_list(w, list);
  return w.take();
}

Bytes error_reply(const std::string& text) {
  Writer w(QVR_STATUS_ERROR);
  w.str(text);
  return w.take();
}

// A refusal by the engine is sent under the error status with its own text. The fault status is
// kept for requests that can't be decoded, unknown ids and exceptions.
Bytes unit_reply(const OpResult<void>& r) {
  return r ? ok_empty() : error_reply(r.error());
}

Bytes string_reply(const OpResult<std::string>& r) {
  if (!r) return error_reply(r.error());
  Writer w(QVR_STATUS_OK);
  w.str(r.value());
  return w.take();
}

// Runs one operation with the arguments read from `r`.
Bytes run(EngineService& s, int32_t op, Reader& r) {
  // Each case reads its arguments before it calls the service, so a request that fails to decode
  // is turned away before the operation starts.
  switch (op) {
    case QVR_OP_ACTIVE_NOTES:
      return ok_list(s.active_notes());
    case QVR_OP_ADD_ROUTE: {
      // Several arguments are read into locals first, one statement each. C++ does not fix the
      // order in which function arguments are evaluated, so reads placed inside the call could
      // take the fields in the wrong order.
      std::string source = r.str("source");
      std::string target = r.str("target");
      const int32_t transpose = r.i32("transpose");
      const Bytes channels = r.bytes("channels");
      return string_reply(s.add_route(source, target, transpose, channels));
    }
    case QVR_OP_CLEAR_EVENTS: {
      Writer w(QVR_STATUS_OK);
      w.u64(s.clear_events());
      return w.take();
    }
    case QVR_OP_CONNECT_INPUT:
      return unit_reply(s.connect_input(r.str("port")));
    case QVR_OP_CONNECT_OUTPUT:
      return unit_reply(s.connect_output(r.str("port")));
    case QVR_OP_CREATE_LOOPBACK: {
      auto created = s.create_loopback(r.str("name"));
      if (!created) return error_reply(created.error());
      Writer w(QVR_STATUS_OK);
      wire::put(w, created.value());
      return w.take();
    }
    case QVR_OP_DISCONNECT_INPUT:
      return unit_reply(s.disconnect_input(r.str("port")));
    case QVR_OP_DISCONNECT_OUTPUT:
      return unit_reply(s.disconnect_output(r.str("port")));
    case QVR_OP_ECHO: {
      Writer w(QVR_STATUS_OK);
      w.str(s.echo(r.str("text")));
      return w.take();
    }
    case QVR_OP_LAST_EVENTS: {
      const uint64_t since = r.u64("since");
      const uint32_t limit = r.u32("limit");
      // Written as the events are visited: no list of them in between.
      Writer w(QVR_STATUS_OK);
      // The first callback writes the number of events and the second writes one event. Only the
      // inner event is sent here; its receive time is left out, which is the difference from the
      // timed variant below.
      s.visit_timed_events(
          since, limit, [&](size_t n) { w.count(n); },
          [&](const TimedEventDto& e) { wire::put(w, e.event); });
      return w.take();
    }
    case QVR_OP_LIST_INPUT_PORTS:
      return ok_list(s.list_input_ports());
    case QVR_OP_LIST_OUTPUT_PORTS:
      return ok_list(s.list_output_ports());
    case QVR_OP_LIST_ROUTES:
      return ok_list(s.list_routes());
    case QVR_OP_PANIC: {
      const bool flag = r.boolean("flag");
      Writer w(QVR_STATUS_OK);
      w.u32(s.panic(flag));
      return w.take();
    }
    case QVR_OP_PUBLISH_SOURCE:
      return string_reply(s.publish_source(r.str("name")));
    case QVR_OP_REMOVE_LOOPBACK:
      return unit_reply(s.remove_loopback(r.str("input")));
    case QVR_OP_REMOVE_ROUTE:
      return unit_reply(s.remove_route(r.str("id")));
    case QVR_OP_SEND: {
      std::string port = r.str("port");
      const Bytes bytes = r.bytes("bytes");
      return unit_reply(s.send(port, bytes));
    }
    case QVR_OP_SET_ROUTE_ENABLED: {
      std::string id = r.str("id");
      const bool enabled = r.boolean("enabled");
      return unit_reply(s.set_route_enabled(id, enabled));
    }
    case QVR_OP_SET_ROUTE_TRANSPOSE: {
      std::string id = r.str("id");
      const int32_t transpose = r.i32("transpose");
      return unit_reply(s.set_route_transpose(id, transpose));
    }
    case QVR_OP_SET_ROUTE_CHANNELS: {
      std::string id = r.str("id");
      const Bytes channels = r.bytes("channels");
      return unit_reply(s.set_route_channels(id, channels));
    }
    case QVR_OP_STATS: {
      Writer w(QVR_STATUS_OK);
      wire::put(w, s.stats());
      return w.take();
    }
    case QVR_OP_SUPPORTS_LOOPBACK: {
      Writer w(QVR_STATUS_OK);
      w.boolean(s.supports_loopback());
      return w.take();
    }
    case QVR_OP_UNPUBLISH_SOURCE:
      return unit_reply(s.unpublish_source(r.str("id")));
    case QVR_OP_LAST_TIMED_EVENTS: {
      const uint64_t since = r.u64("since");
      const uint32_t limit = r.u32("limit");
      // Written as the events are visited: no list of them in between.
      Writer w(QVR_STATUS_OK);
      // Sends the whole record, so each event carries its receive time as well.
      s.visit_timed_events(
          since, limit, [&](size_t n) { w.count(n); },
          [&](const TimedEventDto& e) { wire::put(w, e); });
      return w.take();
    }
    case QVR_OP_START_CLOCK: {
      std::string port = r.str("port");
      const uint32_t tenths = r.u32("tenths");
      const bool resume = r.boolean("resume");
      return unit_reply(s.start_clock(port, tenths, resume));
    }
    case QVR_OP_STOP_CLOCK:
      return unit_reply(s.stop_clock());
    case QVR_OP_SET_CLOCK_TEMPO:
      return unit_reply(s.set_clock_tempo(r.u32("tenths")));
    case QVR_OP_CONNECTED_INPUTS:
      return ok_list(s.connected_inputs());
    case QVR_OP_START_LATENCY: {
      LatencyRun run;
      run.output = r.str("output");
      run.input = r.str("input");
      run.count = r.u32("count");
      run.warmup = r.u32("warmup");
      run.spacing_us = r.u32("spacing_us");
      run.random_spacing = r.boolean("random");
      run.probe = static_cast<LatencyProbeKind>(r.u8("probe"));
      return unit_reply(s.start_latency(run));
    }
    case QVR_OP_CLOCK_STATUS: {
      const ClockStatus status = s.clock_status();
      Writer w(QVR_STATUS_OK);
      w.boolean(status.running).str(status.port).u32(status.tenths).str(status.gone);
      return w.take();
    }
    case QVR_OP_STOP_LATENCY:
      return unit_reply(s.stop_latency());
    case QVR_OP_LATENCY_STATUS: {
      const LatencyStatus status = s.latency_status(r.u32("from"));
      Writer w(QVR_STATUS_OK);
      w.u8(static_cast<uint8_t>(status.state))
          .u32(status.count)
          .u32(status.sent)
          .u32(status.judged)
          .str(status.error);
      // The count goes ahead of the arrivals so that the receiver knows how many records to read.
      w.count(status.arrivals.size());
      for (const LatencyArrival& a : status.arrivals) {
        w.u32(a.id).u64(static_cast<uint64_t>(a.ns)).boolean(a.reordered);
      }
      return w.take();
    }
    case QVR_OP_TAKE_NOTICES: {
      Writer w(QVR_STATUS_OK);
      w.u32(s.take_notices());
      return w.take();
    }
    case QVR_OP_SEQUENCER_GRAPH: {
      Writer w(QVR_STATUS_OK);
      wire::put(w, s.sequencer_graph());
      return w.take();
    }
    case QVR_OP_CONNECT_PORTS: {
      std::string sender = r.str("sender");
      std::string dest = r.str("dest");
      SubscribeOptions options;
      options.exclusive = r.boolean("exclusive");
      options.time_update = r.boolean("time_update");
      options.time_real = r.boolean("time_real");
      return unit_reply(s.connect_ports(sender, dest, options));
    }
    case QVR_OP_DISCONNECT_PORTS: {
      std::string sender = r.str("sender");
      std::string dest = r.str("dest");
      return unit_reply(s.disconnect_ports(sender, dest));
    }
    case QVR_OP_ADD_TAP: {
      std::string source = r.str("source");
      std::string target = r.str("target");
      return unit_reply(s.add_tap(source, target));
    }
    case QVR_OP_REMOVE_TAP: {
      std::string source = r.str("source");
      std::string target = r.str("target");
      return unit_reply(s.remove_tap(source, target));
    }
    default:
      // handle_request has already refused ids without a name, so this answers only an id that
      // op_name knows but this switch does not handle.
      return fault_reply("unknown operation id " + std::to_string(op));
  }
}

}  // namespace

// handle_request takes an empty name as the mark of an unknown operation. A new operation
// therefore needs a name here as well as a case in run, or it is refused before run sees it.
std::string_view op_name(int32_t op) {
  if (op == QVR_OP_LAST_TIMED_EVENTS) return "last_timed_events";
  if (op == QVR_OP_CONNECTED_INPUTS) return "connected_inputs";
  if (op == QVR_OP_TAKE_NOTICES) return "take_notices";
  if (op == QVR_OP_SET_ROUTE_CHANNELS) return "set_route_channels";
  if (op == QVR_OP_START_CLOCK) return "start_clock";
  if (op == QVR_OP_STOP_CLOCK) return "stop_clock";
  if (op == QVR_OP_SET_CLOCK_TEMPO) return "set_clock_tempo";
  if (op == QVR_OP_START_LATENCY) return "start_latency";
  if (op == QVR_OP_LATENCY_STATUS) return "latency_status";
  if (op == QVR_OP_STOP_LATENCY) return "stop_latency";
  if (op == QVR_OP_CLOCK_STATUS) return "clock_status";
  if (op == QVR_OP_SEQUENCER_GRAPH) return "sequencer_graph";
  if (op == QVR_OP_CONNECT_PORTS) return "connect_ports";
  if (op == QVR_OP_DISCONNECT_PORTS) return "disconnect_ports";
  if (op == QVR_OP_ADD_TAP) return "add_tap";
  if (op == QVR_OP_REMOVE_TAP) return "remove_tap";
  // Keeps the table index in range, which holds as long as the first and last ids stay in step
  // with the table.
  if (op < QVR_OP_FIRST || op > QVR_OP_LAST) return {};
  return kOpNames[static_cast<size_t>(op - 1)];
}

Bytes fault_reply(std::string_view message) noexcept {
  try {
    Writer w(QVR_STATUS_FAULT);
    w.str(message);
    return w.take();
  } catch (...) {
    // Out of memory while building the message: the bare status with an
    // empty text still tells the caller the call broke down.
    try {
      return Bytes{QVR_STATUS_FAULT, 0, 0, 0, 0};
    } catch (...) {
      // Not even five bytes could be allocated, so the message is empty and lacks the status byte
      // too.
      return {};
    }
  }
}

// The handlers sort failures by their wording: decoding errors are reported as a malformed
// request, anything else thrown by the operation as an engine fault. The decoding handler stands
// first so that a broader one cannot take its errors. The request is only viewed, so its bytes
// must outlive the call.
Bytes handle_request(EngineService& service, int32_t op,
                     std::span<const uint8_t> request) noexcept {
  const std::string_view name = op_name(op);
  if (name.empty()) return fault_reply("unknown operation id " + std::to_string(op));
  try {
    Reader r(request);
    return run(service, op, r);
  } catch (const wire::WireError& e) {
    return fault_reply("malformed request for " + std::string(name) + ": " + e.what());
  } catch (const std::exception& e) {
    return fault_reply("engine fault in " + std::string(name) + ": " + e.what());
  } catch (...) {
    return fault_reply("engine fault in " + std::string(name) + ": unknown exception");
  }
}

// ---- Worker pool.

struct WorkerPool::Queue {
  // Guards `tasks`. A worker holds it only while it takes a task, not while it runs one.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
};

// A count of 0 is raised to 1, since without a worker queued calls would never be answered. The
// detached threads capture the queue pointer rather than `this`, so they do not depend on the pool
// object.
WorkerPool::WorkerPool(size_t threads) : queue_(new Queue), threads_(std::max<size_t>(threads, 1)) {
  for (size_t i = 0; i < threads_; ++i) {
    std::thread([q = queue_] {
      for (;;) {
        // Declared inside the loop so that whatever a finished task captured is released before
        // the worker waits again.
        std::function<void()> task;
        {
          std::unique_lock<std::mutex> lock(q->mutex);
          // The condition is checked under the lock before sleeping and after each wake, so a task
          // queued earlier is not missed and a spurious wake does no harm.
          q->ready.wait(lock, [&] { return !q->tasks.empty(); });
          task = std::move(q->tasks.front());
          q->tasks.pop_front();
        }
        try {
          task();
        } catch (...) {
          // Tasks answer their own faults; nothing may end a worker.
        }
      }
    }).detach();
  }
}

// Tasks are started in the order they were queued, but with several workers they can finish in
// another order, so replies may overtake each other.
void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  // Signalled after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  queue_->ready.notify_one();
}

// Held by a pointer that is never deleted, so a call arriving during static destruction still
// finds a pool. hardware_concurrency may return 0, which the constructor turns into one thread.
WorkerPool& pool() {
  static WorkerPool* const instance = new WorkerPool(std::thread::hardware_concurrency());
  return *instance;
}

// ---- Reply delivery.

namespace {

// Takes the place of the caller's post function once no context is left. Returning false makes
// post_reply report the message as not delivered.
bool discard_post(int64_t, const uint8_t*, int64_t) {
  return false;
}

std::atomic<qvr_post_fn> g_post{nullptr};
std::atomic<void (*)()> g_last_context_hook{nullptr};
// Guards the context count, and also covers the switch to discard_post so that it happens together
// with the count reaching zero.
std::mutex g_contexts_mutex;
int64_t g_contexts = 0;

void context_ended() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(g_contexts_mutex);
    // With two contexts the first end takes the count from 2 to 1 and changes nothing; the second
    // takes it to 0 and switches replies off. A surplus call at 0 is ignored, so the count never
    // goes negative.
    if (g_contexts > 0 && --g_contexts == 0) {
      g_post.store(&discard_post);
      last = true;
    }
  }
  // The last caller context is gone, and with it the process's reason to
  // capture: the engine stops its threads before static destruction begins.
  if (last) {
    // Runs after the mutex is released, so a slow hook does not block shutdown_callback on another
    // thread.
    if (void (*hook)() = g_last_context_hook.load()) hook();
  }
}

}  // namespace

// Storing a function after the last context has ended replaces the discarding one, so replies are
// delivered again.
void store_post(qvr_post_fn post) {
  g_post.store(post);
}

bool post_reply(int64_t reply_port, const Bytes& message) {
  // Loaded once, so the null check and the call use the same pointer even if context_ended swaps
  // it in between.
  const qvr_post_fn post = g_post.load();
  if (!post) return false;
  return post(reply_port, message.data(), static_cast<int64_t>(message.size()));
}

void set_last_context_hook(void (*hook)()) {
  g_last_context_hook.store(hook);
}

// Every context gets the same function pointer, so only the count tells them apart: each returned
// callback must be called once for each call made here.
qvr_shutdown_fn shutdown_callback() {
  std::lock_guard<std::mutex> lock(g_contexts_mutex);
  ++g_contexts;
  return &context_ended;
}

int64_t init_runtime(void* /*runtime_data*/) {
  // Replies go through the stored post function alone; there is nothing else
  // to bind to.
  return 0;
}

// ---- Buffers.

uint8_t* buffer_new(int32_t length) {
  // Zero and negative lengths give null, as does a failed allocation. Otherwise the bytes start
  // out as zero.
  if (length <= 0) return nullptr;
  return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length), 1));
}

// Null has two meanings here. For a new length of 0 the buffer has been freed; for a negative
// length or a failed realloc the old buffer is untouched and still belongs to the caller.
uint8_t* buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  if (new_length < 0) return nullptr;
  if (new_length == 0) {
    std::free(buffer);
    return nullptr;
  }
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer, static_cast<size_t>(new_length)));
  if (!grown) return nullptr;
  // Only the added tail is cleared: growing from 4 to 10 keeps 4 bytes and zeroes 6, while
  // shrinking from 10 to 4 zeroes none. The clamp keeps an odd old length from pushing the memset
  // out of bounds.
  const int32_t kept = std::clamp<int32_t>(old_length, 0, new_length);
  std::memset(grown + kept, 0, static_cast<size_t>(new_length - kept));
  return grown;
}

void buffer_free(uint8_t* buffer, int32_t length) {
  // Length 0 matches the null that buffer_new and buffer_resize return for it, so there is nothing
  // to release.
  if (length == 0) return;
  std::free(buffer);
}

namespace {

// Calls that only read the engine's record. While the engine's lock is free
// they run at once on the caller's thread: a poll's reads then wake no worker,
// and its replies come while the caller is still awake. They never wait for
// the lock, so a caller such as the UI thread is not held up.
bool reads_only(int32_t op) {
  return op == QVR_OP_LAST_EVENTS || op == QVR_OP_LAST_TIMED_EVENTS || op == QVR_OP_STATS ||
         op == QVR_OP_ACTIVE_NOTES || op == QVR_OP_LIST_ROUTES;
}

}  // namespace

void dispatch(int32_t op, int64_t reply_port, uint8_t* buffer, int32_t capacity, int32_t length,
              EngineService& (*service)(), WorkerPool& workers) {
  // The request buffer is released exactly once, whatever happens to the task.
  struct Owned {
    uint8_t* data = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // Covers the paths on which no worker frees the buffer. After a worker has done so the pointer
    // is null, and freeing null does nothing.
    ~Owned() { std::free(data); }
  };
  // Shared because std::function needs a copyable callable and Owned cannot be copied.
  auto owned = std::make_shared<Owned>();
  owned->data = buffer;
  std::string bad_frame;
  // A length of 8 in a capacity of 4 is refused, while a null buffer with length 0 passes, which
  // suits operations without arguments. A bad frame skips both shortcuts and is answered by a
  // worker, which never reads the buffer.
  if (length < 0 || capacity < 0 || length > capacity || (buffer == nullptr && length > 0)) {
    bad_frame = "malformed request: message length " + std::to_string(length) +
                " does not fit a buffer of capacity " + std::to_string(capacity);
  }
  // Taking the notices needs no lock: answered at once on the caller's
  // thread, so a wake costs the caller no worker's thread switch.
  if (bad_frame.empty() && op == QVR_OP_TAKE_NOTICES) {
    Bytes reply;
    try {
      EngineService& engine = service();
      reply = handle_request(engine, op, std::span<const uint8_t>(owned->data, static_cast<size_t>(length)));
    } catch (...) {
      reply = fault_reply("engine fault: the engine could not be created");
    }
    post_reply(reply_port, reply);
    return;
  }
  if (bad_frame.empty() && reads_only(op)) {
    Bytes reply;
    // Stays false when the lock is busy or the engine could not be created. The request is still
    // held by `owned` then, so the call falls through to the worker path and is answered once.
    bool done = false;
    try {
      EngineService& engine = service();
      const std::span<const uint8_t> request(owned->data, static_cast<size_t>(length));
      done = engine.try_read_now([&] { reply = handle_request(engine, op, request); });
    } catch (...) {
      // The engine could not be created: the worker answers with the fault.
    }
    if (done) {
      post_reply(reply_port, reply);
      return;
    }
  }
  try {
    // Everything is captured by value because dispatch may return before the task runs; the shared
    // `owned` keeps the request bytes alive until then.
    workers.submit([op, reply_port, owned, length, service, bad_frame] {
      Bytes reply;
      if (!bad_frame.empty()) {
        reply = fault_reply(bad_frame);
      } else {
        std::span<const uint8_t> request(owned->data, static_cast<size_t>(length));
        try {
          reply = handle_request(service(), op, request);
        } catch (...) {
          // Creating the engine itself failed.
          reply = fault_reply("engine fault: the engine could not be created");
        }
      }
      // Freed before posting, so the request's memory is already released when the caller sees the
      // reply.
      std::free(owned->data);
      owned->data = nullptr;
      post_reply(reply_port, reply);
    });
  } catch (...) {
    // The task could not be queued (out of memory): answer at once so the
    // caller is not left waiting.
    post_reply(reply_port, fault_reply("engine fault: the call could not be queued"));
  }
}

}  // namespace qvr::dispatch
