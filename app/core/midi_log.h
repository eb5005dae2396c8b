// A saved Monitor capture: the record, its ".midilog" JSON file format
// (format id "midivelmora-log", version 1) and the CSV export.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/midi_display.h"
#include "app/core/midi_dto.h"

namespace qvr::ui {

// A file that is not a capture log this version can read. what() is the
// message the Monitor shows.
class MidiLogFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key of a capture log holding a value of the wrong JSON type.
class MidiLogTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoggedEvent {
  // When saved from the Monitor, `source` holds the port's display name.
  RecordedEvent event;
  // When the event reached the Monitor.
  std::optional<LocalDateTime> time;

  bool operator==(const LoggedEvent&) const = default;
};

// Reads a capture log piece by piece, without holding the document: each
// event is handed on as soon as it has been read, so a large file costs the
// memory of what the caller keeps of it. The whole document is still checked
// as one: read() throws the same errors as MidiLog::fromJsonString, after
// the last byte, and the events handed on until then form no log.
class MidiLogReader {
 public:
  // Every event of the log, in file order.
  std::function<void(LoggedEvent&&)> onEvent;
  // A later "events" array of the same document replaces the events handed
  // on so far (the last value of a repeated key counts).
  std::function<void()> onRestart;
  // Asked every 1024 events; false stops the read.
  std::function<bool()> keepGoing;

  // Reads the document. False when keepGoing stopped it; throws
  // MidiLogFormatError or MidiLogTypeError for a document that is not a log.
  bool read(std::istream& in);
  bool read(std::string_view text);

  // Of the document read.
  LocalDateTime savedAt;
  std::string appVersion;
};

struct MidiLog {
  static constexpr std::string_view kFormat = "midivelmora-log";
  static constexpr int kVersion = 1;

  std::vector<LoggedEvent> events;  // Monitor order: newest first
  LocalDateTime savedAt;
  std::string appVersion;

  // The document's keys before "events": format, version, app, appVersion,
  // savedAt.
  nlohmann::ordered_json headerJson() const;
  // The document: format, version, app, appVersion, savedAt, events.
  nlohmann::ordered_json toJson() const;
  // The document as text, one space of indentation per level.
  std::string toJsonString() const;
  // Reads a document. Throws MidiLogFormatError with the message to show, or
  // MidiLogTypeError when a present key holds the wrong JSON type.
  static MidiLog fromJsonString(std::string_view text);
  // CSV export, oldest event first, CR LF line ends.
  std::string toCsv() const;
};

// One event object of the document (also one line of a JSON Lines capture).
nlohmann::ordered_json loggedEventJson(const LoggedEvent& logged);
// The same object as text, the bytes the JSON library writes for it:
// compact with `indent` < 0, else pretty-printed (one space per level) as an
// object whose own line is indented by `indent` spaces, without that first
// indentation.
void appendLoggedEventJson(std::string& out, const LoggedEvent& logged, int indent = -1);

// The CSV export's first line and one event's line, both ending in CR LF.
std::string_view csvHeaderLine();
void appendCsvLine(std::string& out, const LoggedEvent& logged);

}  // namespace qvr::ui
