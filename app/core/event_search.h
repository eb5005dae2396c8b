// How the Monitor's filter reads an event: its type group (the chips), the
// search as it is kept (trimmed, lower-cased) and the text a search looks in
// ("label details source destination", lower-cased) beside the hex form.
// Plain functions without widgets: the Monitor's filter and the command-line
// recorder both use them, so a search finds the same events in both.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/midi_dto.h"

namespace qvr::ui {

// The groups of the type filter, in the order of their chips.
enum class EventType : std::uint8_t { note, cc, pc, pb, aftertouch, sysex, clock, system };
inline constexpr EventType kEventTypes[] = {EventType::note, EventType::cc,         EventType::pc,
                                            EventType::pb,   EventType::aftertouch, EventType::sysex,
                                            EventType::clock, EventType::system};
inline constexpr std::size_t kEventTypeCount = std::size(kEventTypes);

// "note", "cc", "pc", "pb", "aftertouch", "sysex", "clock", "system" (the chip
// keys are "type-" + this).
std::string_view eventTypeName(EventType type);
// The group named so (as eventTypeName gives it), or none.
std::optional<EventType> parseEventType(std::string_view name);
// The group of an event: by kind; of the other kinds, Timing Clock (F8) and
// Active Sensing (FE) are `clock` and everything else (also no bytes) is
// `system`.
EventType eventTypeOf(EventKind kind, std::optional<int> firstByte);
EventType eventTypeOf(const RecordedEvent& event);

// Lower-cases a text for the search: ASCII letters, and every other letter
// of valid UTF-8; a text that is not valid UTF-8 has its ASCII letters
// lower-cased only.
std::string lowerSearchText(std::string text);
// The search as it is kept: the text trimmed of blanks at both ends and
// lower-cased.
std::string normalizeSearch(std::string_view text);

// The lower-cased text a search looks in besides the hex form: the event
// label, the details, the source's display name and the destination,
// joined by single spaces. An event that set a parameter (`param`) has that
// meaning as its details, as the Monitor shows them.
std::string eventSearchText(std::string_view kind, const Bytes& raw,
                            std::optional<int> note, std::optional<int> velocity, bool middleC3,
                            bool programFromOne, std::string_view sourceName,
                            std::string_view destination, const ParamReading* param = nullptr);
// A normalized search matches when the hex form or the search text holds it.
inline bool searchMatches(std::string_view search, std::string_view hex, std::string_view text) {
  return search.empty() || hex.find(search) != std::string_view::npos ||
         text.find(search) != std::string_view::npos;
}

}  // namespace qvr::ui
