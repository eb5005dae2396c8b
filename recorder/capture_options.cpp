/*
 * Turns the argument list of midivelmora-capture into a CaptureOptions and supplies the help and
 * version texts. parseArguments walks the list once, and the small parsers above it each check one
 * kind of value. Those in the unnamed namespace throw UsageError themselves, except parseNumber.
 * Like parseSize, parseDurationMicros and parseHexBytes, it only reports that the text does not
 * fit, so the caller can try another reading or word the error with the option's name. Rules that
 * join several options are applied after the walk, so options may come in any order.
 */
#include "recorder/capture_options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "app/base/product.h"

namespace qvr::capture {

namespace {

// Reads an unsigned decimal such as "1.5". Letting only digits and points through first keeps out
// what from_chars would take by itself: a minus sign, an exponent, "inf" and "nan". Callers can
// therefore rely on a finite value of zero or more.
bool parseNumber(std::string_view text, double& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  // from_chars ignores the locale, so the decimal separator is a point everywhere. It stops at the
  // first character that does not fit: "1.2.3" yields 1.2 with text left over, which the end check
  // below refuses.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Refuses zero, signs, blanks, trailing text and an empty value. A number beyond 64 bits is
// refused too, because from_chars reports it as an error instead of wrapping.
std::uint64_t positiveCount(std::string_view option, const std::string& value) {
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error != std::errc() || end != value.data() + value.size() || n == 0)
    throw UsageError(fmt::format("{}: '{}' is not a positive whole number", option, value));
  return n;
}

// Bit n stands for channel n + 1: "1-4,10" sets bits 0 to 3 and bit 9. Overlapping items simply
// set the same bit again. One bad item rejects the whole list.
std::bitset<16> parseChannels(const std::string& value) {
  std::bitset<16> out;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    const auto dash = part.find('-');
    int from = 0;
    int to = 0;
    // The whole item must be a number from 1 to 16. An empty item fails here, which is how "1,,2",
    // a trailing comma and an open range such as "3-" are refused. In "1-4-6" the second half is
    // "4-6", which fails because text is left after the 4.
    const auto number = [](std::string_view s, int& v) {
      const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
      return !s.empty() && error == std::errc() && end == s.data() + s.size() && v >= 1 && v <= 16;
    };
    // Without a dash the item is a range of one channel; the comma expression copies from into to
    // only after the number was accepted. A descending range such as "4-1" is refused, not
    // swapped.
    const bool ok = dash == std::string_view::npos
                        ? number(part, from) && (to = from, true)
                        : number(part.substr(0, dash), from) && number(part.substr(dash + 1), to) &&
                              from <= to;
    if (!ok)
      throw UsageError(fmt::format(
          "--channel: '{}' is not a list of channels 1-16 (for example 1,2,10 or 1-4)", value));
    for (int c = from; c <= to; ++c) out.set(static_cast<std::size_t>(c - 1));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// Collects a comma-separated list into a set indexed by the numeric value of the event type. Items
// go to ui::parseEventType as written, with no blanks trimmed here.
std::bitset<ui::kEventTypeCount> parseTypes(const std::string& value) {
  std::bitset<ui::kEventTypeCount> out;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    const auto type = ui::parseEventType(rest.substr(0, comma));
    if (!type)
      throw UsageError(fmt::format(
          "--type: unknown type '{}' (note, cc, pc, pb, aftertouch, sysex, clock, system)",
          rest.substr(0, comma)));
    out.set(static_cast<std::size_t>(*type));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

}  // namespace

// Reads a byte count with an optional suffix in powers of 1024: "1.5K" gives 1536. Only k has a
// lower-case form, and "50KB" fails because removing the B leaves "50K", which is not a number.
// Fractions of a byte are dropped, so a tiny value can come out as 0 and the caller has to check
// for that.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t factor = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        factor = 1024;
        break;
      case 'M':
        factor = 1024 * 1024;
        break;
      case 'G':
        factor = 1024ull * 1024 * 1024;
        break;
      case 'B':
        break;
      default:
        if (text.back() < '0' || text.back() > '9') return std::nullopt;
        // Zero marks a text that ends in a digit, so that no character is cut off below; it then
        // becomes a factor of 1. The suffix B also means a factor of 1 but must be removed.
        factor = 0;
    }
    if (factor != 0) text.remove_suffix(1);
    if (factor == 0) factor = 1;
  }
  double n = 0;
  if (!parseNumber(text, n)) return std::nullopt;
  const double bytes = std::floor(n * static_cast<double>(factor));
  // The limit lies just under 2^64 (about 1.845e19). Converting a double beyond the integer's
  // range is undefined, so the test must come before the cast.
  if (bytes >= 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// Converts a duration to whole microseconds, rounded to the nearest. A number without a unit
// counts as seconds: "90" gives 90000000 and "1.5ms" gives 1500.
std::optional<std::int64_t> parseDurationMicros(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double micros;
  };
  // "ms" must stand before "s", since the first matching suffix wins: otherwise "30ms" would lose
  // only its s and "30m" would fail as a number.
  constexpr Unit units[] = {{"ms", 1e3}, {"min", 60e6}, {"s", 1e6}, {"h", 3600e6}, {"d", 86400e6}};
  double factor = 1e6;
  bool any = false;
  for (const Unit& u : units) {
    // A text that is nothing but a unit keeps it and then fails as a number.
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      text.remove_suffix(u.suffix.size());
      factor = u.micros;
      any = true;
      break;
    }
  }
  (void)any;
  double n = 0;
  if (!parseNumber(text, n)) return std::nullopt;
  const double micros = std::round(n * factor);
  if (micros >= 9e18) return std::nullopt;
  return static_cast<std::int64_t>(micros);
}

