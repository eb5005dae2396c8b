// The call protocol byte for byte: request and reply encodings, every record,
// the handling of malformed requests and faults, the worker pool and the
// reply path.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "service/include/qvr_core_api.h"
#include "service/src/api.h"
#include "service/src/dispatch.h"
#include "service/src/wire.h"
#include "service/tests/memory_backend.h"
#include "service/tests/test_support.h"

namespace qvr {
namespace {

using dispatch::handle_request;
using testing::LogCapture;
using testing::MemoryBackend;
using wire::Reader;
using wire::Writer;

// Joins the parts in order, so an expected reply can be written as its status byte followed by its
// encoded fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The encoding of one string: a four-byte count, then the bytes. It uses the Writer under test, so
// ConnectInputOfX also compares its result with bytes written out by hand.
Bytes str_bytes(const std::string& s) {
  Writer w;
  w.str(s);
  return w.take();
}

// Calls handle_request() directly on the test's thread. No worker pool or post function takes
// part, so a reply is complete when call() returns.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() {
    auto backend = std::make_unique<MemoryBackend>();
    // Taken before the unique_ptr is moved into the service. The service owns the backend, so the
    // pointer is good for as long as svc lives.
    mem = backend.get();
    svc = std::make_unique<EngineService>(std::move(backend));
  }
  Bytes call(int32_t op, const Bytes& request) { return handle_request(*svc, op, request); }
  // The fault message of a status-3 reply (fails the test if it is not one).
  std::string fault(int32_t op, const Bytes& request) {
    const Bytes reply = call(op, request);
    EXPECT_FALSE(reply.empty());
    // ADD_FAILURE does not end the test. The empty string returned here makes the caller's
    // comparison fail too, and the test goes on.
    if (reply.empty() || reply[0] != QVR_STATUS_FAULT) {
      ADD_FAILURE() << "op " << op << ": status " << (reply.empty() ? -1 : reply[0]);
      return {};
    }
    // Skips the status byte. The message must be the whole rest of the reply, which at_end()
    // checks.
    Reader r{std::span<const uint8_t>(reply).subspan(1)};
    std::string text = r.str("message");
    EXPECT_TRUE(r.at_end());
    return text;
  }

  // Declared before the service, so the capture is in place when the service is built and is
  // destroyed after it.
  LogCapture log;
  MemoryBackend* mem = nullptr;
  std::unique_ptr<EngineService> svc;
};

TEST(ApiHash, IsTheHashOfTheProtocolDescription) {
  // This is 32-bit FNV-1a over the description: each byte is XORed in first, then the hash is
  // multiplied by the prime. The cast to uint8_t keeps a signed char from spreading its sign bits
  // into the hash.
  uint32_t h = 0x811c9dc5u;
  for (const char c : std::string_view(QVR_ENGINE_API_SIGNATURE)) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x01000193u;
  }
  // The top bit is cleared so that the hash fits a non-negative int32_t. Changing a single
  // character of the description means the constant has to change with it.
  EXPECT_EQ(static_cast<int32_t>(h & 0x7fffffffu), QVR_ENGINE_API_HASH);
  // Every operation appears in the description under its number.
  std::vector<int32_t> ops;
  for (int32_t op = QVR_OP_FIRST; op <= QVR_OP_LAST; ++op) ops.push_back(op);
  // The later ids do not form one run, so they are listed by name. An operation added outside the
  // two loops' ranges has to be added here to be checked.
  ops.push_back(QVR_OP_LAST_TIMED_EVENTS);
  ops.push_back(QVR_OP_CONNECTED_INPUTS);
  ops.push_back(QVR_OP_TAKE_NOTICES);
  ops.push_back(QVR_OP_SET_ROUTE_CHANNELS);
  ops.push_back(QVR_OP_START_CLOCK);
  ops.push_back(QVR_OP_STOP_CLOCK);
  ops.push_back(QVR_OP_SET_CLOCK_TEMPO);
  ops.push_back(QVR_OP_START_LATENCY);
  ops.push_back(QVR_OP_LATENCY_STATUS);
  ops.push_back(QVR_OP_STOP_LATENCY);
  ops.push_back(QVR_OP_CLOCK_STATUS);
  for (int32_t op = QVR_OP_SEQUENCER_GRAPH; op <= QVR_OP_REMOVE_TAP; ++op) ops.push_back(op);
  for (const int32_t op : ops) {
    // The leading ";" and the trailing "(" make the match exact. Without the ";", an entry for
    // operation 1 could be found inside that of operation 11.
    const std::string entry = std::to_string(op) + ":" + std::string(dispatch::op_name(op)) + "(";
    EXPECT_NE(std::string_view(QVR_ENGINE_API_SIGNATURE).find(";" + entry), std::string::npos)
        << entry;
  }
}

TEST(OperationIds, AreTheAlphabeticalPositions) {
  std::vector<std::string> names;
  for (int32_t op = QVR_OP_FIRST; op <= QVR_OP_LAST; ++op) {
    names.emplace_back(dispatch::op_name(op));
  }
  // The first block of ids is sorted by name, so a new name cannot be slotted in without
  // renumbering those after it. The fixed count of 23 catches one appended at its end.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(dispatch::op_name(QVR_OP_CONNECT_INPUT), "connect_input");
  EXPECT_EQ(dispatch::op_name(QVR_OP_LAST_EVENTS), "last_events");
  EXPECT_EQ(dispatch::op_name(QVR_OP_STATS), "stats");
  // An id with no operation gives an empty name and no failure; 0, 27 and 45 are checked as such.
  EXPECT_EQ(dispatch::op_name(0), "");
  // Later operations follow 23 in the order they were added.
  EXPECT_EQ(dispatch::op_name(24), "last_timed_events");
  EXPECT_EQ(dispatch::op_name(25), "connected_inputs");
  EXPECT_EQ(dispatch::op_name(QVR_OP_TAKE_NOTICES), "take_notices");
  EXPECT_EQ(dispatch::op_name(27), "");
  EXPECT_EQ(dispatch::op_name(28), "set_route_channels");
  EXPECT_EQ(dispatch::op_name(40), "start_clock");
  EXPECT_EQ(dispatch::op_name(41), "stop_clock");
  EXPECT_EQ(dispatch::op_name(42), "set_clock_tempo");
  EXPECT_EQ(dispatch::op_name(43), "start_latency");
  EXPECT_EQ(dispatch::op_name(44), "latency_status");
  EXPECT_EQ(dispatch::op_name(36), "stop_latency");
  EXPECT_EQ(dispatch::op_name(37), "clock_status");
  EXPECT_EQ(dispatch::op_name(45), "");
  EXPECT_EQ(dispatch::op_name(31), "sequencer_graph");
  EXPECT_EQ(dispatch::op_name(35), "remove_tap");
}

