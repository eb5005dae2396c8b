// EngineClient against the real qvr_core.so through the process-wide engine
// library, plus the conversions from the engine's records. No display and no
// sequencer: on this machine the port listings are empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include <unistd.h>

#include "app/core/midi_client.h"

namespace qvr::ui {
namespace {

// Checks the client's calls on an engine with nothing connected, and the functions that turn the
// engine's records into the types the UI uses. The fixture tests share one engine, set up once if
// no earlier suite has done so, and wait for each task with blockOn. The conversion tests are
// plain functions on hand-built records and need neither the engine nor the fixture.
class EngineClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!EngineLibrary::instance().ready()) EngineClient::initBridge();
  }
  EngineClient client;
};

// Takes the task by value because blockOn consumes it. The result is dropped, so one helper serves
// tasks of different result types. The text returned without an error matches no expected message,
// and an exception of another type passes through and fails the test.
template <class T>
std::string engineErrorOf(Task<T> task) {
  try {
    (void)blockOn(std::move(task));
  } catch (const EngineError& e) {
    return e.what();
  }
  return "<no engine error>";
}

TEST_F(EngineClientTest, ListingsAndStatisticsOfAnIdleEngine) {
  // The listings are checked only where the sequencer device is absent, since a machine that has
  // one may well have ports.
  if (access("/dev/snd/seq", F_OK) != 0) {
    EXPECT_TRUE(blockOn(client.listInputs()).empty());
    EXPECT_TRUE(blockOn(client.listOutputs()).empty());
  }
  // Clearing first keeps the zero counts independent of events recorded earlier in the same
  // process.
  blockOn(client.clearEvents());
  EngineStats stats = blockOn(client.stats());
  EXPECT_EQ(stats.total, 0);
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_EQ(stats.activeNotes, 0);
  EXPECT_TRUE(stats.kinds.empty());
  EXPECT_TRUE(blockOn(client.lastEvents(0)).empty());
  EXPECT_TRUE(blockOn(client.activeNotes()).empty());
  EXPECT_TRUE(blockOn(client.listRoutes()).empty());
}

TEST_F(EngineClientTest, EngineErrorsReachTheCallerAsTheEnginesTexts) {
  // The ids were never created. The texts are compared in full, so a change of wording in the
  // engine shows up here.
  EXPECT_EQ(engineErrorOf(client.removeRoute("route-77")), "route not found: route-77");
  EXPECT_EQ(engineErrorOf(client.setRouteEnabled("route-77", true)), "route not found: route-77");
  EXPECT_EQ(engineErrorOf(client.removeLoopback(PortId{"128:0"})), "no loopback with input 128:0");
}

TEST_F(EngineClientTest, PanicWithNothingConnectedDeliversNothing) {
  EXPECT_EQ(blockOn(client.panic()), 0);
}

TEST(EngineClientConversions, UnsignedCountersAreClampedToTheSignedMaximum) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The edge is 2^63 - 1: that value passes unchanged, while 2^63, one more, must give the same
  // maximum. A plain cast would turn it into a negative number.
  const struct {
    std::uint64_t in;
    std::int64_t out;
  } cases[] = {
      {0, 0},
      {60, 60},
      {static_cast<std::uint64_t>(kMax), kMax},
      {static_cast<std::uint64_t>(kMax) + 1, kMax},
      {std::numeric_limits<std::uint64_t>::max(), kMax},
  };
  // The same input goes through the sequence number, the total, the dropped count and a per-kind
  // count, so a clamp left out of one of them is noticed.
  for (const auto& c : cases) {
    EventDto event;
    event.seq = c.in;
    EXPECT_EQ(toRecordedEvent(event).seq, c.out) << c.in;
    StatsDto stats{c.in, c.in, 3, {{"note_on", c.in}}};
    EngineStats converted = toEngineStats(stats);
    EXPECT_EQ(converted.total, c.out);
    EXPECT_EQ(converted.dropped, c.out);
    EXPECT_EQ(converted.kinds.at(0).count, c.out);
  }
}

