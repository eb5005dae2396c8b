/*
 * Saves recorded MIDI events as JSON or CSV text and reads the JSON form back as a stream.
 * MidiLogReader::read() runs the JSON parser over a LogSax, which keeps a stack of the open
 * containers, gathers one event's values in slots and hands each finished event to onEvent, so no
 * tree of the document is built. The header is judged by finish() after the last byte, so a caller
 * may already hold events when read() throws. For saving, the header goes through the JSON library
 * while the events are appended by hand to one string. loggedEventJson() and
 * appendLoggedEventJson() therefore have to keep the same keys in the same order.
 */
#include "app/base/product.h"
#include "app/core/midi_log.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>

namespace qvr::ui {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogAppName = kProductName;

// One scalar or container met by the streaming reader, as far as the log
// cares: its JSON type and, for numbers and strings, its value.
enum class Kind : std::uint8_t { absent, null, boolean, number, string, array, object };

const char* typeName(Kind kind) {
  switch (kind) {
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
    default: return "null";
  }
}

// `form` tells which of the three values counts. The parser reports a non-negative whole number as
// unsigned, a negative one as integer, and one too large for 64 bits as real, so all three forms
// can turn up for the same key.
struct Number {
  enum class Form : std::uint8_t { integer, unsigned_, real } form = Form::integer;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// A number truncated towards zero and clamped to the 64-bit range.
std::int64_t truncated(const Number& n) {
  switch (n.form) {
    case Number::Form::integer:
      return n.i;
    case Number::Form::unsigned_:
      // Compared as unsigned before the cast: a value above the signed maximum would otherwise
      // turn negative.
      return n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(n.u);
    case Number::Form::real:
      break;
  }
  const double d = std::trunc(n.d);
  if (std::isnan(d)) return 0;
  // As a double the limit is 2^63, one more than the largest int64, so equality has to clamp too;
  // casting a double outside the range is undefined. Ordinary values pass through: -2.7 was cut to
  // -2 above and is returned as -2.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

double real(const Number& n) {
  switch (n.form) {
    case Number::Form::integer: return static_cast<double>(n.i);
    case Number::Form::unsigned_: return static_cast<double>(n.u);
    case Number::Form::real: break;
  }
  return n.d;
}

// Clamps instead of wrapping, so a huge channel or note in a file stays huge: 5000000000 becomes
// 2147483647, not some plausible small number.
int toInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The last value of one key (a repeated key keeps its last value; null
// counts as absent).
struct Slot {
  // `number` and `text` have a meaning only while `kind` is number or string; they may still hold
  // what an earlier value left there, so look at `kind` or present() first.
  Kind kind = Kind::absent;
  Number number;
  std::string text;
  bool present() const { return kind != Kind::absent && kind != Kind::null; }
};

// The keys of the document and of an event that the reader takes.
enum RootKey { kFormatKey, kVersionKey, kEventsKey, kAppVersionKey, kSavedAtKey, kRootKeys };
// The enumerators are subscripts into event_, kEventNames and kEventTypes, and the last one is
// their count. A new key needs its entry at the same position in both tables.
enum EventKey {
  kTimeKey, kSeqKey, kKindKey, kChannelKey, kNoteKey, kVelocityKey, kDeltaKey, kRawKey,
  kSourceKey, kDestinationKey, kEventKeys
};
// In the order of RootKey. The header's "app" is written but not listed here, so the reader passes
// over it.
constexpr std::string_view kRootNames[kRootKeys] = {"format", "version", "events", "appVersion",
                                                   "savedAt"};
constexpr std::string_view kEventNames[kEventKeys] = {
    "time", "seq", "kind", "channel", "note", "velocity", "deltaMs", "raw", "source",
    "destination"};
// What each event key must hold, in the order the keys are checked.
constexpr Kind kEventTypes[kEventKeys] = {Kind::string, Kind::number, Kind::string,
                                          Kind::number, Kind::number, Kind::number,
                                          Kind::number, Kind::array,  Kind::string,
                                          Kind::string};

// Covers the types that kEventTypes and the header checks ask for; the default stands for array,
// so another wanted type needs its own case.
const char* expected(Kind kind) {
  switch (kind) {
    case Kind::number: return "a number";
    case Kind::string: return "a string";
    default: return "an array";
  }
}

// The position doubles as the enum value of the key; -1 marks a key the reader doesn't take, whose
// value is then dropped in place().
template <std::size_t N>
int indexOf(const std::string_view (&names)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

// For example, key "note" with `where` " of event 3" gives: type error: "note" of event 3 must be
// a number, not string.
std::string typeError(std::string_view key, std::string_view where, Kind wanted, Kind got) {
  return fmt::format("type error: \"{}\"{} must be {}, not {}", key, where, expected(wanted),
                     typeName(got));
}

using Sax = nlohmann::json_sax<Json>;

// Follows the parser's events: the root object's keys, the events array,
// each event object and its "raw" array; everything else is only walked.
class LogSax final : public Sax {
 public:
  explicit LogSax(MidiLogReader& reader) : reader_(reader) {}

  bool null() override { return value(Kind::null); }
  bool boolean(bool) override { return value(Kind::boolean); }
  bool number_integer(std::int64_t v) override {
    number_ = Number{Number::Form::integer, v, 0, 0};
    return value(Kind::number);
  }
  bool number_unsigned(std::uint64_t v) override {
    number_ = Number{Number::Form::unsigned_, 0, v, 0};
    return value(Kind::number);
  }
  bool number_float(double v, const std::string&) override {
    number_ = Number{Number::Form::real, 0, 0, v};
    return value(Kind::number);
  }
  bool string(std::string& v) override {
    // Lends the parser's string to store(), which may move it out. The pointer is cleared again
    // because the string belongs to the parser and is valid during this call only.
    text_ = &v;
    const bool ok = value(Kind::string);
    text_ = nullptr;
    return ok;
  }
  bool binary(Json::binary_t&) override { return value(Kind::string); }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool key(std::string& k) override {
    // A key comes inside an open object, so the stack isn't empty here. Keys of nested objects
    // that the reader doesn't follow sit in an `other` frame and leave rootKey_ and eventKey_
    // alone.
    if (frames_.back() == Frame::root) {
      rootKey_ = indexOf(kRootNames, k);
    } else if (frames_.back() == Frame::event) {
      eventKey_ = indexOf(kEventNames, k);
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false ends the parse; readLog() turns the flag into the exception.
    syntaxError_ = true;
    return false;
  }

  bool syntaxError() const { return syntaxError_; }
  bool cancelled() const { return cancelled_; }

  // After a complete document: the first failure in the order a whole-
  // document check finds it, else the header values.
  void finish() {
    const std::string notALog = "not a " + std::string(kProductName) + " log";
    if (rootKind_ != Kind::object) throw MidiLogFormatError(notALog);
    const Slot& format = root_[kFormatKey];
    if (format.kind != Kind::string || format.text != kFormat) throw MidiLogFormatError(notALog);
    const Slot& version = root_[kVersionKey];
    if (version.present() && version.kind != Kind::number)
      throw MidiLogTypeError(typeError("version", "", Kind::number, version.kind));
    // A missing or null version counts as 0 and is accepted; a fraction is cut before the
    // comparison.
    const std::int64_t v = version.present() ? truncated(version.number) : 0;
    if (v > kVersion)
      throw MidiLogFormatError(
          fmt::format("log version {} is newer than supported ({})", v, kVersion));
    // Looks at the last "events" value: an array followed by a repeated key holding null or a
    // number fails here, although events of the first were already delivered.
    if (root_[kEventsKey].kind != Kind::array) throw MidiLogFormatError("log has no events");
    for (RootKey k : {kAppVersionKey, kSavedAtKey}) {
      const Slot& slot = root_[k];
      if (slot.present() && slot.kind != Kind::string)
        throw MidiLogTypeError(typeError(kRootNames[k], "", Kind::string, slot.kind));
    }
    // Reported after the header checks, so a log that is too new is refused for its version rather
    // than for an event whose layout may differ.
    if (eventError_) throw MidiLogTypeError(*eventError_);
    reader_.appVersion = root_[kAppVersionKey].present() ? root_[kAppVersionKey].text : "";
    const Slot& saved = root_[kSavedAtKey];
    // A missing date and one that can't be parsed both give epochZero() instead of failing the
    // read.
    reader_.savedAt = (saved.present() ? parseIsoDateTime(saved.text) : std::nullopt)
                          .value_or(LocalDateTime::epochZero());
  }

 private:
  static constexpr int kVersion = MidiLog::kVersion;
  static constexpr std::string_view kFormat = MidiLog::kFormat;

  enum class Frame : std::uint8_t { root, events, event, raw, other };

  void store(Slot& slot, Kind kind) {
    slot.kind = kind;
    if (kind == Kind::number) slot.number = number_;
    if (kind == Kind::string && text_) slot.text = std::move(*text_);
  }

  // A scalar, or the start of a container (`kind` array or object).
  void place(Kind kind) {
    // No open container means this is the document's outermost value; finish() demands that it is
    // an object.
    if (frames_.empty()) {
      rootKind_ = kind;
      return;
    }
    switch (frames_.back()) {
      case Frame::root:
        if (rootKey_ >= 0) store(root_[rootKey_], kind);
        break;
      case Frame::events:
        // Every element counts, also scalars and arrays that are otherwise ignored, so the number
        // in an error message is the 1-based position in the array.
        ++index_;
        break;
      case Frame::event:
        if (eventKey_ >= 0) store(event_[eventKey_], kind);
        break;
      case Frame::raw:
        // Keeps the low eight bits after cutting any fraction: 144 stays 0x90, 300 becomes 44 and
        // -1 becomes 255. Elements that aren't numbers are left out without an error.
        if (kind == Kind::number) raw_.push_back(static_cast<Byte>(truncated(number_) & 0xFF));
        break;
      case Frame::other:
        break;
    }
  }

  bool value(Kind kind) {
    place(kind);
    return true;
  }

  bool open(Kind kind) {
    // Has to run before the push below: the container is a value of its parent, so its kind goes
    // into the slot or count of the frame that is still on top.
    place(kind);
    Frame next = Frame::other;
    if (frames_.empty()) {
      if (kind == Kind::object) next = Frame::root;
    } else if (frames_.back() == Frame::root && rootKey_ == kEventsKey && kind == Kind::array) {
      next = Frame::events;
      // A repeated "events" key starts over: count and pending error are dropped, and onRestart
      // lets the receiver discard what it got from the earlier array. It is called for the first
      // array as well.
      index_ = 0;
      eventError_.reset();
      if (reader_.onRestart) reader_.onRestart();
    } else if (frames_.back() == Frame::events && kind == Kind::object) {
      next = Frame::event;
      // Resetting the kinds is enough to keep the previous event's values out of this one, since
      // present() guards the rest of each slot.
      for (Slot& slot : event_) slot.kind = Kind::absent;
      raw_.clear();
    } else if (frames_.back() == Frame::event && eventKey_ == kRawKey && kind == Kind::array) {
      next = Frame::raw;
      // Cleared again because "raw" may be repeated within one event; the last array wins, as with
      // the other keys.
      raw_.clear();
    }
    frames_.push_back(next);
    return true;
  }

  bool close() {
    // The frame on top belongs to the container being closed, because open() pushes exactly one
    // for each, `other` included. An object nested in an event therefore doesn't finish that
    // event.
    const Frame done = frames_.back();
    frames_.pop_back();
    if (done != Frame::event) return true;
    finishEvent();
    // Asks keepGoing after every 1024th event. Events after a type error are counted too, so a
    // read can still be cancelled while the rest of the file is only walked.
    if (++read_ % 1024 == 0 && reader_.keepGoing && !reader_.keepGoing()) {
      cancelled_ = true;
      return false;
    }
    return true;
  }

  void finishEvent() {
    // The first event with a key of the wrong type fails the read; the
    // events after it are only walked.
    if (eventError_) return;
    // Goes by the order of the table, not of the file: with "raw" and "note" both of the wrong
    // type, "note" is the one reported. A null value passes as absent.
    for (int k = 0; k < kEventKeys; ++k) {
      const Slot& slot = event_[k];
      if (slot.present() && slot.kind != kEventTypes[k]) {
        eventError_ = typeError(kEventNames[k], fmt::format(" of event {}", index_),
                                kEventTypes[k], slot.kind);
        return;
      }
    }
    LoggedEvent out;
    RecordedEvent& e = out.event;
    auto has = [&](EventKey k) { return event_[k].present(); };
    // Text that isn't a date-time leaves the event without a time; only a value that isn't a
    // string is an error.
    if (has(kTimeKey)) out.time = parseIsoDateTime(event_[kTimeKey].text);
    if (has(kSeqKey)) e.seq = truncated(event_[kSeqKey].number);
    // The text is moved out of its slot, which is fine because the slot is marked absent before
    // the next event. `type` is parsed from e.kind afterwards, so the two lines can't be swapped.
    e.kind = has(kKindKey) ? std::move(event_[kKindKey].text) : "unknown";
    e.type = parseEventKind(e.kind);
    if (has(kChannelKey)) e.channel = toInt(truncated(event_[kChannelKey].number));
    if (has(kNoteKey)) e.note = toInt(truncated(event_[kNoteKey].number));
    if (has(kVelocityKey)) e.velocity = toInt(truncated(event_[kVelocityKey].number));
    if (has(kDeltaKey)) e.deltaMs = real(event_[kDeltaKey].number);
    if (has(kRawKey)) e.raw = raw_;
    if (has(kSourceKey)) e.source = std::move(event_[kSourceKey].text);
    if (has(kDestinationKey)) e.destination = std::move(event_[kDestinationKey].text);
    if (reader_.onEvent) reader_.onEvent(std::move(out));
  }

  MidiLogReader& reader_;
  // One entry per open container, innermost last; empty before the document starts and after it
  // ends.
  std::vector<Frame> frames_;
  Kind rootKind_ = Kind::absent;
  // The last key seen in the root object as a RootKey, or -1 for one not taken. eventKey_ does the
  // same for the current event.
  int rootKey_ = -1;
  int eventKey_ = -1;
  Slot root_[kRootKeys];
  Slot event_[kEventKeys];
  Bytes raw_;
  std::size_t index_ = 0;  // elements of the events array so far
  std::size_t read_ = 0;
  std::optional<std::string> eventError_;
  Number number_;
  std::string* text_ = nullptr;
  bool syntaxError_ = false;
  bool cancelled_ = false;
};

template <class Parse>
bool readLog(MidiLogReader& reader, Parse parse) {
  LogSax sax(reader);
  const bool complete = parse(sax);
  // Tested first, because a cancelled parse also comes back incomplete and would otherwise be
  // reported as invalid JSON. False thus means cancelled; every failure throws.
  if (sax.cancelled()) return false;
  if (!complete || sax.syntaxError())
    throw MidiLogFormatError("not a " + std::string(kProductName) + " log (invalid JSON)");
  sax.finish();
  return true;
}

bool needsQuotes(std::string_view field) {
  return field.find_first_of("\",\r\n") != std::string_view::npos;
}

// A field with a quote, comma or line break is enclosed in quotes and its own quotes are doubled:
// Port "A" becomes "Port ""A""".
void appendCsvText(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

nlohmann::ordered_json loggedEventJson(const LoggedEvent& logged) {
  const RecordedEvent& e = logged.event;
  Json item = Json::object();
  item["seq"] = e.seq;
  // Unknown values are left out rather than written as null; the reader treats both alike.
  if (logged.time) item["time"] = isoDateTime(*logged.time);
  item["kind"] = e.kind;
  if (e.channel) item["channel"] = *e.channel;
  if (e.note) item["note"] = *e.note;
  if (e.velocity) item["velocity"] = *e.velocity;
  item["deltaMs"] = static_cast<double>(e.deltaMs);
  item["raw"] = e.raw;
  item["source"] = e.source;
  item["destination"] = e.destination;
  return item;
}

namespace {

// A JSON string as the JSON library writes it: plain ASCII directly, with the
// short escapes and \u00xx for other control characters; anything else
// (letters beyond ASCII, invalid UTF-8, which the library replaces) through
// the library itself.
void appendJsonString(std::string& out, std::string_view text) {
  // One byte beyond ASCII hands the whole string to the library, quotes included. Past this loop
  // each char is below 0x80, so the casts to unsigned further down can't meet a negative value.
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  std::size_t plain = 0;  // start of the run of characters taken as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    // Copies the run before the character that needs an escape, then starts the next run behind
    // it. For a"b this appends a, then the escaped quote, and the final append adds b.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// A number as the JSON library writes a double: the shortest digits that
// read back the same, "null" for NaN and the infinities.
void appendJsonDouble(std::string& out, double v) {
  // JSON has no form for these values. The reader takes the null as an absent key, so such a
  // deltaMs comes back as 0.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, v);
  // to_chars writes no terminating zero, so the length has to come from the end it returns.
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void appendLoggedEventJson(std::string& out, const LoggedEvent& logged, int indent) {
  const RecordedEvent& e = logged.event;
  // A negative indent gives the compact form on one line, without blanks after the colons.
  const bool pretty = indent >= 0;
  // The line break and indentation before a key (pretty), and before an
  // element of "raw", which is one deeper.
  const std::string breaks =
      pretty ? "\n" + std::string(static_cast<std::size_t>(indent) + 2, ' ') : std::string();
  // Both views look into `breaks`, which must outlive them. With indent 2 it holds a line break
  // and four blanks: `element` uses all of it, `inner` drops the last blank, so keys stand at
  // column 3 and raw bytes at column 4.
  const std::string_view inner(breaks.data(), pretty ? breaks.size() - 1 : 0);
  const std::string_view element(breaks);
  const std::string_view colon = pretty ? ": " : ":";
  bool first = true;
  const auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += inner;
    out += '"';
    out += name;
    out += '"';
    out += colon;
  };
  // The opening brace isn't indented: the caller has already put the text at its column, while the
  // closing brace below brings its own line break and indentation.
  out += '{';
  key("seq");
  appendInteger(out, e.seq);
  if (logged.time) {
    key("time");
    // A date-time is plain ASCII: no escapes.
    out += '"';
    appendIsoDateTime(out, *logged.time);
    out += '"';
  }
  key("kind");
  appendJsonString(out, e.kind);
  if (e.channel) {
    key("channel");
    appendInteger(out, *e.channel);
  }
  if (e.note) {
    key("note");
    appendInteger(out, *e.note);
  }
  if (e.velocity) {
    key("velocity");
    appendInteger(out, *e.velocity);
  }
  key("deltaMs");
  appendJsonDouble(out, static_cast<double>(e.deltaMs));
  key("raw");
  // Written without a line break even in the pretty form, as the library writes an empty array.
  if (e.raw.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < e.raw.size(); ++i) {
      if (i > 0) out += ',';
      out += element;
      appendInteger(out, e.raw[i]);
    }
    out += inner;
    out += ']';
  }
  key("source");
  appendJsonString(out, e.source);
  key("destination");
  appendJsonString(out, e.destination);
  if (pretty) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
  }
  out += '}';
}

nlohmann::ordered_json MidiLog::headerJson() const {
  Json doc = Json::object();
  // The keys are written in the order they are set here, and "events" is added last by the
  // callers.
  doc["format"] = kFormat;
  doc["version"] = kVersion;
  doc["app"] = kLogAppName;
  doc["appVersion"] = appVersion;
  doc["savedAt"] = isoDateTime(savedAt);
  return doc;
}

nlohmann::ordered_json MidiLog::toJson() const {
  Json doc = headerJson();
  Json list = Json::array();
  for (const LoggedEvent& logged : events) list.push_back(loggedEventJson(logged));
  doc["events"] = std::move(list);
  return doc;
}

std::string MidiLog::toJsonString() const {
  // Invalid UTF-8 in a port name is replaced rather than failing the save.
  std::string out = headerJson().dump(1, ' ', false, Json::error_handler_t::replace);
  // Takes off the end of the header object so that the events can follow as its last key. This
  // relies on the pretty form of dump(), where a non-empty object ends with a line break and the
  // brace.
  out.resize(out.size() - 2);  // "\n}"
  out += ",\n \"events\": ";
  if (events.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n  ";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ",\n  ";
    // Indent 2 continues the header's one blank per level: "events" at 1, each event's braces at
    // 2, its keys at 3.
    appendLoggedEventJson(out, events[i], 2);
  }
  out += "\n ]\n}";
  return out;
}

bool MidiLogReader::read(std::istream& in) {
  // The parser is strict by default, so text after the end of the document makes it invalid JSON
  // too.
  return readLog(*this, [&in](LogSax& sax) { return Json::sax_parse(in, &sax); });
}

bool MidiLogReader::read(std::string_view text) {
  return readLog(*this, [text](LogSax& sax) {
    return Json::sax_parse(text.data(), text.data() + text.size(), &sax);
  });
}

MidiLog MidiLog::fromJsonString(std::string_view text) {
  MidiLog log;
  MidiLogReader reader;
  reader.onEvent = [&log](LoggedEvent&& e) { log.events.push_back(std::move(e)); };
  // Without this, a file with two "events" arrays would yield the events of both instead of the
  // last.
  reader.onRestart = [&log] { log.events.clear(); };
  reader.read(text);
  // Valid only after read() has returned, since finish() sets both header values at the very end.
  log.savedAt = reader.savedAt;
  log.appVersion = std::move(reader.appVersion);
  return log;
}

// The columns have to match the order in which appendCsvLine() writes them.
std::string_view csvHeaderLine() { return "seq,time,kind,channel,note,velocity,source,destination,hex\r\n"; }

void appendCsvLine(std::string& out, const LoggedEvent& logged) {
  const RecordedEvent& e = logged.event;
  appendInteger(out, e.seq);
  out += ',';
  // An unknown value leaves its field empty, but the comma is still written, so the later columns
  // keep their places.
  if (logged.time) appendIsoDateTime(out, *logged.time);
  out += ',';
  appendCsvText(out, e.kind);
  out += ',';
  // Counts channels from 1 here, while the JSON form keeps the stored number: 0 is shown as 1, 15
  // as 16. It is widened before the addition because a channel clamped by toInt() may be the
  // largest int.
  if (e.channel) appendInteger(out, static_cast<std::int64_t>(*e.channel) + 1);
  out += ',';
  if (e.note) appendInteger(out, *e.note);
  out += ',';
  if (e.velocity) appendInteger(out, *e.velocity);
  out += ',';
  appendCsvText(out, e.source);
  out += ',';
  appendCsvText(out, e.destination);
  out += ',';
  // Hex digits and blanks need no quoting; a message without bytes leaves the field empty.
  appendHexBytes(out, e.raw);
  out += "\r\n";
}

std::string MidiLog::toCsv() const {
  std::string out(csvHeaderLine());
  // Runs backwards, so the last event of the log comes first, unlike in the JSON form.
  for (auto logged = events.rbegin(); logged != events.rend(); ++logged) appendCsvLine(out, *logged);
  return out;
}

}  // namespace qvr::ui
