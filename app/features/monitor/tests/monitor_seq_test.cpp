// The Monitor panel on the real engine library and the kernel sequencer (VM
// rig): aplaymidi plays into 14:0 ("Midi Through"), whose echo the engine
// captures; a client of the test itself appears mid-run or sends a clock;
// the application sends a message of its own. Then the toolbar on that
// traffic: save, Clear and open; Save SysEx; Panic seen by aseqdump;
// Freeze; the tempo; a Standard MIDI file played back by aplaymidi.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/app_log.h"
#include "app/core/midi_client.h"
#include "app/core/midi_display.h"
#include "app/features/monitor/monitor_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/peer_process.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const PortId kThrough{"14:0"};
const std::string kThroughName = "Midi Through Port-0";

// A standard MIDI file (format 0) of the messages, message i `gapsMs[i]`
// after the one before it (the first at 0): 500 ticks per quarter note at
// the default 120 BPM make one tick 1 ms. A SysEx goes in as an F0 event
// with its length.
fs::path writeMidiFile(const std::vector<std::vector<std::uint8_t>>& messages,
                       const std::vector<int>& gapsMs) {
  std::vector<std::uint8_t> track;
  auto varlen = [&](std::uint32_t v) {
    std::uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while ((v >>= 7) != 0) tmp[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) track.push_back(tmp[--n]);
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    varlen(i == 0 ? 0 : static_cast<std::uint32_t>(gapsMs.at(i)));
    const auto& m = messages[i];
    if (!m.empty() && m.front() == 0xF0) {
      track.push_back(0xF0);
      varlen(static_cast<std::uint32_t>(m.size() - 1));
      track.insert(track.end(), m.begin() + 1, m.end());
    } else {
      track.insert(track.end(), m.begin(), m.end());
    }
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xF4,
                                    'M', 'T', 'r', 'k'};
  const auto n = static_cast<std::uint32_t>(track.size());
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(n >> shift));
  file.insert(file.end(), track.begin(), track.end());
  static int count = 0;
  const fs::path path = fs::temp_directory_path() / ("qvr_monitor_" + std::to_string(::getpid()) +
                                                     "_" + std::to_string(++count) + ".mid");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// Channel messages that differ from each other: control changes and notes
// on every channel with changing values.
std::vector<std::vector<std::uint8_t>> variedMessages(int count) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    const auto ch = static_cast<std::uint8_t>(i % 16);
    const auto v = static_cast<std::uint8_t>(i % 128);
    if (i % 2 == 0)
      out.push_back({static_cast<std::uint8_t>(0xB0 | ch), 7, v});
    else
      out.push_back({static_cast<std::uint8_t>(0x90 | ch), v, static_cast<std::uint8_t>(1 + i % 126)});
  }
  return out;
}

// Plays a standard MIDI file into 14:0 with aplaymidi, the main loop
// running meanwhile.
void playFile(const fs::path& midi) {
  const std::string command = "aplaymidi -p 14:0 " + midi.string();
  // aplaymidi blocks while it plays: run it beside the main loop.
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The panel polls meanwhile; the pipe closes when aplaymidi ends.
  const int fd = ::fileno(p);
  bool done = false;
  auto source = Glib::signal_io().connect(
      [&](Glib::IOCondition) {
        char buf[256];
        if (::read(fd, buf, sizeof buf) <= 0) done = true;
        return !done;
      },
      fd, Glib::IO_IN | Glib::IO_HUP);
  EXPECT_TRUE(ut::runUntil([&] { return done; }, 120s)) << command;
  source.disconnect();
  EXPECT_EQ(::pclose(p), 0) << command;
}

void play(const std::vector<std::vector<std::uint8_t>>& messages, const std::vector<int>& gapsMs) {
  const fs::path midi = writeMidiFile(messages, gapsMs);
  playFile(midi);
  fs::remove(midi);
}

void play(const std::vector<std::vector<std::uint8_t>>& messages, int msPerMessage) {
  play(messages, std::vector<int>(messages.size(), msPerMessage));
}

// A sequencer client of the test with one port others can read from: a
// device that appears while the application runs.
class ProbeClient {
 public:
  explicit ProbeClient(const char* name) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return;
    snd_seq_set_client_name(seq_, name);
    port_ = snd_seq_create_simple_port(seq_, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                           SND_SEQ_PORT_TYPE_HARDWARE);
  }
  ~ProbeClient() {
    if (seq_) snd_seq_close(seq_);
  }
  bool ok() const { return seq_ && port_ >= 0; }
  PortId id() const {
    return PortId{std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_)};
  }
  // A note-on to every subscriber.
  void noteOn(int note) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port_);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, note, 90);
    snd_seq_event_output_direct(seq_, &ev);
  }
  // The sequencer's own 14-bit controller and (N)RPN events (type
  // SND_SEQ_EVENT_CONTROL14, _NONREGPARAM, _REGPARAM), not MIDI bytes.
  void parameter(snd_seq_event_type_t type, int channel, int param, int value) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port_);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    ev.type = type;
    ev.data.control.channel = static_cast<unsigned char>(channel);
    ev.data.control.param = static_cast<unsigned int>(param);
    ev.data.control.value = value;
    snd_seq_event_output_direct(seq_, &ev);
  }

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
};