// The graph is planted in the backend, read back through the protocol, and then changed by the
// connect and disconnect operations.
TEST_F(ProtocolTest, GraphOperationsEncodeTheirRecordsAndErrors) {
  SequencerGraph g;
  g.clients = {{14, "Midi Through", true, 0, -1}};
  // The port can be read and subscribed to but not written to. That is what makes the connection
  // attempt below fail.
  g.ports = {{"14:0", 14, "P", port_cap::kRead | port_cap::kSubsRead, 2}};
  g.subscriptions = {{"14:0", "14:0", {true, false, true}, 1}};
  mem->set_graph(g);
  const Bytes reply = call(QVR_OP_SEQUENCER_GRAPH, {});
  ASSERT_FALSE(reply.empty());
  ASSERT_EQ(reply[0], QVR_STATUS_OK);
  wire::Reader r(std::span<const uint8_t>(reply).subspan(1));
  const GraphDto dto = wire::get<GraphDto>(r);
  EXPECT_TRUE(r.at_end());
  // The decoded reply must equal what the service itself answers, and the two checks after it pin
  // single values by hand.
  EXPECT_EQ(dto, svc->sequencer_graph());
  EXPECT_EQ(dto.clients.at(0).kind, "kernel");
  EXPECT_EQ(dto.subscriptions.at(0), (GraphSubscriptionDto{"14:0", "14:0", true, false, true, 1}));

  // The planted graph already holds this pair, but the capabilities are looked at before
  // duplicates, so the expected error is the one about the port.
  Writer dup;
  dup.str("14:0").str("14:0").boolean(false).boolean(false).boolean(false);
  EXPECT_EQ(call(QVR_OP_CONNECT_PORTS, dup.data()),
            cat({{0x01}, str_bytes("backend error: the sequencer refused 14:0 \u2192 14:0: a port "
                                   "does not allow connections by other programs")}));
  Writer pair;
  // Two strings are a whole request for disconnect_ports and remove_tap, but they leave out the
  // three booleans that connect_ports needs.
  pair.str("14:0").str("14:0");
  // Removes the planted subscription, so the reply is a bare status byte with no payload.
  EXPECT_EQ(call(QVR_OP_DISCONNECT_PORTS, pair.data()), Bytes{0x00});
  EXPECT_EQ(call(QVR_OP_REMOVE_TAP, pair.data()),
            cat({{0x01}, str_bytes("no such tap: 14:0 \u2192 14:0")}));
  // Each "14:0" takes 4 + 4 bytes, so the first boolean is missed at offset 16. Offsets count from
  // the start of the request.
  EXPECT_EQ(fault(QVR_OP_CONNECT_PORTS, pair.data()),
            "malformed request for connect_ports: field 'exclusive' needs 1 bytes at offset 16 "
            "but the message has only 0 left");
}

TEST_F(ProtocolTest, TakeNoticesAnswersTheBitsAndClearsThem) {
  ASSERT_GE(svc->notice_fd(), 0);  // from now on port announcements count
  // The reply is the status byte and a four-byte set of bits, all zero as nothing has happened
  // since the notices were opened.
  EXPECT_EQ(call(QVR_OP_TAKE_NOTICES, {}), (Bytes{0x00, 0, 0, 0, 0}));
  ASSERT_TRUE(svc->add_route("14:0", "30:0", 0, {}));
  mem->add_input_port({"x", "X", false});
  // The route set one bit and the new port the other. Both wait in the same word until they are
  // taken, so one call reports them together.
  EXPECT_EQ(call(QVR_OP_TAKE_NOTICES, {}), (Bytes{0x00, QVR_NOTICE_PORTS | QVR_NOTICE_ROUTES, 0, 0, 0}));
  EXPECT_EQ(call(QVR_OP_TAKE_NOTICES, {}), (Bytes{0x00, 0, 0, 0, 0}));
}

TEST_F(ProtocolTest, SetRouteChannelsReplacesTheFilterAndNamesAMissingRoute) {
  ASSERT_TRUE(svc->add_route("20:0", "30:0", 3, {0, 9}));
  Writer w;
  // Sent out of order on purpose: the service lists the channels sorted, as 2 and 9. They replace
  // the old 0 and 9 altogether, and the transposition of 3 is left alone.
  w.str("route-1").bytes(Bytes{9, 2});
  EXPECT_EQ(call(QVR_OP_SET_ROUTE_CHANNELS, w.data()), Bytes{0x00});
  EXPECT_EQ(svc->list_routes().at(0).channels, (Bytes{2, 9}));
  EXPECT_EQ(svc->list_routes().at(0).transpose, 3);
  Writer all;
  // An empty list is a valid request and clears the filter; it is not the same as leaving the
  // field out, which is the fault checked below.
  all.str("route-1").bytes(Bytes{});
  EXPECT_EQ(call(QVR_OP_SET_ROUTE_CHANNELS, all.data()), Bytes{0x00});
  EXPECT_TRUE(svc->list_routes().at(0).channels.empty());
  Writer missing;
  missing.str("route-9").bytes(Bytes{1});
  EXPECT_EQ(call(QVR_OP_SET_ROUTE_CHANNELS, missing.data()),
            cat({{0x01}, str_bytes("route not found: route-9")}));
  // "route-1" takes 4 + 7 bytes, so the count of the missing list is expected at offset 11.
  EXPECT_EQ(fault(QVR_OP_SET_ROUTE_CHANNELS, str_bytes("route-1")),
            "malformed request for set_route_channels: field 'channels' needs 4 bytes at offset 11 "
            "but the message has only 0 left");
  EXPECT_EQ(fault(27, {}), "unknown operation id 27");
}

// ---- The documented examples.

TEST_F(ProtocolTest, ConnectInputOfX) {
  // The backend's fixed ports do not include "x", so it has to be added before it can be
  // connected.
  mem->add_input_port({"x", "X", false});
  // A count of 1 in four little-endian bytes, then 0x78, the letter x.
  const Bytes request = {0x01, 0x00, 0x00, 0x00, 0x78};
  EXPECT_EQ(str_bytes("x"), request);
  EXPECT_EQ(call(QVR_OP_CONNECT_INPUT, request), Bytes{0x00});
  EXPECT_EQ(mem->input_connects(), 1);
}

TEST_F(ProtocolTest, LastEventsRequest) {
  // The first eight bytes are the sequence number 7, the last four the limit 50 (0x32).
  const Bytes request = {0x07, 0, 0, 0, 0, 0, 0, 0, 0x32, 0, 0, 0};
  Writer w;
  w.u64(7).u32(50);
  EXPECT_EQ(w.data(), request);
  EXPECT_EQ(call(QVR_OP_LAST_EVENTS, request), (Bytes{0, 0, 0, 0, 0}));  // ok, empty list
  // With the last byte cut off, eight bytes go to the sequence number and three remain for a limit
  // that needs four.
  EXPECT_EQ(fault(QVR_OP_LAST_EVENTS, Bytes(request.begin(), request.begin() + 11)),
            "malformed request for last_events: field 'limit' needs 4 bytes at offset 8 but the "
            "message has only 3 left");
}

