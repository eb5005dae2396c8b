// The Sender panel with the real engine library (qvr_core.so) against the
// real ALSA sequencer, in the VM rig, checked by aseqdump on the target: the
// note and its Off about 300 ms later, SysEx intact or not sent at all, and
// the application's own published source as the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "app/core/midi_client.h"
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
  }

  // aseqdump: with its own port (listed as an output), or reading `from`.
  std::unique_ptr<ut::PeerProcess> startDump(const std::string& from = {}) {
    std::vector<std::string> argv{"aseqdump"};
    if (!from.empty()) argv.insert(argv.end(), {"-p", from});
    auto dump = std::make_unique<ut::PeerProcess>(argv);
    static const std::regex waiting(R"(Waiting for data at port (\d+):0)");
    std::smatch m;
    EXPECT_TRUE(ut::runUntil(
        [&] {
          const std::string out = dump->output();
          return std::regex_search(out, m, waiting);
        },
        kWait))
        << dump->output();
    const std::string out = dump->output();
    if (std::regex_search(out, m, waiting)) dumpPort_ = m[1].str() + ":0";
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

  static inline EngineClient engine_;
  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
  std::string dumpPort_;
};

TEST_F(SenderSeqTest, NoteArrivesWithItsOffAboutThreeHundredMsLater) {
  auto dump = startDump();
  mount();
  target(dumpPort_);
  static const std::regex on(R"(Note on\s+0, note 60, velocity 100)");
  static const std::regex off(R"(Note off\s+0, note 60\b)");
  ut::press(*window_, "send-note");
  // When each line shows up in aseqdump's output.
  Clock::time_point onAt{}, offAt{};
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const auto now = Clock::now();
        if (onAt == Clock::time_point{} && countMatching(*dump, on) > 0) onAt = now;
        if (offAt == Clock::time_point{} && countMatching(*dump, off) > 0) offAt = now;
        return offAt != Clock::time_point{};
      },
      kWait))
      << dump->output();
  ASSERT_NE(onAt, Clock::time_point{}) << dump->output();
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(offAt - onAt);
  std::printf("Note Off arrived %lld ms after the Note On (due after 300 ms)\n",
              static_cast<long long>(gap.count()));
  EXPECT_GE(gap, 250ms) << "the Off came early";
  EXPECT_LT(gap, 5s);
  EXPECT_EQ(countMatching(*dump, on), 1u);
  EXPECT_EQ(countMatching(*dump, off), 1u);
}

TEST_F(SenderSeqTest, DefaultSysexArrivesIntactAndABadFrameSendsNothing) {
  auto dump = startDump();
  mount();
  target(dumpPort_);
  ut::press(*window_, "send-sysex");
  static const std::regex sysex(R"(System exclusive\s+F0 7E 7F 06 01 F7\s*$)");
  ASSERT_TRUE(ut::runUntil([&] { return countMatching(*dump, sysex) == 1; }, kWait))
      << dump->output();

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
  const auto lines = dump->lines();
  ASSERT_EQ(lines.size(), before + 1) << dump->output();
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

  auto dump = startDump(own);
  ut::press(*window_, "send-program");
  static const std::regex program(R"(Program change\s+0, program 0)");
  EXPECT_TRUE(ut::runUntil([&] { return countMatching(*dump, program) == 1; }, kWait))
      << dump->output();
  ut::press(*window_, "send-note");
  static const std::regex off(R"(Note off\s+0, note 60\b)");
  EXPECT_TRUE(ut::runUntil([&] { return countMatching(*dump, off) == 1; }, kWait))
      << dump->output();

  ut::press(*window_, "publish-toggle");
  EXPECT_TRUE(ut::runUntil([&] { return !f_.virtualSource().active(); }, kWait));
}

}  // namespace
}  // namespace qvr::ui