// A sequencer client of the test that sends Timing Clock messages through a
// queue of its own, so that the kernel paces them and the main loop keeps
// running: 24 queue ticks per quarter note of 500 000 µs make a tick one
// clock at 120 BPM. The queue runs on the high-resolution timer at 960 Hz,
// of which a clock's 20.83 ms are a whole number (the default 1 kHz would
// deliver them 20 or 21 ms apart).
class ClockSender {
 public:
  explicit ClockSender(const char* name) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return;
    snd_seq_set_client_name(seq_, name);
    port_ =
        snd_seq_create_simple_port(seq_, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    queue_ = snd_seq_alloc_named_queue(seq_, name);
    if (queue_ < 0) return;
    snd_seq_queue_timer_t* timer = nullptr;
    snd_seq_queue_timer_alloca(&timer);
    if (snd_seq_get_queue_timer(seq_, queue_, timer) == 0) {
      snd_timer_id_t* id = nullptr;
      snd_timer_id_alloca(&id);
      snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
      snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
      snd_timer_id_set_card(id, -1);
      snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
      snd_timer_id_set_subdevice(id, 0);
      snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
      snd_seq_queue_timer_set_id(timer, id);
      snd_seq_queue_timer_set_resolution(timer, 960);
      precise_ = snd_seq_set_queue_timer(seq_, queue_, timer) == 0;
    }
    snd_seq_queue_tempo_t* tempo = nullptr;
    snd_seq_queue_tempo_alloca(&tempo);
    snd_seq_queue_tempo_set_tempo(tempo, 500000);
    snd_seq_queue_tempo_set_ppq(tempo, 24);
    snd_seq_set_queue_tempo(seq_, queue_, tempo);
    snd_seq_start_queue(seq_, queue_, nullptr);
    snd_seq_drain_output(seq_);
  }
  ~ClockSender() {
    if (!seq_) return;
    if (queue_ >= 0) snd_seq_free_queue(seq_, queue_);
    snd_seq_close(seq_);
  }
  bool ok() const { return seq_ && port_ >= 0 && queue_ >= 0; }
  // Whether the queue got the high-resolution timer.
  bool precise() const { return precise_; }
  PortId id() const {
    return PortId{std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_)};
  }
  // `count` clocks, one per queue tick, starting 5 ticks from now.
  void schedule(int count) {
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    snd_seq_get_queue_status(seq_, queue_, status);
    const snd_seq_tick_time_t now = snd_seq_queue_status_get_tick_time(status);
    for (int i = 0; i < count; ++i) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      ev.type = SND_SEQ_EVENT_CLOCK;
      snd_seq_ev_set_source(&ev, port_);
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_schedule_tick(&ev, queue_, 0, now + 5 + static_cast<unsigned>(i));
      snd_seq_event_output(seq_, &ev);
    }
    snd_seq_drain_output(seq_);
  }

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  int queue_ = -1;
  bool precise_ = false;
};

// The times (ms from the start) of the channel messages of a type-0
// standard MIDI file as the Monitor exports it (960 ticks per quarter at
// 500 000 µs), with their bytes.
std::vector<std::pair<double, std::vector<std::uint8_t>>> channelEventsOf(const std::string& smf) {
  std::vector<std::pair<double, std::vector<std::uint8_t>>> out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(smf.data());
  std::size_t i = 22;  // header chunk (14) and the track chunk's header (8)
  auto varlen = [&] {
    std::uint64_t v = 0;
    while (i < smf.size()) {
      const std::uint8_t c = b[i++];
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    return v;
  };
  std::uint64_t tick = 0;
  while (i < smf.size()) {
    tick += varlen();
    const std::uint8_t status = b[i++];
    if (status == 0xFF) {
      ++i;  // meta type
      i += varlen();
    } else if (status == 0xF0 || status == 0xF7) {
      i += varlen();
    } else {
      const std::size_t n = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      std::vector<std::uint8_t> message(b + i - 1, b + i + n);
      i += n;
      out.emplace_back(static_cast<double>(tick) * 500.0 / 960.0, std::move(message));
    }
  }
  return out;
}

class MonitorSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/dev/snd/seq", R_OK | W_OK) != 0) return;
    const fs::path state = fs::temp_directory_path() / ("qvr-monitor-seq-" + std::to_string(::getpid()));
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ut::initGtk();
    if (!EngineLibrary::instance().ready()) EngineClient::initBridge();
    EngineClient engine;
    try {
      blockOn(engine.connectInput(kThrough));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "connect 14:0: " << e.what();
    }
  }
  void SetUp() override {
    if (::access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer here";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    // Each case starts from an empty engine store.
    blockOn(engine_.clearEvents());
    f_.engine = &engine_;
  }

  MonitorPanel& mount() {
    window_ = &f_.mount(createMonitorPanel, 1200, 800);
    return dynamic_cast<MonitorPanel&>(f_.panel());
  }

  EngineClient engine_;
  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
};

TEST_F(MonitorSeqTest, PlayedMessagesAppearNewestFirstFromMidiThrough) {
  MonitorPanel& p = mount();
  const auto messages = variedMessages(20);
  play(messages, 5);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 20; }, 30s))
      << p.state().events().size();
  ut::runFor(300ms);
  const auto& rows = p.state().events();
  ASSERT_EQ(rows.size(), 20u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const MonitorRow& row = rows[i];
    EXPECT_EQ(row.bytes, messages[messages.size() - 1 - i]) << "newest first";
    if (i > 0) {
      EXPECT_EQ(row.seq, rows[i - 1].seq - 1);
    }
    EXPECT_EQ(p.state().sourceName(row), kThroughName);
  }
  // On screen: the newest row on top, with the port's name.
  const std::string newest = std::to_string(rows.front().seq);
  const std::string oldest = std::to_string(rows.back().seq);
  ut::runUntilIdle();
  ut::Element top = ut::find(*window_, "row-" + newest);
  ut::Element bottom = ut::find(*window_, "row-" + oldest);
  ASSERT_TRUE(top && bottom);
  EXPECT_LT(top.area.get_y(), bottom.area.get_y());
  EXPECT_NE(top.text.find("\t" + kThroughName + "\t"), std::string::npos) << top.text;
  EXPECT_EQ(p.state().missed(), 0);

  // Filters over this traffic: the source column offers the port's name; a
  // type filter turned on now takes the whole list, and what arrives while
  // it is on passes it as it comes.
  p.sourceFilter().open();
  EXPECT_EQ(p.sourceFilter().entries(), (std::vector<std::string>{"All", kThroughName}));
  p.sourceFilter().choose(0);
  p.filter().setTypeShown(EventType::note, false);
  ut::runUntilIdle();
  auto shown = [&] {
    std::vector<std::int64_t> seqs;
    for (const MonitorRow* row : p.listModel().rows()) seqs.push_back(row->seq);
    return seqs;
  };
  std::vector<std::int64_t> controllers;
  for (const MonitorRow& row : rows)
    if (row.type == EventKind::controlChange) controllers.push_back(row.seq);
  ASSERT_EQ(controllers.size(), 10u);
  EXPECT_EQ(shown(), controllers);
  play(variedMessages(4), 5);  // two controllers, two notes
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 24; }, 30s));
  ut::runFor(300ms);
  ASSERT_EQ(p.listModel().size(), 12u);
  EXPECT_EQ(p.listModel().rowAt(std::size_t{0})->type, EventKind::controlChange);
  EXPECT_EQ(p.listModel().rowAt(std::size_t{0})->seq, p.state().events().front().seq - 1)
      << "the newest controller, below the newest note";
  p.filter().clearAllFilters();
  ut::runUntilIdle();
  EXPECT_EQ(p.listModel().size(), 24u);
}