// Operation 24 answers the records of operation 10 byte for byte, each
// followed by the event's own time stamp (u64 ns since the epoch): two
// messages of one batch keep their two times.
TEST_F(ProtocolTest, TimedEventsAreTheEventRecordsFollowedByTheirTimes) {
  mem->add_input_port({"14:0", "Through", false});
  ASSERT_TRUE(svc->connect_input("14:0"));
  const Nanos t0 = 1767225600123456789;  // 2026-01-01T00:00:00.123456789Z
  svc->with_engine([&](Engine&) {        // the capture thread waits: one batch
    mem->inject_at("14:0", {0x90, 0x3C, 0x64}, t0);
    mem->inject_at("14:0", {0xF8}, t0 + 1000250);
    return 0;
  });
  // The capture thread takes the messages in once the engine is let go, so the test has to wait
  // until both are in the history.
  ASSERT_TRUE(testing::eventually([&] { return svc->last_events(0, 50).size() == 2; }));

  // Everything since 0, at most 50 events. The same bytes serve both operations, which take the
  // same fields.
  const Bytes request = {0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0};
  const Bytes plain = call(QVR_OP_LAST_EVENTS, request);
  const Bytes timed = call(QVR_OP_LAST_TIMED_EVENTS, request);
  ASSERT_EQ(plain[0], QVR_STATUS_OK);
  ASSERT_EQ(timed[0], QVR_STATUS_OK);
  Reader pr{std::span<const uint8_t>(plain).subspan(1)};
  // The plain reply is decoded and each event encoded again on its own. The expected timed reply
  // can then be put together from those pieces and the two times.
  const auto events = wire::get_list(pr, "events", wire::get<EventDto>);
  ASSERT_EQ(events.size(), 2u);

  Writer first, second;
  wire::put(first, events[0]);
  wire::put(second, events[1]);
  Writer t_first, t_second;
  t_first.u64(static_cast<uint64_t>(t0));
  t_second.u64(static_cast<uint64_t>(t0 + 1000250));
  // The expected reply is the status, a count of 2, and each record directly followed by its
  // eight-byte time. If the engine gave the batch a single time, the second stamp would differ.
  EXPECT_EQ(
      timed,
      cat({{0x00, 2, 0, 0, 0}, first.data(), t_first.data(), second.data(), t_second.data()}));
  // 1767225600123456789 = 0x18867251F555CD15, little-endian after the record.
  EXPECT_EQ(t_first.data(), (Bytes{0x15, 0xCD, 0x55, 0xF5, 0x51, 0x72, 0x86, 0x18}));

  // `since` and `limit` work as for operation 10; a short request is a fault.
  Writer after_first;
  // The sequence number given is itself left out: asking since the first event answers the second
  // alone.
  after_first.u64(events[0].seq).u32(50);
  EXPECT_EQ(call(QVR_OP_LAST_TIMED_EVENTS, after_first.data()),
            cat({{0x00, 1, 0, 0, 0}, second.data(), t_second.data()}));
  // Eight bytes hold the whole sequence number and nothing of the limit.
  EXPECT_EQ(fault(QVR_OP_LAST_TIMED_EVENTS, Bytes(request.begin(), request.begin() + 8)),
            "malformed request for last_timed_events: field 'limit' needs 4 bytes at offset 8 "
            "but the message has only 0 left");
}

// Operations 10 and 24 write their replies straight from the history, one
// record reused for every event: the bytes are those of the listed records,
// whatever a previous event left in the record (a note, a destination, longer
// bytes).
TEST_F(ProtocolTest, EventRepliesAreTheListedRecordsWhateverCameBefore) {
  mem->add_input_port({"14:0", "Through", false});
  ASSERT_TRUE(svc->connect_input("14:0"));
  const Nanos t0 = 1767225600123456789;
  svc->with_engine([&](Engine&) {
    // The order matters. The longest message comes first, and the clock byte F8, which has no
    // note, follows two messages that do, so anything left over in the reused record would show
    // up.
    mem->inject_at("14:0", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, t0);
    mem->inject_at("14:0", {0x91, 0x3C, 0x64}, t0 + 10);
    mem->inject_at("14:0", {0xA2, 0x3C, 0x10}, t0 + 20);
    mem->inject_at("14:0", {0xF8}, t0 + 30);
    mem->inject_at("14:0", {0xB3, 0x07, 0x7F}, t0 + 40);
    return 0;
  });
  // Adds a sixth event, one that has a destination, which the injected ones do not set.
  ASSERT_TRUE(svc->send("30:0", Bytes{0x80, 0x3C, 0x00}));
  ASSERT_TRUE(testing::eventually([&] { return svc->last_events(0, 50).size() == 6; }));

  const struct {
    uint64_t since;
    uint32_t limit;
  } cases[] = {{0, 50}, {0, 3}, {2, 2}, {5, 50}, {6, 50}, {0, 0}};
  // The pairs vary where the reading starts and how much is asked for: {0, 3} asks for fewer
  // events than there are, {0, 50} for more, {0, 0} sets the limit to zero.
  for (const auto& c : cases) {
    Writer request;
    request.u64(c.since).u32(c.limit);
    // The Writers begin with the status byte, so each ends up holding a complete reply to compare
    // with.
    Writer plain(QVR_STATUS_OK), timed(QVR_STATUS_OK);
    wire::put_list(plain, svc->last_events(c.since, c.limit));
    wire::put_list(timed, svc->last_timed_events(c.since, c.limit));
    EXPECT_EQ(call(QVR_OP_LAST_EVENTS, request.data()), plain.data()) << c.since << "/" << c.limit;
    EXPECT_EQ(call(QVR_OP_LAST_TIMED_EVENTS, request.data()), timed.data())
        << c.since << "/" << c.limit;
  }
}

TEST_F(ProtocolTest, EmptyStatsReply) {
  // The ok status is 0 as well, so the reply of a fresh engine is 25 zero bytes. The length pins
  // the size of the record when it has no entries.
  EXPECT_EQ(call(QVR_OP_STATS, {}), Bytes(1 + 16 + 4 + 4, 0));
}

TEST_F(ProtocolTest, LoopErrorReply) {
  // The way there is added first; the request below asks for the way back, which would close the
  // circle.
  ASSERT_TRUE(svc->add_route("20:0", "128:0", 0, {}));
  Writer w;
  w.str("128:0").str("20:0").i32(0).bytes(Bytes{});
  const Bytes reply = call(QVR_OP_ADD_ROUTE, w.data());
  const std::string a = "loop detected: 20:0 -> 128:0 -> 20:0";
  const std::string b = "loop detected: 128:0 -> 20:0 -> 128:0";
  // Either port may be named as the start of the circle, so both texts are accepted.
  EXPECT_TRUE(reply == cat({{0x01}, str_bytes(a)}) || reply == cat({{0x01}, str_bytes(b)}));

  // No route exists between these two ports, yet joining them is refused, since the pair is
  // already connected inside. The message says so and has its own wording.
  const auto lb = svc->create_loopback("L");
  Writer g;
  g.str(lb.value().input).str(lb.value().output).i32(0).bytes(Bytes{});
  EXPECT_EQ(call(QVR_OP_ADD_ROUTE, g.data()),
            cat({{0x01},
                 str_bytes("loop detected: " + lb.value().input + " \u2192 " + lb.value().output +
                           " (loopback pair is wired internally)")}));
}

