// The Monitor's list as a Standard MIDI File: type 0, one track, 960 ticks
// per quarter note at a tempo of 500 000 µs per quarter (a tick is 0.52 ms).
#pragma once

#include <cstdint>
#include <vector>

namespace qvr::ui {

struct SmfEvent {
  double timeMs = 0;                // from the first event; never decreasing
  std::vector<std::uint8_t> bytes;  // the message as captured
};

// The file's bytes: the tempo event, then each event at its time (channel
// messages as they are, SysEx as an F0 event with its length, other system
// messages as F7 escape events with their length), then End of Track.
// Events without bytes are left out.
std::vector<std::uint8_t> standardMidiFile(const std::vector<SmfEvent>& oldestFirst);

}  // namespace qvr::ui
