// The Keyboard panel with the real engine library (qvr_core.so) against the
// real ALSA sequencer, in the VM rig: what aseqdump on the target receives
// for keys and glides, what lights for traffic captured from "Midi Through"
// (14:0), and where the target goes when its client dies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "app/core/midi_client.h"
#include "app/features/keyboard/keyboard_panel.h"
#include "app/features/keyboard/piano_view.h"
#include "app/features/monitor/monitor_panel.h"
#include "app/widgets/channel_selector.h"
#include "app/widgets/output_selector.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/peer_process.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The emulated machine is slow: conditions get generous time.
constexpr auto kWait = 30s;

std::filesystem::path scratchRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvr-keyboard-seq-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return root;
}

bool haveSequencer() {
  return ::access("/dev/snd/seq", R_OK | W_OK) == 0;
}

// A format-0 MIDI file playing `messages` (three bytes each) at tick 0.
std::filesystem::path writeMidi(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::uint8_t> track;
  for (const auto& m : messages) {
    track.push_back(0x00);
    track.insert(track.end(), m.begin(), m.end());
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                    'M', 'T', 'r', 'k'};
  const auto n = static_cast<std::uint32_t>(track.size());
  file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  file.insert(file.end(), track.begin(), track.end());
  auto path = scratchRoot() / ("play" + std::to_string(::getpid()) + ".mid");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// Every event the engine recorded after `since` (all pages).
std::vector<RecordedEvent> eventsSince(MIDIClient& client, std::int64_t since) {
  std::vector<RecordedEvent> out;
  for (;;) {
    auto batch = blockOn(client.lastEvents(since));
    if (batch.empty()) return out;
    since = batch.back().seq;
    out.insert(out.end(), batch.begin(), batch.end());
  }
}

// aseqdump's note lines from line `from` on: "on 0 60 100", "off 0 60".
std::vector<std::string> noteLines(const ut::PeerProcess& dump, std::size_t from = 0) {
  std::vector<std::string> out;
  static const std::regex note(R"((Note on|Note off)\s+(\d+), note (\d+)(, velocity (\d+))?)");
  const auto lines = dump.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::smatch m;
    if (!std::regex_search(line, m, note)) continue;
    // "on 0 60 100" / "off 0 60"
    std::string text = (m[1] == "Note on" ? "on " : "off ") + m[2].str() + " " + m[3].str();
    if (m[1] == "Note on") text += " " + m[5].str();
    out.push_back(text);
  }
  return out;
}

// aseqdump's Control Change lines from line `from` on: (channel, controller).
std::vector<std::pair<int, int>> controlLines(const ut::PeerProcess& dump, std::size_t from = 0) {
  std::vector<std::pair<int, int>> out;
  static const std::regex cc(R"(Control change\s+(\d+), controller (\d+), value 0)");
  const auto lines = dump.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, cc)) out.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
  }
  return out;
}

class KeyboardSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", (scratchRoot() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratchRoot() / "config").c_str(), 1);
    if (haveSequencer() && !EngineLibrary::instance().ready()) EngineClient::initBridge();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    if (!haveSequencer()) {
      const char* inVm = std::getenv("QVR_IN_SEQVM");
      if (inVm && std::string(inVm) == "1") FAIL() << "no ALSA sequencer in the VM";
      GTEST_SKIP() << "no ALSA sequencer here (run in tools/vm/seqvm.sh)";
    }
    ut::initGtk();
    f_.engine = &engine_;
  }

  // aseqdump with a port of its own, which the engine lists as an output;
  // its port id.
  static std::string startDump(std::unique_ptr<ut::PeerProcess>& dump) {
    dump = std::make_unique<ut::PeerProcess>(std::vector<std::string>{"aseqdump"});
    std::smatch m;
    static const std::regex waiting(R"(Waiting for data at port (\d+):0)");
    EXPECT_TRUE(ut::runUntil(
        [&] {
          const std::string out = dump->output();
          return std::regex_search(out, m, waiting);
        },
        kWait))
        << dump->output();
    const std::string out = dump->output();
    return std::regex_search(out, m, waiting) ? m[1].str() + ":0" : std::string();
  }
  // One aseqdump for the tests that only read it: a client that went away
  // may come back under the same number, and the engine would still hold
  // its connection to the old one.
  ut::PeerProcess& sharedDump() {
    if (!shared_) sharedPort_ = startDump(shared_);
    dumpPort_ = sharedPort_;
    mark_ = shared_->lines().size();
    return *shared_;
  }

  Gtk::Window& mount() {
    Gtk::Window& w = f_.mount(createKeyboardPanel, 1000, 420);
    window_ = &w;
    EXPECT_TRUE(ut::runUntil([&] { return bool(ut::find(w, "key-60")); }, kWait));
    piano().grab_focus();
    return w;
  }

  // Makes `port` the target (reloading until it is listed).
  void target(const std::string& port) {
    auto* selector = ut::findAs<OutputSelector>(*window_, "output-selector");
    int index = -1;
    ASSERT_TRUE(ut::runUntil(
        [&] {
          const auto& outputs = selector->outputs();
          for (std::size_t i = 0; i < outputs.size(); ++i)
            if (outputs[i].id.value == port) index = static_cast<int>(i);
          if (index < 0) detach(panel().loadOutputs(false));
          return index >= 0;
        },
        kWait))
        << port << " never listed";
    selector->choose(index);
    ut::runUntilIdle();
    ASSERT_EQ(panel().player().target->id.value, port);
  }

  KeyboardPanel& panel() { return dynamic_cast<KeyboardPanel&>(f_.panel()); }
  PianoView& piano() { return *ut::findAs<PianoView>(*window_, "piano"); }
  void pointer(const std::string& key, int step) {  // 0 down, 1 move, 2 up
    ut::Element e = ut::find(*window_, key);
    ASSERT_TRUE(e) << key;
    const double x = e.area.get_x() + e.area.get_width() / 2.0;
    const double y = e.area.get_y() + e.area.get_height() / 2.0;
    if (step == 0) ut::buttonDown(*e.widget, x, y);
    if (step == 1) ut::pointerMove(*e.widget, x, y);
    if (step == 2) ut::buttonUp(*e.widget, x, y);
  }
  bool waitForNotes(const ut::PeerProcess& dump, std::size_t n) {
    return ut::runUntil([&] { return noteLines(dump, mark_).size() >= n; }, kWait);
  }

  static inline EngineClient engine_;
  static inline std::unique_ptr<ut::PeerProcess> shared_;
  static inline std::string sharedPort_;
  std::size_t mark_ = 0;
  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
  std::string dumpPort_;
};

