// Text forms of MIDI messages shared by the Monitor, the capture files, the
// Sender and the Keyboard: event labels, detail texts, note, controller and
// manufacturer names, hex forms, times of arrival and the clock tempo.
// None of these texts is translated. They run for every visible row, so they
// allocate nothing but their result and use constant tables only.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::ui {

// A read-only view of message bytes held in any integer list (the records
// keep them as integers, files and the sender as bytes). Values are read as
// they are; the hex forms show the low eight bits.
class MidiBytes {
 public:
  MidiBytes() = default;
  MidiBytes(const std::vector<int>& v) : data_(v.data()), size_(v.size()), type_(Type::Int) {}
  MidiBytes(const std::vector<long>& v) : data_(v.data()), size_(v.size()), type_(Type::Long) {}
  MidiBytes(const std::vector<long long>& v)
      : data_(v.data()), size_(v.size()), type_(Type::LongLong) {}
  MidiBytes(const std::vector<std::uint8_t>& v)
      : data_(v.data()), size_(v.size()), type_(Type::Byte) {}
  MidiBytes(std::span<const std::uint8_t> v)
      : data_(v.data()), size_(v.size()), type_(Type::Byte) {}
  MidiBytes(std::span<const int> v) : data_(v.data()), size_(v.size()), type_(Type::Int) {}
  MidiBytes(std::span<const long> v) : data_(v.data()), size_(v.size()), type_(Type::Long) {}
  // For literals in calls: the list lives until the end of the full expression.
  MidiBytes(std::initializer_list<int> v) : data_(v.begin()), size_(v.size()), type_(Type::Int) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::int64_t operator[](std::size_t i) const {
    switch (type_) {
      case Type::Byte:
        return static_cast<const std::uint8_t*>(data_)[i];
      case Type::Int:
        return static_cast<const int*>(data_)[i];
      case Type::Long:
        return static_cast<const long*>(data_)[i];
      case Type::LongLong:
        return static_cast<const long long*>(data_)[i];
    }
    return 0;
  }

 private:
  enum class Type { Byte, Int, Long, LongLong };
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  Type type_ = Type::Byte;
};

// A wall-clock date and time without zone, to the microsecond.
struct LocalDateTime {
  int year = 0;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
  int microsecond = 0;

  // The local time now.
  static LocalDateTime now();
  // Midnight at the start of 1 January of year 0.
  static LocalDateTime epochZero() { return LocalDateTime{}; }
  // Local time of a number of microseconds since the Unix epoch.
  static LocalDateTime fromUnixMicros(std::int64_t micros);
  // The same instant in UTC (fields are then UTC, not local).
  static LocalDateTime utcFromUnixMicros(std::int64_t micros);

  bool operator==(const LocalDateTime&) const = default;
};

// LocalDateTime::fromUnixMicros for a stream of instants, most of them in
// the same second as the one before: the calendar and the time zone are
// consulted once per second, the microseconds are set directly. A zone's
// offset only changes at a whole second, so the result is the same.
class LocalTimeCache {
 public:
  LocalDateTime at(std::int64_t unixMicros);

 private:
  std::int64_t second_ = 0;
  bool known_ = false;
  LocalDateTime start_;  // the local time at second_, microsecond 0
};

// YYYY-MM-DDTHH:MM:SS.mmm, followed by three more digits when the
// microseconds are not zero. Years outside 0-9999 carry a sign and six digits.
std::string isoDateTime(const LocalDateTime& t);
// The same, appended to `out`.
void appendIsoDateTime(std::string& out, const LocalDateTime& t);
// Parses an ISO 8601 date or date-time, with or without zone designator.
// A time with a zone (Z, +hh:mm, -hhmm ...) is converted to local time.
// Anything else gives none.
std::optional<LocalDateTime> parseIsoDateTime(std::string_view text);

// "HH:MM:SS.mmm" of a time of arrival, "HH:MM:SS.mmmuuu" with `micros`; none
// gives the empty text.
std::string clockTime(const std::optional<LocalDateTime>& t, bool micros = false);

