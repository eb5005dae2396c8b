/*
 * Turns raw MIDI messages, timestamps and clock intervals into the short texts that a list or log
 * of events shows, and reads ISO date-times back in. An event's kind string picks a label and a
 * details text; the details come from the message bytes, with constant tables supplying the names
 * of controllers, makers and commands. SysEx messages are first tried as universal messages and
 * then named by maker alone. Time values pass through one broken-down local form, which the ISO
 * writer, the ISO parser and the clock text share. Lookups signal "no name" with an empty view or
 * nullopt, and the caller then builds a numeric or generic text instead.
 */
#include "app/core/midi_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>

namespace qvr::ui {

namespace {

// Indexed by note number modulo 12, so entry 0 must stay C. Black keys are always spelled as
// sharps.
constexpr std::array<std::string_view, 12> kNoteNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                         "F#", "G",  "G#", "A",  "A#", "B"};

// Controller names by number; empty for controllers without a name.
constexpr std::array<std::string_view, 128> makeCcNames() {
  // The empty braces leave each unset entry as an empty view, which is what ccTableName tests for.
  std::array<std::string_view, 128> t{};
  t[0] = "Bank Select";
  t[1] = "Modulation";
  t[2] = "Breath";
  t[4] = "Foot";
  t[5] = "Portamento Time";
  t[6] = "Data Entry";
  t[7] = "Volume";
  t[8] = "Balance";
  t[10] = "Pan";
  t[11] = "Expression";
  t[12] = "Effect Control 1";
  t[13] = "Effect Control 2";
  t[16] = "General Purpose 1";
  t[17] = "General Purpose 2";
  t[18] = "General Purpose 3";
  t[19] = "General Purpose 4";
  t[32] = "Bank Select LSB";
  t[33] = "Modulation LSB";
  t[38] = "Data Entry LSB";
  t[64] = "Sustain";
  t[65] = "Portamento";
  t[66] = "Sostenuto";
  t[67] = "Soft Pedal";
  t[68] = "Legato";
  t[69] = "Hold 2";
  t[70] = "Sound Variation";
  t[71] = "Resonance";
  t[72] = "Release Time";
  t[73] = "Attack Time";
  t[74] = "Cutoff";
  t[75] = "Decay Time";
  t[76] = "Vibrato Rate";
  t[77] = "Vibrato Depth";
  t[78] = "Vibrato Delay";
  t[84] = "Portamento Control";
  t[91] = "Reverb";
  t[92] = "Tremolo";
  t[93] = "Chorus";
  t[94] = "Detune";
  t[95] = "Phaser";
  t[96] = "Data Increment";
  t[97] = "Data Decrement";
  t[98] = "NRPN LSB";
  t[99] = "NRPN MSB";
  t[100] = "RPN LSB";
  t[101] = "RPN MSB";
  t[120] = "All Sound Off";
  t[121] = "Reset All Controllers";
  t[122] = "Local Control";
  t[123] = "All Notes Off";
  t[124] = "Omni Off";
  t[125] = "Omni On";
  t[126] = "Mono On";
  t[127] = "Poly On";
  return t;
}
constexpr auto kCcNames = makeCcNames();

// Indexed by the byte after F0. Entry 0 stays empty because a zero there announces a three-byte
// id, which sysexManufacturer looks up in kThreeByteIds.
constexpr std::array<std::string_view, 128> makeOneByteIds() {
  std::array<std::string_view, 128> t{};
  t[0x01] = "Sequential";
  t[0x04] = "Moog";
  t[0x06] = "Lexicon";
  t[0x07] = "Kurzweil";
  t[0x0F] = "Ensoniq";
  t[0x10] = "Oberheim";
  t[0x18] = "E-mu";
  t[0x1A] = "ART";
  t[0x33] = "Clavia (Nord)";
  t[0x3E] = "Waldorf";
  t[0x40] = "Kawai";
  t[0x41] = "Roland";
  t[0x42] = "Korg";
  t[0x43] = "Yamaha";
  t[0x44] = "Casio";
  t[0x47] = "Akai";
  t[0x7D] = "Non-commercial";
  t[0x7E] = "Universal Non-Realtime";
  t[0x7F] = "Universal Realtime";
  return t;
}
constexpr auto kOneByteIds = makeOneByteIds();

// The id packs the two bytes that follow the leading zero as first * 256 + second, so F0 00 20 29
// is found under 0x2029.
struct ThreeByteId {
  int id;
  std::string_view name;
};
// The count must match the number of rows. A larger one would add rows with id 0 and an empty
// name, which the bytes F0 00 00 00 would then match.
constexpr std::array<ThreeByteId, 10> kThreeByteIds = {{
    {0x000E, "Alesis"},
    {0x0066, "Mackie"},
    {0x2029, "Novation"},
    {0x2032, "Behringer"},
    {0x2033, "Access"},
    {0x203C, "Elektron"},
    {0x206B, "Arturia"},
    {0x2109, "Native Instruments"},
    {0x2110, "ROLI"},
    {0x2132, "Expressive E"},
}};

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};
// The kind strings are compared exactly, and describeEvent tests the same spellings, so a renamed
// kind has to change in both places. A kind not listed here is labelled by its status byte or from
// its own words.
constexpr std::array<KindLabel, 8> kKindLabels = {{
    {"note_on", "Note On"},
    {"note_off", "Note Off"},
    {"control_change", "Control Change"},
    {"program_change", "Program Change"},
    {"pitch_bend", "Pitch Bend"},
    {"poly_aftertouch", "Poly Aftertouch"},
    {"channel_pressure", "Channel Pressure"},
    {"sysex", "SysEx"},
}};

