// The capture files written while events arrive, against the whole-list
// writers of the Monitor (same bytes), on real files, and with the writing
// process killed in the middle.
#include "app/core/capture_stream.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "app/core/smf_export.h"

namespace qvr::ui {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CaptureStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("capture-stream-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

constexpr std::int64_t kT0 = 1'700'000'000'000'000;

// Events oldest first with their times: a note on with a comma in its
// source, a SysEx, a clock without channel, a note off 2.5 ms later.
std::vector<std::pair<LoggedEvent, std::int64_t>> sample() {
  auto make = [](std::int64_t seq, std::string kind, std::optional<int> ch, Bytes raw,
                 std::string source, std::int64_t at) {
    LoggedEvent l;
    l.event.seq = seq;
    l.event.kind = kind;
    l.event.type = parseEventKind(kind);
    l.event.channel = ch;
    if (kind == "note_on" || kind == "note_off") {
      l.event.note = raw[1];
      l.event.velocity = raw[2];
    }
    l.event.deltaMs = 1.25 * static_cast<double>(seq);
    l.event.raw = std::move(raw);
    l.event.source = std::move(source);
    l.time = LocalDateTime::fromUnixMicros(at);
    return std::pair{l, at};
  };
  return {make(7, "note_on", 0, {0x90, 60, 100}, "Synth, A", kT0),
          make(8, "sysex", std::nullopt, {0xF0, 0x41, 0x10, 0xF7}, "Synth, A", kT0 + 1000),
          make(9, "system_realtime", std::nullopt, {0xF8}, "Clock \"B\"", kT0 + 1500),
          make(10, "note_off", 0, {0x80, 60, 0}, "Synth, A", kT0 + 2500)};
}

MidiLog asLog() {
  MidiLog log;
  for (auto& [l, at] : sample()) log.events.insert(log.events.begin(), l);
  log.appVersion = "2.0.1";
  return log;
}

std::string write(CaptureFormat format, const std::string& file) {
  auto w = CaptureFileWriter::open(format, file, {.appVersion = "2.0.1"});
  for (auto& [l, at] : sample()) w->add(l, at);
  w->finish();
  return readFile(file);
}

// The document as the JSON library itself writes it.
std::string libraryText(const MidiLog& log) {
  return log.toJson().dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string withoutSavedAt(std::string text) {
  return std::regex_replace(text, std::regex("\"savedAt\": \"[^\"]*\""), "\"savedAt\": \"\"");
}

TEST_F(CaptureStreamTest, DocumentsAndCsvAreTheBytesOfTheWholeListWriters) {
  const MidiLog log = asLog();
  EXPECT_EQ(withoutSavedAt(write(CaptureFormat::midilog, path("a.midilog"))),
            withoutSavedAt(libraryText(log)));
  EXPECT_EQ(write(CaptureFormat::csv, path("a.csv")), log.toCsv());

  std::vector<SmfEvent> smf;
  for (auto& [l, at] : sample())
    smf.push_back({static_cast<double>(at - kT0) / 1000.0,
                   std::vector<std::uint8_t>(l.event.raw.begin(), l.event.raw.end())});
  const std::vector<std::uint8_t> expected = standardMidiFile(smf);
  EXPECT_EQ(write(CaptureFormat::mid, path("a.mid")), std::string(expected.begin(), expected.end()));
  // The side files are gone once the documents are complete.
  EXPECT_FALSE(fs::exists(path("a.midilog.part")));
  EXPECT_FALSE(fs::exists(path("a.mid.part")));
  EXPECT_FALSE(fs::exists(path("a.midilog.tmp")));
}

// A log larger than the blocks it is written in, with one event larger than
// a block: still the whole-list writer's bytes, whether memory holds all of
// it or its oldest events were set aside in the side file (bound 1: every
// chunk but the newest; 2 MiB: the huge SysEx's chunk and those before it).
TEST_F(CaptureStreamTest, ALongLogWithAHugeSysexIsWrittenNewestFirst) {
  std::vector<LoggedEvent> events;
  for (int i = 0; i < 20000; ++i) {
    LoggedEvent& l = events.emplace_back();
    l.event.seq = i + 1;
    l.event.kind = i == 7000 ? "sysex" : "control_change";
    if (i == 7000) {
      l.event.raw.assign(200000, 0x11);
      l.event.raw.front() = 0xF0;
      l.event.raw.back() = 0xF7;
    } else {
      l.event.channel = i % 16;
      l.event.raw = {Byte(0xB0 | (i % 16)), 7, Byte(i % 128)};
    }
    l.event.source = "Port " + std::to_string(i % 3);
    l.time = LocalDateTime::fromUnixMicros(kT0 + i * 100);
  }
  MidiLog log;
  log.events.assign(events.rbegin(), events.rend());
  const std::string expected = withoutSavedAt(libraryText(log));
  for (const std::size_t bound : {CaptureFileWriter::Options{}.memoryBytes, std::size_t{1},
                                  std::size_t{2} << 20}) {
    SCOPED_TRACE(bound);
    CaptureFileWriter::Options options;
    options.memoryBytes = bound;
    auto w = CaptureFileWriter::open(CaptureFormat::midilog, path("long.midilog"), options);
    for (std::size_t i = 0; i < events.size(); ++i)
      w->add(events[i], kT0 + static_cast<std::int64_t>(i) * 100);
    EXPECT_EQ(fs::exists(path("long.midilog.part")), bound < (3u << 20));
    EXPECT_EQ(fs::file_size(path("long.midilog")), 0u);  // nothing half-written
    w->finish();
    const std::string written = readFile(path("long.midilog"));
    EXPECT_GT(written.size(), 3u << 20);
    // Compared without a diff of megabytes: the first byte that differs.
    const std::string got = withoutSavedAt(written);
    EXPECT_TRUE(got == expected)
        << "sizes " << got.size() << " and " << expected.size() << ", first difference at "
        << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_FALSE(fs::exists(path("long.midilog.part")));
    EXPECT_FALSE(fs::exists(path("long.midilog.tmp")));
  }
}

// A track longer than the pieces it goes to the disk in: the whole-list
// writer's bytes, the header's lengths written last; the target stays empty
// until then.
TEST_F(CaptureStreamTest, ALongMidiFileIsTheWholeListWritersBytes) {
  auto w = CaptureFileWriter::open(CaptureFormat::mid, path("long.mid"), {});
  std::vector<SmfEvent> smf;
  for (int i = 0; i < 100000; ++i) {
    LoggedEvent l;
    l.event.raw = {Byte(0x90 | (i % 16)), Byte(i % 128), Byte(1 + i % 127)};
    const std::int64_t at = kT0 + i * 137;
    w->add(l, at);
    smf.push_back({static_cast<double>(at - kT0) / 1000.0,
                   std::vector<std::uint8_t>(l.event.raw.begin(), l.event.raw.end())});
  }
  EXPECT_GT(fs::file_size(path("long.mid.tmp")), 256u << 10);
  EXPECT_EQ(fs::file_size(path("long.mid")), 0u);
  w->finish();
  const std::vector<std::uint8_t> expected = standardMidiFile(smf);
  const std::string got = readFile(path("long.mid"));
  EXPECT_TRUE(got == std::string(expected.begin(), expected.end()))
      << "sizes " << got.size() << " and " << expected.size();
  EXPECT_FALSE(fs::exists(path("long.mid.tmp")));
}

// The event objects written directly are the bytes the JSON library writes,
// compact and indented, for the strings and numbers that need care.
TEST(EventJson, TheLibrarysBytesCompactAndIndented) {
  std::vector<LoggedEvent> cases;
  for (const char* source : {"plain", "quote \" and \\ back", "tab\tnew\nline\x01\x1f",
                             "Clé · 鍵盤", "bad \xff\xfe utf-8", ""}) {
    LoggedEvent l;
    l.event.seq = 42;
    l.event.kind = "note_on";
    l.event.source = source;
    l.event.destination = source;
    l.event.raw = {0x90, 60, 100};
    cases.push_back(l);
  }
  for (double delta : {0.0, 1.0, 20.833, 1e-7, 123456789012345.0, 1e21, 0.1 + 0.2, -0.0, -2.5,
                       5e-324, 1.7976931348623157e308, std::numeric_limits<double>::quiet_NaN(),
                       -std::numeric_limits<double>::infinity()}) {
    LoggedEvent l;
    l.event.seq = -3;
    l.event.kind = "unknown";
    l.event.deltaMs = delta;
    l.event.channel = 15;
    l.event.note = 0;
    l.event.velocity = 127;
    l.time = LocalDateTime::fromUnixMicros(kT0 + 123456);
    cases.push_back(l);
  }
  // Times to the millisecond and beyond four-digit years; a long message.
  for (const LocalDateTime& time :
       {LocalDateTime{2025, 3, 14, 9, 5, 12, 345'000}, LocalDateTime{12345, 1, 2, 3, 4, 5, 6}}) {
    LoggedEvent l;
    l.event.seq = std::numeric_limits<std::int64_t>::min();
    l.event.kind = "sysex";
    l.event.raw = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xFF, 0x80, 0xF7};
    l.time = time;
    cases.push_back(l);
  }
  using Json = nlohmann::ordered_json;
  for (const LoggedEvent& l : cases) {
    std::string compact;
    appendLoggedEventJson(compact, l);
    EXPECT_EQ(compact, loggedEventJson(l).dump(-1, ' ', false, Json::error_handler_t::replace))
        << l.event.source << " " << l.event.deltaMs;
    // Indented as an element of the events array.
    Json wrapper = Json::object();
    wrapper["a"] = Json::array({loggedEventJson(l)});
    const std::string expected = wrapper.dump(1, ' ', false, Json::error_handler_t::replace);
    std::string pretty = "{\n \"a\": [\n  ";
    appendLoggedEventJson(pretty, l, 2);
    pretty += "\n ]\n}";
    EXPECT_EQ(pretty, expected) << l.event.source << " " << l.event.deltaMs;
  }
}

TEST_F(CaptureStreamTest, EmptyCapturesAreValidDocuments) {
  auto w = CaptureFileWriter::open(CaptureFormat::midilog, path("e.midilog"), {});
  w->finish();
  EXPECT_TRUE(MidiLog::fromJsonString(readFile(path("e.midilog"))).events.empty());
  MidiLog empty;
  EXPECT_EQ(withoutSavedAt(readFile(path("e.midilog"))), withoutSavedAt(libraryText(empty)));
  CaptureFileWriter::open(CaptureFormat::csv, path("e.csv"), {})->finish();
  EXPECT_EQ(readFile(path("e.csv")), std::string(csvHeaderLine()));
}

TEST_F(CaptureStreamTest, JsonLinesHoldOneMidilogEventPerLineAndTextLinesTheCopiedLine) {
  const std::string jsonl = write(CaptureFormat::jsonl, path("a.jsonl"));
  std::istringstream in(jsonl);
  std::string line;
  std::vector<LoggedEvent> read;
  while (std::getline(in, line)) {
    const std::string doc = R"({"format":"midivelmora-log","events":[)" + line + "]}";
    read.push_back(MidiLog::fromJsonString(doc).events.at(0));
  }
  ASSERT_EQ(read.size(), 4u);
  const auto events = sample();
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], events[i].first) << i;

  const std::string text = write(CaptureFormat::text, path("a.txt"));
  const std::string time = clockTimeMicros(LocalDateTime::fromUnixMicros(kT0 + 2500));
  EXPECT_EQ(time.size(), 15u);
  EXPECT_NE(text.find(time + "\tSynth, A\t\t1\tNote Off\tC4 (60) · vel 0\t80 3c 00\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\tSynth, A\t\t\tSysEx\tRoland · 4 bytes\tf0 41 10 f7\n"), std::string::npos);
}

TEST_F(CaptureStreamTest, UnwritablePlacesFailWithTheFileAndTheReason) {
  for (CaptureFormat f : {CaptureFormat::jsonl, CaptureFormat::midilog}) {
    try {
      CaptureFileWriter::open(f, path("no/such/dir/x"), {});
      ADD_FAILURE() << "opened";
    } catch (const CaptureFileError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot create " + path("no/such/dir/x") + ": No such file or directory");
    }
  }
}

TEST(NumberedPath, NumberGoesBeforeTheExtension) {
  EXPECT_EQ(numberedPath("cap.jsonl", 1), "cap-0001.jsonl");
  EXPECT_EQ(numberedPath("/a.b/cap", 12), "/a.b/cap-0012");
  EXPECT_EQ(numberedPath("dir/.hidden", 3), "dir/.hidden-0003");
  EXPECT_EQ(numberedPath("x.tar.gz", 2), "x.tar-0002.gz");
}

TEST_F(CaptureStreamTest, RotationBySizeAndByTimeGivesCompleteNumberedFiles) {
  {
    RotatingCaptureWriter w(CaptureFormat::csv, path("r.csv"), {}, 150, 0);
    for (int round = 0; round < 3; ++round)
      for (auto& [l, at] : sample()) w.add(l, at);
    w.finish();
    EXPECT_GT(w.files(), 2);
    std::size_t lines = 0;
    for (int n = 1; n <= w.files(); ++n) {
      const std::string text = readFile(numberedPath(path("r.csv"), n));
      EXPECT_EQ(text.rfind(std::string(csvHeaderLine()), 0), 0u) << n;
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
      // A file is closed once it reaches the size: one event beyond at most.
      EXPECT_LT(text.size(), 150u + 80u) << n;
      for (char c : text) lines += c == '\n';
      --lines;  // its header
    }
    EXPECT_EQ(lines, 12u);
    EXPECT_FALSE(fs::exists(numberedPath(path("r.csv"), w.files() + 1)));
  }
  {
    // 1 ms per file: the four events span 2.5 ms, so files start at 0, 1.5 and 2.5 ms.
    RotatingCaptureWriter w(CaptureFormat::midilog, path("t.midilog"), {}, 0, 1000);
    for (auto& [l, at] : sample()) w.add(l, at);
    w.finish();
    ASSERT_EQ(w.files(), 3);
    std::vector<std::int64_t> seqs;
    for (int n = 1; n <= 3; ++n) {
      const MidiLog log = MidiLog::fromJsonString(readFile(numberedPath(path("t.midilog"), n)));
      for (auto it = log.events.rbegin(); it != log.events.rend(); ++it) seqs.push_back(it->event.seq);
    }
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{7, 8, 9, 10}));
  }
}

