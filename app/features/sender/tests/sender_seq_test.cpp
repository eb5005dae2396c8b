// The Sender panel with the real engine library (qvr_core.so) against the
// real ALSA sequencer, in the VM rig, checked by aseqdump on the target: the
// note and its Off about 300 ms later, SysEx intact or not sent at all, and
// the application's own published source as the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <regex>

#include "app/core/midi_client.h"
#include "app/core/midi_display.h"
#include "app/core/virtual_source.h"
#include "app/features/sender/sender_panel.h"
#include "app/widgets/output_selector.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/peer_process.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;

std::filesystem::path scratchRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvr-sender-seq-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return root;
}

bool haveSequencer() {
  return ::access("/dev/snd/seq", R_OK | W_OK) == 0;
}

std::size_t countMatching(const ut::PeerProcess& dump, const std::regex& pattern) {
  std::size_t n = 0;
  for (const auto& line : dump.lines()) n += std::regex_search(line, pattern);
  return n;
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

// What the sequencer's clients and connections look like, for failures.
std::string sequencerState() {
  std::string out;
  if (FILE* p = ::popen("aconnect -l 2>&1", "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

constexpr const char* kThrough = "14:0";

class SenderSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", (scratchRoot() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratchRoot() / "config").c_str(), 1);
    if (haveSequencer() && !EngineLibrary::instance().ready()) EngineClient::initBridge();
  }

  void SetUp() override {
    if (!haveSequencer()) {
      const char* inVm = std::getenv("QVR_IN_SEQVM");
      if (inVm && std::string(inVm) == "1") FAIL() << "no ALSA sequencer in the VM";
      GTEST_SKIP() << "no ALSA sequencer here (run in tools/vm/seqvm.sh)";
    }
    ut::initGtk();
    f_.engine = &engine_;
    for (const auto& e : eventsSince(engine_, 0)) since_ = e.seq;
  }

  // aseqdump reading `from`, once it listens.
  std::unique_ptr<ut::PeerProcess> dumpOf(const std::string& from) {
    auto dump = std::make_unique<ut::PeerProcess>(std::vector<std::string>{"aseqdump", "-p", from});
    EXPECT_TRUE(ut::runUntil(
        [&] { return dump->output().find("Waiting for data") != std::string::npos; }, kWait))
        << dump->output();
    return dump;
  }

  Gtk::Window& mount() {
    window_ = &f_.mount(createSenderPanel, 900, 1150);
    EXPECT_TRUE(ut::runUntil([&] { return bool(ut::find(*window_, "send-note")); }, kWait));
    return *window_;
  }

  void target(const std::string& port) {
    auto* selector = ut::findAs<OutputSelector>(*window_, "output-selector");
    int index = -1;
    ASSERT_TRUE(ut::runUntil(
        [&] {
          const auto& outputs = selector->outputs();
          for (std::size_t i = 0; i < outputs.size(); ++i)
            if (outputs[i].id.value == port) index = static_cast<int>(i);
          if (index < 0) f_.ticker.increment();
          return index >= 0;
        },
        kWait))
        << port << " never listed";
    selector->choose(index);
    ut::runUntilIdle();
  }

  // The engine's events since the test began, as "source kind raw-hex".
  std::string engineEvents() {
    std::string out;
    for (const auto& e : eventsSince(engine_, since_))
      out += e.source + " → " + e.destination + " " + e.kind + " " + hexBytes(e.raw) + "\n";
    return out;
  }

  static inline EngineClient engine_;
  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
  std::int64_t since_ = 0;
};

// The note's Off follows about 300 ms after its On. aseqdump on the target
// sees both; the engine, capturing what comes back out of "Midi Through",
// measures the gap between them.
TEST_F(SenderSeqTest, NoteArrivesWithItsOffAboutThreeHundredMsLater) {
  blockOn(engine_.connectInput(PortId{kThrough}));
  auto dump = dumpOf(kThrough);
  mount();
  target(kThrough);
  ut::press(*window_, "send-note");
  static const std::regex on(R"(Note on\s+0, note 60, velocity 100)");
  static const std::regex off(R"(Note off\s+0, note 60\b)");
  ASSERT_TRUE(ut::runUntil([&] { return countMatching(*dump, off) == 1; }, kWait))
      << dump->output() << engineEvents();
  EXPECT_EQ(countMatching(*dump, on), 1u) << dump->output();
  std::optional<double> gap;
  bool sawOn = false;
  for (const auto& e : eventsSince(engine_, since_)) {
    if (e.source != kThrough) continue;
    if (e.raw == Bytes{0x90, 0x3C, 0x64}) sawOn = true;
    if (sawOn && e.raw == Bytes{0x80, 0x3C, 0x00}) gap = e.deltaMs;
  }
  ASSERT_TRUE(gap.has_value()) << engineEvents();
  std::printf("Note Off captured %.1f ms after the Note On (due after 300 ms)\n", *gap);
  EXPECT_GE(*gap, 200.0) << "the Off came early";
  EXPECT_LT(*gap, 3000.0);
  blockOn(engine_.disconnectInput(PortId{kThrough}));
}

TEST_F(SenderSeqTest, DefaultSysexArrivesIntactAndABadFrameSendsNothing) {
  auto dump = dumpOf(kThrough);
  mount();
  target(kThrough);
  ut::press(*window_, "send-sysex");
  static const std::regex sysex(R"(System exclusive\s+F0 7E 7F 06 01 F7\s*$)");
  ASSERT_TRUE(ut::runUntil([&] { return countMatching(*dump, sysex) == 1; }, kWait))
      << dump->output() << engineEvents();

  const std::size_t before = dump->lines().size();
  ut::typeText(*window_, "sysex-input", "F0 80 F7");
  ut::press(*window_, "send-sysex");
  EXPECT_EQ(ut::find(*window_, "sysex-error").text,
            "SysEx must start with F0, end with F7, and contain only data bytes (00–7F) in between");
  // A valid message sent after it is the next thing aseqdump sees.
  ut::typeText(*window_, "sysex-input", "F0 01 F7");
  ut::press(*window_, "send-sysex");
  static const std::regex next(R"(System exclusive\s+F0 01 F7\s*$)");
  ASSERT_TRUE(ut::runUntil([&] { return countMatching(*dump, next) == 1; }, kWait))
      << dump->output();
  EXPECT_EQ(dump->lines().size(), before + 1) << dump->output();
}

// Publishing the application's source makes it the Sender's target; a
// program reading that source receives what the Sender sends.
TEST_F(SenderSeqTest, PublishedSourceBecomesTheTargetAndCarriesTheMessages) {
  mount();
  ut::press(*window_, "publish-toggle");
  ASSERT_TRUE(ut::runUntil([&] { return f_.virtualSource().active(); }, kWait))
      << f_.virtualSource().error().value_or("");
  const std::string own = f_.virtualSource().source()->value;
  ASSERT_TRUE(ut::runUntil(
      [&] { return ut::textOf(*window_, "sender-status") == "→ MIDI Velmora"; }, kWait));
  EXPECT_EQ(ut::findAs<OutputSelector>(*window_, "output-selector")->shownText(), "MIDI Velmora");

  auto dump = dumpOf(own);
  ut::press(*window_, "send-program");
  static const std::regex program(R"(Program change\s+0, program 0)");
  EXPECT_TRUE(ut::runUntil([&] { return countMatching(*dump, program) == 1; }, kWait))
      << dump->output() << engineEvents() << sequencerState();
  ut::press(*window_, "send-note");
  static const std::regex off(R"(Note off\s+0, note 60\b)");
  EXPECT_TRUE(ut::runUntil([&] { return countMatching(*dump, off) == 1; }, kWait))
      << dump->output();

  ut::press(*window_, "publish-toggle");
  EXPECT_TRUE(ut::runUntil([&] { return !f_.virtualSource().active(); }, kWait));
}

}  // namespace
}  // namespace qvr::ui