// An empty result tells eventLabel to go on and build a label from the kind string.
std::string_view systemLabel(std::int64_t status) {
  switch (status) {
    case 0xF1:
      return "MTC Quarter Frame";
    case 0xF2:
      return "Song Position";
    case 0xF3:
      return "Song Select";
    case 0xF6:
      return "Tune Request";
    case 0xF8:
      return "Clock";
    case 0xFA:
      return "Start";
    case 0xFB:
      return "Continue";
    case 0xFC:
      return "Stop";
    case 0xFE:
      return "Active Sensing";
    case 0xFF:
      return "System Reset";
    default:
      return {};
  }
}

// Stands in for a value that cannot be shown, such as a note event without its note byte.
constexpr std::string_view kDash = "\u2014";
constexpr std::string_view kDot = " \u00b7 ";

std::int64_t clampNote(std::int64_t n) {
  return std::clamp<std::int64_t>(n, 0, 127);
}

// Floor division for negative numbers too.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so a negative quotient with a remainder is one too high. For
  // -1 / 1000000 the quotient is 0 with remainder -1, the signs differ, and the result becomes -1.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The octave is the note divided by 12, less an offset set by the naming style. Note 60 gives 60 %
// 12 = 0, "C", and 60 / 12 = 5, so it reads C3 with middleC3 and C4 without. Clamping first keeps
// the table index from going negative.
void appendNoteName(std::string& out, std::int64_t n, bool middleC3) {
  n = clampNote(n);
  out += kNoteNames[static_cast<std::size_t>(n % 12)];
  appendInteger(out, n / 12 - (middleC3 ? 2 : 1));
}

void appendHex(std::string& out, MidiBytes bytes) {
  // Without this return the size below would be 0 * 3 - 1, which wraps to a huge unsigned number.
  if (bytes.empty()) return;
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // Two digits per byte and a space between bytes: 3 bytes need 8 characters. The resize fills in
  // the spaces, so the loop writes only digits and the last step leaves p unused past the end.
  out.resize(start + bytes.size() * 3 - 1, ' ');
  char* p = out.data() + start;
  for (std::size_t i = 0; i < bytes.size(); ++i, p += 3) {
    // The mask keeps both table indexes within 0 to 15 whatever the element's value.
    const auto b = static_cast<unsigned>(bytes[i] & 0xFF);
    p[0] = kDigits[b >> 4];
    p[1] = kDigits[b & 0xF];
  }
}

// `count` decimal digits of v (0 <= v < 10^count) at p.
void putDigits(char* p, int v, int count) {
  // Works from the last digit back, so short values get leading zeros: 7 with a count of 3 gives
  // "007".
  for (int i = count - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day falls at the end of a year and January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  // Floor division puts the year of the 400-year era in 0 to 399 for negative years too, so the
  // cast to unsigned keeps its value.
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. The term (153 * month + 2) / 5 is the number of
  // days before that month: April is month 1 and gives 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 on this scale,
  // so that date gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table unchecked. parseIsoDateTime tests the month
// earlier in the same condition.
int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// std::tm counts years from 1900 and months from 0, while LocalDateTime holds the calendar
// numbers.
std::optional<LocalDateTime> fromTm(const std::tm& tm, int micros) {
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // tm_sec may be 60 in a leap second. Capping it keeps the value within what parseIsoDateTime
  // accepts.
  t.second = std::min(tm.tm_sec, 59);
  t.microsecond = micros;
  return t;
}

// Splits Unix seconds into calendar fields, in UTC or the process's time zone, and carries micros
// through unchanged. The _r functions write into the local tm instead of a shared buffer. They
// return null when the year does not fit, which becomes nullopt here.
std::optional<LocalDateTime> brokenDown(std::int64_t secs, int micros, bool utc) {
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if ((utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm)) == nullptr) return std::nullopt;
  return fromTm(tm, micros);
}

std::optional<LocalDateTime> brokenDownMicros(std::int64_t micros, bool utc) {
  // Flooring keeps the microsecond part in 0 to 999999 before 1970: -1 becomes second -1 and
  // microsecond 999999, not a negative fraction.
  const std::int64_t secs = floorDiv(micros, 1'000'000);
  return brokenDown(secs, static_cast<int>(micros - secs * 1'000'000), utc);
}

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t count, std::int64_t& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // The position moves only after all digits were read, so a failed call leaves it in place. The
  // value may hold a partial number by then.
  pos += count;
  return true;
}