// A writer process killed at an arbitrary moment while it rotates JSON Lines
// files: every file holds only complete, valid lines (the last one may end
// without its line break only if the kill fell inside a write, which a
// whole-buffer write to a regular file does not allow).
TEST_F(CaptureStreamTest, KilledMidRecordingLeavesOnlyValidLines) {
  const std::string base = path("k.jsonl");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RotatingCaptureWriter w(CaptureFormat::jsonl, base, {}, 20'000, 0);
    for (std::int64_t i = 0;; ++i) {
      for (auto [l, at] : sample()) {
        l.event.seq = i * 4 + l.event.seq;
        w.add(l, at);
      }
      if (i % 16 == 0) w.flush();
    }
  }
  // Until the third file has begun.
  for (int i = 0; i < 500 && !fs::exists(numberedPath(base, 3)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::int64_t expectSeq = 7;
  int files = 0;
  for (int n = 1; fs::exists(numberedPath(base, n)); ++n, ++files) {
    const std::string text = readFile(numberedPath(base, n));
    if (n < 3) {
      ASSERT_EQ(text.back(), '\n') << n;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no line break: not a complete line
      const auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j.at("seq").get<std::int64_t>(), expectSeq++) << "file " << n;
      EXPECT_TRUE(j.contains("raw") && j.contains("source") && j.contains("deltaMs"));
    }
  }
  EXPECT_GE(files, 3);
  EXPECT_GT(expectSeq, 100);
}

}  // namespace
}  // namespace qvr::ui
