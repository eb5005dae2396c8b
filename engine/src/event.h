// MIDI event model and codec.
//
// PortId names a port, MIDIEvent is one decoded MIDI 1.0 message (nine
// variants, in kind order), EventClass groups events for statistics and
// display, EngineEvent is one recorded event. MIDIEvent::decode never fails:
// it skips what it cannot use and stops quietly at a message that is cut off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/midi_types.h"

namespace qvr {

// The text id of a port ("14:0" for sequencer ports); compared by exact
// equality, never parsed.
using PortId = std::string;
// Nanoseconds since the Unix epoch (or a difference of such times).
using Nanos = unsigned __int128;

// One raw MIDI message as it arrived on an input: its bytes and its own
// arrival time (ns since the Unix epoch).
struct RawMessage {
  Bytes bytes;
  Nanos time_ns = 0;
  bool operator==(const RawMessage&) const = default;
};

// ---- The nine variants, in kind order (the kind number is the variant index).

// Kind 0: 8n/9n note, velocity. `on` is true only for a note-on status with a
// velocity other than 0.
struct Note {
  uint8_t channel = 0;
  uint8_t note = 0;
  uint8_t velocity = 0;
  bool on = false;
  // A Note On of velocity 0 as it was received: it counts as a Note Off
  // (`on` is false) and is written back with its 9n status, so what a route
  // forwards and what the Monitor shows are the bytes that came.
  bool zero_velocity_on = false;
  bool operator==(const Note&) const = default;
};

// Kind 1: An followed by every data byte that followed the status.
struct PolyAftertouch {
  uint8_t channel = 0;
  Bytes data;
  bool operator==(const PolyAftertouch&) const = default;
};

// Kind 2: Dn pressure.
struct ChannelPressure {
  uint8_t channel = 0;
  uint8_t pressure = 0;
  bool operator==(const ChannelPressure&) const = default;
};

// Kind 3: Bn controller value.
struct ControlChange {
  uint8_t channel = 0;
  uint8_t controller = 0;
  uint8_t value = 0;
  bool operator==(const ControlChange&) const = default;
};

// Kind 4: Cn program.
struct ProgramChange {
  uint8_t channel = 0;
  uint8_t program = 0;
  bool operator==(const ProgramChange&) const = default;
};

// Kind 5: En lsb msb; value 0..16383, centre 8192.
struct PitchBend {
  uint8_t channel = 0;
  uint16_t value = 0;
  bool operator==(const PitchBend&) const = default;
};

// Kind 6: status F1..F7 followed by its data bytes.
struct SystemCommon {
  uint8_t status = 0;
  Bytes data;
  bool operator==(const SystemCommon&) const = default;
};

// Kind 7: status F8..FF.
struct SystemRealtime {
  uint8_t status = 0;
  bool operator==(const SystemRealtime&) const = default;
};

// Kind 8: the whole message, normally F0 ... F7.
struct SysEx {
  Bytes data;
  bool operator==(const SysEx&) const = default;
};

// ---- Event classes.

// The classes of events are the kinds of model/midi_types.h (without
// EventKind::unknown, which no decoded event has).
using EventClass = EventKind;

inline constexpr size_t kEventClassCount = kEventKindCount;

// The ten classes in index order.
inline constexpr std::array<EventClass, kEventClassCount> kAllEventClasses = {
    EventClass::noteOn,          EventClass::noteOff,       EventClass::polyAftertouch,
    EventClass::channelPressure, EventClass::controlChange, EventClass::programChange,
    EventClass::pitchBend,       EventClass::systemCommon,  EventClass::systemRealtime,
    EventClass::sysex,
};

constexpr std::string_view event_class_name(EventClass c) {
  return eventKindName(c);
}

// The class whose name is `name`, or nothing.
std::optional<EventClass> event_class_from_name(std::string_view name);

// ---- MIDIEvent.

using MIDIEventVariant =
    std::variant<Note, PolyAftertouch, ChannelPressure, ControlChange, ProgramChange, PitchBend,
                 SystemCommon, SystemRealtime, SysEx>;

// One decoded MIDI 1.0 message. It *is* a std::variant of the nine structs
// (std::get, std::get_if, std::holds_alternative and std::visit work on it).
class MIDIEvent : public MIDIEventVariant {
 public:
  using MIDIEventVariant::MIDIEventVariant;
  using MIDIEventVariant::operator=;
  MIDIEvent() = default;

  // The variant as such (for code that wants the base type explicitly).
  const MIDIEventVariant& variant() const { return *this; }
  MIDIEventVariant& variant() { return *this; }

  // Kind number 0..8 (the variant index).
  size_t kind() const { return index(); }

  // Decodes raw bytes into events, in the order of the bytes. Never fails; an
  // empty input gives an empty list.
  static std::vector<MIDIEvent> decode(std::span<const uint8_t> bytes);
  // Same, appending to `out` (keeps its capacity: the allocation-free form
  // for the hot path). Returns the number of events appended.
  static size_t decode_into(std::span<const uint8_t> bytes, std::vector<MIDIEvent>& out);

  // Encodes one event to the bytes to send.
  static Bytes encode(const MIDIEvent& event);
  // Same, appending to `out`. Returns the number of bytes appended.
  static size_t encode_into(const MIDIEvent& event, Bytes& out);
  // Number of bytes encode() produces for this event.
  static size_t encoded_size(const MIDIEvent& event);

  Bytes encode() const { return encode(*this); }

  // The event's class and its name.
  EventClass event_class() const;
  std::string_view class_name() const { return event_class_name(event_class()); }

  // Whether the event is a channel message (kinds 0..5).
  bool is_channel() const { return index() <= 5; }
  // Its channel (as stored, normally 0..15) for channel messages, else nothing.
  std::optional<uint8_t> channel() const;

  bool operator==(const MIDIEvent& other) const {
    return static_cast<const MIDIEventVariant&>(*this) ==
           static_cast<const MIDIEventVariant&>(other);
  }
};

// ---- EngineEvent: one recorded event.

struct EngineEvent {
  // Unique and increasing within one engine; the first event is 1.
  uint64_t seq = 0;
  // Port the event came from; "MIDI Velmora" for messages the engine sent.
  PortId source;
  MIDIEvent event;
  // Wall-clock arrival time, ns since the Unix epoch (0 before the epoch).
  Nanos timestamp_ns = 0;
  // ns since the previous event of the same source; 0 for the first one and
  // for sent messages.
  Nanos delta_ns = 0;
  // Port that a sent message went to; empty for received events.
  std::string destination;

  bool operator==(const EngineEvent&) const = default;
};

}  // namespace qvr