// Checks the bounds itself, so the parser can look ahead at the end of the text.
bool isDigitAt(std::string_view s, std::size_t pos) {
  return pos < s.size() && s[pos] >= '0' && s[pos] <= '9';
}

}  // namespace

LocalDateTime LocalDateTime::now() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return fromUnixMicros(micros);
}

// A time the C library cannot express gives a default LocalDateTime, so callers get no error to
// check.
LocalDateTime LocalDateTime::fromUnixMicros(std::int64_t micros) {
  return brokenDownMicros(micros, false).value_or(LocalDateTime{});
}

// Keeps the broken-down form of the last second asked for. Times within the same second then need
// no new zone conversion, only their own microsecond part. It pays off when neighbouring events
// are asked for in order.
LocalDateTime LocalTimeCache::at(std::int64_t unixMicros) {
  const std::int64_t second = floorDiv(unixMicros, 1'000'000);
  // known_ marks that start_ was filled at least once, since any value of second_ could be a real
  // second.
  if (!known_ || second != second_) {
    const auto local = brokenDown(second, 0, false);
    // Returning before the members are set leaves the previously cached second valid.
    if (!local) return LocalDateTime{};  // as fromUnixMicros: out of the calendar's range
    start_ = *local;
    second_ = second;
    known_ = true;
  }
  LocalDateTime out = start_;
  out.microsecond = static_cast<int>(unixMicros - second * 1'000'000);
  return out;
}

LocalDateTime LocalDateTime::utcFromUnixMicros(std::int64_t micros) {
  return brokenDownMicros(micros, true).value_or(LocalDateTime{});
}

// Appends to out and keeps what is there. The fraction has three digits, or six when the time is
// not a whole millisecond: 500000 gives ".500" and 500123 gives ".500123".
void appendIsoDateTime(std::string& out, const LocalDateTime& t) {
  const auto inRange = [](int v, int limit) { return v >= 0 && v < limit; };
  // The direct path has a fixed slot for each field, so a value that needs a sign or more digits
  // must take the slower formatting below.
  if (inRange(t.year, 10000) && inRange(t.month, 100) && inRange(t.day, 100) &&
      inRange(t.hour, 100) && inRange(t.minute, 100) && inRange(t.second, 100) &&
      inRange(t.microsecond, 1000000)) {
    // Every capture line carries one: the digits are written directly.
    const bool micros = t.microsecond % 1000 != 0;
    const std::size_t start = out.size();
    // The length is 19 characters up to the seconds, a point, and 6 or 3 digits. The offsets below
    // rest on this layout.
    out.resize(start + (micros ? 26 : 23));
    char* p = out.data() + start;
    putDigits(p, t.year, 4);
    p[4] = '-';
    putDigits(p + 5, t.month, 2);
    p[7] = '-';
    putDigits(p + 8, t.day, 2);
    p[10] = 'T';
    putDigits(p + 11, t.hour, 2);
    p[13] = ':';
    putDigits(p + 14, t.minute, 2);
    p[16] = ':';
    putDigits(p + 17, t.second, 2);
    p[19] = '.';
    putDigits(p + 20, micros ? t.microsecond : t.microsecond / 1000, micros ? 6 : 3);
    return;
  }
  auto it = std::back_inserter(out);
  // A year outside 0 to 9999 is written with a sign and six digits, such as +012024, the long form
  // that parseIsoDateTime reads.
  if (t.year >= 0 && t.year <= 9999) {
    fmt::format_to(it, "{:04}", t.year);
  } else {
    fmt::format_to(it, "{}{:06}", t.year < 0 ? '-' : '+', std::abs(static_cast<long>(t.year)));
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.month, t.day, t.hour, t.minute,
                 t.second, t.microsecond / 1000);
  // These three digits follow directly on the milliseconds and complete the six-digit fraction.
  if (t.microsecond % 1000 != 0) fmt::format_to(it, "{:03}", t.microsecond % 1000);
}

std::string isoDateTime(const LocalDateTime& t) {
  std::string out;
  out.reserve(32);
  appendIsoDateTime(out, t);
  return out;
}