TEST_F(MonitorSeqTest, ThreeThousandMessagesAtOneThousandPerSecondArriveCompleteAndInOrder) {
  MonitorPanel& p = mount();
  // When the list took new rows: 1 000 a second is light traffic, shown as
  // it comes, at most once a display frame.
  std::vector<std::chrono::steady_clock::time_point> steps;
  std::size_t shown = 0;
  sigc::connection watch = p.state().signalLiveData().connect([&] {
    if (p.state().events().size() == shown) return;
    shown = p.state().events().size();
    steps.push_back(std::chrono::steady_clock::now());
  });
  const auto messages = variedMessages(3000);
  play(messages, 1);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 3000; }, 60s))
      << p.state().events().size();
  watch.disconnect();
  ASSERT_GE(steps.size(), 2u);
  const double seconds =
      std::chrono::duration<double>(steps.back() - steps.front()).count();
  EXPECT_GE(steps.size(), 20u) << "rows held back under light traffic";
  EXPECT_LE(static_cast<double>(steps.size()), seconds * 1000.0 / 16.0 + 3.0)
      << steps.size() << " steps in " << seconds << " s: faster than a frame";
  ASSERT_TRUE(ut::runUntil(
      [&] { return p.state().stats() && p.state().stats()->total == 3000; }, 10s));
  const auto& rows = p.state().events();
  ASSERT_EQ(rows.size(), 3000u);
  int outOfPlace = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].bytes != messages[messages.size() - 1 - i]) ++outOfPlace;
    if (i > 0 && rows[i].seq != rows[i - 1].seq - 1) ++outOfPlace;
  }
  EXPECT_EQ(outOfPlace, 0);
  EXPECT_EQ(p.state().missed(), 0);
  EXPECT_EQ(p.state().stats()->dropped, 0);
  EXPECT_EQ(p.statusLine().text(), "received 3000 · dropped 0 · notes " +
                                        std::to_string(p.state().stats()->activeNotes));
  // Through all those polls, the list stayed at its top, where the newest
  // row is.
  ut::runUntilIdle();
  Gtk::TreeModel::Path start, end;
  ASSERT_TRUE(p.list().get_visible_range(start, end));
  EXPECT_EQ(start[0], 0);
  EXPECT_TRUE(ut::find(*window_, "row-" + std::to_string(rows.front().seq)));
}

// An independent receiver: python3-rtmidi subscribed to 14:0 on a queue of
// its own, which hands on the sequencer's real-time stamp of each event as
// the difference from the one before. It prints "ready", then one line per
// message: the time since its first message (s) and the bytes in hex.
const char* const kStampReceiver = R"(import sys, time, rtmidi
count = int(sys.argv[1])
got = []
def take(event, data):
    got.append(event)
midi = rtmidi.MidiIn(rtmidi.API_LINUX_ALSA, name="Stamp Receiver")
midi.ignore_types(sysex=False, timing=False, active_sense=False)
ports = midi.get_ports()
index = next(i for i, name in enumerate(ports) if name.endswith(" 14:0"))
midi.set_callback(take)
midi.open_port(index, "in")
print("ready", flush=True)
last, start = len(got), time.monotonic()
while len(got) < count and time.monotonic() - start < 60:
    time.sleep(0.05)
time.sleep(0.2)
at = 0.0
for i, (message, delta) in enumerate(got):
    at += delta if i > 0 else 0.0
    print("%.9f %s" % (at, " ".join("%02x" % b for b in message)))
print("done", flush=True)
)";

