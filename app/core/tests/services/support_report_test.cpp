/*
 * Pins down the text a user sends to support: the log excerpt, the report built around it, the
 * mail links that carry it and the section on port changes. The text flows from readLog through
 * SupportReport::tail and build into reportMailtoUrl, and the tests check these steps one by one.
 * Values that differ by machine or moment, such as host name, platform and creation time, are
 * matched by pattern or against a value fetched at run time.
 */
#include "app/core/support_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/core/port_timeline.h"
#include "app/core/tests/services/services_test_support.h"

namespace qvr::ui {
namespace {

using testing::ScratchDir;

// Keeps the empty piece after a final line feed, which std::getline would drop: "a\n" gives "a"
// and "". The tests rely on this to see whether a text ends with a line feed. Empty text gives one
// empty string.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a final line feed start equals text.size(), and with < that last empty piece would be
  // lost. substr accepts this position and returns an empty string.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(ReadLog, MissingFileAndLastTwoHundredLines) {
  ScratchDir dir;
  AppLog log(dir.path());
  EXPECT_EQ(readLog(log), "");

  {
    // The braces close the stream, so all 500 lines are in the file before readLog opens it.
    std::ofstream out(log.path());
    for (int i = 1; i <= 500; ++i) out << "line " << i << "\n";
  }
  // A rotated log beside the current one; its text must not turn up in the result.
  std::ofstream(log.path().string() + ".1") << "rotated\n";
  const std::string text = readLog(log);
  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 301");
  EXPECT_EQ(lines.back(), "line 500");
  EXPECT_EQ(text.find("rotated"), std::string::npos);

  const auto tail = splitLines(SupportReport::tail(text));
  // The tail is shorter again: 120 lines, from 381 to 500.
  ASSERT_EQ(tail.size(), 120u);
  EXPECT_EQ(tail.front(), "line 381");
  EXPECT_EQ(tail.back(), "line 500");
  // Text below the limit comes back unchanged, with its final line feed.
  EXPECT_EQ(SupportReport::tail("a\nb\n"), "a\nb\n");