// Accepts a date alone or with a time, with or without separators, and an optional zone. The whole
// text must be used up, or the result is nullopt. With a zone the moment is converted to local
// time; without one the fields are returned as written.
std::optional<LocalDateTime> parseIsoDateTime(std::string_view s) {
  std::size_t pos = 0;
  std::int64_t year = 0, month = 0, day = 0;
  // Year: four digits, or a sign and six digits.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    if (!readDigits(s, pos, 6, year)) return std::nullopt;
    if (negative) year = -year;
  } else if (!readDigits(s, pos, 4, year)) {
    return std::nullopt;
  }
  // The first dash decides the form for the whole date: 2024-05-06 and 20240506 pass, 2024-0506
  // does not.
  const bool extended = pos < s.size() && s[pos] == '-';
  if (extended) ++pos;
  if (!readDigits(s, pos, 2, month)) return std::nullopt;
  if (extended) {
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
  }
  if (!readDigits(s, pos, 2, day)) return std::nullopt;
  // The order matters: the month range must be tested before daysInMonth uses the month as an
  // index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<int>(month))) {
    return std::nullopt;
  }

  std::int64_t hour = 0, minute = 0, second = 0, micros = 0;
  bool hasZone = false;
  std::int64_t zoneMinutes = 0;
  // With nothing after the date, the time stays at midnight.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, hour)) return std::nullopt;
    // Reads an optional two-digit part, with or without a colon. It works on a copy of the
    // position, so an absent part returns true with pos unmoved, and that is how the code below
    // tells absent from zero. A colon without digits stays unread and fails the final length
    // check.
    auto readPart = [&](std::int64_t& value) {
      std::size_t p = pos;
      if (p < s.size() && s[p] == ':') ++p;
      if (!isDigitAt(s, p)) return true;  // part absent
      if (!readDigits(s, p, 2, value)) return false;
      pos = p;
      return true;
    };
    const std::size_t beforeMinute = pos;
    if (!readPart(minute)) return std::nullopt;
    // Seconds are tried only after minutes were found, and a fraction only after seconds.
    if (pos != beforeMinute) {
      const std::size_t beforeSecond = pos;
      if (!readPart(second)) return std::nullopt;
      if (pos != beforeSecond && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        if (!isDigitAt(s, pos)) return std::nullopt;
        int digits = 0;
        while (isDigitAt(s, pos)) {
          // Digits past the sixth are read but dropped, so the fraction is truncated, not rounded.
          if (digits < 6) micros = micros * 10 + (s[pos] - '0');
          ++digits;
          ++pos;
        }
        // Scales short fractions to microseconds: ".5" reads 5 after one digit, and five more
        // multiplications give 500000.
        for (; digits < 6; ++digits) micros *= 10;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        hasZone = true;
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        std::int64_t zh = 0, zm = 0;
        if (!readDigits(s, pos, 2, zh)) return std::nullopt;
        // The offset's minutes may be missing: +02, +0230 and +02:30 all pass. A colon must be
        // followed by two digits.
        if (pos < s.size()) {
          if (s[pos] == ':') ++pos;
          if (!readDigits(s, pos, 2, zm)) return std::nullopt;
        }
        if (zh > 23 || zm > 59) return std::nullopt;
        hasZone = true;
        // The sign covers hours and minutes together: -05:30 gives -(5 * 60 + 30) = -330.
        zoneMinutes = sign * (zh * 60 + zm);
      }
    }
    if (pos != s.size()) return std::nullopt;
  }

  if (!hasZone) {
    return LocalDateTime{static_cast<int>(year),   static_cast<int>(month),
                         static_cast<int>(day),    static_cast<int>(hour),
                         static_cast<int>(minute), static_cast<int>(second),
                         static_cast<int>(micros)};
  }
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local fields minus their offset give UTC: 12:00 at +02:00 takes away 7200 seconds and yields
  // 10:00 UTC. brokenDown then turns that into this machine's zone.
  const std::int64_t utcSeconds =
      days * 86400 + hour * 3600 + minute * 60 + second - zoneMinutes * 60;
  return brokenDown(utcSeconds, static_cast<int>(micros), false);
}

