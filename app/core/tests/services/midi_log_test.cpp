/*
 * Pins down the JSON and CSV text a MidiLog writes, and which documents the reader accepts, mends
 * or refuses. noteOn and sampleLog supply events; the write tests compare literal text, while the
 * read tests feed documents to MidiLog::fromJsonString and check the result or the error.
 * MidiLogFormatError means the document is no readable log, MidiLogTypeError that a known key
 * holds the wrong JSON type. The last test drives MidiLogReader directly, which hands events to a
 * callback and can be stopped midway.
 */
#include "app/core/midi_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qvr::ui {
namespace {

// Fields and raw bytes are filled separately but agree: 0x90 is a note-on for channel 0, 0x3C is
// 60 and 0x64 is 100.
RecordedEvent noteOn(std::int64_t seq, std::string source) {
  RecordedEvent e;
  e.seq = seq;
  e.kind = "note_on";
  e.channel = 0;
  e.note = 60;
  e.velocity = 100;
  e.deltaMs = 20.833;
  e.raw = {0x90, 0x3C, 0x64};
  e.source = std::move(source);
  return e;
}

// The events are stored with seq 9, 8, 7: the round trip must keep that order, while the CSV test
// expects the rows as 7, 8, 9.
MidiLog sampleLog() {
  MidiLog log;
  log.appVersion = "2.0.1";
  log.savedAt = LocalDateTime{2025, 3, 14, 9, 5, 12, 345'678};
  RecordedEvent clock;
  clock.seq = 7;
  clock.kind = "system_realtime";
  clock.raw = {0xF8};
  clock.source = "Synth, \"Main\" Port";
  RecordedEvent sent = noteOn(8, "MIDI Velmora");
  sent.destination = "14:0";
  sent.deltaMs = 0.0;
  // Only the field moves to 15; raw still begins with 0x90. The CSV row reads 16 beside 90 3c 64,
  // so that column comes from the field, not from the bytes.
  sent.channel = 15;
  RecordedEvent sysex;
  sysex.seq = 9;
  sysex.kind = "sysex";
  sysex.raw = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  sysex.source = "line\nbreak";
  log.events = {
      {sysex, LocalDateTime{2025, 3, 14, 9, 5, 12, 0}},
      {sent, std::nullopt},
      {clock, LocalDateTime{2025, 3, 14, 9, 5, 11, 1}},
  };
  return log;
}

TEST(MidiLogWrite, ExactDocumentText) {
  MidiLog log;
  log.appVersion = "2.0.1";
  log.savedAt = LocalDateTime{2025, 3, 14, 9, 5, 12, 345'678};
  log.events = {{noteOn(3, "Keys"), LocalDateTime{2025, 3, 14, 9, 5, 1, 250'000}}};
  // Key order, the one-space indent, decimal raw bytes (0x90 as 144) and the lack of a final
  // newline all count. A fraction of 345678 microseconds takes six digits, but 250000 takes three
  // because the rest are zero.
  const std::string expected = R"({
 "format": "midivelmora-log",
 "version": 1,
 "app": "MIDI Velmora",
 "appVersion": "2.0.1",
 "savedAt": "2025-03-14T09:05:12.345678",
 "events": [
  {
   "seq": 3,
   "time": "2025-03-14T09:05:01.250",
   "kind": "note_on",
   "channel": 0,
   "note": 60,
   "velocity": 100,
   "deltaMs": 20.833,
   "raw": [
    144,
    60,
    100
   ],
   "source": "Keys",
   "destination": ""
  }
 ]
})";
  EXPECT_EQ(log.toJsonString(), expected);
}

TEST(MidiLogWrite, OptionalKeysLeftOutAndEmptyLog) {
  // Time, channel, note and velocity have no value here, so their keys are left out; the other
  // keys are written even at their defaults.
  RecordedEvent bare;
  bare.kind = "system_realtime";
  bare.raw = {0xF8};
  MidiLog log;
  log.events = {{bare, std::nullopt}};
  const auto doc = log.toJson();
  const auto& item = doc["events"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"seq", "kind", "deltaMs", "raw", "source", "destination"}));
  EXPECT_NE(log.toJsonString().find("\"deltaMs\": 0.0"), std::string::npos);

  MidiLog empty;
  const std::string text = empty.toJsonString();
  EXPECT_NE(text.find("\"events\": []"), std::string::npos);
  EXPECT_NE(text.find("\"savedAt\": \"0000-01-01T00:00:00.000\""), std::string::npos);
  const MidiLog back = MidiLog::fromJsonString(text);
  EXPECT_TRUE(back.events.empty());
  EXPECT_EQ(empty.toCsv(), "seq,time,kind,channel,note,velocity,source,destination,hex\r\n");
}

TEST(MidiLogRead, RoundTripKeepsEventsAndTimes) {
  const MidiLog log = sampleLog();
  const MidiLog back = MidiLog::fromJsonString(log.toJsonString());
  EXPECT_EQ(back.appVersion, "2.0.1");
  EXPECT_EQ(back.savedAt, log.savedAt);
  ASSERT_EQ(back.events.size(), 3u);
  // The comparison goes by position and covers the times, so a reordered list would not pass.
  EXPECT_EQ(back.events, log.events);
  EXPECT_FALSE(back.events[1].time.has_value());
}

TEST(MidiLogRead, FormatErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Text that does not parse, including an empty one or one with anything after the closing brace,
  // gets the message with "(invalid JSON)"; valid JSON without the right format string gets the
  // shorter one. Version 1e300 does not fit 64 bits and is clamped to 9223372036854775807 instead
  // of overflowing.
  const Case cases[] = {
      {"", "not a MIDI Velmora log (invalid JSON)"},
      {"{\"format\": \"midivelmora-log\",", "not a MIDI Velmora log (invalid JSON)"},
      {"{} trailing", "not a MIDI Velmora log (invalid JSON)"},
      {"[]", "not a MIDI Velmora log"},
      {"[{\"format\": \"midivelmora-log\"}]", "not a MIDI Velmora log"},
      {"{\"format\": \"other\", \"events\": []}", "not a MIDI Velmora log"},
      {"{\"format\": 1, \"events\": []}", "not a MIDI Velmora log"},
      {"{\"events\": []}", "not a MIDI Velmora log"},
      {"{\"format\": \"midivelmora-log\", \"version\": 2, \"events\": []}",
       "log version 2 is newer than supported (1)"},
      {"{\"format\": \"midivelmora-log\", \"version\": 1e300, \"events\": []}",
       "log version 9223372036854775807 is newer than supported (1)"},
      {"{\"format\": \"midivelmora-log\", \"version\": 1}", "log has no events"},
      {"{\"format\": \"midivelmora-log\", \"events\": {}}", "log has no events"},
  };
  for (const auto& c : cases) {
    try {
      MidiLog::fromJsonString(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const MidiLogFormatError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(MidiLogRead, TypeErrorsFailTheWholeRead) {
  // One wrong type loses the whole log: in the last case the first event is fine, yet the read
  // throws. Neither a boolean nor a numeric string passes as a number.
  const char* cases[] = {
      R"({"format": "midivelmora-log", "version": "1", "events": []})",
      R"({"format": "midivelmora-log", "events": [], "appVersion": 2})",
      R"({"format": "midivelmora-log", "events": [], "savedAt": 5})",
      R"({"format": "midivelmora-log", "events": [{"seq": "1"}]})",
      R"({"format": "midivelmora-log", "events": [{"raw": {}}]})",
      R"({"format": "midivelmora-log", "events": [{"time": 12}]})",
      R"({"format": "midivelmora-log", "events": [{"kind": ["note_on"]}]})",
      R"({"format": "midivelmora-log", "events": [{"channel": true}]})",
      R"({"format": "midivelmora-log", "events": [{"deltaMs": "1.0"}]})",
      R"({"format": "midivelmora-log", "events": [{}, {"source": 3}]})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(MidiLog::fromJsonString(text), MidiLogTypeError) << text;
  }
  try {
    // The message numbers events from 1, and the empty object counts as event 1.
    MidiLog::fromJsonString(R"({"format": "midivelmora-log", "events": [{}, {"seq": "1"}]})");
    ADD_FAILURE() << "a string seq was accepted";
  } catch (const MidiLogTypeError& e) {
    EXPECT_STREQ(e.what(), "type error: \"seq\" of event 2 must be a number, not string");
  }
}

// Unlike a wrong type, an odd value is mended: version 1.9 is cut to 1 and so is not too new, an
// unreadable savedAt falls back to the zero date, and a null note reads as absent. List elements
// that are not objects are skipped, so five leave two events.
TEST(MidiLogRead, LenientValuesAndDefaults) {
  const MidiLog log = MidiLog::fromJsonString(R"({
    "format": "midivelmora-log", "version": 1.9, "app": 42,
    "savedAt": "not a date",
    "events": [
      {"raw": [300, "x", 144.7, -1, null], "seq": 5.9, "channel": 3.2, "note": null,
       "time": "yesterday"},
      7, "text", null,
      {"kind": "note_on", "time": "2025-03-14T09:05:12Z", "deltaMs": 3}
    ]})");
  EXPECT_EQ(log.appVersion, "");
  EXPECT_EQ(log.savedAt, LocalDateTime::epochZero());
  ASSERT_EQ(log.events.size(), 2u);
  const RecordedEvent& first = log.events[0].event;
  // Numbers lose their fraction and keep the low eight bits: 300 - 256 = 44, 144.7 gives 144, -1
  // gives 255. The string and the null are dropped.
  EXPECT_EQ(first.raw, (Bytes{44, 144, 255}));
  EXPECT_EQ(first.seq, 5);
  EXPECT_EQ(first.kind, "unknown");
  EXPECT_EQ(first.channel, 3);
  EXPECT_EQ(first.note, std::nullopt);
  EXPECT_EQ(first.velocity, std::nullopt);
  EXPECT_EQ(first.deltaMs, 0.0);
  EXPECT_EQ(first.source, "");
  EXPECT_EQ(first.destination, "");
  EXPECT_FALSE(log.events[0].time.has_value());
  EXPECT_EQ(log.events[1].event.kind, "note_on");
  EXPECT_EQ(log.events[1].event.deltaMs, 3.0);
  EXPECT_TRUE(log.events[1].time.has_value());

  // No version at all reads as version 0 and is accepted.
  EXPECT_NO_THROW(MidiLog::fromJsonString(R"({"format": "midivelmora-log", "events": []})"));
}

TEST(MidiLogCsv, HeaderOrderQuotingAndChannelShift) {
  const std::string csv = sampleLog().toCsv();
  // Rows end in CRLF, but the line feed inside the sysex source stays as it is within its quotes.
  // Absent values leave their columns empty, so every row keeps nine columns.
  const std::string expected =
      "seq,time,kind,channel,note,velocity,source,destination,hex\r\n"
      "7,2025-03-14T09:05:11.000001,system_realtime,,,,\"Synth, \"\"Main\"\" Port\",,f8\r\n"
      "8,,note_on,16,60,100,MIDI Velmora,14:0,90 3c 64\r\n"
      "9,2025-03-14T09:05:12.000,sysex,,,,\"line\nbreak\",,f0 7e 7f 06 01 f7\r\n";
  EXPECT_EQ(csv, expected);

  MidiLog log;
  RecordedEvent e = noteOn(1, "a");
  e.raw.clear();
  e.kind = "odd,\rkind";
  log.events = {{e, std::nullopt}};
  EXPECT_EQ(log.toCsv(),
            "seq,time,kind,channel,note,velocity,source,destination,hex\r\n"
            "1,,\"odd,\rkind\",1,60,100,a,,\r\n");
}


// The streaming reader checks the document as a whole: the order of the
// keys does not change which error wins, the last of a repeated key counts,
// and a stream reads like the same text.
TEST(MidiLogRead, WholeDocumentRulesWhateverTheKeyOrder) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: reads, with `events` events
    std::size_t events = 0;
  };
  // A type error inside events is held back until the whole document is known: a wrong format, a
  // newer version or broken JSON wins over it, and a later events key replaces the earlier list
  // together with its error. Where kind and seq are both bad, seq is reported although kind comes
  // first. The number 3 before that event is skipped but still counted, hence event 2. An events
  // key nested in x is not the log's own.
  const Case cases[] = {
      {R"({"events": [{"seq": 1}], "format": "midivelmora-log"})", nullptr, 1},
      {R"({"events": [{"seq": "x"}], "format": "other"})", "not a MIDI Velmora log"},
      {R"({"events": [{"seq": "x"}], "format": "midivelmora-log", "version": 3})",
       "log version 3 is newer than supported (1)"},
      {R"({"format": "midivelmora-log", "events": [{"seq": "x"}], "oops")",
       "not a MIDI Velmora log (invalid JSON)"},
      {R"({"format": "midivelmora-log", "events": [{"seq": 1}, {"seq": 2}], "events": [{}]})",
       nullptr, 1},
      {R"({"format": "midivelmora-log", "events": [{"seq": 1}], "events": 5})",
       "log has no events"},
      {R"({"format": "midivelmora-log", "events": [{"seq": []}], "events": []})", nullptr, 0},
      {R"({"format": "midivelmora-log", "events": [{"seq": 1, "seq": "x"}]})",
       "type error: \"seq\" of event 1 must be a number, not string"},
      {R"({"format": "midivelmora-log", "events": [3, {"kind": {"a": [1]}, "seq": true}]})",
       "type error: \"seq\" of event 2 must be a number, not boolean"},
      {R"({"format": "midivelmora-log", "x": {"events": 1}, "events": [[{"seq": "x"}]]})",
       nullptr, 0},
  };
  for (const auto& c : cases) {
    try {
      const MidiLog log = MidiLog::fromJsonString(c.text);
      EXPECT_EQ(c.message, nullptr) << c.text;
      EXPECT_EQ(log.events.size(), c.events) << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(c.message, nullptr) << c.text << ": " << e.what();
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.text;
      }
    }
  }
}

TEST(MidiLogRead, AStreamReadsEventByEventAndStopsWhenAsked) {
  MidiLog big;
  // 3000 lies between 2 * 1024 and 3 * 1024, so stopping at the second question leaves 952 events
  // undelivered.
  for (int i = 0; i < 3000; ++i) {
    LoggedEvent e;
    e.event.seq = i;
    e.event.kind = "note_on";
    e.event.raw = {0x90, 60, 100};
    big.events.push_back(e);
  }
  const std::string text = big.toJsonString();
  std::istringstream in(text);
  MidiLogReader reader;
  std::vector<std::int64_t> seqs;
  reader.onEvent = [&](LoggedEvent&& e) { seqs.push_back(e.event.seq); };
  ASSERT_TRUE(reader.read(in));
  ASSERT_EQ(seqs.size(), 3000u);
  EXPECT_EQ(seqs[2999], 2999);

  // Asked every 1024 events: false stops the read there.
  seqs.clear();
  int asked = 0;
  // After 1024 events 1 < 2 lets the read go on; after 2048 events 2 < 2 is false, and read()
  // returns false instead of throwing.
  reader.keepGoing = [&] { return ++asked < 2; };
  std::istringstream again(text);
  EXPECT_FALSE(reader.read(again));
  EXPECT_EQ(seqs.size(), 2048u);
}

}  // namespace
}  // namespace qvr::ui