TEST_F(KeyboardSeqTest, KeyASendsNoteOnAndOffAndKeyRepeatSendsNothing) {
  ut::PeerProcess* dump = &sharedDump();
  mount();
  target(dumpPort_);
  std::int64_t since = 0;
  for (const auto& e : eventsSince(engine_, 0)) since = e.seq;

  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyDown(piano(), GDK_KEY_a);  // key repeat
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyUp(piano(), GDK_KEY_a);
  ASSERT_TRUE(waitForNotes(*dump, 2)) << dump->output();
  ut::runFor(500ms);  // anything more would arrive meanwhile
  EXPECT_EQ(noteLines(*dump, mark_), (std::vector<std::string>{"on 0 60 100", "off 0 60"}))
      << dump->output();
  // The bytes as the engine sent them.
  std::vector<Bytes> sent;
  for (const auto& e : eventsSince(engine_, since)) {
    if (e.destination == dumpPort_) sent.push_back(e.raw);
  }
  EXPECT_EQ(sent, (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}}));
}

TEST_F(KeyboardSeqTest, GlideFromC4ToD4EndsSixtyBeforeStartingSixtyTwo) {
  ut::PeerProcess* dump = &sharedDump();
  mount();
  target(dumpPort_);
  pointer("key-60", 0);
  pointer("key-62", 1);
  pointer("key-62", 2);
  ASSERT_TRUE(waitForNotes(*dump, 4)) << dump->output();
  EXPECT_EQ(noteLines(*dump, mark_),
            (std::vector<std::string>{"on 0 60 100", "off 0 60", "on 0 62 100", "off 0 62"}))
      << dump->output();
}

TEST_F(KeyboardSeqTest, ReleasingAAfterAnOctaveShiftEndsSixty) {
  ut::PeerProcess* dump = &sharedDump();
  mount();
  target(dumpPort_);
  ut::keyDown(piano(), GDK_KEY_a);
  ut::pressKey(piano(), GDK_KEY_period);
  ut::keyUp(piano(), GDK_KEY_a);
  ASSERT_TRUE(waitForNotes(*dump, 2)) << dump->output();
  ut::runFor(300ms);
  EXPECT_EQ(noteLines(*dump, mark_), (std::vector<std::string>{"on 0 60 100", "off 0 60"}))
      << dump->output();
  EXPECT_EQ(panel().player().shift(), 12);
}