std::string clockTime(const std::optional<LocalDateTime>& t, bool micros) {
  if (!t) return {};
  // Milliseconds are cut off, not rounded, so 999999 microseconds show as .999 and do not carry
  // into the seconds.
  const int millis = t->microsecond / 1000;
  const auto inRange = [](int v, int limit) { return v >= 0 && v < limit; };
  // Values that need a sign or more digits would not fit the fixed slots below, so they go through
  // fmt, which widens the field.
  if (!inRange(t->hour, 100) || !inRange(t->minute, 100) || !inRange(t->second, 100) ||
      !inRange(t->microsecond, 1000000)) {
    if (micros)
      return fmt::format("{:02}:{:02}:{:02}.{:06}", t->hour, t->minute, t->second, t->microsecond);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", t->hour, t->minute, t->second, millis);
  }
  // The list draws this for every row on screen at every frame: the digits
  // of a time in range are written directly.
  std::string out = micros ? "00:00:00.000000" : "00:00:00.000";
  // Overwrites digits in the template from right to left and leaves its colons and point in place.
  const auto digits = [&out](std::size_t at, int v, int count) {
    for (int i = count - 1; i >= 0; --i, v /= 10)
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  digits(0, t->hour, 2);
  digits(3, t->minute, 2);
  digits(6, t->second, 2);
  if (micros) {
    digits(9, t->microsecond, 6);
  } else {
    digits(9, millis, 3);
  }
  return out;
}

std::string clockTimeMicros(const std::optional<LocalDateTime>& t) { return clockTime(t, true); }

// Builds one row of seven tab-separated columns. Empty fields keep their tabs, so a column's
// position is the same in each row.
std::string eventLineText(std::string_view time, std::string_view source,
                          std::string_view destination, std::optional<int> channel,
                          std::string_view label, std::string_view details, std::string_view hex) {
  std::string out;
  out.reserve(time.size() + source.size() + destination.size() + label.size() + details.size() +
              hex.size() + 10);
  out += time;
  out += '\t';
  out += source;
  out += '\t';
  out += destination;
  out += '\t';
  // Channels are counted from 0 inside and shown from 1. Widening before the addition keeps the
  // largest int from overflowing.
  if (channel) appendInteger(out, static_cast<std::int64_t>(*channel) + 1);
  out += '\t';
  out += label;
  out += '\t';
  out += details;
  out += '\t';
  out += hex;
  return out;
}

bool isBlackKey(int note) {
  // The second modulo folds negative notes into 0 to 11: -2 becomes 10, a black key.
  switch (((note % 12) + 12) % 12) {
    case 1:
    case 3:
    case 6:
    case 8:
    case 10:
      return true;
    default:
      return false;
  }
}

std::string noteName(std::int64_t n, bool middleC3) {
  std::string out;
  appendNoteName(out, n, middleC3);
  return out;
}

std::optional<std::string_view> ccTableName(std::int64_t c) {
  // The range tests must come first, since the number is used as an index in the same condition.
  if (c < 0 || c > 127 || kCcNames[static_cast<std::size_t>(c)].empty()) return std::nullopt;
  return kCcNames[static_cast<std::size_t>(c)];
}

std::string ccName(std::int64_t c) {
  // Controllers without a name show their number, so 3 gives "CC 3".
  if (auto name = ccTableName(c)) return std::string(*name);
  return fmt::format("CC {}", c);
}

// Needs only the start of the message: F0 and one id byte, or F0, a zero and two more bytes. The
// closing F7 is not required, so a message that was cut short can still be named. The returned
// view points to a constant string and outlives the bytes.
std::optional<std::string_view> sysexManufacturer(MidiBytes bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xF0) return std::nullopt;
  const std::int64_t id = bytes[1];
  if (id != 0) {
    if (id < 0 || id > 127 || kOneByteIds[static_cast<std::size_t>(id)].empty()) {
      return std::nullopt;
    }
    return kOneByteIds[static_cast<std::size_t>(id)];
  }
  if (bytes.size() < 4) return std::nullopt;
  // Must pack the bytes as kThreeByteIds does: 0x20 * 256 + 0x29 = 0x2029.
  const std::int64_t wide = bytes[2] * 256 + bytes[3];
  for (const auto& entry : kThreeByteIds) {
    if (entry.id == wide) return entry.name;
  }
  return std::nullopt;
}

namespace {

// An empty result makes universalSysex print the command number in hex.
std::string_view mmcCommand(std::int64_t c) {
  switch (c) {
    case 0x01:
      return "Stop";
    case 0x02:
      return "Play";
    case 0x03:
      return "Deferred Play";
    case 0x04:
      return "Fast Forward";
    case 0x05:
      return "Rewind";
    case 0x06:
      return "Record Strobe";
    case 0x07:
      return "Record Exit";
    case 0x08:
      return "Record Pause";
    case 0x09:
      return "Pause";
    case 0x0A:
      return "Eject";
    case 0x0B:
      return "Chase";
    case 0x0D:
      return "Reset";
    case 0x40:
      return "Write";
    case 0x44:
      return "Locate";
    case 0x47:
      return "Shuttle";
    default:
      return {};
  }
}

// As with mmcCommand, an empty view means the number has no name here and is printed in hex.
std::string_view ciMessage(std::int64_t t) {
  switch (t) {
    case 0x10:
      return "Initiate Protocol Negotiation";
    case 0x11:
      return "Reply to Initiate Protocol Negotiation";
    case 0x12:
      return "Set New Protocol";
    case 0x13:
      return "Test New Protocol Initiator to Responder";
    case 0x14:
      return "Test New Protocol Responder to Initiator";
    case 0x15:
      return "Confirmation New Protocol Established";
    case 0x20:
      return "Profile Inquiry";
    case 0x21:
      return "Reply to Profile Inquiry";
    case 0x22:
      return "Set Profile On";
    case 0x23:
      return "Set Profile Off";
    case 0x24:
      return "Profile Enabled Report";
    case 0x25:
      return "Profile Disabled Report";
    case 0x26:
      return "Profile Added Report";
    case 0x27:
      return "Profile Removed Report";
    case 0x28:
      return "Profile Details Inquiry";
    case 0x29:
      return "Reply to Profile Details Inquiry";
    case 0x2F:
      return "Profile Specific Data";
    case 0x30:
      return "Property Exchange Capabilities Inquiry";
    case 0x31:
      return "Reply to Property Exchange Capabilities";
    case 0x34:
      return "Get Property Data";
    case 0x35:
      return "Reply to Get Property Data";
    case 0x36:
      return "Set Property Data";
    case 0x37:
      return "Reply to Set Property Data";
    case 0x38:
      return "Subscription";
    case 0x39:
      return "Reply to Subscription";
    case 0x3F:
      return "Notify";
    case 0x40:
      return "Process Inquiry Capabilities";
    case 0x41:
      return "Reply to Process Inquiry Capabilities";
    case 0x42:
      return "MIDI Message Report Inquiry";
    case 0x43:
      return "Reply to MIDI Message Report Inquiry";
    case 0x44:
      return "End of MIDI Message Report";
    case 0x70:
      return "Discovery";
    case 0x71:
      return "Reply to Discovery";
    case 0x72:
      return "Endpoint Information Inquiry";
    case 0x73:
      return "Reply to Endpoint Information";
    case 0x7D:
      return "ACK";
    case 0x7E:
      return "Invalidate MUID";
    case 0x7F:
      return "NAK";
    default:
      return {};
  }
}

}  // namespace