// Looks at raw offsets instead of decoding, so that a mistake shared by put and get would not
// cancel out.
TEST_F(ProtocolTest, EventDtoOptionalBytes) {
  EngineEvent ev;
  ev.seq = 1;
  ev.source = "14:0";
  ev.event = Note{0, 60, 100, true};
  Writer w;
  wire::put(w, event_dto(ev));
  // seq (8), source (4 + 4), kind (4 + 7), then the three optionals.
  const size_t at = 8 + 8 + 11;
  // A present value is a 1 followed by the value: channel 0, note 0x3C (60), velocity 0x64 (100).
  // The leading 1 is what tells channel 0 from no channel.
  EXPECT_EQ(Bytes(w.data().begin() + at, w.data().begin() + at + 6),
            (Bytes{0x01, 0x00, 0x01, 0x3C, 0x01, 0x64}));

  ev.event = SystemRealtime{0xF8};
  Writer c;
  wire::put(c, event_dto(ev));
  // Here the optionals start at 35: 8 for the sequence number, 4 + 4 for the source, 4 + 15 for
  // the kind.
  const size_t at2 = 8 + 8 + 4 + 15;  // kind "system_realtime"
  // An absent value is a lone 0 with nothing after it, so the three take 3 bytes and not 6, and
  // the fields behind them move forward.
  EXPECT_EQ(Bytes(c.data().begin() + at2, c.data().begin() + at2 + 3), (Bytes{0, 0, 0}));
  // delta_ms 0.0 then raw F8 then destination "".
  EXPECT_EQ(Bytes(c.data().begin() + at2 + 3, c.data().end()),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xF8, 0, 0, 0, 0}));
}

TEST_F(ProtocolTest, EchoOfTheEmptyString) {
  EXPECT_EQ(call(QVR_OP_ECHO, {0, 0, 0, 0}), (Bytes{0, 0, 0, 0, 0}));
  // The count is in bytes, not characters: the text has four letters but takes six bytes in UTF-8.
  EXPECT_EQ(call(QVR_OP_ECHO, str_bytes("grüß")), cat({{0}, str_bytes("grüß")}));
}

// ---- Replies of every shape.

TEST_F(ProtocolTest, RepliesOfEveryOperation) {
  EXPECT_EQ(call(QVR_OP_SUPPORTS_LOOPBACK, {}), (Bytes{0, 1}));
  EXPECT_EQ(call(QVR_OP_PANIC, {0}), (Bytes{0, 0, 0, 0, 0}));
  // The status and an eight-byte number, zero because there were no events to clear.
  EXPECT_EQ(call(QVR_OP_CLEAR_EVENTS, {}), Bytes(9, 0));
  EXPECT_EQ(call(QVR_OP_ACTIVE_NOTES, {}), Bytes(5, 0));
  EXPECT_EQ(call(QVR_OP_CONNECT_OUTPUT, str_bytes("30:0")), Bytes{0});
  EXPECT_EQ(call(QVR_OP_DISCONNECT_OUTPUT, str_bytes("30:0")), Bytes{0});
  // This input was not connected before. The service still answers ok, although the backend
  // refuses a handle it does not know.
  EXPECT_EQ(call(QVR_OP_DISCONNECT_INPUT, str_bytes("14:0")), Bytes{0});
  EXPECT_EQ(call(QVR_OP_CONNECT_INPUT, str_bytes("9:9")),
            cat({{1}, str_bytes("port not found: 9:9")}));

  Writer add;
  // The channels go in as 2, 1 and are expected back sorted in the list below.
  add.str("14:0").str("30:0").i32(12).bytes(Bytes{2, 1});
  EXPECT_EQ(call(QVR_OP_ADD_ROUTE, add.data()), cat({{0}, str_bytes("route-1")}));
  Writer en;
  en.str("route-1").boolean(false);
  EXPECT_EQ(call(QVR_OP_SET_ROUTE_ENABLED, en.data()), Bytes{0});
  Writer tr;
  tr.str("route-1").i32(-3);
  EXPECT_EQ(call(QVR_OP_SET_ROUTE_TRANSPOSE, tr.data()), Bytes{0});
  Writer rt(0);
  // The expected record gathers all the changes so far: disabled, transposed by -3 in place of 12,
  // channels in order.
  wire::put_list(rt, std::vector<RouteDto>{{"route-1", "14:0", "30:0", false, -3, {1, 2}}});
  EXPECT_EQ(call(QVR_OP_LIST_ROUTES, {}), rt.data());
  EXPECT_EQ(call(QVR_OP_REMOVE_ROUTE, str_bytes("route-1")), Bytes{0});
  // The same request a second time finds nothing, and the reply is an error with a text, not a
  // fault.
  EXPECT_EQ(call(QVR_OP_REMOVE_ROUTE, str_bytes("route-1")),
            cat({{1}, str_bytes("route not found: route-1")}));

  Writer ports(0);
  wire::put_list(ports, svc->list_input_ports());
  EXPECT_EQ(call(QVR_OP_LIST_INPUT_PORTS, {}), ports.data());
  // Index 1 is the low byte of the count that follows the status.
  EXPECT_EQ(call(QVR_OP_LIST_INPUT_PORTS, {})[1], 2);  // two ports

  const Bytes pub = call(QVR_OP_PUBLISH_SOURCE, str_bytes("Out A"));
  ASSERT_EQ(pub[0], 0);
  Reader pr{std::span<const uint8_t>(pub).subspan(1)};
  // The backend picks the id, so the test reads it from the reply and uses it in the requests that
  // follow.
  const std::string id = pr.str("id");
  EXPECT_EQ(call(QVR_OP_UNPUBLISH_SOURCE, str_bytes(id)), Bytes{0});
  EXPECT_EQ(call(QVR_OP_UNPUBLISH_SOURCE, str_bytes(id)),
            cat({{1}, str_bytes("port not found: " + id)}));

  const Bytes lb = call(QVR_OP_CREATE_LOOPBACK, str_bytes("L"));
  ASSERT_EQ(lb[0], 0);
  Reader lr{std::span<const uint8_t>(lb).subspan(1)};
  const LoopbackDto pair = wire::get<LoopbackDto>(lr);
  EXPECT_TRUE(lr.at_end());
  // A loopback is removed by its input id; the other id of the pair would not be found.
  EXPECT_EQ(call(QVR_OP_REMOVE_LOOPBACK, str_bytes(pair.input)), Bytes{0});

  Writer send;
  send.str("30:0").bytes(Bytes{0x90, 0x3C, 0x64});
  EXPECT_EQ(call(QVR_OP_SEND, send.data()), Bytes{0});
  const Bytes events = call(QVR_OP_LAST_EVENTS, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0});
  Reader er{std::span<const uint8_t>(events).subspan(1)};
  const auto list = wire::get_list(er, "events", wire::get<EventDto>);
  // Nothing before this send in the test made an event, so the history holds exactly one.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "MIDI Velmora");
  EXPECT_EQ(list[0].destination, "30:0");
  // The note sent above was not released, so it is the one release in the count of 33.
  EXPECT_EQ(call(QVR_OP_PANIC, {1}), (Bytes{0, 33, 0, 0, 0}));  // release + 32 to 30:0
}

