// The recorder's command line, its port patterns and its filter.
#include <gtest/gtest.h>

#include "recorder/capture_options.h"
#include "recorder/capture_run.h"

namespace qvr::capture {
namespace {

// An apostrophe toggles quoting and is itself dropped, so "--until 'F0 7G'" becomes the two words
// --until and F0 7G. There is no escape character, and an empty pair of quotes adds no word.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      // Only a non-empty word is kept, so runs of spaces add nothing and split("") returns an
      // empty list. The filter tests use that as a command line without options.
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no space after it to trigger the push in the loop.
  if (!word.empty()) out.push_back(word);
  return out;
}

TEST(CaptureArguments, BadCommandLinesNameTheBadArgument) {
  // The whole message is compared, so a change of wording in the parser, including its lists of
  // formats, types and examples, needs the same change here.
  const std::pair<const char*, const char*> cases[] = {
      {"--format xml", "--format: unknown format 'xml' (text, jsonl, csv, midilog, mid)"},
      {"--rotate 0 -o a.jsonl", "--rotate: a size of 0 is not allowed"},
      {"--rotate 0K -o a.jsonl", "--rotate: a size of 0 is not allowed"},
      {"--rotate 0s -o a.jsonl", "--rotate: a duration of 0 is not allowed"},
      {"--rotate 10m -o a.jsonl",
       "--rotate: '10m' is neither a size (such as 50M, 512K, 1G) nor a duration (such as 30s, "
       "10min, 1h)"},
      {"--rotate 50M", "--rotate needs --output FILE (numbered files are made from its name)"},
      {"--count 0", "--count: '0' is not a positive whole number"},
      {"--count -3", "--count: '-3' is not a positive whole number"},
      {"--duration soon", "--duration: 'soon' is not a duration (such as 90, 30s, 10min, 1h)"},
      {"--until 'F0 7G'", "--until: 'F0 7G' is not hex bytes (such as \"F0 7E\")"},
      {"--until 'F 07E'", "--until: 'F 07E' is not hex bytes (such as \"F0 7E\")"},
      {"--type note,drums",
       "--type: unknown type 'drums' (note, cc, pc, pb, aftertouch, sysex, clock, system)"},
      {"--channel 0", "--channel: '0' is not a list of channels 1-16 (for example 1,2,10 or 1-4)"},
      {"--channel 4-2", "--channel: '4-2' is not a list of channels 1-16 (for example 1,2,10 or 1-4)"},
      {"--port", "--port needs a value"},
      {"--port=", "--port: the port is empty"},
      {"--follow=yes", "--follow takes no value"},
      {"--colour", "unknown option '--colour' (see --help)"},
      {"capture.mid", "unexpected argument 'capture.mid' (see --help)"},
  };
  for (const auto& [line, message] : cases) {
    try {
      parseArguments(split(line));
      // Reached only when parseArguments returns normally. An exception other than UsageError is
      // not caught here and ends the test with the remaining cases untried.
      ADD_FAILURE() << line << ": accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), message) << line;
    }
  }
}

TEST(CaptureArguments, GoodCommandLines) {
  {
    const auto o = parseArguments(split(
        "-p 14:0 --port 'Midi Through*' --follow -o /tmp/x.mid --count 5 --until=f07e "
        "--filter ' Volume ' --type note,cc --channel 1-2,10"));
    EXPECT_EQ(o.ports, (std::vector<std::string>{"14:0", "Midi Through*"}));
    EXPECT_TRUE(o.follow);
    EXPECT_EQ(o.format, ui::CaptureFormat::mid);  // from the extension
    EXPECT_EQ(o.output, "/tmp/x.mid");
    EXPECT_EQ(o.count, 5u);
    // Lower case, no space between the bytes and the "=" form must give the same bytes as "F0 7E".
    EXPECT_EQ(o.until, (std::vector<std::uint8_t>{0xF0, 0x7E}));
    // The quotes carry the outer spaces into the argument. The parser has to trim them and lower
    // the case.
    EXPECT_EQ(o.search, "volume");
    EXPECT_EQ(o.types.to_ulong(), 0b11ul);
    // Channel N is bit N-1: 1-2 sets bits 0 and 1, and 10 sets bit 9.
    EXPECT_EQ(o.channels.to_ulong(), 0b1000000011ul);
  }
  {
    const auto o = parseArguments(split("-f jsonl -o capture.csv --rotate 50M --duration 1.5min"));
    EXPECT_EQ(o.format, ui::CaptureFormat::jsonl);  // given, not from the extension
    // M is 1024 * 1024, so 50M is 52 428 800 bytes. --rotate fills either the size or the
    // duration, and the other stays 0.
    EXPECT_EQ(o.rotateBytes, 50u * 1024 * 1024);
    EXPECT_EQ(o.rotateMicros, 0);
    EXPECT_EQ(o.durationMicros, 90'000'000);
  }
  {
    const auto o = parseArguments(split("--rotate 1h -o a.midilog --duration 90"));
    EXPECT_EQ(o.format, ui::CaptureFormat::midilog);
    EXPECT_EQ(o.rotateMicros, 3'600'000'000);
    // A duration without a unit is in seconds, so 90 here equals the 1.5min of the case before.
    EXPECT_EQ(o.durationMicros, 90'000'000);
  }
  {
    const auto o = parseArguments(split("-o -"));
    EXPECT_TRUE(o.output.empty());
    EXPECT_EQ(o.format, ui::CaptureFormat::text);
    EXPECT_TRUE(o.ports.empty());
    // Without --type and --channel all bits are set, so neither option holds an event back.
    EXPECT_TRUE(o.types.all() && o.channels.all());
  }
  // Help wins although --version comes first on the line.
  EXPECT_EQ(parseArguments(split("--version --help")).action, CaptureOptions::Action::help);
  EXPECT_EQ(parseArguments(split("--version")).action, CaptureOptions::Action::version);
  EXPECT_NE(helpText().find("Exit status: 0 done, 1"), std::string::npos);
}

TEST(CapturePorts, PatternsMatchIdsClientsAndNames) {
  const ui::PortInfo through{ui::PortId{"14:0"}, "Midi Through Port-0", false};
  const ui::PortInfo synth{ui::PortId{"128:1"}, "FLUID Synth: Synth input port", false};
  // Each row gives the expected answer for both ports. "14" matches as a whole client number,
  // while "1" must not match as the start of 14 or 128. "Synth" fails because it is only part of a
  // name, whereas "Synth input port" is all that follows the client's name and colon.
  struct Case {
    const char* pattern;
    bool through, synth;
  } cases[] = {
      {"14:0", true, false},          {"14:1", false, false},   {"14", true, false},
      {"1", false, false},            {"128", false, true},     {"Midi Through Port-0", true, false},
      {"Midi Through", true, false},  {"Midi Through*", true, false},
      {"FLUID Synth", false, true},   {"Synth input port", false, true},
      {"*input*", false, true},       {"Synth", false, false},  {"*", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portMatches(c.pattern, through), c.through) << c.pattern;
    EXPECT_EQ(portMatches(c.pattern, synth), c.synth) << c.pattern;
  }
  EXPECT_TRUE(isOwnPort({ui::PortId{"130:0"}, "MIDI Velmora", true}));
  EXPECT_FALSE(isOwnPort(through));
}

TEST(CaptureFilter, ChannelsTypesAndTheMonitorsSearch) {
  ui::RecordedEvent cc;
  cc.kind = "control_change";
  cc.type = ui::EventKind::controlChange;
  // Counted from 0, as in the low four bits of the status byte 0xB1, so this is channel 2 on the
  // command line.
  cc.channel = 1;
  cc.raw = {0xB1, 7, 100};
  ui::RecordedEvent clock;
  clock.kind = "system_realtime";
  clock.type = ui::EventKind::systemRealtime;
  clock.raw = {0xF8};

  const auto with = [](const std::string& line) { return parseArguments(split(line)); };
  EXPECT_TRUE(eventPasses(with(""), cc, "Keys"));
  // Neither the kind nor the source's name contains "volume", so the match has to come from
  // controller number 7.
  EXPECT_TRUE(eventPasses(with("--filter volume"), cc, "Keys"));
  EXPECT_TRUE(eventPasses(with("--filter 'B1 07'"), cc, "Keys"));
  EXPECT_TRUE(eventPasses(with("--filter keys"), cc, "Keys"));  // the source's name
  EXPECT_FALSE(eventPasses(with("--filter pan"), cc, "Keys"));
  EXPECT_FALSE(eventPasses(with("--channel 1"), cc, "Keys"));  // channel 2
  EXPECT_TRUE(eventPasses(with("--channel 2"), cc, "Keys"));
  EXPECT_TRUE(eventPasses(with("--channel 1"), clock, "Keys"));  // no channel: passes
  EXPECT_FALSE(eventPasses(with("--type note,cc"), clock, "Keys"));
  EXPECT_TRUE(eventPasses(with("--type clock"), clock, "Keys"));
}

}  // namespace
}  // namespace qvr::capture