// The rate is a code from 0 to 3, not a number of frames: 2 stands for 29.97. The mask keeps it
// inside the table.
std::string timecodeText(int hours, int minutes, int seconds, int frames, int rate) {
  static constexpr std::string_view kRates[] = {"24", "25", "29.97", "30"};
  return fmt::format("{:02}:{:02}:{:02}:{:02} @ {} fps", hours, minutes, seconds, frames,
                     kRates[rate & 3]);
}

// Decodes F0 7E device 06 02, then maker, family, member and version, then F7. Anything that does
// not have exactly this form gives nullopt.
std::optional<DeviceIdentity> identityReply(MidiBytes b) {
  const std::size_t n = b.size();
  if (n < 6 || b[0] != 0xF0 || b[1] != 0x7E || b[3] != 0x06 || b[4] != 0x02 || b[n - 1] != 0xF7)
    return std::nullopt;
  // All bytes between F0 and F7 must be 7-bit data. The bound i + 1 < n leaves out the closing F7.
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (b[i] < 0 || b[i] > 0x7F) return std::nullopt;
  // Manufacturer (1 or 3 bytes), family and member (two bytes each, LSB
  // first), version (4 bytes).
  const std::size_t idLen = b[5] == 0 ? 3 : 1;
  // The total is 15 bytes with a short maker id and 17 with a long one. Requiring it exactly keeps
  // every index below in range.
  if (n != 5 + idLen + 4 + 4 + 1) return std::nullopt;
  // Rebuilds the start of a message from F0 and the maker id, the form that sysexManufacturer
  // expects. It holds 2 or 4 entries, which the fallback texts below rely on.
  std::vector<int> id = {0xF0};
  for (std::size_t i = 0; i < idLen; ++i) id.push_back(static_cast<int>(b[5 + i]));
  const std::size_t at = 5 + idLen;
  const auto known = sysexManufacturer(MidiBytes(id));
  DeviceIdentity out;
  out.device = static_cast<int>(b[2]);
  out.maker = known        ? std::string(*known)
              : idLen == 1 ? fmt::format("ID {:02X}", id[1])
                           : fmt::format("ID 00 {:02X} {:02X}", id[2], id[3]);
  // Each byte carries 7 bits, low part first: 0x01 and 0x02 give 1 + 2 * 128 = 257, shown as
  // 0x0101.
  out.family = static_cast<int>(b[at] | (b[at + 1] << 7));
  out.member = static_cast<int>(b[at + 2] | (b[at + 3] << 7));
  for (std::size_t i = 0; i < 4; ++i) out.version[i] = static_cast<int>(b[at + 4 + i]);
  return out;
}

std::string identityText(const DeviceIdentity& d) {
  return fmt::format("{} · family 0x{:04X} · member 0x{:04X} · version {}.{}.{}.{}", d.maker,
                     d.family, d.member, d.version[0], d.version[1], d.version[2], d.version[3]);
}

