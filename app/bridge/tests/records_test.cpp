// The records as they really cross the library boundary: written by the
// engine's encoder, read by the UI's decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/bridge/wire.h"
#include "model/records.h"
#include "service/src/wire.h"

namespace qvr {
namespace {

template <class T>
T engineToUi(const T& value) {
  wire::Writer w;
  wire::put(w, value);
  ui::wire::ReplyReader r(w.data());
  T back = r.record<T>();
  r.expectEnd();
  return back;
}

// A list of `n` default records (empty strings and lists, absent optionals;
// an event's kind is a name of its own): the bound a reader checks its count
// against must let it through, and is as tight as that record where the
// record can be that small.
template <class T>
void smallestRecordsPass(std::size_t n) {
  wire::Writer w;
  wire::put_list(w, std::vector<T>(n));
  if constexpr (std::is_same_v<T, EventDto> || std::is_same_v<T, TimedEventDto>) {
    EXPECT_EQ(w.data().size(), 4 + n * (wire_model::min_size<T>() + eventKindName(EventDto{}.kind).size()));
  } else {
    EXPECT_EQ(w.data().size(), 4 + n * wire_model::min_size<T>());
  }
  ui::wire::ReplyReader r(w.data());
  EXPECT_EQ(r.records<T>(), std::vector<T>(n));
  r.expectEnd();
  // One byte short: the count promises more than the bytes hold.
  std::vector<std::uint8_t> cut = w.data();
  cut.pop_back();
  ui::wire::ReplyReader c(cut);
  EXPECT_THROW(c.records<T>(), ui::wire::MalformedReply);
}

TEST(Records, EveryRecordReadsBackAsTheEngineWroteIt) {
  const EventDto note{1ull << 40, "14:0", EventKind::noteOn, 15, 0x7F, std::nullopt, 1.25,
                      {0x9F, 0x7F, 0x00}, "30:0"};
  const EventDto sysex{std::numeric_limits<std::uint64_t>::max(), "caf\u00e9 \u2192",
                       EventKind::sysex, std::nullopt, std::nullopt, std::nullopt, 0.0,
                       Bytes(300, 0x42), ""};
  for (const EventDto& e : {note, sysex, EventDto{}}) {
    EXPECT_EQ(engineToUi(e), e);
    EXPECT_EQ(engineToUi(TimedEventDto{e, 1767225600123456789ull}),
              (TimedEventDto{e, 1767225600123456789ull}));
  }
  EXPECT_EQ(engineToUi(PortInfoDto{"14:0", "Midi Through Port-0", true}),
            (PortInfoDto{"14:0", "Midi Through Port-0", true}));
  EXPECT_EQ(engineToUi(RouteDto{"route-7", "14:0", "30:0", true, -12, {0, 15}}),
            (RouteDto{"route-7", "14:0", "30:0", true, -12, {0, 15}}));
  const StatsDto stats{12, 3, 2, {{"note_on", 10}, {"sysex", 2}}};
  EXPECT_EQ(engineToUi(stats), stats);
  EXPECT_EQ(engineToUi(NoteDto{15, 127}), (NoteDto{15, 127}));
  EXPECT_EQ(engineToUi(LoopbackDto{"130:0", "130:1"}), (LoopbackDto{"130:0", "130:1"}));
  const GraphDto graph{{{0, "System", "kernel", -1, -1}, {128, "x", "user", 2, 4242}},
                       {{"14:0", 14, "Midi Through Port-0", 0x63, 0x10002}},
                       {{"14:0", "128:0", true, false, true, 3}},
                       {{"14:0", ""}, {"20:0", "128:0"}}};
  EXPECT_EQ(engineToUi(graph), graph);
  const ClockStatusDto clock{true, "14:0", 1205, "20:0"};
  EXPECT_EQ(engineToUi(clock), clock);
  const LatencyStatusDto latency{2, 100, 100, 98, "", {{0, 1234567, false}, {7, -1, true}}};
  EXPECT_EQ(engineToUi(latency), latency);
}

TEST(Records, ListBoundsFitTheSmallestRecords) {
  smallestRecordsPass<PortInfoDto>(3);
  smallestRecordsPass<EventDto>(3);
  smallestRecordsPass<TimedEventDto>(3);
  smallestRecordsPass<RouteDto>(3);
  smallestRecordsPass<KindCountDto>(3);
  smallestRecordsPass<NoteDto>(3);
  smallestRecordsPass<GraphClientDto>(3);
  smallestRecordsPass<GraphPortDto>(3);
  smallestRecordsPass<GraphSubscriptionDto>(3);
  smallestRecordsPass<TapDto>(3);
  smallestRecordsPass<LatencyArrivalDto>(3);
}

TEST(Records, AKindNameTheUiDoesNotKnowReadsAsUnknown) {
  wire::Writer w;
  w.u64(1).str("14:0").str("note_of").opt_u8(std::nullopt).opt_u8(std::nullopt);
  w.opt_u8(std::nullopt).f64(0).bytes(Bytes{0x80, 1, 2}).str("");
  ui::wire::ReplyReader r(w.data());
  EXPECT_EQ(r.event().kind, EventKind::unknown);
  r.expectEnd();
}

}  // namespace
}  // namespace qvr
