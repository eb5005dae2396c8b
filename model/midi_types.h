// The MIDI values both the engine and the UI use: bytes, and the ten kinds of
// message with their names. The names are part of the call protocol, the
// capture files and the colours; this table is the only place they are
// spelled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qvr {

// One byte of a MIDI message, and a message's bytes.
using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;

// The ten kinds of MIDI 1.0 message, in the order of their names. `unknown`
// stands for a name this version does not know (from a file).
enum class EventKind : std::uint8_t {
  noteOn,
  noteOff,
  polyAftertouch,
  channelPressure,
  controlChange,
  programChange,
  pitchBend,
  systemCommon,
  systemRealtime,
  sysex,
  unknown,
};

inline constexpr std::size_t kEventKindCount = 10;

// Names by kind index: "note_on", "note_off", ... "sysex".
inline constexpr std::array<std::string_view, kEventKindCount> kEventKindNames = {
    "note_on",        "note_off",   "poly_aftertouch", "channel_pressure", "control_change",
    "program_change", "pitch_bend", "system_common",   "system_realtime",  "sysex",
};

// The name of a kind; "unknown" for EventKind::unknown.
constexpr std::string_view eventKindName(EventKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kEventKindCount ? kEventKindNames[i] : std::string_view("unknown");
}

// The kind named `name`; EventKind::unknown for any other text.
constexpr EventKind parseEventKind(std::string_view name) {
  for (std::size_t i = 0; i < kEventKindCount; ++i)
    if (kEventKindNames[i] == name) return static_cast<EventKind>(i);
  return EventKind::unknown;
}

}  // namespace qvr
