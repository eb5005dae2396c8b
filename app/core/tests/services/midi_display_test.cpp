/*
 * Pins the exact texts shown for MIDI data: note and controller names, event labels and details,
 * clock tempo, hex dumps, times and universal SysEx messages. Most tests are tables of input and
 * expected text, and the rows for short, unknown or out-of-range input matter as much as the
 * ordinary ones. describeEvent builds on the note, controller and SysEx naming checked separately,
 * so a change in one of those shows up in several tests. The time tests change the TZ variable of
 * the whole process and put it back before they end, so they must not run beside other threads
 * that read local time.
 */
#include "app/core/midi_display.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace qvr::ui {
namespace {

TEST(NoteName, BothOctaveConventionsAndClamping) {
  struct Case {
    long n;
    bool middleC3;
    const char* expected;
  };
  // The octave is n / 12 minus 1, or minus 2 when middle C is C3: 60 / 12 = 5 gives C4 or C3.
  // Numbers outside 0 to 127 are clamped first, so -5 reads as note 0 and 200 as note 127, which
  // is 10 * 12 + 7 and so G9.
  const Case cases[] = {
      {60, false, "C4"},  {60, true, "C3"},   {0, false, "C-1"},  {0, true, "C-2"},
      {127, false, "G9"}, {61, false, "C#4"}, {-5, false, "C-1"}, {200, false, "G9"},
      {70, false, "A#4"}, {11, false, "B-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noteName(c.n, c.middleC3), c.expected) << c.n << " middleC3=" << c.middleC3;
  }
}

TEST(CcName, NamedAndFallback) {
  EXPECT_EQ(ccName(0), "Bank Select");
  EXPECT_EQ(ccName(7), "Volume");
  EXPECT_EQ(ccName(64), "Sustain");
  EXPECT_EQ(ccName(121), "Reset All Controllers");
  EXPECT_EQ(ccName(127), "Poly On");
  EXPECT_EQ(ccName(3), "CC 3");
  EXPECT_EQ(ccName(102), "CC 102");
  int named = 0;
  // has_value() adds 0 or 1, so this counts the controllers with a name of their own; the others
  // get the "CC n" fallback from ccName.
  for (int c = 0; c < 128; ++c) named += ccTableName(c).has_value();
  // Every entry of the controller table, nothing more.
  EXPECT_EQ(named, 54);
}

// The ID follows F0; a first byte of 00 means that two more bytes belong to it. A closing F7 is
// not needed for a name (the Expressive E row has none), but an F7 inside the ID's three bytes
// means the ID is incomplete and there is no result. Bytes that do not begin with F0 give none
// either, even if 41 follows.
TEST(SysexManufacturer, OneAndThreeByteIds) {
  EXPECT_EQ(sysexManufacturer({0xF0, 0x41, 0x10, 0x42, 0xF7}), "Roland");
  EXPECT_EQ(sysexManufacturer({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}), "Universal Non-Realtime");
  EXPECT_EQ(sysexManufacturer({0xF0, 0x00, 0x20, 0x29, 0xF7}), "Novation");
  EXPECT_EQ(sysexManufacturer({0xF0, 0x00, 0x21, 0x32}), "Expressive E");
  EXPECT_EQ(sysexManufacturer({0xF0, 0x00, 0x01, 0xF7}), std::nullopt);
  EXPECT_EQ(sysexManufacturer({0xF0, 0x00, 0xF7}), std::nullopt);
  EXPECT_EQ(sysexManufacturer({0xF0, 0x02}), std::nullopt);
  EXPECT_EQ(sysexManufacturer({0xF0}), std::nullopt);
  EXPECT_EQ(sysexManufacturer({0x90, 0x41, 0x10}), std::nullopt);
}

TEST(EventLabel, KindsSystemBytesAndGenericSplit) {
  struct Case {
    const char* kind;
    std::vector<int> bytes;
    const char* expected;
  };
  // For system messages the status byte decides, so even kind "unknown" with F8 is labelled Clock.
  // When the byte is absent or has no name, as F9, the label is made from the kind: split at
  // underscores, empty pieces dropped, each word capitalized, which turns "__odd__kind_" into "Odd
  // Kind".
  const std::vector<Case> cases = {
      {"note_on", {0x90, 60, 100}, "Note On"},
      {"note_off", {0x80, 60, 0}, "Note Off"},
      {"control_change", {}, "Control Change"},
      {"program_change", {0xC0, 1}, "Program Change"},
      {"pitch_bend", {0xE0, 0, 64}, "Pitch Bend"},
      {"poly_aftertouch", {0xA0, 60, 1}, "Poly Aftertouch"},
      {"channel_pressure", {0xD0, 1}, "Channel Pressure"},
      {"sysex", {0xF0, 0xF7}, "SysEx"},
      {"system_common", {0xF1, 0x10}, "MTC Quarter Frame"},
      {"system_common", {0xF2, 0, 0}, "Song Position"},
      {"system_common", {0xF3, 2}, "Song Select"},
      {"system_common", {0xF6}, "Tune Request"},
      {"system_realtime", {0xF8}, "Clock"},
      {"system_realtime", {0xFA}, "Start"},
      {"system_realtime", {0xFB}, "Continue"},
      {"system_realtime", {0xFC}, "Stop"},
      {"system_realtime", {0xFE}, "Active Sensing"},
      {"system_realtime", {0xFF}, "System Reset"},
      {"system_common", {}, "System Common"},
      {"system_realtime", {0xF9}, "System Realtime"},
      {"unknown", {}, "Unknown"},
      {"unknown", {0xF8}, "Clock"},
      {"__odd__kind_", {}, "Odd Kind"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventLabel(c.kind, c.bytes), c.expected) << c.kind;
  }
}

TEST(DescribeEvent, EveryKind) {
  struct Case {
    const char* kind;
    std::vector<int> bytes;
    bool middleC3;
    std::optional<long> note;
    bool programFromOne;
    std::optional<long> velocity;
    const char* expected;
  };
  // A dash marks a channel message too short to describe, while an empty text means there is
  // nothing to add to the label. Pitch bend is low byte first, less 8192: 7F 7F is 127 + 127 * 128
  // - 8192 = +8191. Song position counts sixteenths the same way: 03 01 is 3 + 128 = 131, or 8
  // bars of 16 and 3 left, shown from one as 9:1:4. A pressure byte of C5 loses its top bit and
  // reads 69.
  const std::vector<Case> cases = {
      {"note_on", {0x90, 60, 100}, false, {}, false, {}, "C4 (60) · vel 100"},
      {"note_on", {0x90, 0x3C, 0x00}, false, {}, false, {}, "C4 (60) · vel 0"},
      {"note_on", {0x90, 60, 100}, true, {}, false, {}, "C3 (60) · vel 100"},
      // The record's note and velocity win over the bytes.
      {"note_on", {0x90, 60, 100}, false, 69, false, 1, "A4 (69) · vel 1"},
      {"note_off", {0x80, 61}, false, {}, false, {}, "C#4 (61)"},
      {"note_on", {0x90}, false, {}, false, {}, "—"},
      {"note_on", {}, false, {}, false, 10, "—"},
      {"poly_aftertouch", {0xA0, 69, 45}, false, {}, false, {}, "A4 (69) · 45"},
      {"poly_aftertouch", {0xA0, 69}, false, {}, false, {}, "A4 (69) · 0"},
      {"poly_aftertouch", {0xA0}, false, {}, false, {}, "—"},
      {"channel_pressure", {0xD0, 0xC5}, false, {}, false, {}, "69"},
      {"channel_pressure", {0xD0}, false, {}, false, {}, "—"},
      {"control_change", {0xB0, 7, 100}, false, {}, false, {}, "CC 7 Volume = 100"},
      {"control_change", {0xB0, 64, 127}, false, {}, false, {}, "CC 64 Sustain = 127"},
      {"control_change", {0xB0, 3, 5}, false, {}, false, {}, "CC 3 = 5"},
      {"control_change", {0xB0, 3}, false, {}, false, {}, "CC 3 = 0"},
      {"control_change", {0xB0}, false, {}, false, {}, "—"},
      {"program_change", {0xC0, 0}, false, {}, false, {}, "0"},
      {"program_change", {0xC0, 0}, false, {}, true, {}, "1"},
      {"program_change", {0xC0, 127}, false, {}, true, {}, "128"},
      {"program_change", {0xC0}, false, {}, true, {}, "—"},
      {"pitch_bend", {0xE0, 0x00, 0x40}, false, {}, false, {}, "0 (center)"},
      {"pitch_bend", {0xE0, 0x7F, 0x7F}, false, {}, false, {}, "+8191"},
      {"pitch_bend", {0xE0, 0x00, 0x00}, false, {}, false, {}, "-8192"},
      {"pitch_bend", {0xE0, 0x01, 0x40}, false, {}, false, {}, "+1"},
      {"pitch_bend", {0xE0, 0x00}, false, {}, false, {}, "—"},
      {"sysex",
       {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7},
       false,
       {},
       false,
       {},
       "Roland · 11 bytes"},
      {"sysex", {0xF0, 0x00, 0x20, 0x29, 0x02, 0xF7}, false, {}, false, {}, "Novation · 6 bytes"},
      {"sysex", {0xF0, 0x00, 0x01, 0xF7}, false, {}, false, {}, "SysEx · 4 bytes"},
      {"sysex", {0xF0, 0x00, 0xF7}, false, {}, false, {}, "SysEx · 3 bytes"},
      {"system_common", {0xF2, 0x00, 0x00}, false, {}, false, {}, "1:1:1"},
      {"system_common", {0xF2, 0x10, 0x00}, false, {}, false, {}, "2:1:1"},
      {"system_common", {0xF2, 0x03, 0x01}, false, {}, false, {}, "9:1:4"},
      {"system_common", {0xF2, 0x17, 0x00}, false, {}, false, {}, "2:2:4"},
      {"system_common", {0xF2, 0x10}, false, {}, false, {}, ""},
      {"system_common", {0xF3, 0x02}, false, {}, false, {}, "song 3"},
      {"system_common", {0xF1, 0x21}, false, {}, false, {}, ""},
      {"system_realtime", {0xF8}, false, {}, false, {}, ""},
      {"unknown", {}, false, {}, false, {}, ""},
  };
  for (const auto& c : cases) {
    // The bytes go into the failure message because many rows share the same kind.
    EXPECT_EQ(describeEvent(c.kind, c.bytes, c.middleC3, c.note, c.programFromOne, c.velocity),
              c.expected)
        << c.kind << " " << hexBytes(c.bytes);
  }
}

TEST(ClockBpm, MedianWindowAndMinimumCount) {
  // MIDI clock sends 24 ticks per quarter note, so the tempo is 60000 / (interval in ms * 24).
  const std::vector<double> steady(24, 20.833);
  ASSERT_TRUE(clockBpm(steady).has_value());
  // 60000 / (20.833 * 24) is about 120.002, so the value is compared as rounded text and not as an
  // exact number.
  EXPECT_EQ(fmt::format("{:.1f}", *clockBpm(steady)), "120.0");
  // Five intervals are too few; the six-value lists below show that six are enough.
  EXPECT_EQ(clockBpm(std::vector<double>(5, 20.833)), std::nullopt);
  EXPECT_EQ(clockBpm(std::vector<double>{}), std::nullopt);
  // Values of exactly 0.5 and 200 ms are outside the window, so only five remain.
  EXPECT_EQ(clockBpm(std::vector<double>{0.5, 200, 20, 20, 20, 20, 20}), std::nullopt);
  // The four outliers fall outside the window and leave six values of 25, just enough: 60000 / (25
  // * 24) = 100. Had they been counted, the lower ones and the upper ones would balance and the
  // median would hide it, which is why the five-value case above is needed as well.
  const std::vector<double> withOutliers = {0.5, 200, 0.2, 500, 25, 25, 25, 25, 25, 25};
  ASSERT_TRUE(clockBpm(withOutliers).has_value());
  EXPECT_DOUBLE_EQ(*clockBpm(withOutliers), 100.0);
  // Even count: the upper of the two middle values (sorted: 10 10 10 20 20 20 -> 20).
  EXPECT_DOUBLE_EQ(*clockBpm(std::vector<double>{20, 10, 20, 10, 20, 10}), 60000.0 / (20 * 24));
  // Odd count: the middle one (10 10 10 20 30 30 30 -> 20), order of input irrelevant.
  EXPECT_DOUBLE_EQ(*clockBpm(std::vector<double>{30, 10, 30, 20, 10, 30, 10}), 60000.0 / (20 * 24));
}

TEST(HexForms, OneLineAndDump) {
  EXPECT_EQ(hexBytes({0x90, 0x3C, 0x64}), "90 3c 64");
  // The one-line form shows a dash for no bytes; hexBytesOrEmpty is for callers that need an empty
  // text there.
  EXPECT_EQ(hexBytes({}), "—");
  EXPECT_EQ(hexBytesOrEmpty({}), "");
  EXPECT_EQ(hexBytes(std::vector<std::uint8_t>{0x0A, 0xFF}), "0a ff");

  EXPECT_EQ(hexDump({}), "");
  const std::string identity = hexDump({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  // A full row of hex takes 16 * 3 - 1 = 47 columns. Six bytes fill 17, so 30 blanks follow before
  // the two that separate the text.
  EXPECT_EQ(identity, "0000  f0 7e 7f 06 01 f7" + std::string(30, ' ') + "  .~....");
  // Offset and gap take 6 columns, the hex 47 and the second gap 2, so the text starts at column
  // 55 however short the row is.
  EXPECT_EQ(identity.find(".~...."), 55u);

  std::vector<int> seventeen;
  // The values run from 41 to 51, the letters A to Q, so the seventeenth byte is alone on the
  // second row.
  for (int i = 0; i < 17; ++i) seventeen.push_back(0x41 + i);
  const std::string two = hexDump(seventeen);
  const auto nl = two.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Rows are separated by a newline, and none follows the last one.
  EXPECT_EQ(two.find('\n', nl + 1), std::string::npos);
  EXPECT_EQ(two.substr(0, nl),
            "0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP");
  EXPECT_EQ(two.substr(nl + 1), "0010  51" + std::string(45, ' ') + "  Q");
  EXPECT_EQ(two.substr(nl + 1).find('Q'), 55u);
  // Control bytes, DEL and bytes above 126 show as dots; a blank stays a blank.
  EXPECT_EQ(hexDump({0x20, 0x7E, 0x7F, 0x1F, 0x80}).substr(55), " ~...");
}

TEST(TimeForms, ClockTimeAndIso) {
  EXPECT_EQ(clockTime(std::nullopt), "");
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 9, 4, 5, 12'345}), "09:04:05.012");
  // Microseconds are cut and not rounded: rounding 999'999 up would carry into the next day.
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 23, 59, 59, 999'999}), "23:59:59.999");
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 0, 0, 0, 0}), "00:00:00.000");
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 10, 30, 7, 500'000}), "10:30:07.500");
  // Out of range (a broken clock): written as it is, never cut to two digits.
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 123, 5, -1, 12'345}), "123:05:-1.012");
  // To the microsecond: all six digits, zeros kept.
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 9, 4, 5, 12'345}, true), "09:04:05.012345");
  // The fraction is padded on the left, since 7 microseconds is .000007 and not .7.
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 0, 0, 0, 7}, true), "00:00:00.000007");
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 23, 59, 59, 999'999}, true), "23:59:59.999999");
  EXPECT_EQ(clockTime(LocalDateTime{2025, 3, 7, 123, 5, -1, 12'345}, true), "123:05:-1.012345");

  EXPECT_EQ(isoDateTime(LocalDateTime{2025, 3, 14, 9, 5, 12, 345'678}),
            "2025-03-14T09:05:12.345678");
  // Three digits are written when the microseconds are whole milliseconds, even for zero, and six
  // otherwise, so no precision is lost.
  EXPECT_EQ(isoDateTime(LocalDateTime{2025, 3, 14, 9, 5, 12, 345'000}), "2025-03-14T09:05:12.345");
  EXPECT_EQ(isoDateTime(LocalDateTime{2025, 3, 14, 9, 5, 12, 0}), "2025-03-14T09:05:12.000");
  EXPECT_EQ(isoDateTime(LocalDateTime::epochZero()), "0000-01-01T00:00:00.000");
  // Years beyond four digits carry a sign and six; fields out of range are
  // written as they are.
  EXPECT_EQ(isoDateTime(LocalDateTime{12345, 1, 2, 3, 4, 5, 6}), "+012345-01-02T03:04:05.000006");
  EXPECT_EQ(isoDateTime(LocalDateTime{-5, 12, 31, 23, 59, 59, 999'000}),
            "-000005-12-31T23:59:59.999");
  EXPECT_EQ(isoDateTime(LocalDateTime{2025, 13, 40, 123, -1, 61, 1'000}),
            "2025-13-40T123:-1:61.001");
  std::string appended = "at ";
  // The text is added behind what the string already holds, without clearing it.
  appendIsoDateTime(appended, LocalDateTime{2025, 3, 14, 9, 5, 12, 7});
  EXPECT_EQ(appended, "at 2025-03-14T09:05:12.000007");

  // Without zone: taken as local time, as written.
  EXPECT_EQ(parseIsoDateTime("2025-03-14T09:05:12.345678"),
            (LocalDateTime{2025, 3, 14, 9, 5, 12, 345'678}));
  // Seconds may be missing, a blank may stand for the T, and the compact form and a decimal comma
  // are read too. A fraction is scaled by its digits, so ",5" is 500'000 microseconds.
  EXPECT_EQ(parseIsoDateTime("2025-03-14 09:05"), (LocalDateTime{2025, 3, 14, 9, 5, 0, 0}));
  EXPECT_EQ(parseIsoDateTime("20250314T090512,5"), (LocalDateTime{2025, 3, 14, 9, 5, 12, 500'000}));
  EXPECT_EQ(parseIsoDateTime("2025-03-14"), (LocalDateTime{2025, 3, 14, 0, 0, 0, 0}));
  EXPECT_EQ(parseIsoDateTime("0000-01-01T00:00:00.000"), LocalDateTime::epochZero());
  EXPECT_EQ(parseIsoDateTime("2024-02-29T00:00:00"), (LocalDateTime{2024, 2, 29, 0, 0, 0, 0}));
  // Fields are checked against the calendar, so 29 February fails in 2023 though it passes in 2024
  // above. A point without digits, an unknown letter at the end and a one-digit month also give no
  // result.
  for (const char* bad : {"", "yesterday", "2025-13-01", "2023-02-29", "2025-03-14T25:00",
                          "2025-03-14T09:05:12.", "2025-03-14T09:05:12Q", "2025-3-14"}) {
    EXPECT_EQ(parseIsoDateTime(bad), std::nullopt) << bad;
  }
}

TEST(TimeForms, ZonedTimesBecomeLocal) {
  // The same instant written in UTC and with an offset reads as the same local time.
  const auto utc = parseIsoDateTime("2025-03-14T09:05:12.250Z");
  const auto offset = parseIsoDateTime("2025-03-14T11:35:12.250+02:30");
  // Both must hold a value before they are dereferenced below.
  ASSERT_TRUE(utc && offset);
  // 11:35 less the offset of 2:30 is 09:05 UTC, the same instant.
  EXPECT_EQ(*utc, *offset);
  // 2025-03-14T09:05:12.250Z is 1741943112.25 s after the Unix epoch.
  EXPECT_EQ(*utc, LocalDateTime::fromUnixMicros(1'741'943'112'250'000));
  // In a zone three hours east of UTC the local reading is 12:05.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards oldTz only tells
  // whether TZ was set at all, as an unset TZ and an empty one are different states.
  const std::string saved = oldTz ? oldTz : "";
  // POSIX zone strings count westward, so the minus sign means three hours east of UTC.
  setenv("TZ", "XYZ-3", 1);
  // The C library is made to take up the new TZ before the next conversion.
  tzset();
  EXPECT_EQ(parseIsoDateTime("2025-03-14T09:05:12.250Z"),
            (LocalDateTime{2025, 3, 14, 12, 5, 12, 250'000}));
  // Without a zone the text is already local time, so the three hours are not added.
  EXPECT_EQ(parseIsoDateTime("2025-03-14T09:05:12.250"),
            (LocalDateTime{2025, 3, 14, 9, 5, 12, 250'000}));
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Runs after the old zone is back, as the UTC reading does not depend on TZ.
  EXPECT_EQ(LocalDateTime::utcFromUnixMicros(1'741'943'112'250'000),
            (LocalDateTime{2025, 3, 14, 9, 5, 12, 250'000}));
}

// The cached local time is what fromUnixMicros gives, also across a zone's
// changes to and from summer time, before 1970 and when time runs back.
TEST(TimeForms, LocalTimeCacheGivesTheSameTimesAcrossZoneChanges) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  // Central European: summer time from 2025-03-30 01:00 UTC to 2025-10-26 01:00 UTC.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  constexpr std::int64_t kSpring = 1'743'296'400'000'000;  // 2025-03-30T01:00:00Z
  constexpr std::int64_t kAutumn = 1'761'440'400'000'000;  // 2025-10-26T01:00:00Z
  std::vector<std::int64_t> instants;
  // Seventeen instants around each change, a quarter second apart. The offsets start one
  // microsecond off, so they meet -1, the last microsecond before the change, but not the change
  // itself.
  for (std::int64_t change : {kSpring, kAutumn})
    for (std::int64_t d = -2'000'001; d <= 2'000'001; d += 250'000) instants.push_back(change + d);
  // Here time runs backwards. An hour less a microsecond after the autumn change and one
  // microsecond before it both read 02:59:59.999999, so the cache may not tell times apart by
  // their local reading. Before 1970 the seconds must round down: -1 is the last microsecond of
  // second -1.
  for (std::int64_t t : {kSpring - 1, kSpring, kAutumn + 3'600'000'000 - 1, kAutumn - 1,
                         std::int64_t{-1}, std::int64_t{-1'000'001}, std::int64_t{0}})
    instants.push_back(t);
  // One cache serves all instants on purpose: what an earlier lookup left in it is what could
  // spoil a later one.
  LocalTimeCache cache;
  for (std::int64_t t : instants)
    EXPECT_EQ(cache.at(t), LocalDateTime::fromUnixMicros(t)) << t;
  // The local hour jumps where the zone changes.
  EXPECT_EQ(cache.at(kSpring - 1).hour, 1);
  // The clock goes from 01:59:59 straight to 03:00:00.
  EXPECT_EQ(cache.at(kSpring).hour, 3);
  EXPECT_EQ(cache.at(kAutumn - 1).hour, 2);
  // The hour from 2 to 3 happens twice, so it is still 2 here, with the minutes back at zero.
  EXPECT_EQ(cache.at(kAutumn).hour, 2);
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qvr::ui

namespace qvr::ui {
namespace {

TEST(UniversalSysex, NamesAndDecodesTheUniversalMessages) {
  struct Case {
    std::vector<int> bytes;
    std::optional<std::string> expected;
  };
  // Numbers come low byte first with seven bits each: family 23 02 is 0x23 + 2 * 128 = 0x0123. A
  // maker ID of three bytes moves the later fields by two. The MTC hour byte carries the frame
  // rate in bits 5 and 6: 0x57 is rate 2 (29.97) and hour 23. A reply that is cut short or has a
  // status byte inside keeps its name but loses its details, while a message without F7 gives no
  // result at all.
  const Case cases[] = {
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, "Identity Request"},
      {{0xF0, 0x7E, 0x10, 0x06, 0x02, 0x41, 0x23, 0x02, 0x45, 0x00, 1, 0, 2, 0, 0xF7},
       "Identity Reply · Roland · family 0x0123 · member 0x0045 · version 1.0.2.0"},
      {{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x00, 0x20, 0x29, 0x01, 0x00, 0x02, 0x00, 0, 0, 0, 9, 0xF7},
       "Identity Reply · Novation · family 0x0001 · member 0x0002 · version 0.0.0.9"},
      {{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x00, 0x7F, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7},
       "Identity Reply · ID 00 7F 7F · family 0x0000 · member 0x0000 · version 0.0.0.0"},
      {{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x41, 0xF7}, "Identity Reply"},  // cut short
      {{0xF0, 0x7E, 0x10, 0x06, 0x02, 0x41, 0x23, 0x02, 0x45, 0x00, 1, 0x80, 2, 0, 0xF7},
       "Identity Reply"},  // a status byte inside
      {{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7},
       "MTC Full Frame 01:02:03:04 @ 25 fps"},
      {{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x57, 0x3B, 0x3B, 0x1D, 0xF7},
       "MTC Full Frame 23:59:59:29 @ 29.97 fps"},
      {{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}, "MMC Play"},
      {{0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, 0x21, 0, 0, 0, 0, 0xF7}, "MMC Locate"},
      {{0xF0, 0x7F, 0x7F, 0x06, 0x60, 0xF7}, "MMC command 0x60"},
      {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, "GM System On"},
      {{0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7}, "GM System Off"},
      {{0xF0, 0x7E, 0x7F, 0x09, 0x03, 0xF7}, "GM2 System On"},
      {{0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0xF7}, "Master Volume = 16383"},
      {{0xF0, 0x7F, 0x7F, 0x04, 0x02, 0x00, 0x40, 0xF7}, "Master Balance = +0"},
      {{0xF0, 0x7E, 0x7F, 0x0D, 0x70, 0x02, 1, 2, 3, 4, 0x7F, 0x7F, 0x7F, 0x7F, 0xF7},
       "MIDI-CI Discovery"},
      {{0xF0, 0x7E, 0x7F, 0x0D, 0x22, 0xF7}, "MIDI-CI Set Profile On"},
      {{0xF0, 0x7E, 0x7F, 0x0D, 0x5A, 0xF7}, "MIDI-CI message 0x5A"},
      {{0xF0, 0x7E, 0x7F, 0x08, 0x01, 0xF7}, std::nullopt},  // tuning: not decoded
      {{0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7}, std::nullopt},
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01}, std::nullopt},  // no F7
  };
  for (const Case& c : cases)
    EXPECT_EQ(universalSysex(MidiBytes(c.bytes)), c.expected) << hexBytes(MidiBytes(c.bytes));
  // The decoded name takes the place of the maker's, which for 7E would be "Universal
  // Non-Realtime"; the length still follows.
  EXPECT_EQ(describeEvent("sysex", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}),
            "Identity Request · 6 bytes");
}

TEST(UniversalSysex, AnIdentityReplyGivesItsDeviceAndNumbersAndNothingElseDoes) {
  const auto reply = identityReply(
      {0xF0, 0x7E, 0x10, 0x06, 0x02, 0x41, 0x23, 0x02, 0x45, 0x01, 1, 0, 2, 0x7F, 0xF7});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->device, 0x10);
  EXPECT_EQ(reply->maker, "Roland");
  EXPECT_EQ(reply->family, 0x0123);
  // The second byte counts 128, not 256: 0x45 + 1 * 128 = 0xC5.
  EXPECT_EQ(reply->member, 0x00C5);
  EXPECT_EQ(reply->version[3], 0x7F);
  EXPECT_EQ(identityText(*reply), "Roland · family 0x0123 · member 0x00C5 · version 1.0.2.127");
  // Each row differs from a valid reply in one respect, and the last has 14 bytes where a reply
  // with a one-byte maker ID has 15.
  const std::vector<int> others[] = {
      {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},                                     // the request
      {0xF0, 0x7F, 0x10, 0x06, 0x02, 0x41, 0x23, 0x02, 0x45, 0, 1, 0, 2, 0, 0xF7},  // real time
      {0xF0, 0x7E, 0x10, 0x06, 0x02, 0x41, 0x23, 0x02, 0x45, 0, 1, 0, 2, 0xF7},     // too short
  };
  for (const auto& bytes : others) EXPECT_FALSE(identityReply(MidiBytes(bytes))) << hexBytes(bytes);
}

}  // namespace
}  // namespace qvr::ui