// Accepts "F0 7E", "F0:7E" and "F07E" alike, but not a 0x prefix. The first pass gathers the
// digits and refuses foreign characters; the second checks where the separators stand, so "F 07E"
// fails although its digit count is even.
std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    digits += c;
  }
  // Blanks may separate bytes only, never split one.
  std::size_t inRun = 0;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      if (inRun % 2 != 0) return std::nullopt;
      inRun = 0;
    } else {
      ++inRun;
    }
  }
  // The loop above checks a run only when a separator follows it. The last run is covered here:
  // with all earlier runs even, an odd last run makes the total odd.
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A repeated option replaces its earlier value, except --port, which adds to the list. The walk
// does not stop at --help or --version, so a later bad argument still throws.
CaptureOptions parseArguments(const std::vector<std::string>& args) {
  CaptureOptions o;
  bool formatGiven = false;
  std::string rotate;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--")) {
      // Only the first equals sign splits, so "--filter=a=b" searches for "a=b". Short options are
      // not split: "-p=14" stays whole and ends as an unknown option.
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    static const std::pair<std::string_view, std::string_view> shortNames[] = {
        {"-p", "--port"}, {"-f", "--format"}, {"-o", "--output"}, {"-h", "--help"}};
    for (const auto& [shortName, longName] : shortNames)
      if (arg == shortName) arg = longName;

    const auto flag = [&](std::string_view name) {
      if (arg != name) return false;
      if (inlineValue) throw UsageError(fmt::format("{} takes no value", name));
      return true;
    };
    // Returns nothing when the name differs, so the chain below can try one option after another
    // without side effects. On a match it may advance i past the value, and it takes the next
    // argument even if that starts with a dash. An empty value still counts as present.
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg != name) return std::nullopt;
      if (inlineValue) return inlineValue;
      if (i + 1 >= args.size()) throw UsageError(fmt::format("{} needs a value", name));
      return args[++i];
    };

    if (flag("--help")) {
      o.action = CaptureOptions::Action::help;
    } else if (flag("--version")) {
      // Help wins over version in either order.
      if (o.action == CaptureOptions::Action::run) o.action = CaptureOptions::Action::version;
    } else if (flag("--follow")) {
      o.follow = true;
    } else if (flag("--middle-c3")) {
      o.middleC3 = true;
    } else if (flag("--program-from-one")) {
      o.programFromOne = true;
    } else if (auto v = value("--port")) {
      if (v->empty()) throw UsageError("--port: the port is empty");
      o.ports.push_back(*v);
    } else if (auto v = value("--format")) {
      const auto format = ui::parseCaptureFormat(*v);
      if (!format)
        throw UsageError(
            fmt::format("--format: unknown format '{}' (text, jsonl, csv, midilog, mid)", *v));
      o.format = *format;
      formatGiven = true;
    } else if (auto v = value("--output")) {
      o.output = *v == "-" ? std::string() : *v;
    } else if (auto v = value("--rotate")) {
      rotate = *v;
      // Size is tried first, so a bare number is a size: 90 means 90 bytes here but 90 seconds for
      // --duration. Each branch clears the other limit, so the last --rotate alone counts.
      if (const auto size = parseSize(*v)) {
        if (*size == 0) throw UsageError("--rotate: a size of 0 is not allowed");
        o.rotateBytes = *size;
        o.rotateMicros = 0;
      } else if (const auto micros = parseDurationMicros(*v); micros && !v->empty() &&
                                                            (v->back() < '0' || v->back() > '9')) {
        if (*micros == 0) throw UsageError("--rotate: a duration of 0 is not allowed");
        o.rotateMicros = *micros;
        o.rotateBytes = 0;
      } else {
        throw UsageError(fmt::format(
            "--rotate: '{}' is neither a size (such as 50M, 512K, 1G) nor a duration (such as "
            "30s, 10min, 1h)",
            *v));
      }
    } else if (auto v = value("--duration")) {
      const auto micros = parseDurationMicros(*v);
      if (!micros || *micros <= 0)
        throw UsageError(fmt::format(
            "--duration: '{}' is not a duration (such as 90, 30s, 10min, 1h)", *v));
      o.durationMicros = *micros;
    } else if (auto v = value("--count")) {
      o.count = positiveCount("--count", *v);
    } else if (auto v = value("--until")) {
      auto bytes = parseHexBytes(*v);
      if (!bytes)
        throw UsageError(fmt::format("--until: '{}' is not hex bytes (such as \"F0 7E\")", *v));
      o.until = std::move(*bytes);
    } else if (auto v = value("--filter")) {
      o.search = ui::normalizeSearch(*v);
    } else if (auto v = value("--type")) {
      o.types = parseTypes(*v);
    } else if (auto v = value("--channel")) {
      o.channels = parseChannels(*v);
    } else if (arg.starts_with("-")) {
      throw UsageError(fmt::format("unknown option '{}' (see --help)", args[i]));
    } else {
      throw UsageError(fmt::format("unexpected argument '{}' (see --help)", args[i]));
    }
  }
  if (!formatGiven && !o.output.empty()) {
    // The format follows the output's extension when none is given.
    const auto dot = o.output.rfind('.');
    // A slash after the last dot means the dot belongs to a directory, as in "takes.d/first", and
    // the name has no extension. An unrecognised extension leaves the default format.
    if (dot != std::string::npos && o.output.find('/', dot) == std::string::npos) {
      if (const auto f = ui::parseCaptureFormat(o.output.substr(dot + 1))) o.format = *f;
      if (o.output.substr(dot + 1) == "txt") o.format = ui::CaptureFormat::text;
    }
  }
  // Checked after the walk because --output may follow --rotate. An empty output stands for
  // standard output, which has no name to number.
  if (!rotate.empty() && o.output.empty())
    throw UsageError("--rotate needs --output FILE (numbered files are made from its name)");
  return o;
}

