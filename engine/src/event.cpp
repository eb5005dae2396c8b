// MIDI event model and codec.
#include "engine/src/event.h"

#include <algorithm>
#include <cstring>

namespace qvr {

// parseEventKind reports a name it does not know as EventKind::unknown; that sentinel becomes an
// empty optional here, so callers never receive unknown as a class.
std::optional<EventClass> event_class_from_name(std::string_view name) {
  const EventKind kind = parseEventKind(name);
  if (kind == EventKind::unknown) return std::nullopt;
  return kind;
}

namespace {

// Status nibbles of the channel messages with two data bytes (8n, 9n, Bn, En).
constexpr bool two_data_bytes(uint8_t status) {
  // An is left out because its data is kept with a variable length, and Cn and Dn because they
  // carry one byte. The decoder handles those three separately.
  const uint8_t hi = status & 0xF0;
  return hi == 0x80 || hi == 0x90 || hi == 0xB0 || hi == 0xE0;
}

// Builds the event of a two-byte channel message k n, d1, d2.
inline void emit_two(uint8_t status, uint8_t d1, uint8_t d2, std::vector<MIDIEvent>& out) {
  const uint8_t ch = status & 0x0F;
  // Appends exactly one event in every case. The default branch takes any other nibble as pitch
  // bend, so callers must have checked the status with two_data_bytes first.
  switch (status & 0xF0) {
    case 0x80:
      out.emplace_back(Note{ch, d1, d2, false});
      break;
    case 0x90:
      // Velocity 0 sets zero_velocity_on instead of on: 90 3C 00 counts as a note-off, yet
      // encode_into can still write it back as 90 3C 00.
      out.emplace_back(Note{ch, d1, d2, d2 != 0, d2 == 0});
      break;
    case 0xB0:
      out.emplace_back(ControlChange{ch, d1, d2});
      break;
    default:  // 0xE0
      // The low seven bits arrive first: E0 00 40 gives 64 * 128 + 0 = 8192, the centre, and E0 7F
      // 7F gives 16383.
      out.emplace_back(PitchBend{ch, static_cast<uint16_t>(d2 * 128u + d1)});
      break;
  }
}

}  // namespace

// Walks the bytes once, with each branch advancing pos past what it consumed. Running status and a
// half-received pair live in locals, so nothing carries over from one call to the next; a message
// split across two calls is not joined.
size_t MIDIEvent::decode_into(std::span<const uint8_t> bytes, std::vector<MIDIEvent>& out) {
  // out may already hold events from earlier calls, so the return value is measured against this
  // size.
  const size_t start_size = out.size();
  const uint8_t* const p = bytes.data();
  const size_t n = bytes.size();
  // Fast path for the common case of one whole three-byte channel message
  // (what the ALSA backend delivers): exactly what the general walk below
  // yields for it, since the two bytes after such a status are taken as they
  // are.
  if (n == 3 && p[0] >= 0x80 && p[0] < 0xF0 && two_data_bytes(p[0])) {
    emit_two(p[0], p[1], p[2], out);
    return 1;
  }
  size_t pos = 0;
  // Only meaningful while running_valid is true; the branches that end running status clear the
  // flag and leave the old value here.
  uint8_t running = 0;  // remembered channel status 80..EF
  bool running_valid = false;
  bool pending = false;  // first of two data bytes pending
  uint8_t pending_byte = 0;

  while (pos < n) {
    const uint8_t b = p[pos];
    if (b < 0x80) {
      // 1. Data byte.
      if (running_valid) {
        // Under running status the data bytes pair up: 90 3C 40 3E 40 gives the first note from
        // the status branch, then 3E waits in pending_byte until 40 completes the second note.
        if (two_data_bytes(running)) {
          if (!pending) {
            pending = true;
            pending_byte = b;
          } else {
            emit_two(running, pending_byte, b, out);
            pending = false;
          }
        } else if ((running & 0xF0) == 0xC0) {
          // A one-byte message is complete with each data byte, so C0 05 06 yields two program
          // changes, 5 and 6.
          out.emplace_back(ProgramChange{static_cast<uint8_t>(running & 0x0F), b});
        } else if ((running & 0xF0) == 0xD0) {
          out.emplace_back(ChannelPressure{static_cast<uint8_t>(running & 0x0F), b});
        }
        // An never leaves running status valid.
      }
      // Reached for used and unused data bytes alike; one that arrives without a valid running
      // status is skipped here without an event.
      ++pos;
      continue;
    }

    if (b == 0xF0) {
      // 2. System exclusive: up to the first F7, or to the end of the input.
      running_valid = false;
      pending = false;
      // The search starts after the F0. When F0 is the last byte the length is 0, memchr returns
      // null, and the branch below adds no event.
      const uint8_t* f7 = static_cast<const uint8_t*>(std::memchr(p + pos + 1, 0xF7, n - pos - 1));
      if (f7 != nullptr) {
        // One past the F7, so the stored bytes include both F0 and F7 and encode_into can copy
        // them unchanged.
        const size_t end = static_cast<size_t>(f7 - p) + 1;
        out.emplace_back(SysEx{Bytes(p + pos, p + end)});
        pos = end;
      } else {
        if (pos + 1 < n) out.emplace_back(SysEx{Bytes(p + pos, p + n)});
        pos = n;
      }
      continue;
    }

    if (b >= 0xF1 && b <= 0xF3) {
      // 3. System common with data: F1 and F3 take 1 byte, F2 takes 2.
      const size_t need = b == 0xF2 ? 2 : 1;
      // pos < n holds inside the loop, so the subtraction cannot wrap. F2 with one byte left has 1
      // < 2 and ends the walk; events already appended stay in out.
      if (n - pos - 1 < need) break;  // cut off: stop decoding
      out.emplace_back(SystemCommon{b, Bytes(p + pos + 1, p + pos + 1 + need)});
      pos += 1 + need;
      running_valid = false;
      pending = false;
      continue;
    }

    if (b >= 0xF4 && b <= 0xF7) {
      // 3. System common without data (F7 outside a SysEx included).
      out.emplace_back(SystemCommon{b, Bytes{}});
      ++pos;
      running_valid = false;
      pending = false;
      continue;
    }

    if (b >= 0xF8) {
      // 4. Real-time; ends running status.
      out.emplace_back(SystemRealtime{b});
      ++pos;
      running_valid = false;
      pending = false;
      continue;
    }

    // 5. Channel status 80..EF.
    running = b;
    // Drops a first data byte left over from the previous status, which would otherwise be paired
    // with a byte belonging to this one.
    pending = false;
    const uint8_t ch = b & 0x0F;
    const size_t rest = n - pos - 1;  // bytes after the status
    const uint8_t hi = b & 0xF0;
    if (two_data_bytes(b)) {
      running_valid = true;
      if (rest >= 2) {
        emit_two(b, p[pos + 1], p[pos + 2], out);
        pos += 3;
      } else {
        // Fewer than two bytes remain, so only the status is consumed. In 90 3C the 3C then
        // becomes the pending byte and is dropped when the input ends.
        ++pos;
      }
    } else if (hi == 0xA0) {
      running_valid = false;
      if (rest == 0) break;
      // Collects data bytes up to the next status or the end: A0 3C 40 3E 50 becomes one event
      // with four data bytes, not two events.
      size_t end = pos + 1;
      while (end < n && p[end] < 0x80) ++end;
      if (end == pos + 1) break;  // no data bytes: stop decoding
      out.emplace_back(PolyAftertouch{ch, Bytes(p + pos + 1, p + end)});
      pos = end;
    } else {
      // Cn, Dn.
      if (rest == 0) break;
      if (hi == 0xC0) {
        out.emplace_back(ProgramChange{ch, p[pos + 1]});
      } else {
        out.emplace_back(ChannelPressure{ch, p[pos + 1]});
      }
      pos += 2;
      // Further data bytes after this message are then decoded by the data byte branch, each as a
      // message of its own.
      running_valid = true;
    }
  }
  return out.size() - start_size;
}

std::vector<MIDIEvent> MIDIEvent::decode(std::span<const uint8_t> bytes) {
  std::vector<MIDIEvent> out;
  decode_into(bytes, out);
  return out;
}

namespace {

// Appends with push_back: inlined capacity checks, no out-of-line range insert.
inline void append2(Bytes& out, uint8_t a, uint8_t b) {
  out.push_back(a);
  out.push_back(b);
}

inline void append3(Bytes& out, uint8_t a, uint8_t b, uint8_t c) {
  out.push_back(a);
  out.push_back(b);
  out.push_back(c);
}

// True only for at least two bytes, since one byte cannot be both F0 and F7. encoded_size and
// encode_into both decide with it whether framing is added, which keeps their results equal.
inline bool sysex_complete(const Bytes& d) {
  return !d.empty() && d.front() == 0xF0 && d.back() == 0xF7;
}

}  // namespace

// Must agree with encode_into for every kind, as encode reserves by it. The case numbers are
// variant indexes, so reordering MIDIEventVariant means changing each switch on index() in step.
size_t MIDIEvent::encoded_size(const MIDIEvent& event) {
  switch (event.index()) {
    case 0:  // Note
    case 3:  // ControlChange
    case 5:  // PitchBend
      return 3;
    case 1:
      return 1 + std::get<PolyAftertouch>(event).data.size();
    case 2:  // ChannelPressure
    case 4:  // ProgramChange
      return 2;
    case 6:
      return 1 + std::get<SystemCommon>(event).data.size();
    case 7:
      return 1;
    default: {
      const Bytes& d = std::get<SysEx>(event).data;
      // Data without its frame grows by F0 and F7: 7E 01 takes 4 bytes.
      return sysex_complete(d) ? d.size() : d.size() + 2;
    }
  }
}

size_t MIDIEvent::encode_into(const MIDIEvent& event, Bytes& out) {
  const size_t old = out.size();
  switch (event.index()) {
    case 0: {
      const Note& e = *std::get_if<Note>(&event);
      // 9n is written for a sounding note or a received zero-velocity note-on. A Note with on set,
      // velocity 0 and zero_velocity_on clear goes out as 8n.
      const uint8_t status = (e.on && e.velocity != 0) || e.zero_velocity_on ? 0x90 : 0x80;
      // The mask keeps an out-of-range channel from changing the message type: channel 17 is
      // written as 1. Note and velocity are written as stored.
      append3(out, static_cast<uint8_t>(status | (e.channel & 0x0F)), e.note, e.velocity);
      break;
    }
    case 1: {
      const PolyAftertouch& e = *std::get_if<PolyAftertouch>(&event);
      out.push_back(static_cast<uint8_t>(0xA0 | (e.channel & 0x0F)));
      out.insert(out.end(), e.data.begin(), e.data.end());
      break;
    }
    case 2: {
      const ChannelPressure& e = *std::get_if<ChannelPressure>(&event);
      append2(out, static_cast<uint8_t>(0xD0 | (e.channel & 0x0F)), e.pressure);
      break;
    }
    case 3: {
      const ControlChange& e = *std::get_if<ControlChange>(&event);
      append3(out, static_cast<uint8_t>(0xB0 | (e.channel & 0x0F)), e.controller, e.value);
      break;
    }
    case 4: {
      const ProgramChange& e = *std::get_if<ProgramChange>(&event);
      append2(out, static_cast<uint8_t>(0xC0 | (e.channel & 0x0F)), e.program);
      break;
    }
    case 5: {
      const PitchBend& e = *std::get_if<PitchBend>(&event);
      // Reverses the decoder's sum, low seven bits first: 8192 gives 00 40. Bits above the
      // fourteenth are dropped.
      append3(out, static_cast<uint8_t>(0xE0 | (e.channel & 0x0F)),
              static_cast<uint8_t>(e.value & 0x7F), static_cast<uint8_t>((e.value >> 7) & 0x7F));
      break;
    }
    case 6: {
      const SystemCommon& e = *std::get_if<SystemCommon>(&event);
      out.push_back(e.status);
      out.insert(out.end(), e.data.begin(), e.data.end());
      break;
    }
    case 7:
      out.push_back(std::get_if<SystemRealtime>(&event)->status);
      break;
    case 8: {
      const Bytes& d = std::get_if<SysEx>(&event)->data;
      if (sysex_complete(d)) {
        out.insert(out.end(), d.begin(), d.end());
      } else {
        out.reserve(old + d.size() + 2);
        out.push_back(0xF0);
        out.insert(out.end(), d.begin(), d.end());
        out.push_back(0xF7);
      }
      break;
    }
    default:
      break;  // valueless_by_exception: nothing to write
  }
  return out.size() - old;
}

Bytes MIDIEvent::encode(const MIDIEvent& event) {
  Bytes out;
  // Sizing the buffer first lets encode_into append without growing it again.
  out.reserve(encoded_size(event));
  encode_into(event, out);
  return out;
}

EventClass MIDIEvent::event_class() const {
  switch (index()) {
    case 0:
      // Kind 0 splits into two classes, which is how nine kinds give ten classes. Only on is
      // tested, so a zero-velocity note-on counts as noteOff.
      return std::get_if<Note>(this)->on ? EventClass::noteOn : EventClass::noteOff;
    case 1:
      return EventClass::polyAftertouch;
    case 2:
      return EventClass::channelPressure;
    case 3:
      return EventClass::controlChange;
    case 4:
      return EventClass::programChange;
    case 5:
      return EventClass::pitchBend;
    case 6:
      return EventClass::systemCommon;
    case 7:
      return EventClass::systemRealtime;
    default:
      return EventClass::sysex;
  }
}

std::optional<uint8_t> MIDIEvent::channel() const {
  // Returns the stored channel unmasked, whereas encode_into keeps only its low four bits. Kinds 6
  // to 8 have no channel and give nothing.
  switch (index()) {
    case 0:
      return std::get_if<Note>(this)->channel;
    case 1:
      return std::get_if<PolyAftertouch>(this)->channel;
    case 2:
      return std::get_if<ChannelPressure>(this)->channel;
    case 3:
      return std::get_if<ControlChange>(this)->channel;
    case 4:
      return std::get_if<ProgramChange>(this)->channel;
    case 5:
      return std::get_if<PitchBend>(this)->channel;
    default:
      return std::nullopt;
  }
}

}  // namespace qvr