// "HH:MM:SS.mmmuuu": the same to the microsecond; none gives the empty text.
std::string clockTimeMicros(const std::optional<LocalDateTime>& t);

// The line of an event as the Monitor copies it: time, source, destination,
// 1-based channel (empty without one), label, details and hex, joined by one
// tab each, without line end. `channel` is zero-based.
std::string eventLineText(std::string_view time, std::string_view source,
                          std::string_view destination, std::optional<int> channel,
                          std::string_view label, std::string_view details, std::string_view hex);

// "C4", "C#4", "C-1" ...; n is clamped to 0-127. With middleC3 note 60 is C3.
std::string noteName(std::int64_t n, bool middleC3 = false);
// Whether a note (or a key's offset from any C) is a black key on a piano.
bool isBlackKey(int note);
// Name of a controller, or "CC n" when it has none.
std::string ccName(std::int64_t controller);
// The name from the controller table only (none for unnamed controllers).
std::optional<std::string_view> ccTableName(std::int64_t controller);
// Manufacturer of a SysEx message from its ID byte(s), or none.
std::optional<std::string_view> sysexManufacturer(MidiBytes bytes);

// What a Universal SysEx message (F0 7E/7F ...) is: "Identity Request",
// "Identity Reply · Roland · family 0x0123 · member 0x0045 · version 1.0.2.0",
// "MTC Full Frame 01:02:03:04 @ 25 fps", "MMC Play", "GM System On",
// "Master Volume = 16 383", "MIDI-CI Discovery" ...; none for any other
// message, or a universal one this does not know.
std::optional<std::string> universalSysex(MidiBytes bytes);

// Who a device says it is in an Identity Reply (F0 7E <device> 06 02
// <maker: 1 or 3 bytes> <family: 2> <member: 2> <version: 4> F7; the two
// byte numbers come LSB first, seven bits each).
struct DeviceIdentity {
  int device = 0;     // the device ID the reply carries
  std::string maker;  // from the manufacturer table, else "ID 41" / "ID 00 20 29"
  int family = 0;
  int member = 0;
  std::array<int, 4> version{};

  bool operator==(const DeviceIdentity&) const = default;
};
// The identity of a whole, well-formed Identity Reply; none for anything else.
std::optional<DeviceIdentity> identityReply(MidiBytes bytes);
// "Roland · family 0x0123 · member 0x0045 · version 1.0.2.0"
std::string identityText(const DeviceIdentity& identity);
// "01:02:03:04 @ 25 fps" of an MTC time; rate 0-3 is 24, 25, 29.97 (drop
// frame) and 30 frames per second.
std::string timecodeText(int hours, int minutes, int seconds, int frames, int rate);

// Short label: "Note On", "Clock", "System Common" ...
std::string eventLabel(std::string_view kind, MidiBytes bytes);
// Detail text per kind: "C4 (60) · vel 100", "CC 7 Volume = 100", "Roland · 11 bytes" ...
std::string describeEvent(std::string_view kind, MidiBytes bytes, bool middleC3 = false,
                          std::optional<std::int64_t> note = std::nullopt,
                          bool programFromOne = false,
                          std::optional<std::int64_t> velocity = std::nullopt);

// Tempo in BPM from Timing Clock intervals in ms (median of the plausible
// ones, 24 clocks per quarter note); none with fewer than six plausible ones.
std::optional<double> clockBpm(std::span<const double> intervalsMs);

// "90 3c 64"; no bytes gives "—".
std::string hexBytes(MidiBytes bytes);
// Bytes as two lower-case hex digits each, separated by blanks; "" for none.
std::string hexBytesOrEmpty(MidiBytes bytes);
// The same, appended to `out`.
void appendHexBytes(std::string& out, MidiBytes bytes);
// The decimal digits of `v`, with a minus sign when negative, appended to `out`.
void appendInteger(std::string& out, std::int64_t v);
// Offset, hex column padded to 47 and text column, 16 bytes per line.
std::string hexDump(MidiBytes bytes);

}  // namespace qvr::ui