// All records go into one buffer and are read back in the same order. A record that reads a byte
// too many or too few upsets those after it, and at_end() catches a remainder.
TEST(DtoRoundTrip, EveryRecord) {
  Writer w;
  const PortInfoDto port{"14:0", "Midi Through Port-0", true};
  // The values sit at the edges: a sequence number beyond 32 bits, channel 15, note 0x7F and one
  // absent optional. 1.25 is exact in binary, so comparing the doubles for equality works.
  const EventDto event{1ull << 40,   "14:0", EventKind::noteOn,  15,    0x7F,
                       std::nullopt, 1.25,   {0x9F, 0x7F, 0x00}, "30:0"};
  // A negative transposition checks that the sign survives, and the channels are the lowest and
  // the highest.
  const RouteDto route{"route-7", "14:0", "30:0", true, -12, {0, 15}};
  const StatsDto stats{12, 3, 2, {{"note_on", 10}, {"sysex", 2}}};
  const NoteDto note{15, 127};
  const LoopbackDto loop{"130:0", "130:1"};
  wire::put(w, port);
  wire::put(w, event);
  wire::put(w, route);
  wire::put(w, stats);
  wire::put(w, note);
  wire::put(w, loop);
  wire::put_list(w, std::vector<NoteDto>{note, {0, 0}});
  // A time this close to the maximum would not survive being cut to fewer bits or passed through a
  // double.
  const TimedEventDto timed{event, UINT64_MAX - 1};
  wire::put(w, timed);
  Reader r(w.data());
  EXPECT_EQ(wire::get<PortInfoDto>(r), port);
  EXPECT_EQ(wire::get<EventDto>(r), event);
  EXPECT_EQ(wire::get<RouteDto>(r), route);
  EXPECT_EQ(wire::get<StatsDto>(r), stats);
  EXPECT_EQ(wire::get<NoteDto>(r), note);
  EXPECT_EQ(wire::get<LoopbackDto>(r), loop);
  EXPECT_EQ(wire::get_list(r, "notes", wire::get<NoteDto>), (std::vector<NoteDto>{note, {0, 0}}));
  EXPECT_EQ(wire::get<TimedEventDto>(r), timed);
  EXPECT_TRUE(r.at_end());
}

TEST(WireEncoding, NumbersAreLittleEndianAndStringsAreRepaired) {
  Writer w;
  // -2 becomes FE FF FF FF in two's complement. The double 1.0 is 0x3FF0000000000000, so its last
  // two bytes on the wire are F0 3F.
  w.i32(-2).u64(0x0102030405060708ull).f64(1.0);
  EXPECT_EQ(w.data(),
            (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // A port name that is not UTF-8 goes out with U+FFFD so the reader's strict
  // decoding accepts it.
  Writer n;
  // E4 starts a multi-byte sequence in UTF-8, but "t" does not continue it. The one bad byte
  // becomes the three bytes of U+FFFD, so the count is 3 + 3 + 1 = 7, not the original 5.
  n.str("Ger\xE4t");
  EXPECT_EQ(n.data(), (Bytes{7, 0, 0, 0, 'G', 'e', 'r', 0xEF, 0xBF, 0xBD, 't'}));
}

// ---- Requests the UI never produces.

TEST_F(ProtocolTest, MalformedRequestsGetAFaultReply) {
  struct Case {
    int32_t op;
    Bytes request;
    std::string message;
  };
  // The cases cover the ways a field can fail: too few bytes, a negative count, a count larger
  // than the rest, bad UTF-8 and a boolean other than 0 or 1. Counts are signed, so FF FF FF FF
  // reads as -1 and 00 00 00 80 as -2147483648. The surrogate has the shape of a three-byte
  // character but is not allowed in UTF-8.
  const Case cases[] = {
      {0, {}, "unknown operation id 0"},
      {27, {}, "unknown operation id 27"},
      {-1, {1, 2, 3}, "unknown operation id -1"},
      {INT32_MAX, {}, "unknown operation id 2147483647"},
      {QVR_OP_CONNECT_INPUT,
       {},
       "malformed request for connect_input: field 'port' needs 4 bytes "
       "at offset 0 but the message has only 0 left"},
      {QVR_OP_CONNECT_INPUT,
       {0xFF, 0xFF, 0xFF, 0xFF},
       "malformed request for connect_input: field 'port' has a negative count -1"},
      {QVR_OP_PUBLISH_SOURCE,
       {5, 0, 0, 0, 'a', 'b'},
       "malformed request for publish_source: field 'name' has a count of 5 but the message has "
       "only 2 bytes left"},
      {QVR_OP_ECHO,
       {0xFF, 0xFF, 0xFF, 0x7F},
       "malformed request for echo: field 'text' has a count of 2147483647 but the message has "
       "only 0 bytes left"},
      {QVR_OP_ECHO,
       {2, 0, 0, 0, 0xC3, 0x28},
       "malformed request for echo: field 'text' is not valid UTF-8"},
      {QVR_OP_ECHO,
       {3, 0, 0, 0, 0xED, 0xA0, 0x80},  // a surrogate
       "malformed request for echo: field 'text' is not valid UTF-8"},
      {QVR_OP_PANIC,
       {},
       "malformed request for panic: field 'flag' needs 1 bytes at offset 0 but "
       "the message has only 0 left"},
      {QVR_OP_PANIC, {2}, "malformed request for panic: field 'flag' is a boolean but holds 2"},
      {QVR_OP_SEND,
       {1, 0, 0, 0, 'x', 0, 0, 0, 0x80},
       "malformed request for send: field 'bytes' has a negative count -2147483648"},
      {QVR_OP_ADD_ROUTE,
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       "malformed request for add_route: field 'transpose' needs 4 bytes at offset 8 but the "
       "message has only 2 left"},
      {QVR_OP_SET_ROUTE_ENABLED,
       {0, 0, 0, 0},
       "malformed request for set_route_enabled: field 'enabled' needs 1 bytes at offset 4 but "
       "the message has only 0 left"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault(c.op, c.request), c.message) << c.op;
  // Extra bytes after the fields are ignored.
  EXPECT_EQ(call(QVR_OP_SUPPORTS_LOOPBACK, {9, 9, 9}), (Bytes{0, 1}));
  // The add_route request with the missing bytes was refused while it was being read, so no route
  // came of it.
  EXPECT_TRUE(svc->list_routes().empty());
}

TEST_F(ProtocolTest, AFaultInsideAnOperationIsReportedAndTheEngineStaysUsable) {
  // The backend throws a std::runtime_error. Its text must arrive in a fault reply, with the name
  // of the operation before it.
  mem->throw_on_list = true;
  EXPECT_EQ(fault(QVR_OP_LIST_INPUT_PORTS, {}),
            "engine fault in list_input_ports: listing broke down");
  EXPECT_EQ(fault(QVR_OP_LIST_OUTPUT_PORTS, {}),
            "engine fault in list_output_ports: listing broke down");
  mem->throw_on_list = false;
  // The same operation works again once the switch is off, so the exception left nothing locked
  // behind it.
  EXPECT_EQ(call(QVR_OP_LIST_INPUT_PORTS, {})[0], QVR_STATUS_OK);
  EXPECT_EQ(call(QVR_OP_ECHO, str_bytes("still here")), cat({{0}, str_bytes("still here")}));
}

// ---- Buffers, the worker pool and the post path.

struct Mailbox {
  // Guards the replies and the count of posts, which arrive from worker threads as well as from
  // the test's own thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::map<int64_t, Bytes> replies;
  int posts = 0;

  // Gives up after ten seconds and returns the single byte 0xEE, which none of the expected
  // replies begins with, so a lost reply fails the comparison and does not hang the test. A reply
  // stays in the map and can be waited for again.
  Bytes wait(int64_t port) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked before sleeping, so a reply that came before the call is found at
    // once.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.contains(port); });
    return replies.contains(port) ? replies[port] : Bytes{0xEE};
  }
};
// The post function is a plain function pointer with no room for a context, so it finds the
// mailbox through this global.
Mailbox* g_mailbox = nullptr;
bool mailbox_post(int64_t port, const uint8_t* message, int64_t length) {
  std::lock_guard<std::mutex> lock(g_mailbox->mutex);
  // Copied, so that the test does not depend on the sender's buffer after this returns. A second
  // reply to the same port would overwrite the first, though posts counts both.
  g_mailbox->replies[port] = Bytes(message, message + length);
  ++g_mailbox->posts;
  g_mailbox->cv.notify_all();
  return true;
}
EngineService* g_service = nullptr;
// dispatch() is given a function that returns the service, not the service itself.
EngineService& test_service() {
  return *g_service;
}

TEST(Buffers, NewResizeAndFree) {
  // A new buffer is filled with zeros, as the next check shows.
  uint8_t* b = dispatch::buffer_new(4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0));
  std::memcpy(b, "abcd", 4);
  // Growing takes the old size as well as the new one: the four old bytes stay and the 4092 new
  // ones are zero. The old pointer must not be used again, hence the assignment to b.
  b = dispatch::buffer_resize(b, 4, 4096);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, "abcd", 4), 0);
  EXPECT_EQ(Bytes(b + 4, b + 4096), Bytes(4092, 0));
  // Shrinking keeps the beginning. From here on the size is 2, and that is the size buffer_free()
  // is given.
  b = dispatch::buffer_resize(b, 4096, 2);
  EXPECT_EQ(std::memcmp(b, "ab", 2), 0);
  dispatch::buffer_free(b, 2);
  // Zero and negative sizes give a null pointer, and freeing null has to be accepted.
  EXPECT_EQ(dispatch::buffer_new(0), nullptr);
  EXPECT_EQ(dispatch::buffer_new(-5), nullptr);
  dispatch::buffer_free(nullptr, 0);
}