// Notes arriving on a connected input light their key on the chosen channel
// only.
TEST_F(KeyboardSeqTest, CapturedNoteLightsItsKeyOnItsChannelOnly) {
  blockOn(engine_.connectInput(PortId{"14:0"}));
  mount();
  const auto midi = writeMidi({{0x90, 60, 100}, {0x91, 62, 100}});
  const std::string play = "aplaymidi -p 14:0 " + midi.string();
  ASSERT_EQ(std::system(play.c_str()), 0) << play;
  const PianoView& view = piano();
  ASSERT_TRUE(ut::runUntil([&] { return view.keyLit(0); }, kWait)) << "key 60 never lit";
  ut::runFor(600ms);  // several polls of the active notes
  EXPECT_FALSE(view.keyLit(2)) << "channel 2's note 62 lit on channel 1";
  // On channel 2 it is the other way round.
  ut::findAs<ChannelSelector>(*window_, "kb-channel")->choose(1);
  ut::runUntilIdle();
  EXPECT_TRUE(view.keyLit(2));
  EXPECT_FALSE(view.keyLit(0));

  const auto off = writeMidi({{0x80, 60, 0}, {0x81, 62, 0}});
  ASSERT_EQ(std::system(("aplaymidi -p 14:0 " + off.string()).c_str()), 0);
  EXPECT_TRUE(ut::runUntil([&] { return !view.keyLit(2); }, kWait));
  blockOn(engine_.disconnectInput(PortId{"14:0"}));
}

// 14:0 is only the Keyboard's target, never connected in Devices: two notes
// held there on channel 10, then the Keyboard goes away (as on a switch to
// the Monitor) and Panic in the Monitor silences 14:0 all the same, with the
// count of what arrived.
TEST_F(KeyboardSeqTest, PanicInTheMonitorReachesThePortTheKeyboardPlayedOn) {
  ut::PeerProcess through({"aseqdump", "-p", "14:0"});
  ASSERT_TRUE(ut::runUntil(
      [&] { return through.output().find("Waiting for data") != std::string::npos; }, kWait))
      << through.output();
  // Ports an earlier test sent to are silenced too: their peer counts along.
  const std::size_t sharedMark = shared_ ? shared_->lines().size() : 0;
  mount();
  target("14:0");
  ut::findAs<ChannelSelector>(*window_, "kb-channel")->choose(9);
  ut::runUntilIdle();
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyDown(piano(), GDK_KEY_s);
  ASSERT_TRUE(ut::runUntil([&] { return noteLines(through).size() >= 2; }, kWait))
      << through.output();
  EXPECT_EQ(noteLines(through), (std::vector<std::string>{"on 9 60 100", "on 9 62 100"}));
  f_.destroyPanel();

  ut::PanelFixture monitor;
  monitor.engine = &engine_;
  Gtk::Window& w = monitor.mount(createMonitorPanel, 1100, 700);
  auto& panel = dynamic_cast<MonitorPanel&>(monitor.panel());
  ut::runUntilIdle();
  const std::size_t mark = through.lines().size();
  ut::press(w, "panic-button");
  ASSERT_TRUE(ut::runUntil(
      [&] { return panel.statusLine().text().starts_with("Panic sent: "); }, kWait));
  std::smatch m;
  const std::string status = panel.statusLine().text();
  ASSERT_TRUE(std::regex_match(status, m, std::regex("Panic sent: (\\d+) messages"))) << status;
  const std::size_t count = std::stoul(m[1]);
  auto arrived = [&] {
    return controlLines(through, mark).size() +
           (shared_ ? controlLines(*shared_, sharedMark).size() : 0);
  };
  ASSERT_TRUE(ut::runUntil([&] { return arrived() >= count; }, kWait)) << through.output();
  ut::runFor(300ms);
  EXPECT_EQ(arrived(), count);
  // At 14:0: All Notes Off, then All Sound Off, on every channel.
  std::vector<std::pair<int, int>> expected;
  for (int controller : {123, 120})
    for (int channel = 0; channel < 16; ++channel) expected.emplace_back(channel, controller);
  EXPECT_EQ(controlLines(through, mark), expected) << through.output();
  // The two notes had ended when the Keyboard went away.
  EXPECT_EQ(noteLines(through),
            (std::vector<std::string>{"on 9 60 100", "on 9 62 100", "off 9 60", "off 9 62"}));
}

// The target's client goes away: the quiet reload (every 2 s) makes the
// first remaining output the target.
TEST_F(KeyboardSeqTest, TargetWhoseClientDiedMovesToTheFirstRemainingOutput) {
  std::unique_ptr<ut::PeerProcess> dump;
  dumpPort_ = startDump(dump);
  mount();
  target(dumpPort_);
  const auto killed = Clock::now();
  dump->stop(SIGKILL);
  auto* selector = ut::findAs<OutputSelector>(*window_, "output-selector");
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const auto& t = panel().player().target;
        return t && t->id.value != dumpPort_;
      },
      kWait));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  std::printf("target moved %lld ms after the kill (quiet reload every 2000 ms)\n",
              static_cast<long long>(took.count()));
  ASSERT_FALSE(selector->outputs().empty());
  EXPECT_EQ(panel().player().target->id, selector->outputs().front().id);
  EXPECT_EQ(selector->shownText(), selector->outputs().front().name);
  // Two quiet periods and the time a listing takes on the emulated machine.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace qvr::ui
