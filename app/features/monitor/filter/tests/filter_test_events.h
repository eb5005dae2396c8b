// A small list of events covering every type group, channels with and
// without a number, two named ports, a sent message with a destination, a
// kind from a file this version does not know and a channel no toggle
// stands for. Shared by the filter's unit, UI and benchmark programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"

namespace qvr::ui::testing {

inline RecordedEvent event(std::int64_t seq, const std::string& kind, std::vector<int> raw,
                           std::optional<int> channel, std::string source = "14:0",
                           std::string destination = "") {
  RecordedEvent e;
  e.seq = seq;
  e.kind = kind;
  e.type = parseEventKind(kind);
  e.channel = channel;
  if ((e.type == EventKind::noteOn || e.type == EventKind::noteOff) && raw.size() >= 3) {
    e.note = raw[1];
    e.velocity = raw[2];
  }
  e.raw.assign(raw.begin(), raw.end());
  e.source = std::move(source);
  e.destination = std::move(destination);
  return e;
}

// Port names of the list: 14:0 and 20:0 have names, 30:0 has none.
inline std::string resolveTestName(const std::string& id) {
  if (id == "14:0") return "Midi Through Port-0";
  if (id == "20:0") return "Keystation";
  return id;
}

// Oldest first, as the engine hands them over.
inline std::vector<RecordedEvent> testEvents() {
  return {
      event(1, "note_on", {0x90, 0x3C, 0x64}, 0),                    // C4 on ch1
      event(2, "note_off", {0x89, 0x24, 0x00}, 9, "20:0"),           // C2 off ch10
      event(3, "control_change", {0xB1, 0x07, 0x64}, 1, "20:0"),     // CC 7 Volume ch2
      event(4, "program_change", {0xC0, 0x05}, 0),                   // ch1
      event(5, "pitch_bend", {0xE2, 0x00, 0x40}, 2),                 // ch3
      event(6, "poly_aftertouch", {0xA0, 0x3C, 0x40}, 0),            // C4 ch1
      event(7, "channel_pressure", {0xD3, 0x20}, 3),                 // ch4
      event(8, "sysex", {0xF0, 0x41, 0x10, 0x42, 0xF7}, std::nullopt, "20:0"),
      event(9, "system_realtime", {0xF8}, std::nullopt),             // Clock
      event(10, "system_realtime", {0xFE}, std::nullopt),            // Active Sensing
      event(11, "system_realtime", {0xFA}, std::nullopt),            // Start
      event(12, "system_common", {0xF2, 0x10, 0x00}, std::nullopt),  // Song Position
      event(13, "system_common", {}, std::nullopt, "30:0"),          // no bytes
      event(14, "note_on", {0x90, 0x40, 0x50}, 0, "MIDI Velmora", "Synth A"),  // sent, E4
      event(15, "mystery", {0xF8}, std::nullopt),                    // from a file
      event(16, "control_change", {0xB0, 0x0A, 0x40}, 99),           // channel from a file
  };
}

}  // namespace qvr::ui::testing
