/*
 * Checks how PortTimeline turns successive snapshots of the port lists into a history of ports
 * that went, appeared or returned. Each observe() call takes the input ports, the output ports and
 * a time in microseconds, and is compared with what earlier calls saw; the first call only sets
 * the baseline. The order of the calls in a test therefore matters as much as their contents.
 */
#include "app/core/port_timeline.h"

#include <gtest/gtest.h>

#include "tests/harness/fake_midi_client.h"

namespace qvr::ui {
namespace {

using uitest::FakeMIDIClient;
using Kind = PortChange::Kind;

TEST(PortTimeline, UnplugAndReplugUnderANewNumberReadsAsReturnedWithBothNumbers) {
  PortTimeline timeline;
  int changes = 0;
  timeline.signalChanged().connect([&] { ++changes; });
  const auto keys = FakeMIDIClient::port("20:0", "Keys");
  const auto through = FakeMIDIClient::port("14:0", "Midi Through");

  timeline.observe({through, keys}, {through}, 1'000'000);  // at start: no entries
  EXPECT_TRUE(timeline.entries().empty());
  timeline.observe({through}, {through}, 2'000'000);
  timeline.observe({through}, {through}, 2'500'000);  // nothing new: no entry, no signal
  // Another device takes the old number before Keys comes back under a new one.
  timeline.observe({through, FakeMIDIClient::port("20:0", "Pads"),
                    FakeMIDIClient::port("24:0", "Keys")},
                   {through}, 3'000'000);

  // Keys is recognised by its name, not its number: Pads now holds 20:0 and counts as new, while
  // Keys at 24:0 is a return that carries its old number.
  const std::vector<PortChange> expected = {
      {Kind::gone, 2'000'000, "Keys", "20:0", "", true, false},
      {Kind::appeared, 3'000'000, "Pads", "20:0", "", true, false},
      {Kind::returned, 3'000'000, "Keys", "24:0", "20:0", true, false},
  };
  EXPECT_EQ(std::vector<PortChange>(timeline.entries().begin(), timeline.entries().end()),
            expected);
  // The signal comes once per observe() that adds entries, so the two entries at 3'000'000 raise
  // it once.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(timeline.text(),
            "1970-01-01 00:00:02.000Z gone Keys 20:0 in\n"
            "1970-01-01 00:00:03.000Z appeared Pads 20:0 in\n"
            "1970-01-01 00:00:03.000Z returned Keys 24:0 (was 20:0) in\n");

  // Keys is a renumbered port until it goes again; back at its own number it
  // is not.
  EXPECT_EQ(timeline.renumbered(),
            (std::vector<RenumberedPort>{{"Keys", PortId{"20:0"}, PortId{"24:0"}}}));
  timeline.observe({through, FakeMIDIClient::port("20:0", "Pads")}, {through}, 4'000'000);
  EXPECT_TRUE(timeline.renumbered().empty());
  // The comparison is with the number Keys last had, 24:0, not with the 20:0 it started under.
  timeline.observe({through, FakeMIDIClient::port("20:0", "Pads"),
                    FakeMIDIClient::port("24:0", "Keys")},
                   {through}, 5'000'000);
  EXPECT_TRUE(timeline.renumbered().empty()) << "back under the number it went away with";
}

TEST(PortTimeline, ANumberThatChangesItsNameIsOneGoneAndOneAppearedAndInOutIsOneEntry) {
  PortTimeline timeline;
  timeline.observe({FakeMIDIClient::port("128:0", "aseqdump")}, {}, 0);
  const auto synth = FakeMIDIClient::port("128:0", "Synth");
  timeline.observe({synth}, {synth}, 5);
  ASSERT_EQ(timeline.entries().size(), 2u);
  EXPECT_EQ(timeline.entries()[0].kind, Kind::gone);
  EXPECT_EQ(timeline.entries()[0].name, "aseqdump");
  EXPECT_EQ(timeline.entries()[1], (PortChange{Kind::appeared, 5, "Synth", "128:0", "", true, true}));
  // Back at the same number after going away.
  timeline.observe({}, {}, 6);
  // A return fills in the old number even when it equals the new one.
  timeline.observe({synth}, {synth}, 7);
  EXPECT_EQ(timeline.entries().back(),
            (PortChange{Kind::returned, 7, "Synth", "128:0", "128:0", true, true}));
}

TEST(PortTimeline, KeepsTheNewestEntriesAndCountsThemAll) {
  PortTimeline timeline;
  const auto p = FakeMIDIClient::port("20:0", "Keys");
  // This empty snapshot uses up the baseline, so the first plug in the loop already makes an
  // entry.
  timeline.observe({}, {}, 0);
  for (std::size_t i = 0; i < PortTimeline::kLimit; ++i) {
    timeline.observe({p}, {}, static_cast<std::int64_t>(2 * i + 1));
    timeline.observe({}, {}, static_cast<std::int64_t>(2 * i + 2));
  }
  // Each round adds two entries, and entry number n has time n. With a limit of 4, say, times 1 to
  // 8 are recorded and 5 to 8 remain, while total() still counts the dropped ones.
  EXPECT_EQ(timeline.total(), 2 * PortTimeline::kLimit);
  ASSERT_EQ(timeline.entries().size(), PortTimeline::kLimit);
  EXPECT_EQ(timeline.entries().back().unixMicros,
            static_cast<std::int64_t>(2 * PortTimeline::kLimit));
  EXPECT_EQ(timeline.entries().front().unixMicros,
            static_cast<std::int64_t>(PortTimeline::kLimit + 1));
}

}  // namespace
}  // namespace qvr::ui
