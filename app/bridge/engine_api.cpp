/*
 * Turns typed calls into engine requests and engine replies back into typed results or exceptions.
 * Each method writes its arguments into a fresh request and passes it to roundTrip, which awaits
 * the shared EngineLibrary, lets reply::open judge the status byte and then runs the decoder for
 * that operation. Callers see EngineError when the engine refused an operation and EngineFault
 * when it broke down or its reply made no sense. The order and width of the written fields, and
 * the decoder chosen, are the contract with the engine, so they must change together with the
 * engine's side.
 */
#include "app/bridge/engine_api.h"

#include <fmt/format.h>

#include <utility>

#include "service/include/qvr_core_api.h"

namespace qvr::ui {

namespace reply {

// Splits a reply into its leading status byte and the payload after it. It returns only for
// QVR_STATUS_OK; any other status leaves by exception, so a caller holding a reader knows the
// operation succeeded.
wire::ReplyReader open(std::span<const std::uint8_t> reply, const char* operation) {
  // This check has to come first: reading reply[0] or taking subspan(1) of an empty span is
  // undefined behaviour.
  if (reply.empty()) throw EngineFault(fmt::format("{}: empty reply from the engine", operation));
  const std::uint8_t status = reply[0];
  // A reply of just one byte is valid here and gives an empty payload, which is the expected
  // success reply of operations that return nothing.
  wire::ReplyReader payload(reply.subspan(1));
  // The payload is handed back unread, so checking that it is fully consumed is left to the
  // caller; roundTrip does that with expectEnd().
  if (status == QVR_STATUS_OK) return payload;
  if (status == QVR_STATUS_ERROR || status == QVR_STATUS_FAULT) {
    std::string text;
    try {
      // Error and fault replies share one layout, a single string and nothing after it. The text
      // is read and the end checked before anything is thrown, so a damaged error reply surfaces
      // as an EngineFault and never as an EngineError with doubtful text.
      text = payload.string();
      payload.expectEnd();
    } catch (const wire::MalformedReply& e) {
      throw EngineFault(fmt::format("{}: malformed reply: {}", operation, e.what()));
    }
    // The operation name is not prefixed here, unlike in the other messages, because EngineError
    // promises the engine's exact text in what().
    if (status == QVR_STATUS_ERROR) throw EngineError(text);
    throw EngineFault(text);
  }
  // An unlisted status is refused instead of being read as success. fmt prints a uint8_t as a
  // number, so the message shows the status value and not a character.
  throw EngineFault(fmt::format("{}: unknown reply status {}", operation, status));
}

}  // namespace reply

namespace {

// Sends one request and decodes the success payload with `decode`; any
// protocol violation in the reply becomes an EngineFault naming the operation.
template <class Decode>
auto roundTrip(EngineLibrary& library, std::int32_t operation, const char* name,
               wire::RequestWriter request, Decode decode)
    -> Task<decltype(decode(std::declval<wire::ReplyReader&>()))> {
  using R = decltype(decode(std::declval<wire::ReplyReader&>()));
  // The reply is kept in a named local of the coroutine frame, so the bytes stay alive until the
  // payload has been decoded. The library is held by reference across this suspension and must
  // outlive it, and name must point to storage that lasts, which the string literals passed below
  // do. Failures of the call itself pass through unchanged, since they arise outside the try
  // block.
  std::vector<std::uint8_t> bytes = co_await library.call(operation, std::move(request));
  // Opened outside the try block because open() already throws the final failure types, with the
  // operation named where needed.
  wire::ReplyReader payload = reply::open(bytes, name);
  try {
    // The result type follows from what the decoder returns. A void decoder has no value to hand
    // back, so the coroutine simply runs off its end and completes the Task<void>.
    if constexpr (std::is_void_v<R>) {
      decode(payload);
      payload.expectEnd();
    } else {
      // The value is decoded first and returned only after the end check. Leftover bytes mean that
      // both sides disagree about the layout, so even a value that decoded without complaint is
      // thrown away then.
      R value = decode(payload);
      payload.expectEnd();
      co_return value;
    }
  } catch (const wire::MalformedReply& e) {
    // Only protocol violations are translated; any other exception from the decoder reaches the
    // awaiting caller as it is.
    throw EngineFault(fmt::format("{}: malformed reply: {}", name, e.what()));
  }
}

// Decoder for operations without a result. It reads nothing, so the expectEnd() that follows in
// roundTrip insists on an empty payload.
void nothing(wire::ReplyReader&) {}

}  // namespace

// Borrows the shared library object and does not own it, so all EngineApi objects talk to the same
// engine.
EngineApi::EngineApi() : library_(&EngineLibrary::instance()) {}

// The pattern of all methods below. A Task starts running when called, so library_ is read before
// the first suspension and the EngineApi object itself is not touched after it.
Task<std::vector<NoteDto>> EngineApi::activeNotes() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_ACTIVE_NOTES, "active_notes", std::move(request),
                               [](wire::ReplyReader& r) {
                                 return r.records<NoteDto>();
                               });
}

