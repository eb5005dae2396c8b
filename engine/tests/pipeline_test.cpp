// The capture pipeline.
#include "engine/src/pipeline.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

// Feeds a CapturePipeline with hand-built MIDI batches and fixed arrival times, then checks the
// returned events, the routed bytes and the state that carries over between calls. Sequence
// numbers are shared by the whole pipeline, while the last arrival time and the counts are kept
// per port, so most tests run several batches in a set order. Times are offsets from this base,
// which is converted to Nanos before the multiplication so that the product, 1.7e18, is computed
// in that type.
constexpr Nanos kT0 = Nanos(1'700'000'000) * 1'000'000'000u;
constexpr Nanos kMs = 1'000'000;

// Route takes transpose before enabled, the reverse of the parameters here. The default
// RouteFilter{} holds no channel set, so it lets every event through.
Route route(std::string id, PortId src, PortId dst, bool enabled = true, int16_t transpose = 0) {
  return Route{std::move(id), std::move(src), std::move(dst), RouteFilter{}, transpose, enabled};
}

std::vector<uint64_t> seqs(const DrainResult& r) {
  std::vector<uint64_t> out;
  for (const auto& e : r.events) out.push_back(e.seq);
  return out;
}
std::vector<Nanos> deltas(const DrainResult& r) {
  std::vector<Nanos> out;
  for (const auto& e : r.events) out.push_back(e.delta_ns);
  return out;
}

// An empty batch must not even create an entry for the port: both the statistics and last_seen
// still treat it as unknown.
TEST(CapturePipeline, EmptyBatchChangesNothing) {
  CapturePipeline p;
  const DrainResult r = p.process("20:0", {}, kT0);
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.routed.empty());
  EXPECT_EQ(p.seq(), 0u);
  EXPECT_TRUE(p.stats().ports().empty());
  EXPECT_EQ(p.last_seen("20:0"), std::nullopt);
}

// The batch holds data bytes without a status byte, a note-on without its data, and an empty
// message. None yields an event, so no sequence number is used up.
TEST(CapturePipeline, UndecodableMessagesContributeNothing) {
  CapturePipeline p;
  const DrainResult r = p.process("20:0", {{0x3C, 0x64}, {0x90}, {}}, kT0);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(p.seq(), 0u);
  EXPECT_TRUE(p.stats().ports().empty());
  EXPECT_EQ(p.last_seen("20:0"), std::nullopt);
}

