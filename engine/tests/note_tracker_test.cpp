// The note tracker.
#include "engine/src/note_tracker.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

using Notes = std::vector<HeldNote>;

// One message for each of the 16 channels, in channel order: for 0x7B the list runs from {0xB0,
// 0x7B, 0} to {0xBF, 0x7B, 0}. The order matters because the panic test compares whole lists.
std::vector<Bytes> cc_all(uint8_t controller) {
  std::vector<Bytes> out;
  for (uint8_t n = 0; n < 16; ++n) out.push_back({static_cast<uint8_t>(0xB0 | n), controller, 0});
  return out;
}

TEST(NoteTracker, NewTrackerHoldsNothing) {
  NoteTracker t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.active_notes(), Notes{});
  EXPECT_EQ(t.release_all(), std::vector<Bytes>{});
}

// Held notes form a set, not a count: a second note-on does not stack, so a single note-off is
// enough to release the key.
TEST(NoteTracker, RepeatedNoteOnCountsOnce) {
  NoteTracker t;
  t.note_on(0, 60, 100);
  t.note_on(0, 60, 90);
  EXPECT_EQ(t.active_notes(), (Notes{{0, 60}}));
  t.note_off(0, 60);
  EXPECT_TRUE(t.empty());
}

TEST(NoteTracker, VelocityZeroActsAsNoteOff) {
  NoteTracker t;
  // Nothing is held yet, so this must not add an entry; the later velocity 0 must remove one.
  t.note_on(2, 64, 0);
  EXPECT_TRUE(t.empty());
  t.note_on(2, 64, 1);
  EXPECT_EQ(t.size(), 1u);
  t.note_on(2, 64, 0);
  EXPECT_TRUE(t.empty());
}

// A note is held by channel and number together. Each of these note-offs matches only one half of
// {1, 60}, so neither may release it.
TEST(NoteTracker, NoteOffOfUnheldNoteChangesNothing) {
  NoteTracker t;
  t.note_on(1, 60, 100);
  t.note_off(1, 61);
  t.note_off(0, 60);
  EXPECT_EQ(t.active_notes(), (Notes{{1, 60}}));
}

struct ActiveCase {
  const char* name;
  // No value means every channel, which differs from channel 0.
  std::optional<uint8_t> channel;
  Notes expected;
};

TEST(NoteTracker, ActiveNotesSortedAndFiltered) {
  NoteTracker t;
  t.note_on(1, 60, 100);
  t.note_on(0, 72, 100);
  t.note_on(0, 48, 100);
  const ActiveCase cases[] = {
      {"all", std::nullopt, {{0, 48}, {0, 72}, {1, 60}}},
      {"channel 0", 0, {{0, 48}, {0, 72}}},
      {"channel 1", 1, {{1, 60}}},
      {"channel 2", 2, {}},
  };
  for (const ActiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.active_notes(c.channel), c.expected);
  }
}

TEST(NoteTracker, ReleaseAllSendsNoteOffsInOrderAndEmpties) {
  NoteTracker t;
  t.note_on(1, 60, 100);
  t.note_on(0, 72, 100);
  t.note_on(0, 48, 100);
  // Sorted by channel, then by note, whatever the order of the note-ons: 48 and 72 on channel 0
  // (0x30, 0x48), then 60 on channel 1 (0x3C under status 0x81).
  EXPECT_EQ(t.release_all(),
            (std::vector<Bytes>{{0x80, 0x30, 0x00}, {0x80, 0x48, 0x00}, {0x81, 0x3C, 0x00}}));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.release_all(), std::vector<Bytes>{});
}

TEST(NoteTracker, ReleaseAllMasksTheChannel) {
  NoteTracker t;
  // Only the low four bits may reach the status byte: 0x12 becomes channel 2 and gives 0x82.
  // Unmasked, 0x80 | 0x12 would be 0x92, a note-on.
  t.note_on(0x12, 60, 100);
  EXPECT_EQ(t.release_all(), (std::vector<Bytes>{{0x82, 0x3C, 0x00}}));
}

struct PanicCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint8_t>> held;
  bool all_sound_off;
  std::vector<Bytes> expected;
};

std::vector<Bytes> concat(std::vector<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NoteTracker, PanicMessageSets) {
  const PanicCase cases[] = {
      {"empty, notes off only", {}, false, cc_all(0x7B)},
      {"empty, with sound off", {}, true, concat({cc_all(0x7B), cc_all(0x78)})},
      {"two held, with sound off",
       {{3, 10}, {0, 64}},
       true,
       concat({{{0x80, 64, 0}, {0x83, 10, 0}}, cc_all(0x7B), cc_all(0x78)})},
      {"one held, notes off only", {{15, 127}}, false, concat({{{0x8F, 127, 0}}, cc_all(0x7B)})},
  };
  for (const PanicCase& c : cases) {
    SCOPED_TRACE(c.name);
    NoteTracker t;
    // The velocity must not be zero, or the note would never be held and panic would have no
    // note-off to send for it.
    for (auto [ch, note] : c.held) t.note_on(ch, note, 100);
    const auto got = t.panic(c.all_sound_off);
    EXPECT_EQ(got, c.expected);
    // One message per held note plus 16 for each controller sent: two held with sound off gives 2
    // + 32 = 34.
    EXPECT_EQ(got.size(), c.held.size() + (c.all_sound_off ? 32u : 16u));
    EXPECT_TRUE(t.empty());
  }
}

TEST(NoteTracker, FeedFromDecodedEvents) {
  NoteTracker t;
  // The pair 62, 100 has no status byte and reuses 0x90. The control change must leave the held
  // notes alone, and the note 62 switched on and off on channel 1 must not release the one on
  // channel 0.
  for (const MIDIEvent& e : MIDIEvent::decode(
           Bytes{0x90, 60, 100, 62, 100, 0x80, 60, 0, 0xB0, 1, 2, 0x91, 62, 1, 0x91, 62, 0})) {
    t.feed(e);
  }
  EXPECT_EQ(t.active_notes(), (Notes{{0, 62}}));
}

}  // namespace
}  // namespace qvr