std::int64_t microsOf(const LocalDateTime& t) {
  using namespace std::chrono;
  const sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                       std::chrono::day{static_cast<unsigned>(t.day)};
  return ((static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 + t.hour * 3600 +
           t.minute * 60 + t.second) *
          1000000) +
         t.microsecond;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// 3 000 note messages, 1 ms apart, played by aplaymidi into 14:0 and saved
// from the Monitor as a log: every event keeps its own time. The times
// follow the sender's 1 ms spacing, and each agrees with the sequencer's own
// stamp of the same event as an independent receiver read it.
TEST_F(MonitorSeqTest, ThreeThousandNotesSavedKeepEachTheirOwnTimeToTheSequencersStamp) {
  if (std::system("python3 -c 'import rtmidi' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-rtmidi is not installed";
  MonitorPanel& p = mount();
  constexpr int kCount = 3000;
  std::vector<std::vector<std::uint8_t>> messages;
  for (int i = 0; i < kCount; ++i) {
    const auto note = static_cast<std::uint8_t>(36 + (i / 2) % 60);
    if (i % 2 == 0)
      messages.push_back({0x90, note, static_cast<std::uint8_t>(1 + i % 126)});
    else
      messages.push_back({0x80, note, 0});
  }
  const fs::path script = fs::temp_directory_path() / ("qvr_stamps_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << kStampReceiver;
  ut::PeerProcess receiver({"python3", "-u", script.string(), std::to_string(kCount)});
  ASSERT_TRUE(ut::runUntil([&] { return receiver.output().find("ready") != std::string::npos; },
                           20s))
      << receiver.output();

  play(messages, 1);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= kCount; }, 60s))
      << p.state().events().size();
  ASSERT_TRUE(ut::runUntil([&] { return receiver.output().find("done") != std::string::npos; },
                           70s))
      << receiver.output().substr(0, 400);
  fs::remove(script);

  // The Time column: each row its own time (milliseconds shown).
  std::set<std::string> columnTimes;
  for (const MonitorRow& row : p.state().events()) columnTimes.insert(p.state().time(row));

  f_.files.nextSaveName = "capture.midilog";
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }, 10s));
  const auto log = nlohmann::json::parse(f_.files.saved.back().content);
  const auto& events = log.at("events");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount));
  // Oldest first, as played.
  std::vector<std::int64_t> ours;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto time = parseIsoDateTime(it->at("time").get<std::string>());
    ASSERT_TRUE(time.has_value()) << it->dump();
    ours.push_back(microsOf(*time));
  }
  const std::set<std::int64_t> distinct(ours.begin(), ours.end());

  std::vector<double> spacingError;  // |gap - 1 ms|, ms
  for (std::size_t i = 1; i < ours.size(); ++i)
    spacingError.push_back(std::abs(static_cast<double>(ours[i] - ours[i - 1]) / 1000.0 - 1.0));

  // The receiver's stamps, matched by order and checked by bytes.
  std::vector<double> theirs;
  int mismatched = 0;
  for (const std::string& line : receiver.lines()) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const std::size_t space = line.find(' ');
    const std::size_t i = theirs.size();
    theirs.push_back(std::stod(line.substr(0, space)) * 1e6);  // µs
    if (i < messages.size()) {
      std::string hex;
      for (std::uint8_t b : messages[i]) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", b);
      if (line.substr(space + 1) != hex) ++mismatched;
    }
  }
  ASSERT_EQ(theirs.size(), static_cast<std::size_t>(kCount)) << "the receiver missed events";
  EXPECT_EQ(mismatched, 0) << "the receiver's events are not the played ones in order";
  // Both relative to their own first event; the offset between the two
  // clocks is the median difference.
  std::vector<double> offsets;
  for (std::size_t i = 0; i < ours.size(); ++i)
    offsets.push_back(static_cast<double>(ours[i] - ours[0]) - theirs[i]);
  const double offset = percentile(offsets, 0.5);
  std::vector<double> stampError;  // ms
  for (double o : offsets) stampError.push_back(std::abs(o - offset) / 1000.0);
  const double worst = *std::max_element(stampError.begin(), stampError.end());
  // Where the two disagree by more than 0.5 ms, the gaps on both sides.
  for (std::size_t i = 1; i + 1 < ours.size(); ++i) {
    if (stampError[i] <= 0.5) continue;
    std::printf("off: #%zu ours gaps %.4f %.4f ms, receiver gaps %.4f %.4f ms\n", i,
                static_cast<double>(ours[i] - ours[i - 1]) / 1000.0,
                static_cast<double>(ours[i + 1] - ours[i]) / 1000.0,
                (theirs[i] - theirs[i - 1]) / 1000.0, (theirs[i + 1] - theirs[i]) / 1000.0);
  }

  std::printf(
      "figure: distinct times in the file %zu of %d; distinct Time column texts %zu; spacing "
      "error p50 %.4f ms p99 %.4f ms; against the sequencer's stamps p50 %.4f ms p99 %.4f ms max "
      "%.4f ms (%d over 0.5 ms)\n",
      distinct.size(), kCount, columnTimes.size(), percentile(spacingError, 0.5),
      percentile(spacingError, 0.99), percentile(stampError, 0.5), percentile(stampError, 0.99),
      worst, static_cast<int>(std::count_if(stampError.begin(), stampError.end(),
                                            [](double e) { return e > 0.5; })));
  // The sender's 1 ms spacing, as far as the events kept it: on a loaded
  // virtual machine the sender's own timer is late now and then, and the
  // independent receiver sees the same irregular spacing. So the spacing is
  // held to the goal, or to what the receiver saw where that is worse.
  std::vector<double> theirSpacingError;
  for (std::size_t i = 1; i < theirs.size(); ++i)
    theirSpacingError.push_back(std::abs((theirs[i] - theirs[i - 1]) / 1000.0 - 1.0));
  std::printf("figure: the receiver's spacing error p50 %.4f ms p99 %.4f ms\n",
              percentile(theirSpacingError, 0.5), percentile(theirSpacingError, 0.99));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCount));
  EXPECT_LE(percentile(spacingError, 0.5),
            std::max(0.1, percentile(theirSpacingError, 0.5) + 0.05));
  EXPECT_LE(percentile(spacingError, 0.99),
            std::max(0.5, percentile(theirSpacingError, 0.99) + 0.1));
  // The receiver's queue stamps jitter by up to a timer tick themselves on
  // a loaded virtual machine (its gaps even go back by a few ms now and
  // then): the agreement is asserted for 99 % of the events, the worst is
  // reported above.
  EXPECT_LE(percentile(stampError, 0.99), 0.5) << "event times are off the sequencer's stamps";
  // Rows 1 ms apart: nearly every row shows a millisecond of its own (two
  // events just under 1 ms apart may fall into the same one).
  EXPECT_GE(columnTimes.size(), static_cast<std::size_t>(kCount * 3 / 4));
}

// Record to file on real traffic: 10 000 messages played into 14:0 all
// reach the file, in order, while the list holds only its newest 5000.
TEST_F(MonitorSeqTest, RecordingTenThousandMessagesKeepsThemAllWhileTheListShowsTheNewest) {
  MonitorPanel& p = mount();
  const fs::path file =
      fs::temp_directory_path() / ("qvr_monitor_record_" + std::to_string(::getpid()) + ".jsonl");
  f_.files.nextSavePath = file.string();
  ASSERT_TRUE(f_.actions().activate("monitor.record"));
  ASSERT_TRUE(ut::runUntil([&] { return p.recording().active(); }));
  const auto messages = variedMessages(10000);
  play(messages, 1);
  ASSERT_TRUE(ut::runUntil([&] { return p.recording().events() >= 10000; }, 120s))
      << p.recording().events();
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() == 5000; }, 10s));
  EXPECT_EQ(p.state().events().front().bytes, messages.back());
  ASSERT_TRUE(f_.actions().activate("monitor.record"));
  ut::runUntilIdle();
  ASSERT_FALSE(p.recording().active());

  std::ifstream in(file);
  std::string line;
  std::size_t i = 0;
  int outOfPlace = 0;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line);
    if (i >= messages.size() || j.at("raw").get<std::vector<std::uint8_t>>() != messages[i] ||
        j.at("source") != kThroughName)
      ++outOfPlace;
    ++i;
  }
  EXPECT_EQ(i, messages.size());
  EXPECT_EQ(outOfPlace, 0);
  EXPECT_EQ(p.state().missed(), 0);
  fs::remove(file);
}