Task<std::string> EngineApi::addRoute(std::string source, std::string target,
                                      std::int32_t transpose, std::vector<std::uint8_t> channels) {
  auto request = library_->newRequest();
  // Source and target are both strings, so swapping them would compile and still decode. The
  // signed transpose goes out unchanged, for example -12, with no range check here.
  request.string(source).string(target).i32(transpose).bytes(channels);
  co_return co_await roundTrip(*library_, QVR_OP_ADD_ROUTE, "add_route", std::move(request),
                               [](wire::ReplyReader& r) { return r.string(); });
}

Task<std::uint64_t> EngineApi::clearEvents() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_CLEAR_EVENTS, "clear_events", std::move(request),
                               [](wire::ReplyReader& r) { return r.u64(); });
}

// The reply holds no data, so plain completion means success and a refusal arrives as an exception
// from co_await.
Task<void> EngineApi::connectInput(std::string port) {
  auto request = library_->newRequest();
  request.string(port);
  co_await roundTrip(*library_, QVR_OP_CONNECT_INPUT, "connect_input", std::move(request), nothing);
}

Task<void> EngineApi::connectOutput(std::string port) {
  auto request = library_->newRequest();
  request.string(port);
  co_await roundTrip(*library_, QVR_OP_CONNECT_OUTPUT, "connect_output", std::move(request),
                     nothing);
}

Task<LoopbackDto> EngineApi::createLoopback(std::string name) {
  auto request = library_->newRequest();
  request.string(name);
  co_return co_await roundTrip(*library_, QVR_OP_CREATE_LOOPBACK, "create_loopback",
                               std::move(request),
                               [](wire::ReplyReader& r) { return r.loopback(); });
}

Task<std::vector<std::string>> EngineApi::connectedInputs() {
  auto request = library_->newRequest();
  // Smallest record: an empty string (its 4-byte length).
  co_return co_await roundTrip(*library_, QVR_OP_CONNECTED_INPUTS, "connected_inputs",
                               std::move(request), [](wire::ReplyReader& r) {
                                 return r.list(4, [](wire::ReplyReader& x) { return x.string(); });
                               });
}

Task<void> EngineApi::disconnectInput(std::string port) {
  auto request = library_->newRequest();
  request.string(port);
  co_await roundTrip(*library_, QVR_OP_DISCONNECT_INPUT, "disconnect_input", std::move(request),
                     nothing);
}

Task<void> EngineApi::disconnectOutput(std::string port) {
  auto request = library_->newRequest();
  request.string(port);
  co_await roundTrip(*library_, QVR_OP_DISCONNECT_OUTPUT, "disconnect_output", std::move(request),
                     nothing);
}

// The returned text is not compared with the one sent; a caller testing the connection has to do
// that itself.
Task<std::string> EngineApi::echo(std::string text) {
  auto request = library_->newRequest();
  request.string(text);
  co_return co_await roundTrip(*library_, QVR_OP_ECHO, "echo", std::move(request),
                               [](wire::ReplyReader& r) { return r.string(); });
}

Task<std::vector<EventDto>> EngineApi::lastEvents(std::uint64_t since, std::uint32_t limit) {
  auto request = library_->newRequest();
  // The widths matter as much as the order: a 64-bit position followed by a 32-bit limit. Neither
  // is interpreted here, so a limit of 0 is sent as it is.
  request.u64(since).u32(limit);
  co_return co_await roundTrip(*library_, QVR_OP_LAST_EVENTS, "last_events", std::move(request),
                               [](wire::ReplyReader& r) {
                                 return r.records<EventDto>();
                               });
}

// Takes the same request fields as lastEvents but uses another operation and record type. The
// operation code and the DTO have to match, because the records are decoded by the DTO named here.
Task<std::vector<TimedEventDto>> EngineApi::lastTimedEvents(std::uint64_t since,
                                                            std::uint32_t limit) {
  auto request = library_->newRequest();
  request.u64(since).u32(limit);
  co_return co_await roundTrip(*library_, QVR_OP_LAST_TIMED_EVENTS, "last_timed_events",
                               std::move(request), [](wire::ReplyReader& r) {
                                 return r.records<TimedEventDto>();
                               });
}

