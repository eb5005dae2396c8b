/*
 * Builds the text of support reports and the mailto links that carry a report or a help request. A
 * report starts from the log: readLog() reads the end of the log file, tail() can shorten a text
 * further, and build() puts the result under the identity, platform and settings.
 * timelineSection() produces one section in the form that build() takes as engineSections. Both
 * public link methods go through mailto(), which encodes subject and body, and differ only in the
 * subject and in where the body comes from.
 */
#include "app/base/product.h"
#include "app/core/support_report.h"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/core/app_log.h"
#include "app/core/midi_display.h"

#ifndef QVR_SUPPORT_EMAIL
#error "QVR_SUPPORT_EMAIL must be set by the build"
#endif
#ifndef QVR_MAKER_URL
#error "QVR_MAKER_URL must be set by the build"
#endif
#ifndef QVR_PRIVACY_URL
#error "QVR_PRIVACY_URL must be set by the build"
#endif

namespace qvr::ui {

namespace {

constexpr std::size_t kReadLogLines = 200;
constexpr std::size_t kTailLines = 120;

// The result is a view into `s`, so it is valid only as long as the text behind `s`. Text of
// nothing but whitespace gives an empty view, which build() and timelineSection() use as their
// test for "nothing to show".
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::string boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string_view supportAddress() {
  return QVR_SUPPORT_EMAIL;
}
std::string_view makerUrl() {
  return QVR_MAKER_URL;
}
std::string_view privacyUrl() {
  return QVR_PRIVACY_URL;
}

SupportConfig SupportConfig::standard() {
  // The qualified name is needed: inside this member function a plain supportAddress would find
  // the data member, not the free function. The last field stays an empty std::function, so it has
  // to be tested before it is called.
  return SupportConfig{std::string(qvr::ui::supportAddress()),
                       std::string(kProductName) + " \u2014 Help",
                       std::string(kProductName) + " \u2014 Support Report", {}};
}

std::string platformDescription() {
  struct utsname info {};
  if (uname(&info) != 0) return "unknown platform";
  const std::string osVersion =
      std::string(trimmed(fmt::format("{} {} {}", info.sysname, info.release, info.version)));
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname() cuts
  // it off without writing a terminator.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown platform";
  if (osVersion.empty()) return "unknown platform";
  const std::string runtime = fmt::format("GTK {}.{}.{}", gtk_get_major_version(),
                                          gtk_get_minor_version(), gtk_get_micro_version());
  return fmt::format("linux {} ({}, {})", osVersion, runtime, host);
}

std::string readLog(const AppLog& log) {
  return readLog(log.path());
}

std::string readLog(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      // Dropping the oldest line at once keeps memory bound to the last 200 lines, however long
      // the log is.
      if (lines.size() > kReadLogLines) lines.pop_front();
    }
    // The loop ends on end of file as well as on a read error; only the error sets bad(), and then
    // the lines read so far are discarded.
    if (in.bad()) return "";
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return out;
  } catch (...) {
    return "";
  }
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Bytes from 0x80 up may be negative as plain char, and the shift below would then index
    // outside kHex. As unsigned, the dash U+2014 (E2 80 94) becomes %E2%80%94.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string SupportReport::tail(std::string_view text) {
  std::size_t parts = 1;
  // Counts line feeds plus one, so a text ending in a line feed has an empty last part that counts
  // towards the 120.
  for (const char c : text) parts += c == '\n';
  if (parts <= kTailLines) return std::string(text);
  // Skip the first (parts - 120) line feeds.
  std::size_t skip = parts - kTailLines;
  std::size_t pos = 0;
  while (skip > 0) {
    // find() cannot fail here: there are parts - 1 line feeds and at most parts - 120 are skipped.
    // With 123 parts, three are passed and the copy starts at the fourth line.
    pos = text.find('\n', pos) + 1;
    --skip;
  }
  return std::string(text.substr(pos));
}

std::string SupportReport::build(std::string_view logTail, std::string_view platform,
                                 const AppPreferences& preferences,
                                 std::string_view engineSections) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const MonitorPrefs& m = preferences.monitor;
  std::string out;
  // The iterator refers to the string itself, not to a position, so appending with += in between
  // does not invalidate it.
  auto it = std::back_inserter(out);
  out += std::string(kProductName) + " \u2014 Support Report\n";
  fmt::format_to(it, "Created: {}Z\n", isoDateTime(LocalDateTime::utcFromUnixMicros(micros)));
  out += "\n## App\n";
  fmt::format_to(it, "Name: {}\n", kAppName);
  fmt::format_to(it, "Version: {}\n", kAppVersion);
  fmt::format_to(it, "Platform: {}\n", platform.empty() ? std::string_view("unknown") : platform);
  out += "\n## Settings\n";
  fmt::format_to(it, "- Theme: {}\n", name(preferences.themeMode));
  // std::round rounds halves away from zero (1.125 -> 113 %).
  fmt::format_to(it, "- UI scale: {:.0f}%\n", std::round(preferences.uiScale * 100.0));
  fmt::format_to(it, "- UI mode: {}\n", name(preferences.uiMode));
  fmt::format_to(it, "- Log level: {}\n", name(preferences.logLevel));
  fmt::format_to(it, "- Monitor: colorCode={}, Seq={}, Hex={}, compact={}\n", boolText(m.colorCode),
                 boolText(m.showSeq), boolText(m.showHex), boolText(m.compact));
  if (!engineSections.empty()) {
    out += '\n';
    out += engineSections;
    if (out.back() != '\n') out += '\n';
  }
  out += "\n## Log (last lines)\n";
  if (trimmed(logTail).empty()) {
    out += "(empty \u2014 log level is \"off\" or no entries yet)\n";
  } else {
    // The tail is inserted at whatever length it has; shortening it is up to the caller.
    out += logTail;
    out += '\n';
  }
  return out;
}

std::string SupportReport::timelineSection(std::string_view timelineText) {
  std::string out = "\n## Ports coming and going (newest last)\n";
  if (trimmed(timelineText).empty()) return out + "(none since the start)\n";
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < timelineText.size()) {
    std::size_t end = timelineText.find('\n', start);
    if (end == std::string_view::npos) end = timelineText.size();
    // Blank lines are skipped and so do not count towards the limit.
    if (end > start) lines.push_back(timelineText.substr(start, end - start));
    start = end + 1;
  }
  // With 53 changes, first is 3: the note reports three left out and the newest 50 follow in their
  // order.
  const std::size_t first = lines.size() > kTimelineLines ? lines.size() - kTimelineLines : 0;
  if (first > 0) fmt::format_to(std::back_inserter(out), "({} older changes left out)\n", first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

std::string SupportReport::mailto(std::string_view subject, std::string_view body) const {
  // Encoding turns "&" into %26 and a line feed into %0A, so neither can end a field of the link
  // early.
  std::string out = "mailto:" + config_.supportAddress + "?subject=" + formEncode(subject);
  if (!body.empty()) {
    out += "&body=";
    out += formEncode(body);
  }
  return out;
}

std::string SupportReport::reportMailtoUrl(std::string_view body) const {
  return mailto(config_.reportSubject, body);
}

std::string SupportReport::helpMailtoUrl() const {
  return mailto(config_.helpSubject,
                fmt::format("Please briefly describe your problem with {} Version {}.\n\n"
                            "Platform: {}",
                            kAppName, kAppVersion, platformDescription()));
}

}  // namespace qvr::ui