// A service on the in-memory backend whose replies land in a mailbox.
class DispatchPath : public ::testing::Test {
 protected:
  // The globals are set before the post function is stored, because a reply may be posted from
  // then on and needs the mailbox.
  DispatchPath() {
    g_mailbox = &box;
    g_service = &svc;
    dispatch::store_post(&mailbox_post);
  }
  // Runs before the members are destroyed, so the post function is gone by the time the mailbox
  // is.
  ~DispatchPath() override { dispatch::store_post(nullptr); }

  LogCapture log;
  EngineService svc{std::make_unique<MemoryBackend>()};
  Mailbox box;
};

TEST_F(DispatchPath, RepliesArePostedFromWorkersAndTheBufferIsTaken) {
  // One worker: calls complete in order, so waiting for a reply also means
  // every earlier call is done (the service must outlive them).
  dispatch::WorkerPool workers(1);

  // Makes a buffer with `extra` bytes of room behind the message. The test does not free it, since
  // dispatch() takes it over. An empty message is not copied, as its data pointer may be null.
  auto request = [](const Bytes& bytes, int32_t extra) {
    uint8_t* b = dispatch::buffer_new(static_cast<int32_t>(bytes.size()) + extra);
    if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
    return b;
  };
  // Four bytes of count and five letters make 9, the size used in the calls below.
  const Bytes hello = str_bytes("hello");
  // The capacity is 16 and the message length 9: the bytes behind the message must not count as
  // part of it.
  dispatch::dispatch(QVR_OP_ECHO, 1, request(hello, 7), static_cast<int32_t>(hello.size()) + 7,
                     static_cast<int32_t>(hello.size()), &test_service, workers);
  dispatch::dispatch(99, 2, request({}, 1), 1, 0, &test_service, workers);
  // The length of 10 goes beyond the capacity of 9. It must be refused before the message is read.
  dispatch::dispatch(QVR_OP_ECHO, 3, request(hello, 0), 9, 10, &test_service, workers);
  // A null buffer of size 0 is a valid request for an operation with no arguments.
  dispatch::dispatch(QVR_OP_STATS, 4, nullptr, 0, 0, &test_service, workers);
  // No buffer but a length of 4: this has to end in a fault reply and not in a read through the
  // null pointer.
  dispatch::dispatch(QVR_OP_ECHO, 5, nullptr, 0, 4, &test_service, workers);
  EXPECT_EQ(box.wait(1), cat({{0}, hello}));
  EXPECT_EQ(box.wait(2), cat({{3}, str_bytes("unknown operation id 99")}));
  EXPECT_EQ(box.wait(3), cat({{3},
                              str_bytes("malformed request: message length 10 does not fit "
                                        "a buffer of capacity 9")}));
  EXPECT_EQ(box.wait(4), Bytes(25, 0));
  EXPECT_EQ(box.wait(5)[0], QVR_STATUS_FAULT);

  // Once the last context is gone replies are discarded.
  const qvr_shutdown_fn first = dispatch::shutdown_callback();
  const qvr_shutdown_fn second = dispatch::shutdown_callback();
  EXPECT_EQ(dispatch::init_runtime(nullptr), 0);
  first();
  // One of the two contexts is still there, so this reply has to arrive.
  dispatch::dispatch(QVR_OP_ECHO, 6, request(hello, 0), 9, 9, &test_service, workers);
  EXPECT_EQ(box.wait(6), cat({{0}, hello}));
  second();
  const int before = box.posts;
  dispatch::dispatch(QVR_OP_ECHO, 7, request(hello, 0), 9, 9, &test_service, workers);
  // A reply that does not come cannot be waited for, so the test allows it 100 ms and then
  // compares the number of posts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(box.posts, before);
  EXPECT_FALSE(box.replies.contains(7));
  // Storing the post function again brings the replies back. With a single worker, the reply to
  // call 8 also means that call 7 is done.
  dispatch::store_post(&mailbox_post);
  dispatch::dispatch(QVR_OP_ECHO, 8, request(hello, 0), 9, 9, &test_service, workers);
  EXPECT_EQ(box.wait(8), cat({{0}, hello}));
}

