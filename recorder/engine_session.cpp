/*
 * Loads the engine's shared library at run time and turns its asynchronous dispatch into blocking
 * calls. Each request goes out under a fresh port number, and call() sleeps until postReply() has
 * stored the bytes for that number. openReply() then checks the leading status byte, and the
 * public methods decode what follows, turning a malformed payload into EngineFailure. The reply
 * table and the port counter belong to the whole process, while the function pointers and the
 * event records belong to one session.
 */
#include "recorder/engine_session.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "app/bridge/wire.h"
#include "service/include/qvr_core_api.h"

namespace qvr::capture {

namespace {

// Replies by reply port, filled on the engine's worker threads.
struct Replies {
  std::mutex mutex;
  std::condition_variable arrived;
  std::unordered_map<std::int64_t, std::vector<std::uint8_t>> byPort;
};
Replies& replies() {
  static auto* r = new Replies();  // outlives every worker that might still post
  return *r;
}
std::atomic<std::int64_t> nextPort{1};

// Copies the message under the lock, so the waiting caller owns its bytes. A zero length stores an
// empty vector, which still ends the wait and is then reported by openReply().
bool postReply(std::int64_t port, const std::uint8_t* message, std::int64_t length) {
  Replies& r = replies();
  {
    std::lock_guard lock(r.mutex);
    r.byPort[port].assign(message, message + length);
  }
  // Wakes all waiters, since several calls may be waiting for different ports; each checks for its
  // own.
  r.arrived.notify_all();
  return true;
}

// The program's own directory, where the bundle keeps lib/.
std::string besideProgram(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  // readlink adds no terminating zero, so the length has to come from n.
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  for (const std::string& candidate : {dir + "lib/" + file, dir + file})
    if (::access(candidate.c_str(), F_OK) == 0) return candidate;
  return file;
}

// Keeps absent apart from zero: a present 0 becomes the int 0, not nullopt.
std::optional<int> widen(std::optional<std::uint8_t> v) {
  return v ? std::optional<int>(*v) : std::nullopt;
}

// The reader is built on a span into `reply`, so the vector must outlive it; callers therefore
// keep the reply in a local of its own.
ui::wire::ReplyReader openReply(const std::vector<std::uint8_t>& reply, const char* operation) {
  if (reply.empty()) throw EngineFailure(fmt::format("{}: empty reply from the engine", operation));
  ui::wire::ReplyReader payload(std::span<const std::uint8_t>(reply).subspan(1));
  if (reply[0] == QVR_STATUS_OK) return payload;
  // Stays as the text when the failure reply carries no readable string, so the caller still gets
  // an EngineFailure.
  std::string text = "malformed reply";
  try {
    text = payload.string();
  } catch (const ui::wire::MalformedReply&) {
  }
  throw EngineFailure(reply[0] == QVR_STATUS_ERROR ? text
                                                   : fmt::format("{}: engine fault: {}", operation, text));
}

}  // namespace

struct EngineSession::Exports {
  decltype(&engine_dispatch) dispatch = nullptr;
  decltype(&engine_buffer_new) bufferNew = nullptr;
  decltype(&engine_buffer_resize) bufferResize = nullptr;
  decltype(&engine_buffer_free) bufferFree = nullptr;
};

EngineSession::EngineSession(const std::string& file) {
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a capture.
  void* handle = ::dlopen(besideProgram(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw EngineFailure(
        fmt::format("cannot load the engine library {}: {}", file, why ? why : "unknown error"));
  }
  const auto find = [&](const char* name) {
    void* address = ::dlsym(handle, name);
    if (!address)
      throw EngineFailure(fmt::format("the engine library {} does not export {}", file, name));
    return address;
  };
  auto* e = new Exports();
  e->dispatch = reinterpret_cast<decltype(e->dispatch)>(find("engine_dispatch"));
  e->bufferNew = reinterpret_cast<decltype(e->bufferNew)>(find("engine_buffer_new"));
  e->bufferResize = reinterpret_cast<decltype(e->bufferResize)>(find("engine_buffer_resize"));
  e->bufferFree = reinterpret_cast<decltype(e->bufferFree)>(::dlsym(handle, "engine_buffer_free"));
  // Compared before the library is given the reply callback or started, so an engine with another
  // API gets no further than this.
  const auto hash = reinterpret_cast<decltype(&engine_api_hash)>(find("engine_api_hash"))();
  if (hash != QVR_ENGINE_API_HASH) {
    delete e;
    throw EngineFailure(fmt::format(
        "engine API mismatch: the engine library {} has API hash 0x{:08x} but this program "
        "expects 0x{:08x}; they were built from different versions",
        file, static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(QVR_ENGINE_API_HASH)));
  }
  // Must come before any call(): replies enter the table only through postReply(), and without it
  // the wait would never end.
  reinterpret_cast<decltype(&engine_store_post)>(find("engine_store_post"))(&postReply);
  const std::int64_t status =
      reinterpret_cast<decltype(&engine_init_runtime)>(find("engine_init_runtime"))(nullptr);
  if (status != 0) {
    delete e;
    throw EngineFailure(fmt::format("the engine library {} refused to start (status {})", file, status));
  }
  noticeFd_ = reinterpret_cast<decltype(&engine_notice_fd)>(find("engine_notice_fd"));
  // Called at once to obtain the function that the destructor runs, whereas engine_notice_fd above
  // is only stored and first runs in noticeFd().
  shutdown_ = reinterpret_cast<decltype(&engine_shutdown_callback)>(find("engine_shutdown_callback"))();
  exports_ = e;
}

EngineSession::~EngineSession() {
  if (shutdown_) shutdown_();
  delete exports_;
}

// Blocks with no time limit, so the engine has to post a reply for every dispatch, failed
// operations included.
std::vector<std::uint8_t> EngineSession::call(std::int32_t op,
                                              const std::vector<std::uint8_t>& request) {
  ui::wire::RequestWriter writer(
      ui::wire::BufferOps{exports_->bufferNew, exports_->bufferResize, exports_->bufferFree},
      std::max<std::int32_t>(16, static_cast<std::int32_t>(request.size())));
  for (std::uint8_t b : request) writer.u8(b);
  const auto released = writer.release();
  const std::int64_t port = nextPort.fetch_add(1);
  exports_->dispatch(op, port, released.buffer, released.capacity, released.length);
  Replies& r = replies();
  std::unique_lock lock(r.mutex);
  // The predicate covers a reply posted before the wait began, as well as wakes meant for other
  // ports.
  r.arrived.wait(lock, [&] { return r.byPort.count(port) > 0; });
  // Extracting removes the entry, so the table does not grow with each call, and lets the bytes be
  // moved out.
  auto node = r.byPort.extract(port);
  return std::move(node.mapped());
}

namespace {
// A 32-bit length in host byte order, then the characters without a terminator: "20:0" becomes 04
// 00 00 00 32 30 3A 30 on a little-endian machine.
std::vector<std::uint8_t> encodeString(std::string_view s) {
  std::vector<std::uint8_t> out(4);
  const auto n = static_cast<std::int32_t>(s.size());
  std::memcpy(out.data(), &n, 4);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
}  // namespace

std::vector<ui::PortInfo> EngineSession::listInputs() {
  const auto reply = call(QVR_OP_LIST_INPUT_PORTS, {});
  auto r = openReply(reply, "list_input_ports");
  std::vector<ui::PortInfo> out;
  try {
    for (auto& dto : r.records<PortInfoDto>())
      out.push_back(ui::PortInfo{ui::PortId{std::move(dto.id)}, std::move(dto.name), dto.is_virtual});
    // Leftover bytes count as malformed too, since they mean the two sides disagree on the layout.
    r.expectEnd();
  } catch (const ui::wire::MalformedReply& e) {
    throw EngineFailure(fmt::format("list_input_ports: malformed reply: {}", e.what()));
  }
  return out;
}

void EngineSession::connectInput(const std::string& port) {
  // Only the status matters here; the temporary reply lives until the end of this statement, long
  // enough for the check.
  openReply(call(QVR_OP_CONNECT_INPUT, encodeString(port)), "connect_input");
}

ui::EngineStats EngineSession::stats() {
  const auto reply = call(QVR_OP_STATS, {});
  auto r = openReply(reply, "stats");
  try {
    const StatsDto dto = r.stats();
    ui::EngineStats s;
    // Caps the unsigned counter, which could otherwise turn negative in the signed field.
    s.total = static_cast<std::int64_t>(std::min<std::uint64_t>(dto.total, INT64_MAX));
    s.dropped = static_cast<std::int64_t>(std::min<std::uint64_t>(dto.dropped, INT64_MAX));
    s.activeNotes = dto.active_notes;
    return s;
  } catch (const ui::wire::MalformedReply& e) {
    throw EngineFailure(fmt::format("stats: malformed reply: {}", e.what()));
  }
}

// Not for use from two threads at once: the lock guards the replies, not read_.
std::span<TimedEvent> EngineSession::eventsAfter(std::int64_t since) {
  // Bytes 0 to 7 hold `since`, bytes 8 to 11 the limit, both in host byte order.
  std::vector<std::uint8_t> request(12);
  const auto s = static_cast<std::uint64_t>(since);
  std::memcpy(request.data(), &s, 8);
  std::memcpy(request.data() + 8, &kReadLimit, 4);
  const auto reply = call(QVR_OP_LAST_TIMED_EVENTS, request);
  auto r = openReply(reply, "last_timed_events");
  std::size_t n = 0;
  try {
    // Each event as the wire gives it (the UI's own reader of an event,
    // field by field), into the records kept from the reads before.
    n = static_cast<std::size_t>(r.count(43));
    // Only ever grows: after a read of 1024 events, one of 3 refills the first three records and
    // leaves the rest with old contents, their room kept.
    if (read_.size() < n) read_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      ui::RecordedEvent& e = read_[i].event;
      const std::uint64_t seq = r.u64();
      e.seq = seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(seq);
      // The reads from here on must follow the wire's field order, as each one advances the
      // reader.
      r.stringInto(e.source);
      r.stringInto(e.kind);
      e.type = ui::parseEventKind(e.kind);
      e.channel = widen(r.optionalU8());
      e.note = widen(r.optionalU8());
      e.velocity = widen(r.optionalU8());
      e.deltaMs = r.f64();
      r.bytesInto(e.raw);
      r.stringInto(e.destination);
      // The time the engine received it (the sequencer's own arrival stamp
      // for captured traffic), in nanoseconds since the epoch.
      read_[i].unixMicros = static_cast<std::int64_t>(
          std::min<std::uint64_t>(r.u64() / 1000, static_cast<std::uint64_t>(INT64_MAX)));
    }
    r.expectEnd();
  } catch (const ui::wire::MalformedReply& e) {
    throw EngineFailure(fmt::format("last_timed_events: malformed reply: {}", e.what()));
  }
  // Covers the n fresh records only, not the older ones behind them.
  return std::span<TimedEvent>(read_.data(), n);
}

int EngineSession::noticeFd() { return noticeFd_(); }

// Zero bits mean nothing new. runCapture() drains the descriptor before calling this, so a notice
// raised in between causes another wake.
std::uint32_t EngineSession::takeNotices() {
  const auto reply = call(QVR_OP_TAKE_NOTICES, {});
  auto r = openReply(reply, "take_notices");
  try {
    const std::uint32_t bits = r.u32();
    r.expectEnd();
    return bits;
  } catch (const ui::wire::MalformedReply& e) {
    throw EngineFailure(fmt::format("take_notices: malformed reply: {}", e.what()));
  }
}

}  // namespace qvr::capture