TEST(EngineClientConversions, RecordsKeepEveryFieldTheUiUses) {
  EventDto sent{7, "MIDI Velmora", EventKind::noteOn, 0, 60, 100, 0.0, {0x90, 0x3C, 0x64}, "14:0"};
  RecordedEvent e = toRecordedEvent(sent);
  EXPECT_EQ(e.kind, "note_on");
  EXPECT_EQ(e.type, EventKind::noteOn);
  EXPECT_EQ(e.source, "MIDI Velmora");
  EXPECT_EQ(e.destination, "14:0");
  EXPECT_EQ(e.channel, 0);
  EXPECT_EQ(e.note, 60);
  EXPECT_EQ(e.velocity, 100);
  EXPECT_EQ(e.deltaMs, 0.0);
  EXPECT_EQ(e.raw, (Bytes{0x90, 0x3C, 0x64}));

  // A timing clock is the single byte F8, so there is no channel, note or velocity to carry over.
  EventDto clock{8, "14:0", EventKind::systemRealtime, {}, {}, {}, 20.5, {0xF8}, ""};
  RecordedEvent c = toRecordedEvent(clock);
  EXPECT_FALSE(c.channel || c.note || c.velocity);
  EXPECT_FALSE(c.timeNs);

  // A timed record keeps its time to the nanosecond; 0 (a clock before the
  // epoch) is no time, and a time past the 64-bit signed range is clamped.
  RecordedEvent timed = toTimedRecordedEvent(TimedEventDto{clock, 1767225600123456789ull});
  // The last digits matter: the value is far above 2^53, so a detour through a double would round
  // them away.
  EXPECT_EQ(timed.timeNs, 1767225600123456789);
  EXPECT_EQ(timed.seq, 8);
  EXPECT_EQ(timed.raw, c.raw);
  EXPECT_FALSE(toTimedRecordedEvent(TimedEventDto{clock, 0}).timeNs);
  EXPECT_EQ(toTimedRecordedEvent(TimedEventDto{clock, UINT64_MAX}).timeNs, INT64_MAX);

  RouteInfo r = toRouteInfo(RouteDto{"route-1", "20:0", "14:0", false, -12, {0, 9}});
  EXPECT_EQ(r.source, PortId{"20:0"});
  EXPECT_EQ(r.target, PortId{"14:0"});
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.transpose, -12);
  EXPECT_EQ(r.channels, (std::vector<int>{0, 9}));

  // The expected pair is built from the input id 130:0 alone; the output id 131:0 is not needed
  // for the two to be equal.
  EXPECT_EQ(toLoopbackPair(LoopbackDto{"130:0", "131:0"}), LoopbackPair{PortId{"130:0"}});
  EXPECT_EQ(toActiveNote(NoteDto{15, 127}), (ActiveNote{15, 127}));
}

TEST(EngineClientConversions, PortInfoEqualityIgnoresTheVirtualFlag) {
  PortInfo a{PortId{"14:0"}, "Midi Through Port-0", false};
  PortInfo b{PortId{"14:0"}, "Midi Through Port-0", true};
  PortInfo c{PortId{"14:0"}, "Other", false};
  EXPECT_EQ(a, b);
  // Equal values must hash equally or unordered containers break, so the hash has to leave out the
  // flag that equality ignores. The name still counts, as the third port shows.
  EXPECT_EQ(std::hash<PortInfo>{}(a), std::hash<PortInfo>{}(b));
  EXPECT_NE(a, c);
  std::unordered_set<PortId> ids{PortId{"14:0"}, PortId{"14:0"}, PortId{"20:0"}};
  // The two separate 14:0 objects collapse into one entry, so ids are compared and hashed by their
  // text.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(toPortInfo(PortInfoDto{"20:0", "Synth", true}).isVirtual, true);
}

}  // namespace
}  // namespace qvr::ui