Task<std::vector<PortInfoDto>> EngineApi::listInputPorts() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_LIST_INPUT_PORTS, "list_input_ports",
                               std::move(request), [](wire::ReplyReader& r) {
                                 return r.records<PortInfoDto>();
                               });
}

Task<std::vector<PortInfoDto>> EngineApi::listOutputPorts() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_LIST_OUTPUT_PORTS, "list_output_ports",
                               std::move(request), [](wire::ReplyReader& r) {
                                 return r.records<PortInfoDto>();
                               });
}

Task<std::vector<RouteDto>> EngineApi::listRoutes() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_LIST_ROUTES, "list_routes", std::move(request),
                               [](wire::ReplyReader& r) {
                                 return r.records<RouteDto>();
                               });
}

Task<std::uint32_t> EngineApi::panic(bool flag) {
  auto request = library_->newRequest();
  request.boolean(flag);
  co_return co_await roundTrip(*library_, QVR_OP_PANIC, "panic", std::move(request),
                               [](wire::ReplyReader& r) { return r.u32(); });
}

Task<std::string> EngineApi::publishSource(std::string name) {
  auto request = library_->newRequest();
  request.string(name);
  co_return co_await roundTrip(*library_, QVR_OP_PUBLISH_SOURCE, "publish_source",
                               std::move(request), [](wire::ReplyReader& r) { return r.string(); });
}

Task<void> EngineApi::removeLoopback(std::string input) {
  auto request = library_->newRequest();
  request.string(input);
  co_await roundTrip(*library_, QVR_OP_REMOVE_LOOPBACK, "remove_loopback", std::move(request),
                     nothing);
}

Task<void> EngineApi::removeRoute(std::string id) {
  auto request = library_->newRequest();
  request.string(id);
  co_await roundTrip(*library_, QVR_OP_REMOVE_ROUTE, "remove_route", std::move(request), nothing);
}

Task<void> EngineApi::send(std::string port, std::vector<std::uint8_t> bytes) {
  auto request = library_->newRequest();
  // The payload is forwarded without inspection, so an empty vector is sent too.
  request.string(port).bytes(bytes);
  co_await roundTrip(*library_, QVR_OP_SEND, "send", std::move(request), nothing);
}

// Enabled state, transpose and channels are set by three separate operations. A caller changing
// two of them sends two requests, and one can succeed while the other fails.
Task<void> EngineApi::setRouteEnabled(std::string id, bool enabled) {
  auto request = library_->newRequest();
  request.string(id).boolean(enabled);
  co_await roundTrip(*library_, QVR_OP_SET_ROUTE_ENABLED, "set_route_enabled", std::move(request),
                     nothing);
}

Task<void> EngineApi::setRouteTranspose(std::string id, std::int32_t transpose) {
  auto request = library_->newRequest();
  request.string(id).i32(transpose);
  co_await roundTrip(*library_, QVR_OP_SET_ROUTE_TRANSPOSE, "set_route_transpose",
                     std::move(request), nothing);
}

Task<void> EngineApi::setRouteChannels(std::string id, std::vector<std::uint8_t> channels) {
  auto request = library_->newRequest();
  request.string(id).bytes(channels);
  co_await roundTrip(*library_, QVR_OP_SET_ROUTE_CHANNELS, "set_route_channels",
                     std::move(request), nothing);
}

// The tempo travels as the same unscaled integer that setClockTempo sends, so any conversion
// belongs to the caller.
Task<void> EngineApi::startClock(std::string port, std::uint32_t tenths, bool resume) {
  auto request = library_->newRequest();
  request.string(port).u32(tenths).boolean(resume);
  co_await roundTrip(*library_, QVR_OP_START_CLOCK, "start_clock", std::move(request), nothing);
}

Task<void> EngineApi::stopClock() {
  auto request = library_->newRequest();
  co_await roundTrip(*library_, QVR_OP_STOP_CLOCK, "stop_clock", std::move(request), nothing);
}

Task<void> EngineApi::setClockTempo(std::uint32_t tenths) {
  auto request = library_->newRequest();
  request.u32(tenths);
  co_await roundTrip(*library_, QVR_OP_SET_CLOCK_TEMPO, "set_clock_tempo", std::move(request),
                     nothing);
}