// The text is a fmt format string: {0} becomes the product name, and a literal brace added to it
// would have to be doubled. Option names, units and type names are repeated here by hand, so a
// change to the parsers needs the same change here.
std::string helpText() {
  return fmt::format(R"(Usage: midivelmora-capture [OPTION]...
Records the MIDI messages of ALSA sequencer ports to a file or to standard
output, decoded with the same texts as the {0} Monitor. Runs without a
display. Ends on Ctrl+C (SIGINT) or SIGTERM with every file complete.

Sources
  -p, --port PORT        client:port (14:0), a client number (14), or a client
                         or port name, exact or a glob ("Midi Through*");
                         repeatable. Default: every readable port, as automatic
                         connection does, except the program's own
      --follow           also record matching ports that appear later

Output
  -f, --format FORMAT    text (default), jsonl, csv, midilog or mid; without
                         it, the extension of --output decides
  -o, --output FILE      the file (default: standard output, also "-")
      --rotate LIMIT     go on in numbered files FILE-0001.ext, FILE-0002.ext ...
                         when a file reaches a SIZE (512K, 50M, 1G) or has
                         been recorded for a DURATION (30s, 10min, 1h)

What and how long
      --duration TIME    stop after TIME (90, 30s, 10min, 1h)
      --count N          stop after N messages written
      --until HEX        stop after a message that starts with these bytes
                         ("F0 7E": the next Universal Non-Realtime SysEx)
      --filter TEXT      only messages whose text or hex contains TEXT, as the
                         Monitor's search field ("90 3c", "volume", "c4")
      --type LIST        only these types: note, cc, pc, pb, aftertouch, sysex,
                         clock, system (comma-separated)
      --channel LIST     only these channels 1-16 (1,2,10 or 1-4); messages
                         without a channel pass
      --middle-c3        note 60 is C3 in the texts (default C4)
      --program-from-one program numbers count from 1 in the texts

  -h, --help             this text
      --version          the version

Formats: text is one line per message (time to the microsecond, source,
destination, channel, type, details, hex, separated by tabs); jsonl one event
object of a .midilog per line; csv the Monitor's CSV export; midilog and mid
(a Standard MIDI File) are written complete when the capture ends.

A summary goes to standard error at the end: messages received, dropped by the
kernel, and per source.

Exit status: 0 done, 1 a failure while running (message on standard error),
2 a bad command line or a port that is not there (message naming the argument).
)",
                     ui::kProductName);
}

std::string versionText() { return fmt::format("midivelmora-capture ({}) {}\n", ui::kProductName, QVR_APP_VERSION); }

}  // namespace qvr::capture
