#include "app/base/product.h"
#include "app/core/midi_log.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace qvr::ui {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogAppName = kProductName;

// A number truncated towards zero and clamped to the 64-bit range.
std::int64_t truncated(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

int toInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Reads one key of an object. Absent keys and null give nullptr; a present
// value of another JSON type than expected fails the whole read.
class Reader {
 public:
  Reader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const Json* number(std::string_view key) const {
    return typed(key, "a number", [](const Json& v) { return v.is_number(); });
  }
  const Json* string(std::string_view key) const {
    return typed(key, "a string", [](const Json& v) { return v.is_string(); });
  }
  const Json* array(std::string_view key) const {
    return typed(key, "an array", [](const Json& v) { return v.is_array(); });
  }

 private:
  template <class Check>
  const Json* typed(std::string_view key, std::string_view expected, Check check) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    if (!check(*it)) {
      throw MidiLogTypeError(fmt::format("type error: \"{}\"{} must be {}, not {}", key, where_,
                                         expected, it->type_name()));
    }
    return &*it;
  }

  const Json& object_;
  std::string where_;
};

LoggedEvent readEvent(const Json& object, std::size_t index) {
  const Reader r(object, fmt::format(" of event {}", index + 1));
  LoggedEvent out;
  RecordedEvent& e = out.event;
  if (const Json* v = r.string("time"))
    out.time = parseIsoDateTime(v->get_ref<const std::string&>());
  if (const Json* v = r.number("seq")) e.seq = truncated(*v);
  const Json* kind = r.string("kind");
  e.kind = kind ? kind->get<std::string>() : "unknown";
  e.type = parseEventKind(e.kind);
  if (const Json* v = r.number("channel")) e.channel = toInt(truncated(*v));
  if (const Json* v = r.number("note")) e.note = toInt(truncated(*v));
  if (const Json* v = r.number("velocity")) e.velocity = toInt(truncated(*v));
  if (const Json* v = r.number("deltaMs")) e.deltaMs = v->get<double>();
  if (const Json* raw = r.array("raw")) {
    e.raw.reserve(raw->size());
    for (const Json& b : *raw) {
      if (b.is_number()) e.raw.push_back(static_cast<int>(truncated(b) & 0xFF));
    }
  }
  if (const Json* v = r.string("source")) e.source = v->get<std::string>();
  if (const Json* v = r.string("destination")) e.destination = v->get<std::string>();
  return out;
}

bool needsQuotes(std::string_view field) {
  return field.find_first_of("\",\r\n") != std::string_view::npos;
}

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
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  for (char c : text) {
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
        if (static_cast<unsigned char>(c) < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

void appendLoggedEventJson(std::string& out, const LoggedEvent& logged, int indent) {
  const RecordedEvent& e = logged.event;
  const bool pretty = indent >= 0;
  const std::string inner = pretty ? "\n" + std::string(static_cast<std::size_t>(indent) + 1, ' ')
                                   : std::string();
  const char* colon = pretty ? ": " : ":";
  auto it = std::back_inserter(out);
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
  out += '{';
  key("seq");
  fmt::format_to(it, "{}", e.seq);
  if (logged.time) {
    key("time");
    appendJsonString(out, isoDateTime(*logged.time));
  }
  key("kind");
  appendJsonString(out, e.kind);
  if (e.channel) {
    key("channel");
    fmt::format_to(it, "{}", *e.channel);
  }
  if (e.note) {
    key("note");
    fmt::format_to(it, "{}", *e.note);
  }
  if (e.velocity) {
    key("velocity");
    fmt::format_to(it, "{}", *e.velocity);
  }
  key("deltaMs");
  out += Json(static_cast<double>(e.deltaMs)).dump();
  key("raw");
  if (e.raw.empty()) {
    out += "[]";
  } else {
    const std::string element =
        pretty ? "\n" + std::string(static_cast<std::size_t>(indent) + 2, ' ') : std::string();
    out += '[';
    for (std::size_t i = 0; i < e.raw.size(); ++i) {
      if (i > 0) out += ',';
      out += element;
      fmt::format_to(it, "{}", e.raw[i]);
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
  out.resize(out.size() - 2);  // "\n}"
  out += ",\n \"events\": ";
  if (events.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n  ";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ",\n  ";
    appendLoggedEventJson(out, events[i], 2);
  }
  out += "\n ]\n}";
  return out;
}

MidiLog MidiLog::fromJsonString(std::string_view text) {
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw MidiLogFormatError("not a " + std::string(kProductName) + " log (invalid JSON)");
  if (!doc.is_object()) throw MidiLogFormatError("not a " + std::string(kProductName) + " log");
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() ||
      format->get_ref<const std::string&>() != kFormat) {
    throw MidiLogFormatError("not a " + std::string(kProductName) + " log");
  }
  const Reader r(doc, "");
  const Json* version = r.number("version");
  const std::int64_t v = version ? truncated(*version) : 0;
  if (v > kVersion) {
    throw MidiLogFormatError(
        fmt::format("log version {} is newer than supported ({})", v, kVersion));
  }
  const auto events = doc.find("events");
  if (events == doc.end() || !events->is_array()) throw MidiLogFormatError("log has no events");

  MidiLog log;
  if (const Json* app = r.string("appVersion")) log.appVersion = app->get<std::string>();
  const Json* saved = r.string("savedAt");
  log.savedAt = (saved ? parseIsoDateTime(saved->get_ref<const std::string&>()) : std::nullopt)
                    .value_or(LocalDateTime::epochZero());
  log.events.reserve(events->size());
  for (std::size_t i = 0; i < events->size(); ++i) {
    const Json& item = (*events)[i];
    if (item.is_object()) log.events.push_back(readEvent(item, i));
  }
  return log;
}

std::string_view csvHeaderLine() { return "seq,time,kind,channel,note,velocity,source,destination,hex\r\n"; }

void appendCsvLine(std::string& out, const LoggedEvent& logged) {
  auto it = std::back_inserter(out);
  const RecordedEvent& e = logged.event;
  fmt::format_to(it, "{},", e.seq);
  if (logged.time) out += isoDateTime(*logged.time);
  out += ',';
  appendCsvText(out, e.kind);
  out += ',';
  if (e.channel) fmt::format_to(it, "{}", static_cast<std::int64_t>(*e.channel) + 1);
  out += ',';
  if (e.note) fmt::format_to(it, "{}", *e.note);
  out += ',';
  if (e.velocity) fmt::format_to(it, "{}", *e.velocity);
  out += ',';
  appendCsvText(out, e.source);
  out += ',';
  appendCsvText(out, e.destination);
  out += ',';
  out += hexBytesOrEmpty(e.raw);
  out += "\r\n";
}

std::string MidiLog::toCsv() const {
  std::string out(csvHeaderLine());
  for (auto logged = events.rbegin(); logged != events.rend(); ++logged) appendCsvLine(out, *logged);
  return out;
}

}  // namespace qvr::ui
