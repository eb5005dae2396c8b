// Fuzzes the engine side of the call protocol: arbitrary request bytes for
// every operation id (and ids no operation has) go through the same decoding and
// operations as engine_dispatch, on an in-memory backend. Every reply must be
// well-formed: status 0 with exactly the operation's payload, status 1 with
// an error text (only for operations that have one), or status 3 with a
// message.
//
// Input layout: byte 0 is the operation id as a signed byte; when it is 0x7F
// and at least four bytes follow, those four bytes are a little-endian 32-bit
// id instead. The rest is the request message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "service/src/dispatch.h"
#include "service/src/wire.h"
#include "service/tests/memory_backend.h"

namespace {

using qvr::wire::Reader;

[[noreturn]] void bad_reply() {
  __builtin_trap();
}

qvr::EngineService& service() {
  static qvr::EngineService* s = [] {
    // Keep the engine's log lines out of the user's state directory.
    ::setenv("XDG_STATE_HOME", "/tmp/qvr-fuzz-state", 1);
    return new qvr::EngineService(std::make_unique<qvr::testing::MemoryBackend>());
  }();
  return *s;
}

bool has_error_payload(int32_t op) {
  switch (op) {
    case QVR_OP_ACTIVE_NOTES:
    case QVR_OP_CLEAR_EVENTS:
    case QVR_OP_ECHO:
    case QVR_OP_LAST_EVENTS:
    case QVR_OP_LAST_TIMED_EVENTS:
    case QVR_OP_LIST_INPUT_PORTS:
    case QVR_OP_LIST_OUTPUT_PORTS:
    case QVR_OP_LIST_ROUTES:
    case QVR_OP_PANIC:
    case QVR_OP_STATS:
    case QVR_OP_SUPPORTS_LOOPBACK:
    case QVR_OP_TAKE_NOTICES:
    case QVR_OP_SEQUENCER_GRAPH:
    case QVR_OP_CONNECTED_INPUTS:
    case QVR_OP_CLOCK_STATUS:
    case QVR_OP_LATENCY_STATUS:
      return false;
    default:
      return true;
  }
}

void check_success(int32_t op, Reader& r) {
  using namespace qvr::wire;
  switch (op) {
    case QVR_OP_ACTIVE_NOTES:
      (void)get_list(r, "notes", get<qvr::NoteDto>);
      break;
    case QVR_OP_ADD_ROUTE:
    case QVR_OP_ECHO:
    case QVR_OP_PUBLISH_SOURCE:
      (void)r.str("value");
      break;
    case QVR_OP_CLEAR_EVENTS:
      (void)r.u64("count");
      break;
    case QVR_OP_CREATE_LOOPBACK:
      (void)get<qvr::LoopbackDto>(r);
      break;
    case QVR_OP_LAST_EVENTS:
      (void)get_list(r, "events", get<qvr::EventDto>);
      break;
    case QVR_OP_LAST_TIMED_EVENTS:
      (void)get_list(r, "events", get<qvr::TimedEventDto>);
      break;
    case QVR_OP_LIST_INPUT_PORTS:
    case QVR_OP_LIST_OUTPUT_PORTS:
      (void)get_list(r, "ports", get<qvr::PortInfoDto>);
      break;
    case QVR_OP_LIST_ROUTES:
      (void)get_list(r, "routes", get<qvr::RouteDto>);
      break;
    case QVR_OP_TAKE_NOTICES:
      (void)r.u32("bits");
      break;
    case QVR_OP_SEQUENCER_GRAPH:
      (void)get<qvr::GraphDto>(r);
      break;
    case QVR_OP_CONNECTED_INPUTS:
      (void)get_list(r, "ports", [](Reader& x) { return x.str("port"); });
      break;
    case QVR_OP_PANIC:
      (void)r.u32("count");
      break;
    case QVR_OP_CLOCK_STATUS:
      (void)get<qvr::ClockStatusDto>(r);
      break;
    case QVR_OP_LATENCY_STATUS:
      (void)get<qvr::LatencyStatusDto>(r);
      break;
    case QVR_OP_STATS:
      (void)get<qvr::StatsDto>(r);
      break;
    case QVR_OP_SUPPORTS_LOOPBACK:
      (void)r.boolean("value");
      break;
    default:
      break;  // empty payload
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t op = static_cast<int8_t>(data[0]);
  size_t skip = 1;
  if (data[0] == 0x7F && size >= 5) {
    uint32_t wide = 0;
    for (int i = 0; i < 4; ++i) wide |= static_cast<uint32_t>(data[1 + i]) << (8 * i);
    op = static_cast<int32_t>(wide);
    skip = 5;
  }
  // The request in a buffer of its own size, so reading past it is caught.
  std::unique_ptr<uint8_t[]> request(new uint8_t[size - skip + 1]);
  std::memcpy(request.get(), data + skip, size - skip);
  const auto reply = qvr::dispatch::handle_request(
      service(), op, std::span<const uint8_t>(request.get(), size - skip));

  if (reply.empty()) bad_reply();
  try {
    Reader r{std::span<const uint8_t>(reply).subspan(1)};
    const bool known = !qvr::dispatch::op_name(op).empty();
    switch (reply[0]) {
      case QVR_STATUS_OK:
        if (!known) bad_reply();
        check_success(op, r);
        break;
      case QVR_STATUS_ERROR:
        if (!known || !has_error_payload(op)) bad_reply();
        (void)r.str("error");
        break;
      case QVR_STATUS_FAULT:
        (void)r.str("fault");
        break;
      default:
        bad_reply();
    }
    if (!r.at_end()) bad_reply();
  } catch (const qvr::wire::WireError&) {
    bad_reply();
  }
  return 0;
}