// Names messages whose meaning does not depend on a maker. For anything it does not recognise it
// returns nullopt, and describeEvent then falls back to the maker's name.
std::optional<std::string> universalSysex(MidiBytes b) {
  // F0 7E|7F <device> <sub-id 1> <sub-id 2> ... F7
  if (b.size() < 6 || b[0] != 0xF0 || (b[1] != 0x7E && b[1] != 0x7F) || b[b.size() - 1] != 0xF7)
    return std::nullopt;
  const bool realtime = b[1] == 0x7F;
  // The minimum size of 6 makes both sub-ids readable and keeps them clear of the closing F7, so
  // the branches without a length test can use them.
  const std::int64_t id1 = b[3], id2 = b[4];
  const std::size_t n = b.size();
  if (!realtime && id1 == 0x06 && id2 == 0x01 && n == 6) return "Identity Request";
  if (!realtime && id1 == 0x06 && id2 == 0x02) {
    const auto identity = identityReply(b);
    if (!identity) return "Identity Reply";  // cut short or with a stray byte
    return "Identity Reply · " + identityText(*identity);
  }
  if (realtime && id1 == 0x01 && id2 == 0x01 && n == 10) {
    // Byte 5 holds two values: the hours in its low five bits and the rate code in the next two.
    // 0x61 means hour 1 and code 3, 30 fps.
    return "MTC Full Frame " + timecodeText(static_cast<int>(b[5] & 0x1F), static_cast<int>(b[6]),
                                            static_cast<int>(b[7]), static_cast<int>(b[8]),
                                            static_cast<int>((b[5] >> 5) & 3));
  }
  if (realtime && id1 == 0x06) {
    const auto name = mmcCommand(id2);
    if (!name.empty()) return "MMC " + std::string(name);
    return fmt::format("MMC command 0x{:02X}", id2);
  }
  if (!realtime && id1 == 0x09 && n == 6) {
    if (id2 == 0x01) return "GM System On";
    if (id2 == 0x02) return "GM System Off";
    if (id2 == 0x03) return "GM2 System On";
  }
  if (realtime && id1 == 0x04 && (id2 == 0x01 || id2 == 0x02) && n == 8) {
    // A 14-bit value, low part first. For balance the middle is 8192, so bytes 00 40 give 64 * 128
    // = 8192 and show as +0.
    const std::int64_t v = b[5] | (b[6] << 7);
    if (id2 == 0x01) return fmt::format("Master Volume = {}", v);
    return fmt::format("Master Balance = {:+}", v - 8192);
  }
  if (!realtime && id1 == 0x0D) {
    const auto name = ciMessage(id2);
    if (!name.empty()) return "MIDI-CI " + std::string(name);
    return fmt::format("MIDI-CI message 0x{:02X}", id2);
  }
  return std::nullopt;
}

// Tries the fixed labels, then the status byte, and last makes words from the kind string, so an
// unfamiliar kind still gets a readable label.
std::string eventLabel(std::string_view kind, MidiBytes bytes) {
  for (const auto& entry : kKindLabels) {
    if (entry.kind == kind) return std::string(entry.label);
  }
  if (!bytes.empty()) {
    const auto label = systemLabel(bytes[0]);
    if (!label.empty()) return std::string(label);
  }
  // "system_common" -> "System Common": non-empty pieces, first letter upper-cased.
  std::string out;
  out.reserve(kind.size());
  std::size_t start = 0;
  // The last piece sets end to the text's length, so start moves past it and the loop stops.
  // Doubled or trailing underscores give empty pieces, which are skipped: "a__b" becomes "A B".
  while (start <= kind.size()) {
    std::size_t end = kind.find('_', start);
    if (end == std::string_view::npos) end = kind.size();
    const auto piece = kind.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      // toupper is undefined for negative values other than EOF, and a plain char may be negative,
      // hence the cast.
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
      out.append(piece.substr(1));
    }
    start = end + 1;
  }
  return out;
}