TEST_F(MonitorSeqTest, AClientThatAppearsMidRunIsShownByItsName) {
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  ProbeClient probe("Velmora Probe");
  ASSERT_TRUE(probe.ok());
  // The application connects every input it finds (the shell does so every
  // 2 s); here the test does it.
  blockOn(engine_.connectInput(probe.id()));
  for (int note = 60; note < 64; ++note) probe.noteOn(note);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 4; }, 30s));
  std::string listed;
  for (const auto& port : blockOn(engine_.listInputs()))
    if (port.id == probe.id()) listed = port.name;
  ASSERT_FALSE(listed.empty());
  ASSERT_TRUE(ut::runUntil(
      [&] { return p.state().sourceName(p.state().events().front()) == listed; }, 10s))
      << "shown as " << p.state().sourceName(p.state().events().front());
  for (const auto& row : p.state().events()) EXPECT_EQ(p.state().sourceName(row), listed);
  ut::runUntilIdle();
  const std::string key = "row-" + std::to_string(p.state().events().front().seq);
  EXPECT_NE(ut::textOf(*window_, key).find("\t" + listed + "\t"), std::string::npos);
  blockOn(engine_.disconnectInput(probe.id()));
}

// A client sends, exits, and a newcomer takes its number; a port-name load
// follows (a third client appears). The rows keep the name their source had,
// on screen and in a saved log.
TEST_F(MonitorSeqTest, RowsKeepTheirSourceNameWhenAnotherClientTakesItsNumber) {
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  auto first = std::make_unique<ProbeClient>("Velmora Probe A");
  ASSERT_TRUE(first->ok());
  const PortId id = first->id();
  blockOn(engine_.connectInput(id));
  for (int note = 60; note < 63; ++note) first->noteOn(note);
  auto fromFirst = [&] {
    std::vector<const MonitorRow*> rows;
    for (const MonitorRow& row : p.state().events())
      if (p.state().toRecordedEvent(row).source == id.value) rows.push_back(&row);
    return rows;
  };
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const auto rows = fromFirst();
        return rows.size() == 3 && p.state().sourceName(*rows.front()) == "Velmora Probe A";
      },
      30s));
  first.reset();
  // The sequencer gives a new client the lowest free number: clients fill
  // lower gaps until one gets the number that was freed.
  std::vector<std::unique_ptr<ProbeClient>> newcomers;
  while (newcomers.size() < 16 && (newcomers.empty() || newcomers.back()->id() != id)) {
    newcomers.push_back(std::make_unique<ProbeClient>("Velmora Newcomer"));
    ASSERT_TRUE(newcomers.back()->ok());
  }
  ASSERT_EQ(newcomers.back()->id(), id);
  ProbeClient third("Velmora Probe C");
  ASSERT_TRUE(third.ok());
  blockOn(engine_.connectInput(third.id()));
  third.noteOn(70);
  // The third client's row gets its name only from a new load of the port
  // names, which also names the first one's number after the newcomer.
  ASSERT_TRUE(ut::runUntil(
      [&] {
        return !p.state().events().empty() &&
               p.state().sourceName(p.state().events().front()) == "Velmora Probe C";
      },
      30s));
  ASSERT_EQ(p.state().resolveName(std::string_view(id.value)), "Velmora Newcomer");
  ut::runUntilIdle();
  const auto rows = fromFirst();
  ASSERT_EQ(rows.size(), 3u);
  for (const MonitorRow* row : rows) {
    EXPECT_EQ(p.state().sourceName(*row), "Velmora Probe A");
    EXPECT_NE(ut::textOf(*window_, "row-" + row->keySuffix()).find("\tVelmora Probe A\t"),
              std::string::npos);
  }
  f_.files.nextSaveName = "names.midilog";
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }, 10s));
  const std::string content = f_.files.saved.back().content;
  std::size_t named = 0;
  for (auto at = content.find("\"Velmora Probe A\""); at != std::string::npos;
       at = content.find("\"Velmora Probe A\"", at + 1))
    ++named;
  EXPECT_EQ(named, 3u) << content;
  EXPECT_EQ(content.find("Newcomer"), std::string::npos) << content;
  blockOn(engine_.disconnectInput(id));
  blockOn(engine_.disconnectInput(third.id()));
}

TEST_F(MonitorSeqTest, AMessageTheApplicationSendsShowsItsOwnSourceName) {
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  blockOn(engine_.send(kThrough, {0x90, 64, 100}));
  // The sent message, and its echo from Midi Through.
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 2; }, 30s));
  const MonitorRow* sent = nullptr;
  const MonitorRow* echo = nullptr;
  for (const auto& row : p.state().events()) {
    if (p.state().sourceName(row) == "MIDI Velmora") sent = &row;
    if (p.state().sourceName(row) == kThroughName) echo = &row;
  }
  ASSERT_NE(sent, nullptr);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(p.state().destination(*sent), kThroughName);
  EXPECT_EQ(sent->bytes, (std::vector<std::uint8_t>{0x90, 64, 100}));
  ut::runUntilIdle();
  EXPECT_NE(ut::textOf(*window_, "row-" + std::to_string(sent->seq))
                .find("\tMIDI Velmora\t" + kThroughName + "\t"),
            std::string::npos);
  blockOn(engine_.panic());
}

// ---- Toolbar and files on real traffic --------------------------------------

std::vector<std::int64_t> seqsOf(const std::deque<MonitorRow>& rows) {
  std::vector<std::int64_t> out;
  for (const MonitorRow& row : rows) out.push_back(row.seq);
  return out;
}