// The whole batch shares one arrival time. The first event of a port has nothing to measure from
// and gets delta 0, and the others lie 0 ns after it.
TEST(CapturePipeline, NumbersDeltasAndCounts) {
  CapturePipeline p;
  const DrainResult r1 =
      p.process("20:0", {{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x64}, {0x80, 0x3C, 0x00}}, kT0);
  EXPECT_EQ(seqs(r1), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(deltas(r1), (std::vector<Nanos>{0, 0, 0}));
  for (const auto& e : r1.events) {
    EXPECT_EQ(e.source, "20:0");
    EXPECT_EQ(e.timestamp_ns, kT0);
    EXPECT_EQ(e.destination, "");
  }
  // The low nibble of 0x90 is channel 0, 0x3C is note 60 and 0x64 is velocity 100.
  EXPECT_EQ(r1.events[0].event, MIDIEvent(Note{0, 60, 100, true}));
  EXPECT_EQ(r1.events[1].event, MIDIEvent(ControlChange{0, 7, 100}));
  EXPECT_EQ(r1.events[2].event, MIDIEvent(Note{0, 60, 0, false}));
  EXPECT_EQ(p.stats().snapshot("20:0")->count, 3u);
  EXPECT_EQ(p.stats().snapshot("20:0")->kind(EventClass::noteOn), 1u);
  EXPECT_EQ(p.stats().snapshot("20:0")->kind(EventClass::noteOff), 1u);

  // A second batch 5 ms later: the first event measures the gap.
  const DrainResult r2 = p.process("20:0", {{0x90, 0x3C, 0x64}, {0xF8}}, kT0 + 5 * kMs);
  // Numbering goes on from the first batch, which used 1 to 3.
  EXPECT_EQ(seqs(r2), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(deltas(r2), (std::vector<Nanos>{5'000'000, 0}));
  EXPECT_EQ(p.seq(), 5u);
  EXPECT_EQ(p.last_seen("20:0"), kT0 + 5 * kMs);
}

// Messages with their own arrival times: each event carries its message's
// time and measures from the previous event of its port, also across batches
// and for a message that decodes to two events.
TEST(CapturePipeline, TimedMessagesKeepTheirOwnTimes) {
  // This process_into overload takes no batch time; each RawMessage brings its own.
  CapturePipeline p(Router{});
  DrainResult r;
  const std::vector<RawMessage> first = {{{0x90, 0x3C, 0x64}, kT0},
                                         {{0x80, 0x3C, 0x00}, kT0 + 1 * kMs},
                                         {{0x3C}, kT0 + 2 * kMs},  // nothing to decode
                                         {{0xF8, 0xFA}, kT0 + 3 * kMs},
                                         {{0xF8}, kT0 + 2 * kMs}};  // earlier than the previous
  p.process_into("20:0", first, r);
  // Five messages give five events: the third gives none and the fourth gives two.
  EXPECT_EQ(seqs(r), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // In ms the events arrive at 0, 1, 3, 3 and 2. The third delta is 3 - 1 = 2, because the
  // undecodable message at 2 does not move the reference; the last would be -1 and becomes 0.
  EXPECT_EQ(deltas(r), (std::vector<Nanos>{0, 1 * kMs, 2 * kMs, 0, 0}));
  std::vector<Nanos> times;
  for (const auto& e : r.events) times.push_back(e.timestamp_ns);
  // Only the delta is held at zero; the timestamp that went backwards is passed on as received.
  EXPECT_EQ(times, (std::vector<Nanos>{kT0, kT0 + kMs, kT0 + 3 * kMs, kT0 + 3 * kMs, kT0 + 2 * kMs}));
  EXPECT_EQ(p.stats().snapshot("20:0")->count, 5u);

  DrainResult r2;
  const std::vector<RawMessage> second = {{{0xF8}, kT0 + 7 * kMs}};
  p.process_into("20:0", second, r2);
  // The reference is the latest event, not the highest time so far: 7 - 2 = 5 ms, not 7 - 3 = 4.
  EXPECT_EQ(deltas(r2), (std::vector<Nanos>{5 * kMs}));
  EXPECT_EQ(p.last_seen("20:0"), kT0 + 7 * kMs);
  // An empty or undecodable batch touches nothing.
  DrainResult r3;
  const std::vector<RawMessage> junk = {{{0x3C, 0x64}, kT0}};
  p.process_into("30:0", junk, r3);
  EXPECT_TRUE(r3.events.empty());
  EXPECT_EQ(p.last_seen("30:0"), std::nullopt);
}

// Y starts at delta 0 although X was active 2 ms earlier. X then measures from its own last event,
// 4 - 1 = 3 ms, while its number 4 also counts the event of Y.
TEST(CapturePipeline, PortsKeepSeparateDeltas) {
  CapturePipeline p;
  (void)p.process("X", {{0xF8}}, kT0);
  (void)p.process("X", {{0xF8}}, kT0 + 1 * kMs);
  const DrainResult y = p.process("Y", {{0xF8}}, kT0 + 2 * kMs);
  EXPECT_EQ(deltas(y), std::vector<Nanos>{0});
  const DrainResult x = p.process("X", {{0xF8}}, kT0 + 4 * kMs);
  EXPECT_EQ(deltas(x), std::vector<Nanos>{3 * kMs});
  EXPECT_EQ(seqs(x), std::vector<uint64_t>{4});
}

TEST(CapturePipeline, EarlierTimestampGivesZeroDelta) {
  CapturePipeline p;
  (void)p.process("X", {{0xF8}}, kT0);
  const DrainResult r = p.process("X", {{0xF8}}, kT0 - 1);
  EXPECT_EQ(deltas(r), std::vector<Nanos>{0});
  // The port's time moves back with the event, so the next delta is 9 - (-1) = 10 ns.
  EXPECT_EQ(p.last_seen("X"), kT0 - 1);
  const DrainResult later = p.process("X", {{0xF8}}, kT0 + 9);
  EXPECT_EQ(deltas(later), std::vector<Nanos>{10});
}

// Running status inside one message: the pair 0x3E 0x50 reuses the status 0x90 and becomes note 62
// with velocity 80.
TEST(CapturePipeline, OneMessageTwoEvents) {
  CapturePipeline p;
  const DrainResult r = p.process("X", {{0x90, 0x3C, 0x64, 0x3E, 0x50}}, kT0);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(seqs(r), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r.events[0].timestamp_ns, r.events[1].timestamp_ns);
  EXPECT_EQ(r.events[1].event, MIDIEvent(Note{0, 62, 80, true}));
}

TEST(CapturePipeline, RoutedInEventOrderThenRouteTableOrder) {
  Router router;
  ASSERT_TRUE(router.add(route("route-1", "X", "Y")).ok());
  ASSERT_TRUE(router.add(route("route-2", "X", "Z", true, 12)).ok());
  ASSERT_TRUE(router.add(route("route-3", "X", "W", false)).ok());
  ASSERT_TRUE(router.add(route("route-4", "Q", "W")).ok());
  CapturePipeline p(router);
  const DrainResult r = p.process("X", {{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x64}}, kT0);
  ASSERT_EQ(r.events.size(), 2u);
  // Each event passes through the whole table before the next one starts. The disabled route-3 and
  // route-4 from another port add nothing, and the +12 turns 0x3C into 0x48 for the note only.
  const std::vector<RoutedBytes> want = {
      {"Y", {0x90, 0x3C, 0x64}},
      {"Z", {0x90, 0x48, 0x64}},
      {"Y", {0xB0, 0x07, 0x64}},
      {"Z", {0xB0, 0x07, 0x64}},
  };
  EXPECT_EQ(r.routed, want);
  // Nothing is routed from a port without routes.
  EXPECT_TRUE(p.process("Y", {{0x90, 0x3C, 0x64}}, kT0).routed.empty());
}

TEST(CapturePipeline, SetRouterReplacesTheTable) {
  CapturePipeline p;
  EXPECT_TRUE(p.process("X", {{0xF8}}, kT0).routed.empty());
  Router router;
  ASSERT_TRUE(router.add(route("route-1", "X", "Y")).ok());
  p.set_router(router);
  EXPECT_EQ(p.router().routes().size(), 1u);
  EXPECT_EQ(p.process("X", {{0xF8}}, kT0).routed, (std::vector<RoutedBytes>{{"Y", {0xF8}}}));
  p.set_router(Router{});
  EXPECT_TRUE(p.process("X", {{0xF8}}, kT0).routed.empty());
}

// A reset forgets the port's last time along with its counts, so the next delta is 0 and not 7 ms.
// The sequence goes on with 3, so numbers do not repeat.
TEST(CapturePipeline, ResetStatsKeepsSequenceNumbers) {
  CapturePipeline p;
  (void)p.process("X", {{0xF8}, {0xF8}}, kT0);
  p.reset_stats();
  EXPECT_TRUE(p.stats().ports().empty());
  EXPECT_EQ(p.last_seen("X"), std::nullopt);
  const DrainResult r = p.process("X", {{0xF8}}, kT0 + 7 * kMs);
  EXPECT_EQ(seqs(r), std::vector<uint64_t>{3});
  EXPECT_EQ(deltas(r), std::vector<Nanos>{0});
  EXPECT_EQ(p.stats().snapshot("X")->count, 1u);
}

// next_seq() uses up the number it returns: the event took 1, the call takes 2, and the next event
// gets 3.
TEST(CapturePipeline, NextSeqSharesTheNumbering) {
  CapturePipeline p;
  (void)p.process("X", {{0xF8}}, kT0);
  EXPECT_EQ(p.next_seq(), 2u);
  EXPECT_EQ(seqs(p.process("X", {{0xF8}}, kT0)), std::vector<uint64_t>{3});
}

TEST(CapturePipeline, ProcessIntoAppendsAndAgreesWithProcess) {
  Router router;
  ASSERT_TRUE(router.add(route("route-1", "X", "Y", true, -3)).ok());
  // Two pipelines are needed because a second run on the same one would continue its numbering,
  // and the events would differ.
  CapturePipeline a(router), b(router);
  const std::vector<Bytes> batch = {{0x90, 0x3C, 0x64}, {0xF0, 0x01, 0xF7}, {0xE0, 0, 0x40}};
  DrainResult into;
  into.events.emplace_back();  // existing content is kept
  b.process_into("X", batch, kT0, into);
  const DrainResult plain = a.process("X", batch, kT0);
  ASSERT_EQ(into.events.size(), plain.events.size() + 1);
  // Skips the element that was there before the call.
  EXPECT_EQ(std::vector<EngineEvent>(into.events.begin() + 1, into.events.end()), plain.events);
  EXPECT_EQ(into.routed, plain.routed);
  EXPECT_EQ(plain.routed.size(), 3u);
}

}  // namespace
}  // namespace qvr