// Builds the details column for one event. A dash means the kind is known but its data bytes are
// missing; an empty text means there is nothing to add, as for a clock tick.
std::string describeEvent(std::string_view kind, MidiBytes bytes, bool middleC3,
                          std::optional<std::int64_t> note, bool programFromOne,
                          std::optional<std::int64_t> velocity) {
  // The data bytes are optional values, so a short message is caught in each branch instead of
  // being read past its end. The mask keeps them to 7 bits.
  const std::optional<std::int64_t> d1 =
      bytes.size() >= 2 ? std::optional<std::int64_t>(bytes[1] & 0x7F) : std::nullopt;
  const std::optional<std::int64_t> d2 =
      bytes.size() >= 3 ? std::optional<std::int64_t>(bytes[2] & 0x7F) : std::nullopt;
  std::string out;
  // Appends to the same string as the += lines, so both ways of writing can be mixed in order.
  auto it = std::back_inserter(out);

  if (kind == "note_on" || kind == "note_off") {
    // A note or velocity passed in takes precedence over the message bytes. It is not masked: the
    // name is clamped to the MIDI range, while the number in brackets is printed as given.
    const auto n = note ? note : d1;
    const auto v = velocity ? velocity : d2;
    if (!n) return std::string(kDash);
    appendNoteName(out, *n, middleC3);
    out += " (";
    appendInteger(out, *n);
    out += ')';
    if (v) {
      out += kDot;
      out += "vel ";
      appendInteger(out, *v);
    }
    return out;
  }
  if (kind == "poly_aftertouch") {
    if (!d1) return std::string(kDash);
    appendNoteName(out, *d1, middleC3);
    fmt::format_to(it, " ({})", *d1);
    out += kDot;
    fmt::format_to(it, "{}", d2.value_or(0));
    return out;
  }
  if (kind == "channel_pressure") {
    if (!d1) return std::string(kDash);
    return fmt::format("{}", *d1);
  }
  if (kind == "control_change") {
    if (!d1) return std::string(kDash);
    out += "CC ";
    appendInteger(out, *d1);
    out += ' ';
    if (auto name = ccTableName(*d1)) {
      out += *name;
      out += ' ';
    }
    out += "= ";
    appendInteger(out, d2.value_or(0));
    return out;
  }
  if (kind == "program_change") {
    if (!d1) return std::string(kDash);
    return fmt::format("{}", *d1 + (programFromOne ? 1 : 0));
  }
  if (kind == "pitch_bend") {
    if (!d1 || !d2) return std::string(kDash);
    // The low seven bits come first. Bytes 00 40 after the status give 0 + 128 * 64 = 8192, the
    // centre, so the shown range is -8192 to +8191.
    const std::int64_t v = *d1 + 128 * *d2;
    if (v == 8192) return "0 (center)";
    if (v > 8192) return fmt::format("+{}", v - 8192);
    return fmt::format("{}", v - 8192);
  }
  if (kind == "sysex") {
    // The universal form must be tried first, since sysexManufacturer also has names for the ids
    // 7E and 7F and would give only those.
    if (auto universal = universalSysex(bytes)) {
      out = std::move(*universal);
      out += kDot;
      fmt::format_to(it, "{} bytes", bytes.size());
      return out;
    }
    out += sysexManufacturer(bytes).value_or("SysEx");
    out += kDot;
    fmt::format_to(it, "{} bytes", bytes.size());
    return out;
  }
  // Tested by status byte, because these messages have no kind of their own among the tests above.
  if (!bytes.empty() && bytes[0] == 0xF2 && d1 && d2) {
    // MIDI beats are sixteenths: bars:beats:sixteenths in 4/4.
    const std::int64_t p = *d1 + 128 * *d2;
    // Each part is counted from 1. Position 18 is 18 / 16 + 1 = bar 2, 18 / 4 % 4 + 1 = beat 1 and
    // 18 % 4 + 1 = sixteenth 3, shown as 2:1:3.
    return fmt::format("{}:{}:{}", p / 16 + 1, p / 4 % 4 + 1, p % 4 + 1);
  }
  if (!bytes.empty() && bytes[0] == 0xF3 && d1) return fmt::format("song {}", *d1 + 1);
  return out;
}

// Estimates the tempo from the gaps between clock messages, in milliseconds. It takes the median,
// so a few late or early ticks hardly move the result.
std::optional<double> clockBpm(std::span<const double> intervalsMs) {
  std::vector<double> kept;
  kept.reserve(intervalsMs.size());
  for (double v : intervalsMs) {
    // Drops bursts and pauses. NaN fails both comparisons and is dropped too, which std::sort
    // needs, and the lower bound rules out a division by zero below.
    if (v > 0.5 && v < 200.0) kept.push_back(v);
  }
  // With fewer than six usable gaps there is no estimate.
  if (kept.size() < 6) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  const double m = kept[kept.size() / 2];
  // MIDI clock sends 24 ticks per quarter note: a median of 20 ms makes 480 ms per beat, and 60000
  // / 480 = 125 BPM.
  return 60000.0 / (m * 24.0);
}

// Shows a dash for an empty message; hexBytesOrEmpty is for callers that need an empty text there.
std::string hexBytes(MidiBytes bytes) {
  if (bytes.empty()) return std::string(kDash);
  return hexBytesOrEmpty(bytes);
}

std::string hexBytesOrEmpty(MidiBytes bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

void appendHexBytes(std::string& out, MidiBytes bytes) { appendHex(out, bytes); }

void appendInteger(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Each line has the offset in hex, up to 16 bytes in hex and the same bytes as text. The newline
// is written before each line but the first, so the result does not end in one.
std::string hexDump(MidiBytes bytes) {
  constexpr std::size_t kPerLine = 16;
  // Sixteen pairs of digits and fifteen spaces: 32 + 15 = 47.
  constexpr std::size_t kHexWidth = 47;
  std::string out;
  // Rounds up, so 17 bytes count as two lines.
  const std::size_t lines = (bytes.size() + kPerLine - 1) / kPerLine;
  out.reserve(lines * (4 + 2 + kHexWidth + 2 + kPerLine + 1));
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPerLine) {
    if (offset > 0) out += '\n';
    const std::size_t count = std::min(kPerLine, bytes.size() - offset);
    fmt::format_to(std::back_inserter(out), "{:04x}  ", offset);
    const std::size_t hexStart = out.size();
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      const auto b = static_cast<unsigned>(bytes[offset + i] & 0xFF);
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    }
    // Pads a short last line so that its text column lines up with the others: 3 bytes take 8
    // characters and get 39 spaces.
    out.append(kHexWidth - (out.size() - hexStart), ' ');
    out += "  ";
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t b = bytes[offset + i];
      // Only printable ASCII is shown as itself; a dot replaces control codes and values above
      // 126, so the columns keep their width.
      out += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    }
  }
  return out;
}

}  // namespace qvr::ui