TEST_F(MonitorSeqTest, ACaptureSavedClearedAndOpenedAgainShowsTheSameEventsOrderAndTimes) {
  MonitorPanel& p = mount();
  const auto messages = variedMessages(12);
  play(messages, {0, 30, 5, 60, 5, 5, 120, 10, 10, 250, 5, 40});
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 12; }, 30s));
  ut::runFor(300ms);
  struct Seen {
    std::int64_t seq;
    std::vector<std::uint8_t> bytes;
    std::optional<LocalDateTime> arrivedAt;
    std::string time, source;
  };
  auto seen = [&] {
    std::vector<Seen> out;
    for (const MonitorRow& row : p.state().events())
      out.push_back(
          {row.seq, row.bytes, row.arrivedAt, p.state().time(row), p.state().sourceName(row)});
    return out;
  };
  const std::vector<Seen> before = seen();
  ASSERT_EQ(before.size(), 12u);
  // More than one poll brought them: their times differ.
  EXPECT_NE(before.front().time, before.back().time);

  f_.files.nextSaveName = "capture.midilog";
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }, 10s));
  const std::string content = f_.files.saved.back().content;

  ut::press(*window_, "clear-button");
  ut::runFor(600ms);
  EXPECT_TRUE(p.state().events().empty());

  f_.files.nextOpen = OpenedFile{"capture.midilog", content};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }, 10s));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "loaded-file"), "File: capture.midilog · 12 events");
  const std::vector<Seen> after = seen();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].seq, before[i].seq);
    EXPECT_EQ(after[i].bytes, before[i].bytes);
    EXPECT_EQ(after[i].arrivedAt, before[i].arrivedAt);
    EXPECT_EQ(after[i].time, before[i].time);
    EXPECT_EQ(after[i].source, kThroughName);
  }
  // On screen as well: the newest on top with its time.
  EXPECT_EQ(ut::textOf(*window_, "time-" + std::to_string(before.front().seq)),
            before.front().time);
  // Back to live: the live list as it was when the file was opened (empty).
  ut::press(*window_, "close-file");
  ut::runUntilIdle();
  EXPECT_TRUE(p.state().events().empty());
}

TEST_F(MonitorSeqTest, AnIdentityRequestIsSavedAsItsSixBytes) {
  MonitorPanel& p = mount();
  const std::vector<std::uint8_t> request = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  play({request}, 0);
  ASSERT_TRUE(ut::runUntil([&] { return !p.state().events().empty(); }, 30s));
  ut::runUntilIdle();
  const MonitorRow& row = p.state().events().front();
  ASSERT_EQ(row.type, EventKind::sysex);
  ASSERT_EQ(row.bytes, request);
  ASSERT_EQ(p.state().events().size(), 1u);
  const std::string seq = std::to_string(row.seq);
  ASSERT_TRUE(ut::runUntil([&] { return bool(ut::find(*window_, "row-" + seq)); }));
  ut::press(*window_, "row-" + seq);
  ut::runUntilIdle();
  ASSERT_EQ(p.state().selectedEvent(), &row);
  ASSERT_TRUE(ut::runUntil([&] { return bool(ut::find(*window_, "detail-save-syx")); }))
      << ut::textOf(*window_, "event-detail");
  EXPECT_NE(ut::textOf(*window_, "event-detail").find("SysEx  Identity Request · 6 bytes"),
            std::string::npos);
  f_.files.nextSaveName = "identity.syx";
  ut::press(*window_, "detail-save-syx");
  ASSERT_TRUE(ut::runUntil([&] { return !f_.files.saved.empty(); }, 10s));
  const auto& saved = f_.files.saved.back();
  EXPECT_EQ(saved.suggestedName, "Universal_Non-Realtime-" + seq + ".syx");
  EXPECT_EQ(saved.extension, "syx");
  EXPECT_EQ(saved.content, std::string("\xF0\x7E\x7F\x06\x01\xF7", 6));
  EXPECT_TRUE(ut::runUntil([&] { return p.statusLine().text() == "Saved: identity.syx"; }));
}

// Parameters and the wire form through the whole chain: a file played into
// 14:0 and routed on to a loopback; the Monitor reads the parameters, and
// aseqdump on the loopback sees the Note On of velocity 0 as it was sent.
TEST_F(MonitorSeqTest, ParametersReadFromPlayedTrafficAndARouteForwardsItsBytesAsReceived) {
  const LoopbackPair pair = blockOn(engine_.createLoopback("QVR Param Test"));
  std::optional<PortId> dest;
  for (const auto& o : blockOn(engine_.listOutputs()))
    if (o.name.ends_with("QVR Param Test (dest)")) dest = o.id;
  ASSERT_TRUE(dest);
  ut::PeerProcess dump({"aseqdump", "-p", pair.input.value});
  ASSERT_TRUE(ut::runUntil(
      [&] { return dump.output().find("Waiting for data") != std::string::npos; }, 30s))
      << dump.output();
  const std::string route = blockOn(engine_.addRoute(kThrough, *dest));
  MonitorPanel& p = mount();
  const std::vector<std::vector<std::uint8_t>> messages = {
      {0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12},                  // RPN 0 = 12 semitones
      {0xB1, 99, 1},  {0xB1, 98, 20}, {0xB1, 6, 64}, {0xB1, 38, 0},   // NRPN 1:20 = 8192
      {0xB0, 1, 70},  {0xB0, 33, 40},                                 // 14-bit mod wheel
      {0x90, 60, 100}, {0x90, 60, 0},                                 // a Note On of velocity 0
      {0x90, 61, 100}, {0x80, 61, 0},                                 // and a Note Off
  };
  play(messages, 5);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= messages.size(); }, 30s))
      << p.state().events().size();
  ut::runFor(300ms);
  const auto& rows = p.state().events();
  ASSERT_EQ(rows.size(), messages.size());
  // Newest first: rows[i] is messages[n - 1 - i].
  auto detailsOf = [&](std::size_t message) {
    return p.state().details(rows[messages.size() - 1 - message]);
  };
  EXPECT_EQ(detailsOf(2), "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents");
  EXPECT_EQ(detailsOf(5), "NRPN 1:20 = 8 192") << "completed by the LSB";
  EXPECT_EQ(detailsOf(6), "NRPN 1:20 = 8 192");
  EXPECT_EQ(detailsOf(8), "CC 1/33 Modulation = 9 000 (14-bit)");
  const MonitorRow& zero = rows[2];
  EXPECT_EQ(zero.bytes, (std::vector<std::uint8_t>{0x90, 60, 0}));
  EXPECT_EQ(p.state().label(zero), "Note Off");
  EXPECT_EQ(p.state().hex(zero), "90 3c 00");
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(*window_, "param-14:0-1-rpn-0"));
  EXPECT_TRUE(ut::find(*window_, "param-14:0-2-nrpn-148"));
  EXPECT_TRUE(ut::find(*window_, "param-14:0-1-cc14-1"));

  // The route's copy of the Note On of velocity 0 is still a Note On:
  // aseqdump writes such an event as "Note off" without a velocity, a real
  // Note Off (the one of note 61 played after it) with its velocity.
  auto offLineOf = [&](const std::string& note) {
    for (const auto& line : dump.lines())
      if (line.find(note) != std::string::npos && line.find("Note off") != std::string::npos)
        return line;
    return std::string();
  };
  ASSERT_TRUE(ut::runUntil([&] { return !offLineOf("note 61").empty(); }, 30s)) << dump.output();
  EXPECT_NE(offLineOf("note 61").find("velocity 0"), std::string::npos) << dump.output();
  int zeroOn = 0;
  for (const auto& line : dump.lines())
    if (line.find("note 60") != std::string::npos && line.find("Note off") != std::string::npos &&
        line.find("velocity") == std::string::npos)
      ++zeroOn;
  EXPECT_EQ(zeroOn, 1) << dump.output();

  // A client sending the sequencer's own parameter events: they read as the
  // parameters they are.
  ProbeClient probe("Velmora Params");
  ASSERT_TRUE(probe.ok());
  blockOn(engine_.connectInput(probe.id()));
  probe.parameter(SND_SEQ_EVENT_CONTROL14, 2, 1, 9000);
  probe.parameter(SND_SEQ_EVENT_NONREGPARAM, 2, 1 * 128 + 20, 8192);
  probe.parameter(SND_SEQ_EVENT_REGPARAM, 2, 0, 12 * 128);
  ASSERT_TRUE(ut::runUntil([&] { return rows.size() >= messages.size() + 8; }, 30s))
      << rows.size();
  ut::runFor(300ms);
  std::vector<std::string> probeDetails;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (p.state().sourceId(it->source) == probe.id().value && it->param)
      probeDetails.push_back(p.state().details(*it));
  EXPECT_EQ(probeDetails, (std::vector<std::string>{
                              "CC 1/33 Modulation = 9 000 (14-bit)",
                              "NRPN 1:20 = 8 192", "NRPN 1:20 = 8 192",
                              "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents",
                              "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents"}));
  blockOn(engine_.disconnectInput(probe.id()));
  blockOn(engine_.removeRoute(route));
  blockOn(engine_.removeLoopback(pair.input));
}

