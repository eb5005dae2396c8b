// The Monitor panel on the real engine library and the kernel sequencer (VM
// rig): aplaymidi plays into 14:0 ("Midi Through"), whose echo the engine
// captures; a client of the test itself appears mid-run; the application
// sends a message of its own.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/app_log.h"
#include "app/core/midi_client.h"
#include "app/features/monitor/monitor_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const PortId kThrough{"14:0"};
const std::string kThroughName = "Midi Through Port-0";

// A standard MIDI file (format 0) of the messages, `msPerMessage` apart:
// 500 ticks per quarter note at the default 120 BPM make one tick 1 ms.
fs::path writeMidiFile(const std::vector<std::vector<std::uint8_t>>& messages, int msPerMessage) {
  std::vector<std::uint8_t> track;
  auto varlen = [&](std::uint32_t v) {
    std::uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while ((v >>= 7) != 0) tmp[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) track.push_back(tmp[--n]);
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    varlen(i == 0 ? 0 : static_cast<std::uint32_t>(msPerMessage));
    track.insert(track.end(), messages[i].begin(), messages[i].end());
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

void play(const std::vector<std::vector<std::uint8_t>>& messages, int msPerMessage) {
  const fs::path midi = writeMidiFile(messages, msPerMessage);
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
  fs::remove(midi);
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

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
};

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
}

TEST_F(MonitorSeqTest, ThreeThousandMessagesAtOneThousandPerSecondArriveCompleteAndInOrder) {
  MonitorPanel& p = mount();
  const auto messages = variedMessages(3000);
  play(messages, 1);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() >= 3000; }, 60s))
      << p.state().events().size();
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
  EXPECT_EQ(p.statusLabel().get_text(), "received 3000 · dropped 0 · notes " +
                                            std::to_string(p.state().stats()->activeNotes));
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

}  // namespace
}  // namespace qvr::ui
