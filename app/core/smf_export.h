// The Monitor's list as a Standard MIDI File: type 0, one track, 960 ticks
// per quarter note at a tempo of 500 000 µs per quarter (a tick is 0.52 ms).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qvr::ui {

struct SmfEvent {
  double timeMs = 0;                // from the first event; never decreasing
  std::vector<std::uint8_t> bytes;  // the message as captured
};

// The track written piece by piece (a capture too long to hold): begin()
// puts the tempo event, add() each message at its time, end() End of Track;
// fileHeader() is what comes before the track, given its length in bytes.
class SmfTrackEncoder {
 public:
  void begin(std::vector<std::uint8_t>& track);
  // A message at `timeMs` from the start; a time before the previous one is
  // taken as the previous one. A message without bytes is left out.
  void add(double timeMs, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& track);
  void end(std::vector<std::uint8_t>& track);
  static std::vector<std::uint8_t> fileHeader(std::uint32_t trackLength);

 private:
  std::int64_t lastTick_ = 0;
};

// The file's bytes: the tempo event, then each event at its time (channel
// messages as they are, SysEx as an F0 event with its length, other system
// messages as F7 escape events with their length), then End of Track.
// Events without bytes are left out.
std::vector<std::uint8_t> standardMidiFile(const std::vector<SmfEvent>& oldestFirst);

}  // namespace qvr::ui