// The reads of a poll need no worker while the engine is free: they are
// answered on the caller's thread before dispatch returns. While another
// thread holds the engine, they do not wait for it but go to a worker.
TEST_F(DispatchPath, ReadsAreAnsweredOnTheCallersThreadWhileTheEngineIsFree) {
  // The pool's one worker is kept busy: a reply before it is let go can only
  // come from the caller's thread.
  dispatch::WorkerPool workers(1);
  // The worker sleeps on this until it is let go. The lambda holds its own copy of the shared
  // future.
  std::promise<void> letWorkerGo;
  std::shared_future<void> workerFree = letWorkerGo.get_future().share();
  workers.submit([workerFree] { workerFree.wait(); });
  // Looks once without waiting, unlike Mailbox::wait(), because the question is whether the reply
  // is there already when dispatch() returns.
  auto answered = [&](int64_t port) {
    std::lock_guard<std::mutex> lock(box.mutex);
    return box.replies.contains(port);
  };

  for (int32_t op : {QVR_OP_STATS, QVR_OP_ACTIVE_NOTES, QVR_OP_LIST_ROUTES}) {
    // The operation's number also serves as the reply port, which gives each reply its own place
    // in the mailbox.
    dispatch::dispatch(op, op, nullptr, 0, 0, &test_service, workers);
    EXPECT_TRUE(answered(op)) << op;
    EXPECT_EQ(box.wait(op)[0], QVR_STATUS_OK) << op;
  }
  // The events since 0, at most 50: the poll's most frequent read.
  const Bytes since = {0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0};
  uint8_t* events = dispatch::buffer_new(static_cast<int32_t>(since.size()));
  std::memcpy(events, since.data(), since.size());
  dispatch::dispatch(QVR_OP_LAST_EVENTS, 99, events, 12, 12, &test_service, workers);
  EXPECT_TRUE(answered(99));
  EXPECT_EQ(box.wait(99), (Bytes{0, 0, 0, 0, 0}));  // ok, an empty list
  // A write is never run on the caller's thread.
  dispatch::dispatch(QVR_OP_CLEAR_EVENTS, 100, nullptr, 0, 0, &test_service, workers);
  // The only worker is still blocked, so a missing reply shows that the call was queued and not
  // run here.
  EXPECT_FALSE(answered(100));

  // Another thread holds the engine: the read is queued, not waited for.
  std::promise<void> entered, leave;
  // Keeps the engine's lock on a second thread until `leave` is set.
  std::thread holder([&] {
    svc.with_engine([&](Engine&) {
      entered.set_value();
      leave.get_future().wait();
      return 0;
    });
  });
  // Without this wait the read below could be dispatched before the other thread has the engine,
  // and would then be answered at once.
  entered.get_future().wait();
  dispatch::dispatch(QVR_OP_STATS, 101, nullptr, 0, 0, &test_service, workers);
  // Reaching this line at all shows that dispatch() did not wait: the engine is released only by
  // the next statement.
  EXPECT_FALSE(answered(101));
  leave.set_value();
  holder.join();
  // The worker must be let go before the two waits, since calls 100 and 101 are both queued behind
  // the job that blocks it.
  letWorkerGo.set_value();
  EXPECT_EQ(box.wait(100)[0], QVR_STATUS_OK);
  EXPECT_EQ(box.wait(101)[0], QVR_STATUS_OK);
}

}  // namespace
TEST_F(ProtocolTest, ClockGeneratorStartsChangesTempoAndStopsWithCheckedArguments) {
  // The fields of start_clock in wire order: the port, the tempo in tenths of a BPM, and whether
  // to continue instead of starting anew.
  auto start = [](const std::string& port, uint32_t tenths, bool resume) {
    Writer w;
    w.str(port).u32(tenths).boolean(resume);
    return w.data();
  };
  auto tempo = [](uint32_t tenths) {
    Writer w;
    w.u32(tenths);
    return w.data();
  };
  // Reads the text of an error reply, status 1. A reply of another kind gives a marker text, so
  // the comparison fails and shows what happened.
  auto error = [](const Bytes& reply) {
    if (reply.empty() || reply[0] != QVR_STATUS_ERROR) return std::string("<not an error>");
    Reader r{std::span<const uint8_t>(reply).subspan(1)};
    return r.str("text");
  };
  // No clock yet: a tempo change has nothing to change.
  EXPECT_EQ(error(call(QVR_OP_SET_CLOCK_TEMPO, tempo(1300))),
            "backend error: the clock generator is not running");
  EXPECT_EQ(call(QVR_OP_START_CLOCK, start("14:0", 1200, false)), Bytes{0x00});
  EXPECT_EQ(call(QVR_OP_SET_CLOCK_TEMPO, tempo(1305)), Bytes{0x00});
  // The clock is already running on 14:0. A second start moves it to 30:0 without a stop, and the
  // flag makes it a "continue".
  EXPECT_EQ(call(QVR_OP_START_CLOCK, start("30:0", 3000, true)), Bytes{0x00});
  // The edges of the range pass, one tenth beyond them does not.
  EXPECT_EQ(call(QVR_OP_SET_CLOCK_TEMPO, tempo(200)), Bytes{0x00});
  // 199 tenths are 19.9 BPM, just below the limit. The in-memory backend has no range of its own,
  // so the refusal comes from the layers above it.
  EXPECT_EQ(error(call(QVR_OP_SET_CLOCK_TEMPO, tempo(199))),
            "tempo out of range: 19.9 BPM (20.0-300.0)");
  EXPECT_EQ(error(call(QVR_OP_START_CLOCK, start("14:0", 3001, false))),
            "tempo out of range: 300.1 BPM (20.0-300.0)");
  // The tempo is fine here and the port is not. The refused start leaves the clock on 30:0, which
  // is why the stop below names that port.
  EXPECT_EQ(error(call(QVR_OP_START_CLOCK, start("99:0", 1200, false))),
            "port not found: 99:0");
  EXPECT_EQ(call(QVR_OP_STOP_CLOCK, {}), Bytes{0x00});
  EXPECT_EQ(call(QVR_OP_STOP_CLOCK, {}), Bytes{0x00});  // stopping a stopped clock is fine
  // Calls that were refused do not appear, and neither does the second stop, which found no clock
  // running.
  EXPECT_EQ(mem->clock_calls(),
            (std::vector<std::string>{"start 14:0 1200", "tempo 1305", "continue 30:0 3000",
                                      "tempo 200", "stop 30:0"}));
  // Two bytes are too few for the count of the port's name, so this is a fault and not an error
  // reply.
  EXPECT_NE(fault(QVR_OP_START_CLOCK, Bytes{1, 2}).find("malformed request for start_clock"),
            std::string::npos);
}