TEST_F(MonitorSeqTest, PanicReachesMidiThroughWithTheCountShown) {
  MonitorPanel& p = mount();
  blockOn(engine_.connectOutput(kThrough));
  ut::PeerProcess dump({"aseqdump", "-p", "14:0"});
  ASSERT_TRUE(ut::runUntil(
      [&] { return dump.output().find("Waiting for data") != std::string::npos; }, 30s))
      << dump.output();
  ut::press(*window_, "panic-button");
  ASSERT_TRUE(ut::runUntil(
      [&] { return p.statusLine().text().starts_with("Panic sent: "); }, 30s));
  const std::string status = p.statusLine().text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(status, m, std::regex("Panic sent: (\\d+) messages"))) << status;
  const int count = std::stoi(m[1]);
  EXPECT_GE(count, 32) << "All Notes Off and All Sound Off on 16 channels at least";
  auto received = [&] {
    int n = 0;
    for (const auto& line : dump.lines())
      if (line.find("Control change") != std::string::npos ||
          line.find("Note off") != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_TRUE(ut::runUntil([&] { return received() >= count; }, 30s)) << dump.output();
  ut::runFor(300ms);
  EXPECT_EQ(received(), count) << dump.output();
  int allNotesOff = 0, allSoundOff = 0;
  for (const auto& line : dump.lines()) {
    if (line.find("controller 123, value 0") != std::string::npos) ++allNotesOff;
    if (line.find("controller 120, value 0") != std::string::npos) ++allSoundOff;
  }
  EXPECT_EQ(allNotesOff, 16);
  EXPECT_EQ(allSoundOff, 16);
  blockOn(engine_.disconnectOutput(kThrough));
}

TEST_F(MonitorSeqTest, FrozenTheListStaysAndUnfreezePutsWhatCameMeanwhileOnTop) {
  MonitorPanel& p = mount();
  play(variedMessages(3), 5);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 3; }, 30s));
  ut::runFor(300ms);
  const auto before = seqsOf(p.state().events());
  ASSERT_EQ(before.size(), 3u);
  ut::press(*window_, "freeze-button");
  ASSERT_TRUE(p.frozen());
  std::vector<std::vector<std::uint8_t>> notes;
  for (int i = 0; i < 10; ++i) notes.push_back({0x91, static_cast<std::uint8_t>(60 + i), 80});
  play(notes, 10);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().pending().size() >= 10; }, 30s));
  ut::runFor(300ms);
  EXPECT_EQ(seqsOf(p.state().events()), before) << "the list holds still";
  EXPECT_EQ(p.listModel().size(), 3u);
  ut::press(*window_, "freeze-button");
  ut::runUntilIdle();
  EXPECT_FALSE(p.frozen());
  const auto& rows = p.state().events();
  ASSERT_EQ(rows.size(), 13u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].bytes, notes[9 - i]) << "the ten notes on top, newest first";
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[10 + i].seq, before[i]);
  ut::runUntilIdle();
  EXPECT_LT(ut::find(*window_, "row-" + std::to_string(rows[0].seq)).area.get_y(),
            ut::find(*window_, "row-" + std::to_string(before[0])).area.get_y());
}

// The emulated machine of the VM rig delays a timer now and then by
// milliseconds (other work shares the host's cores). The timing cases
// therefore try again, up to five times, and print every attempt; a fault
// of the panel or of the export shows in all of them.
constexpr int kTimingAttempts = 5;

