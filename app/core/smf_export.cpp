/*
 * Encodes timed MIDI messages as a Standard MIDI File with a single track. An encoder is used in
 * the order begin(), add() for each event from oldest to newest, then end(); it remembers the last
 * tick, so each track needs a fresh one. The header carries the track's length and can only be
 * made once the track is complete.
 */
#include "app/core/smf_export.h"

#include <algorithm>
#include <cmath>

namespace qvr::ui {

namespace {

constexpr int kTicksPerQuarter = 960;
// begin() writes this tempo as the literal bytes 07 A1 20, so the two must change together.
constexpr int kMicrosPerQuarter = 500000;

// Seven bits per byte, highest group first, with the top bit set on all but the last. The groups
// are collected lowest first and written backwards: 960 gives 87 40.
void varLen(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // A 64-bit value needs at most ten groups of seven bits.
  std::uint8_t buffer[10];
  int n = 0;
  buffer[n++] = static_cast<std::uint8_t>(value & 0x7F);
  while ((value >>= 7) > 0) buffer[n++] = static_cast<std::uint8_t>(0x80 | (value & 0x7F));
  while (n > 0) out.push_back(buffer[--n]);
}

void be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

void SmfTrackEncoder::begin(std::vector<std::uint8_t>& track) {
  // Tempo: 500 000 µs per quarter.
  track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
}

void SmfTrackEncoder::add(double timeMs, std::span<const std::uint8_t> bytes,
                          std::vector<std::uint8_t>& track) {
  if (bytes.empty()) return;
  // 960 * 1000 / 500000 = 1.92 ticks per millisecond.
  const double ticksPerMs = kTicksPerQuarter * 1000.0 / kMicrosPerQuarter;
  // Absolute times are rounded, not the gaps, so rounding errors do not add up: 10 ms is tick 19
  // and 20 ms tick 38. A time before the previous event is raised to that event's tick, since a
  // delta cannot be negative.
  const auto tick =
      std::max<std::int64_t>(lastTick_, std::llround(std::max(0.0, timeMs) * ticksPerMs));
  varLen(track, static_cast<std::uint64_t>(tick - lastTick_));
  lastTick_ = tick;
  const std::uint8_t status = bytes.front();
  if (status == 0xF0) {
    track.push_back(0xF0);
    // The length leaves out the F0 already written: F0 7E F7 becomes F0 02 7E F7.
    varLen(track, bytes.size() - 1);
    track.insert(track.end(), bytes.begin() + 1, bytes.end());
  } else if (status >= 0xF0 || status < 0x80) {
    // System common and real-time bytes (or anything without a channel
    // status) kept as they were, escaped.
    track.push_back(0xF7);
    // Here F7 is only the escape mark, so the length covers the whole message: F8 becomes F7 01
    // F8.
    varLen(track, bytes.size());
    track.insert(track.end(), bytes.begin(), bytes.end());
  } else {
    track.insert(track.end(), bytes.begin(), bytes.end());
  }
}

void SmfTrackEncoder::end(std::vector<std::uint8_t>& track) {
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
}

std::vector<std::uint8_t> SmfTrackEncoder::fileHeader(std::uint32_t trackLength) {
  // A six-byte header body: format 0, one track, then the ticks per quarter, where 960 is written
  // as 03 C0.
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
  file.push_back(static_cast<std::uint8_t>(kTicksPerQuarter >> 8));
  file.push_back(static_cast<std::uint8_t>(kTicksPerQuarter & 0xFF));
  file.insert(file.end(), {'M', 'T', 'r', 'k'});
  be32(file, trackLength);
  return file;
}

std::vector<std::uint8_t> standardMidiFile(const std::vector<SmfEvent>& oldestFirst) {
  std::vector<std::uint8_t> track;
  SmfTrackEncoder encoder;
  encoder.begin(track);
  for (const SmfEvent& e : oldestFirst) encoder.add(e.timeMs, e.bytes, track);
  encoder.end(track);
  // Counts the tempo and end events too, but not the track's own eight-byte chunk header.
  std::vector<std::uint8_t> file = SmfTrackEncoder::fileHeader(static_cast<std::uint32_t>(track.size()));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

}  // namespace qvr::ui
