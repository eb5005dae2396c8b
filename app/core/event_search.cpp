/*
 * Builds the lower-cased text that a search is matched against, normalizes the search itself and
 * sorts events into type groups. Both sides of a match pass through lowerSearchText, so a change
 * to its folding affects the typed search and the event texts alike. The group names work in both
 * directions because parseEventType looks a name up through eventTypeName. The functions work from
 * their arguments and share no mutable state.
 */
#include "app/core/event_search.h"

#include <glib.h>

#include <algorithm>

#include "app/core/midi_display.h"

namespace qvr::ui {

// Lower-cases a text for the search: ASCII letters in place; other
// characters of valid UTF-8 one by one through GLib (the detail texts carry
// "·" and "—", so most texts have a few); invalid UTF-8 (a port name can be
// anything) ASCII only.
std::string lowerSearchText(std::string s) {
  auto lowerAscii = [](char& c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  };
  const bool ascii = std::none_of(s.begin(), s.end(), [](char c) { return c & 0x80; });
  // Plain ASCII skips validation. GLib also rejects an embedded NUL, so a non-ASCII text holding
  // one is folded as ASCII only.
  if (ascii || !g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    for (char& c : s) lowerAscii(c);
    return s;
  }
  std::string out;
  out.reserve(s.size());
  for (const char* p = s.data(); p < s.data() + s.size();) {
    if (!(*p & 0x80)) {
      char c = *p++;
      lowerAscii(c);
      out += c;
      continue;
    }
    // Decoding relies on the validation above. The result is appended to a new string because
    // folding can change the byte length: the Kelvin sign takes three bytes, its lower case "k"
    // one.
    const gunichar lower = g_unichar_tolower(g_utf8_get_char(p));
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(lower, buffer)));
    p = g_utf8_next_char(p);
  }
  return out;
}


std::string_view eventTypeName(EventType type) {
  switch (type) {
    case EventType::note:
      return "note";
    case EventType::cc:
      return "cc";
    case EventType::pc:
      return "pc";
    case EventType::pb:
      return "pb";
    case EventType::aftertouch:
      return "aftertouch";
    case EventType::sysex:
      return "sysex";
    case EventType::clock:
      return "clock";
    case EventType::system:
      return "system";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new group has no name.
  return "system";
}

std::optional<EventType> parseEventType(std::string_view name) {
  for (EventType type : kEventTypes)
    if (eventTypeName(type) == name) return type;
  return std::nullopt;
}

EventType eventTypeOf(EventKind kind, std::optional<int> firstByte) {
  switch (kind) {
    case EventKind::noteOn:
    case EventKind::noteOff:
      return EventType::note;
    case EventKind::controlChange:
      return EventType::cc;
    case EventKind::programChange:
      return EventType::pc;
    case EventKind::pitchBend:
      return EventType::pb;
    case EventKind::polyAftertouch:
    case EventKind::channelPressure:
      return EventType::aftertouch;
    case EventKind::sysex:
      return EventType::sysex;
    default:
      break;
  }
  // The byte is consulted only for kinds the switch leaves open: FA (Start), for example, ends up
  // in the system group.
  if (firstByte && (*firstByte == 0xF8 || *firstByte == 0xFE)) return EventType::clock;
  return EventType::system;
}

EventType eventTypeOf(const RecordedEvent& event) {
  return eventTypeOf(event.type,
                     event.raw.empty() ? std::nullopt : std::optional<int>(event.raw.front()));
}

std::string normalizeSearch(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!g_utf8_validate(begin, static_cast<gssize>(text.size()), nullptr))
    return lowerSearchText(std::string(text));
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin)))
    begin = g_utf8_next_char(begin);
  // Steps back a whole character at a time, so a multi-byte blank is never split. For an all-blank
  // text begin has already reached end, and the result is empty, which searchMatches accepts for
  // every event.
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  return lowerSearchText(std::string(begin, end));
}

std::string eventSearchText(std::string_view kind, const Bytes& raw,
                            std::optional<int> note, std::optional<int> velocity, bool middleC3,
                            bool programFromOne, std::string_view sourceName,
                            std::string_view destination, const ParamReading* param) {
  std::string text = eventLabel(kind, raw);
  text += ' ';
  if (param)
    text += paramText(*param, programFromOne);
  else
    text += describeEvent(kind, raw, middleC3,
                          note ? std::optional<std::int64_t>(*note) : std::nullopt, programFromOne,
                          velocity ? std::optional<std::int64_t>(*velocity) : std::nullopt);
  // The separators are added even when a name is empty, so a search can span the end of one field
  // and the start of the next.
  text += ' ';
  text += sourceName;
  text += ' ';
  text += destination;
  return lowerSearchText(std::move(text));
}

}  // namespace qvr::ui