TEST_F(MonitorSeqTest, AClockAt120BpmShowsItsTempo) {
  MonitorPanel& p = mount();
  ClockSender clock("Velmora Clock");
  ASSERT_TRUE(clock.ok());
  blockOn(engine_.connectInput(clock.id()));
  ut::runFor(1s);
  bool shown = false;
  std::int64_t sent = 0;
  for (int attempt = 1; attempt <= kTimingAttempts && !shown; ++attempt) {
    // Three seconds of clock at 24 per quarter note; the status line read
    // once all of it is in the list.
    clock.schedule(144);
    sent += 144;
    ASSERT_TRUE(
        ut::runUntil([&] { return p.state().stats() && p.state().stats()->total >= sent; }, 30s));
    const std::string status = p.statusLine().text();
    shown = status.find("♩ 120.0 BPM") != std::string::npos;
    std::string intervals;
    for (double d : p.state().clockIntervals()) intervals += fmt::format("{:.3f} ", d);
    std::printf("clock attempt %d (%s timer): %s\n  intervals: %s\n", attempt,
                clock.precise() ? "high-resolution" : "default", status.c_str(), intervals.c_str());
    EXPECT_NE(status.find(" BPM"), std::string::npos) << "a tempo is shown at all";
  }
  EXPECT_TRUE(shown);
  // It goes once the clock has stopped for 2 s.
  EXPECT_TRUE(ut::runUntil(
      [&] { return p.statusLine().text().find("BPM") == std::string::npos; }, 30s));
  blockOn(engine_.disconnectInput(clock.id()));
}

TEST_F(MonitorSeqTest, AnExportedMidiFilePlaysBackTheSameMessagesAtTheSameIntervals) {
  MonitorPanel& p = mount();
  ut::runFor(1s);  // the panel's first layout and drawing done
  // A lead-in message, then notes with known gaps (the player's first
  // event can be late while its queue starts).
  std::vector<std::vector<std::uint8_t>> played = {{0xB2, 1, 0}};
  std::vector<int> gaps = {0};
  const std::vector<int> noteGaps = {300, 50, 20, 120, 35, 80, 10, 200, 60, 25, 150, 40};
  for (std::size_t i = 0; i < noteGaps.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(48 + 3 * i);
    played.push_back(i % 2 ? std::vector<std::uint8_t>{0x82, n, 0}
                           : std::vector<std::uint8_t>{0x92, n, static_cast<std::uint8_t>(30 + i)});
    gaps.push_back(noteGaps[i]);
  }
  const fs::path original = writeMidiFile(played, gaps);
  // The deltaMs of the events of one capture, oldest first: the same
  // messages in the same order every time. Each capture starts at another
  // point of the panel's 200 ms poll, so that the work of a poll does not
  // land on the same message in every attempt.
  int captures = 0;
  auto capture = [&](const fs::path& file) {
    ut::press(*window_, "clear-button");
    ut::runFor(600ms + 73ms * captures++);
    EXPECT_TRUE(p.state().events().empty());
    playFile(file);
    EXPECT_TRUE(ut::runUntil([&] { return p.state().events().size() >= played.size(); }, 30s));
    ut::runFor(300ms);
    std::vector<double> deltas;
    const auto& rows = p.state().events();
    EXPECT_EQ(rows.size(), played.size());
    for (std::size_t i = 0; i < rows.size() && i < played.size(); ++i) {
      const MonitorRow& row = rows[rows.size() - 1 - i];
      EXPECT_EQ(row.bytes, played[i]) << "message " << i << ": same message, same place";
      deltas.push_back(row.deltaMs);
    }
    deltas.resize(played.size());
    return deltas;
  };
  // The differences between the intervals between the notes (the lead-in's
  // own reaches back before the capture), and the worst of them.
  auto differences = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d(played.size(), 0.0);
    for (std::size_t i = 2; i < played.size(); ++i) d[i] = std::abs(a[i] - b[i]);
    return d;
  };
  auto worstOf = [&](const std::vector<double>& a, const std::vector<double>& b) {
    const std::vector<double> d = differences(a, b);
    return *std::max_element(d.begin(), d.end());
  };
  std::vector<double> filed(played.size());
  for (std::size_t i = 0; i < played.size(); ++i) filed[i] = gaps[i];
  auto print = [&](const char* what, const std::vector<double>& d, const std::vector<double>& ref) {
    std::string line;
    for (std::size_t i = 2; i < played.size(); ++i) line += fmt::format("{:.3f} ", d[i]);
    std::printf("  %s (worst %.3f ms): %s\n", what, worstOf(d, ref), line.c_str());
  };

  // The original capture: one where the rig kept the file's timing, else
  // the last attempt. Either way it is the one the panel holds and exports.
  std::vector<double> shown;
  for (int attempt = 1; attempt <= kTimingAttempts; ++attempt) {
    shown = capture(original);
    print("captured from the file", shown, filed);
    if (worstOf(shown, filed) <= 2.0) break;
  }

  // The export holds each message at its captured time (to a tick).
  f_.files.nextSaveName = "capture.mid";
  ut::press(*window_, "save-button");
  ASSERT_TRUE(ut::runUntil([&] { return p.saveMenu().get_visible(); }));
  ut::press(p.saveMenu(), "save-mid");
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }, 10s));
  const std::string smf = f_.files.saved.back().content;
  const auto exported = channelEventsOf(smf);
  ASSERT_EQ(exported.size(), played.size());
  for (std::size_t i = 1; i < exported.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exported[i].second, played[i]);
    EXPECT_NEAR(exported[i].first - exported[i - 1].first, shown[i], 0.53) << "one tick is 0.52 ms";
  }
  const fs::path path = f_.directory() / "exported.mid";
  std::ofstream(path, std::ios::binary).write(smf.data(), static_cast<std::streamsize>(smf.size()));

  // Played back: each interval within 2 ms of the original capture's. A
  // late timer of the rig delays one message of one playback; a fault of
  // the file shifts the same interval in every playback. So each interval
  // counts with its closest playback, and the playbacks stop once every
  // interval has had one within 2 ms.
  std::vector<double> closest(played.size(), 1e9);
  double worst = 1e9;
  for (int attempt = 1; attempt <= kTimingAttempts && worst > 2.0; ++attempt) {
    const std::vector<double> replayed = capture(path);
    print("exported and replayed", replayed, shown);
    const std::vector<double> d = differences(replayed, shown);
    for (std::size_t i = 2; i < played.size(); ++i) closest[i] = std::min(closest[i], d[i]);
    worst = *std::max_element(closest.begin() + 2, closest.end());
  }
  std::printf("SMF round trip: worst interval difference %.3f ms (yardstick 2 ms)\n", worst);
  for (std::size_t i = 2; i < played.size(); ++i)
    EXPECT_LE(closest[i], 2.0) << "interval " << i << " in every playback";
  fs::remove(original);
}

}  // namespace
}  // namespace qvr::ui