TEST_F(ProtocolTest, LatencyRunsAreCheckedAndTheirStatusIsEncoded) {
  // The defaults form a valid request, so each refused case below differs from it in a single
  // field.
  struct Args {
    std::string output = "14:0", input = "14:0";
    uint32_t count = 1000, warmup = 10, spacing = 10000;
    bool random = false;
    uint8_t probe = 0;
  };
  auto start = [](const Args& a) {
    Writer w;
    w.str(a.output).str(a.input).u32(a.count).u32(a.warmup).u32(a.spacing).boolean(a.random).u8(
        a.probe);
    return w.data();
  };
  auto error = [](const Bytes& reply) {
    if (reply.empty() || reply[0] != QVR_STATUS_ERROR) return std::string("<not an error>");
    Reader r{std::span<const uint8_t>(reply).subspan(1)};
    return r.str("text");
  };
  EXPECT_EQ(call(QVR_OP_START_LATENCY, start({})), Bytes{0x00});
  // The other accepted edges: the largest count, no warm-up and the shortest spacing. Probe 1 is
  // recorded as "note", the default 0 as "sysex".
  EXPECT_EQ(call(QVR_OP_START_LATENCY, start({.count = 10000, .warmup = 0, .spacing = 1000,
                                              .random = true, .probe = 1})),
            Bytes{0x00});
  // The numbers lie one step outside the range given in the message. The last two cases have valid
  // numbers but a port that the backend does not know.
  const std::vector<std::pair<Args, std::string>> refused = {
      {{.count = 0}, "probe count out of range: 0 (1-10000)"},
      {{.count = 10001}, "probe count out of range: 10001 (1-10000)"},
      {{.warmup = 1001}, "warm-up out of range: 1001 (0-1000)"},
      {{.spacing = 999}, "probe spacing out of range: 999 us (1000-1000000)"},
      {{.spacing = 1000001}, "probe spacing out of range: 1000001 us (1000-1000000)"},
      {{.probe = 2}, "unknown probe kind: 2"},
      {{.output = "99:0"}, "port not found: 99:0"},
      {{.input = "98:0"}, "port not found: 98:0"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(error(call(QVR_OP_START_LATENCY, start(args))), text);
  EXPECT_EQ(call(QVR_OP_STOP_LATENCY, {}), Bytes{0x00});
  // The refused requests left nothing here, so the record holds the two accepted runs and the
  // stop.
  EXPECT_EQ(mem->latency_calls(),
            (std::vector<std::string>{"14:0>14:0 n=1000 w=10 s=10000 fixed sysex",
                                      "14:0>14:0 n=10000 w=0 s=1000 random note", "stop"}));
  EXPECT_NE(fault(QVR_OP_START_LATENCY, Bytes{1, 2}).find("malformed request for start_latency"),
            std::string::npos);

  // A status made up by hand. The backend answers it as it stands, whatever runs were started
  // before.
  LatencyStatus st;
  st.state = LatencyRunState::stopped;
  st.count = 1000;
  st.sent = 3;
  st.judged = 2;
  st.arrivals = {{1, 812345, false}, {0, 900000, true}};
  mem->set_latency(st);
  Writer from;
  // Asks for the arrivals from index 1 on, which drops the first one (id 1) and keeps the one with
  // id 0.
  from.u32(1);
  const Bytes reply = call(QVR_OP_LATENCY_STATUS, from.data());
  ASSERT_FALSE(reply.empty());
  ASSERT_EQ(reply[0], QVR_STATUS_OK);
  Reader r{std::span<const uint8_t>(reply).subspan(1)};
  // The state travels as a single byte; `stopped` is 3.
  EXPECT_EQ(r.u8("state"), 3);
  EXPECT_EQ(r.u32("count"), 1000u);
  EXPECT_EQ(r.u32("sent"), 3u);
  EXPECT_EQ(r.u32("judged"), 2u);
  EXPECT_EQ(r.str("error"), "");
  // Reads just the number of entries. The fields of the one entry follow and are read one by one,
  // in wire order.
  ASSERT_EQ(r.count("arrivals"), 1u);  // from index 1 on
  EXPECT_EQ(r.u32("id"), 0u);
  EXPECT_EQ(r.u64("ns"), 900000u);
  EXPECT_TRUE(r.boolean("reordered"));
  EXPECT_TRUE(r.at_end());
}

TEST_F(ProtocolTest, ClockStatusStopsAClockWhosePortWentAwayAndSaysSo) {
  // Turns the reply into one line of text, so that a single comparison covers the state, the port
  // and the lost port.
  auto status = [&] {
    const Bytes reply = call(QVR_OP_CLOCK_STATUS, {});
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], QVR_STATUS_OK);
    Reader r{std::span<const uint8_t>(reply).subspan(1)};
    std::string text = r.boolean("running") ? "running " : "stopped ";
    text += r.str("port");
    // Not compared, but it has to be read to get to the field behind it.
    r.u32("tenths");
    text += " gone=" + r.str("gone");
    EXPECT_TRUE(r.at_end());
    return text;
  };
  Writer start;
  start.str("30:0").u32(1200).boolean(false);
  EXPECT_EQ(call(QVR_OP_START_CLOCK, start.data()), Bytes{0x00});
  EXPECT_EQ(status(), "running 30:0 gone=");
  // The clock is not told about this; it is the next status call that finds the port missing and
  // stops it.
  mem->remove_output_port("30:0");
  // Two spaces, because the port between them is empty once the clock has stopped.
  EXPECT_EQ(status(), "stopped  gone=30:0");
  EXPECT_EQ(status(), "stopped  gone=30:0");
  const std::vector<std::string> lines = log.lines();
  // The status was asked for twice after the loss, yet the log line must appear once: the stop is
  // reported when it happens, not at each poll.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[engine] clock stopped: port=\"30:0\" went away"),
            1);
  // A new start forgets it.
  Writer again;
  again.str("14:0").u32(1200).boolean(false);
  EXPECT_EQ(call(QVR_OP_START_CLOCK, again.data()), Bytes{0x00});
  EXPECT_EQ(status(), "running 14:0 gone=");
}

}  // namespace qvr
