// The engine side of the call protocol: decoding a request of one numbered
// operation, running the operation, encoding the reply (status byte +
// payload), the worker pool that runs calls off the caller's thread, and the
// stored post function through which every reply leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/include/qvr_core_api.h"
#include "service/src/api.h"

namespace qvr::dispatch {

using Bytes = std::vector<uint8_t>;

// The operation's name ("active_notes" ... "unpublish_source",
// "last_timed_events", "take_notices", "set_route_channels",
// "sequencer_graph", "connect_ports", "disconnect_ports", "add_tap",
// "remove_tap", "start_clock", "stop_clock", "set_clock_tempo", "start_latency", "latency_status", "stop_latency", "clock_status"), or an empty
// view for an id no operation has.
std::string_view op_name(int32_t op);

// Decodes `request` as the arguments of operation `op`, runs it on `service`
// and returns the reply message. Never throws: an unknown id or a malformed
// request is answered with status 3 and a message saying what is wrong; so is
// an exception thrown by the operation.
Bytes handle_request(EngineService& service, int32_t op, std::span<const uint8_t> request) noexcept;

// Reply helpers.
Bytes fault_reply(std::string_view message) noexcept;

// A fixed set of threads that run queued tasks; never stopped (the library is
// never unloaded).
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void submit(std::function<void()> task);
  size_t size() const { return threads_; }

 private:
  struct Queue;
  Queue* queue_;  // shared with the detached workers, never freed
  size_t threads_;
};

// The library's pool: one thread per processor (at least one), started on
// first use.
WorkerPool& pool();

// ---- Reply delivery.
void store_post(qvr_post_fn post);
// Posts through the stored function; false when none is stored or the post
// function refused the message.
bool post_reply(int64_t reply_port, const Bytes& message);
// Counts one more caller context; the returned callback uncounts it and, when
// no context is left, makes every further reply be discarded.
qvr_shutdown_fn shutdown_callback();
// Runs `hook` when the last caller context has ended (qvr_core.so stops the
// engine's threads with it).
void set_last_context_hook(void (*hook)());
int64_t init_runtime(void* runtime_data);

// ---- Buffers handed to the caller.
uint8_t* buffer_new(int32_t length);
uint8_t* buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length);
void buffer_free(uint8_t* buffer, int32_t length);

// engine_dispatch: takes ownership of `buffer`, validates `length` against
// `capacity`, queues the call on `workers` and returns at once. The worker
// runs handle_request on service(), releases the buffer and posts exactly one
// reply to `reply_port`. A read-only call (the events, statistics, held notes
// or routes) runs on the calling thread instead when the engine's lock is
// free; its reply is posted before dispatch returns.
void dispatch(int32_t op, int64_t reply_port, uint8_t* buffer, int32_t capacity, int32_t length,
              EngineService& (*service)(), WorkerPool& workers);

}  // namespace qvr::dispatch
