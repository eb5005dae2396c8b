// Traffic statistics.
#include "engine/src/stats.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qvr {
namespace {

// Records events by port and class in a Stats object and reads them back per port, per class and
// in total. A port exists only from its first record until clear(), and an unknown port gives
// nullopt rather than zero counts. The total of a port always has to equal the sum of its class
// counters.
TEST(Stats, FreshStatsHaveNoPorts) {
  Stats s;
  EXPECT_TRUE(s.ports().empty());
  EXPECT_EQ(s.snapshot("20:0"), std::nullopt);
  EXPECT_EQ(s.total(), 0u);
}

TEST(Stats, CountsPerPortAndClass) {
  Stats s;
  s.record("20:0", EventClass::noteOn);
  s.record("20:0", EventClass::noteOn);
  s.record("20:0", EventClass::controlChange);
  const auto snap = s.snapshot("20:0");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->count, 3u);
  // The map holds only classes that occurred; a class never recorded is absent, not listed with 0.
  EXPECT_EQ(snap->kind_map(), (std::map<EventClass, uint64_t>{{EventClass::noteOn, 2},
                                                              {EventClass::controlChange, 1}}));
  EXPECT_TRUE(snap->has_kind(EventClass::noteOn));
  EXPECT_FALSE(snap->has_kind(EventClass::noteOff));
  EXPECT_EQ(snap->kind(EventClass::controlChange), 1u);
  EXPECT_EQ(s.ports(), std::vector<PortId>{"20:0"});
  EXPECT_EQ(s.snapshot("20:1"), std::nullopt);
}

// One call to record().
struct Rec {
  const char* port;
  EventClass cls;
};

// The records of the two ports are interleaved, so a count booked to the wrong port would show.
TEST(Stats, TwoPortsKeepSeparateCountsAndAddUp) {
  const Rec recs[] = {{"20:0", EventClass::noteOn},         {"24:0", EventClass::systemRealtime},
                      {"24:0", EventClass::systemRealtime}, {"20:0", EventClass::noteOff},
                      {"24:0", EventClass::noteOn},         {"20:0", EventClass::sysex}};
  Stats s;
  for (const Rec& r : recs) s.record(r.port, r.cls);
  auto ports = s.ports();
  // Sorted first, so the test does not depend on the order in which ports() lists them.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<PortId>{"20:0", "24:0"}));
  EXPECT_EQ(s.snapshot("20:0")->count, 3u);
  EXPECT_EQ(s.snapshot("24:0")->count, 3u);
  EXPECT_EQ(s.total(), 6u);
  const auto by_class = s.totals_by_class();
  // The array is indexed by the enum value and adds up all ports: one note-on from each gives 2.
  EXPECT_EQ(by_class[static_cast<size_t>(EventClass::noteOn)], 2u);
  EXPECT_EQ(by_class[static_cast<size_t>(EventClass::systemRealtime)], 2u);
  EXPECT_EQ(by_class[static_cast<size_t>(EventClass::sysex)], 1u);
  EXPECT_EQ(by_class[static_cast<size_t>(EventClass::pitchBend)], 0u);
  // Invariant: count equals the sum of kinds.
  for (const auto& [id, st] : s.port_states()) {
    uint64_t sum = 0;
    for (uint64_t k : st.kinds) sum += k;
    EXPECT_EQ(sum, st.count) << id;
  }
}

// Clearing drops the entries themselves, so the snapshot is nullopt and not a zero count.
TEST(Stats, ClearRemovesAllPorts) {
  Stats s;
  s.record("20:0", EventClass::noteOn);
  s.clear();
  EXPECT_TRUE(s.ports().empty());
  EXPECT_EQ(s.snapshot("20:0"), std::nullopt);
}

TEST(Stats, SnapshotIsACopy) {
  Stats s;
  s.record("20:0", EventClass::noteOn);
  auto snap = s.snapshot("20:0");
  // Recorded after the snapshot was taken: snap stays at 1 while a fresh snapshot shows 2.
  s.record("20:0", EventClass::noteOn);
  EXPECT_EQ(snap->count, 1u);
  EXPECT_EQ(s.snapshot("20:0")->count, 2u);
}

}  // namespace
}  // namespace qvr