Task<ClockStatusDto> EngineApi::clockStatus() {
  auto request = library_->newRequest();
  // Uses record, which yields a single DTO, where the list operations use records and yield a
  // vector.
  co_return co_await roundTrip(*library_, QVR_OP_CLOCK_STATUS, "clock_status", std::move(request),
                               [](wire::ReplyReader& r) { return r.record<ClockStatusDto>(); });
}

Task<void> EngineApi::startLatency(std::string output, std::string input, std::uint32_t count,
                                   std::uint32_t warmup, std::uint32_t spacingUs, bool random,
                                   std::uint8_t probe) {
  auto request = library_->newRequest();
  // Count, warmup and spacingUs are neighbours of the same type, so the compiler cannot catch a
  // swap. With 100, 10 and 2000 as arguments, the fields must be written in exactly that order,
  // followed by the boolean and the single probe byte.
  request.string(output).string(input).u32(count).u32(warmup).u32(spacingUs).boolean(random).u8(
      probe);
  co_await roundTrip(*library_, QVR_OP_START_LATENCY, "start_latency", std::move(request),
                     nothing);
}

Task<void> EngineApi::stopLatency() {
  auto request = library_->newRequest();
  co_await roundTrip(*library_, QVR_OP_STOP_LATENCY, "stop_latency", std::move(request), nothing);
}

Task<LatencyStatusDto> EngineApi::latencyStatus(std::uint32_t from) {
  auto request = library_->newRequest();
  request.u32(from);
  co_return co_await roundTrip(*library_, QVR_OP_LATENCY_STATUS, "latency_status",
                               std::move(request), [](wire::ReplyReader& r) {
                                 return r.record<LatencyStatusDto>();
                               });
}

Task<StatsDto> EngineApi::stats() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_STATS, "stats", std::move(request),
                               [](wire::ReplyReader& r) { return r.stats(); });
}

// A false result is a normal answer, while an exception means the question itself failed; callers
// should keep the two apart.
Task<bool> EngineApi::supportsLoopback() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_SUPPORTS_LOOPBACK, "supports_loopback",
                               std::move(request),
                               [](wire::ReplyReader& r) { return r.boolean(); });
}

// The number goes to the awaiting caller and is not stored here, so dropping the task loses it.
Task<std::uint32_t> EngineApi::takeNotices() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_TAKE_NOTICES, "take_notices", std::move(request),
                               [](wire::ReplyReader& r) { return r.u32(); });
}

Task<void> EngineApi::unpublishSource(std::string id) {
  auto request = library_->newRequest();
  request.string(id);
  co_await roundTrip(*library_, QVR_OP_UNPUBLISH_SOURCE, "unpublish_source", std::move(request),
                     nothing);
}

Task<GraphDto> EngineApi::sequencerGraph() {
  auto request = library_->newRequest();
  co_return co_await roundTrip(*library_, QVR_OP_SEQUENCER_GRAPH, "sequencer_graph",
                               std::move(request), [](wire::ReplyReader& r) { return r.graph(); });
}

Task<void> EngineApi::connectPorts(std::string sender, std::string dest, bool exclusive,
                                   bool timeUpdate, bool timeReal) {
  auto request = library_->newRequest();
  // Three booleans in a row are easy to mix up. A call ending in true, false, false asks for
  // exclusive alone, and the fields are written in parameter order.
  request.string(sender).string(dest).boolean(exclusive).boolean(timeUpdate).boolean(timeReal);
  co_await roundTrip(*library_, QVR_OP_CONNECT_PORTS, "connect_ports", std::move(request), nothing);
}

Task<void> EngineApi::disconnectPorts(std::string sender, std::string dest) {
  auto request = library_->newRequest();
  request.string(sender).string(dest);
  co_await roundTrip(*library_, QVR_OP_DISCONNECT_PORTS, "disconnect_ports", std::move(request),
                     nothing);
}

Task<void> EngineApi::addTap(std::string source, std::string target) {
  auto request = library_->newRequest();
  request.string(source).string(target);
  co_await roundTrip(*library_, QVR_OP_ADD_TAP, "add_tap", std::move(request), nothing);
}

// addTap returns no identifier, so a tap is named here by its source and target, written in the
// same order as when it was added.
Task<void> EngineApi::removeTap(std::string source, std::string target) {
  auto request = library_->newRequest();
  request.string(source).string(target);
  co_await roundTrip(*library_, QVR_OP_REMOVE_TAP, "remove_tap", std::move(request), nothing);
}

}  // namespace qvr::ui