  // A directory where the file should be cannot be read: "".
  EXPECT_EQ(readLog(dir.path()), "");
}

TEST(SupportReportBuild, LinesInOrder) {
  AppPreferences prefs;
  prefs.themeMode = ThemeModePref::dark;
  // 112.5 percent, a value halfway between two whole numbers, to show that the report rounds up to
  // 113%.
  prefs.uiScale = 1.125;
  prefs.uiMode = UiMode::advanced;
  prefs.logLevel = LogLevel::extended;
  prefs.monitor.showHex = true;
  prefs.monitor.compact = true;
  const std::string report = SupportReport::build("first\nlast", "linux test", prefs);
  const auto lines = splitLines(report);
  const std::vector<std::string> expected = {
      "MIDI Velmora — Support Report",
      "",  // Created: checked below
      "",
      "## App",
      "Name: MIDI Velmora",
      "Version: 2.0.1",
      "Platform: linux test",
      "",
      "## Settings",
      "- Theme: dark",
      "- UI scale: 113%",
      "- UI mode: advanced",
      "- Log level: extended",
      "- Monitor: colorCode=true, Seq=true, Hex=true, compact=true",
      "",
      "## Log (last lines)",
      "first",
      "last",
      "",  // the final line feed
  };
  // Stops the test on a different line count, because the loop below reads expected by the index
  // of lines.
  ASSERT_EQ(lines.size(), expected.size()) << report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  // The fraction may have three or six digits, and the time must end in Z for UTC.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(Created: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z)")))
      << lines[1];
}

TEST(SupportReportBuild, ScaleEmptyPlatformAndEmptyLog) {
  AppPreferences prefs;
  prefs.uiScale = 3.0;
  // A log of nothing but white space counts as empty, and an empty platform becomes "unknown".
  const std::string report = SupportReport::build(" \n\t", "", prefs);
  EXPECT_NE(report.find("\n- UI scale: 300%\n"), std::string::npos);
  EXPECT_NE(report.find("\nPlatform: unknown\n"), std::string::npos);
  EXPECT_NE(report.find("\n- Theme: system\n- UI scale: 300%\n- UI mode: simple\n- Log level: on\n"
                        "- Monitor: colorCode=true, Seq=true, Hex=false, compact=false\n"),
            std::string::npos);
  const std::string ending =
      "## Log (last lines)\n(empty — log level is \"off\" or no entries yet)\n";
  // Compared from the end of the report, so nothing may follow the note about the empty log.
  EXPECT_EQ(report.substr(report.size() - ending.size()), ending);
  prefs.uiScale = 0.8;
  EXPECT_NE(SupportReport::build("x", "p", prefs).find("- UI scale: 80%\n"), std::string::npos);
}

TEST(SupportMail, FormEncodingAndLinks) {
  EXPECT_EQ(formEncode("MIDI Velmora — Help"), "MIDI+Velmora+%E2%80%94+Help");
  // A space becomes a plus sign, so a real plus sign has to become %2B or it would be read back as
  // a space. Letters, digits and - . _ ~ stay as they are.
  EXPECT_EQ(formEncode("aZ09-._~ +&=?/\n%"), "aZ09-._~+%2B%26%3D%3F%2F%0A%25");

  const SupportReport support(SupportConfig{"help@example.org", "Sub ject", "Re port", {}});
  EXPECT_EQ(support.reportMailtoUrl("a b\nc"),
            "mailto:help@example.org?subject=Re+port&body=a+b%0Ac");
  // An empty body leaves out the whole body parameter, not just its value.
  EXPECT_EQ(support.reportMailtoUrl(""), "mailto:help@example.org?subject=Re+port");

  const std::string help = support.helpMailtoUrl();
  const std::string prefix =
      "mailto:help@example.org?subject=Sub+ject&body=Please+briefly+describe+your+problem+with+"
      "MIDI+Velmora+Version+2.0.1.%0A%0APlatform%3A+";
  EXPECT_EQ(help.substr(0, prefix.size()), prefix);
  // What follows the fixed part depends on the machine, so it is compared with the encoded
  // platform text of this run.
  EXPECT_EQ(help.substr(prefix.size()), formEncode(platformDescription()));
}

TEST(SupportMail, BuildSettingsAndStandardConfig) {
  const SupportConfig standard = SupportConfig::standard();
  EXPECT_EQ(standard.supportAddress, supportAddress());
  EXPECT_FALSE(supportAddress().empty());
  EXPECT_EQ(standard.helpSubject, "MIDI Velmora — Help");
  EXPECT_EQ(standard.reportSubject, "MIDI Velmora — Support Report");
  EXPECT_EQ(makerUrl().substr(0, 8), "https://");
  EXPECT_EQ(privacyUrl().substr(0, 8), "https://");
  // 7 is the length of "mailto:". A SupportReport made without a configuration must use the
  // standard address.
  EXPECT_EQ(SupportReport().reportMailtoUrl("").substr(0, 7 + supportAddress().size()),
            "mailto:" + std::string(supportAddress()));
}

TEST(PlatformDescription, NamesSystemRuntimeAndHost) {
  // One byte larger than the length passed to gethostname and filled with zeros, so the name is
  // terminated even if it is cut off.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string text = platformDescription();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(linux Linux \S+ .+ \(GTK 3\.\d+\.\d+, .+\))")))
      << text;
  // The host name is compared as plain text, since a dot in it would match any character in a
  // regular expression.
  EXPECT_EQ(text.substr(text.size() - std::string(host).size() - 1), std::string(host) + ")");
}

TEST(SupportReportTimeline, NewestChangesOfAPortTimelineAndTheEmptyCase) {
  EXPECT_EQ(SupportReport::timelineSection(""),
            "\n## Ports coming and going (newest last)\n(none since the start)\n");

  PortTimeline timeline;
  // The first look at the ports, with none present. It adds no change of its own: the 60 calls
  // below account for all 60 changes.
  timeline.observe({}, {}, 0);
  const PortInfo keys{PortId{"20:0"}, "Keys", false};
  // Odd steps list the port and even steps take it away, so each call is one change. Times are in
  // microseconds: step 60 is 60000, shown as 00:00:00.060.
  for (std::int64_t i = 1; i <= 60; ++i)
    timeline.observe(i % 2 ? std::vector{keys} : std::vector<PortInfo>{}, {}, i * 1000);
  const std::string section = SupportReport::timelineSection(timeline.text());
  // Of the 60 changes the newest 50 are kept, which leaves 10 to mention.
  EXPECT_NE(section.find("(10 older changes left out)\n"), std::string::npos);
  // The blank line, the heading, the note of what was left out, 50 changes.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 3 + 50);
  // The newest change is the last line, with both numbers.
  EXPECT_TRUE(section.ends_with("00:00:00.060Z gone Keys 20:0 in\n")) << section;
  EXPECT_NE(section.find("returned Keys 20:0 (was 20:0) in\n"), std::string::npos);
}

}  // namespace
}  // namespace qvr::ui
