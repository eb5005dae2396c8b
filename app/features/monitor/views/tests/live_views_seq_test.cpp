// The live views fed by the real engine library (qvr_core.so) over a real
// ALSA sequencer, in the VM rig: aplaymidi plays into 14:0 ("Midi Through"),
// which echoes to the engine's capture; each "poll" here does what the
// Monitor's poll does for the live section (events since the last seq for the
// controller values, held notes, statistics) and hands the result over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_client.h"
#include "app/features/monitor/views/monitor_viz.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using namespace std::chrono_literals;

const PortId kThrough{"14:0"};

// A format-0 MIDI file whose one track holds `messages` at tick 0 (a SysEx
// message is written as an F0 event with its length).
std::filesystem::path writeMidiFile(const std::string& name,
                                    const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::uint8_t> track;
  for (const auto& m : messages) {
    track.push_back(0x00);
    if (m.at(0) == 0xF0) {
      track.push_back(0xF0);
      track.push_back(static_cast<std::uint8_t>(m.size() - 1));
      track.insert(track.end(), m.begin() + 1, m.end());
    } else {
      track.insert(track.end(), m.begin(), m.end());
    }
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                    'M', 'T', 'r', 'k'};
  const auto n = static_cast<std::uint32_t>(track.size());
  file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  file.insert(file.end(), track.begin(), track.end());
  auto path = std::filesystem::temp_directory_path() /
              ("qvr_live_" + name + "_" + std::to_string(::getpid()) + ".mid");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

void play(const std::string& name, const std::vector<std::vector<std::uint8_t>>& messages) {
  const auto file = writeMidiFile(name, messages);
  const std::string command = "aplaymidi -p 14:0 " + file.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(file);
}

class LiveViewsSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/dev/snd/seq", R_OK | W_OK) == 0 && !EngineLibrary::instance().ready())
      EngineClient::initBridge();
  }
  void SetUp() override {
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
      const char* inVm = std::getenv("QVR_IN_SEQVM");
      if (inVm != nullptr && std::string(inVm) == "1") FAIL() << "no ALSA sequencer in the VM";
      GTEST_SKIP() << "no ALSA sequencer here (run in tools/vm/seqvm.sh)";
    }
    ut::initGtk();
    blockOn(client.connectInput(kThrough));
    blockOn(client.clearEvents());
    auto last = blockOn(client.lastEvents(0));
    // The sequence numbering keeps running after a clear: start after it.
    lastSeq = 0;
    while (!last.empty()) {
      lastSeq = last.back().seq;
      last = blockOn(client.lastEvents(lastSeq));
    }
    section = Gtk::manage(new LiveSection());
    window = &ut::window(section, 900, 120);
  }
  void TearDown() override {
    if (window) ut::closeWindow(*window);
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) blockOn(client.disconnectInput(kThrough));
  }

  // Waits (at most 20 s) until the engine has counted `total` messages since
  // the clear.
  bool waitForTotal(std::int64_t total) {
    for (int i = 0; i < 400; ++i) {
      if (blockOn(client.stats()).total >= total) return true;
      blockOn(sleepFor(50ms));
    }
    return false;
  }

  // One poll of the live section's data, handed to the section.
  void poll() {
    for (;;) {
      auto batch = blockOn(client.lastEvents(lastSeq));
      for (const auto& e : batch) {
        lastSeq = e.seq;
        recordControlChange(ccValues, e);
      }
      if (batch.size() < 50) break;
    }
    stats = blockOn(client.stats());
    section->update(blockOn(client.activeNotes()), false, ccValues, stats);
    ut::runUntilIdle();
  }

  std::vector<std::string> tileKeys() {
    std::vector<std::string> keys;
    for (const auto& a : section->keys().keyedAreas()) keys.push_back(a.key);
    return keys;
  }

  EngineClient client;
  std::int64_t lastSeq = 0;
  std::map<int, int> ccValues;
  std::optional<EngineStats> stats;
  LiveSection* section = nullptr;
  Gtk::Window* window = nullptr;
};

TEST_F(LiveViewsSeqTest, HeldChordAndDrumNoteShowFourTilesThatVanishWithTheirNoteOffs) {
  // C4–E4–G4 on channel 1, C2 on channel 10, played in a mixed order.
  play("on", {{0x99, 0x24, 0x64}, {0x90, 0x43, 0x64}, {0x90, 0x3C, 0x64}, {0x90, 0x40, 0x64}});
  ASSERT_TRUE(waitForTotal(4));
  poll();
  EXPECT_EQ(tileKeys(), (std::vector<std::string>{"livekey-0-60", "livekey-0-64", "livekey-0-67",
                                                  "livekey-9-36"}));
  EXPECT_EQ(ut::find(*window, "livekey-0-60").text, "C4");
  EXPECT_EQ(ut::find(*window, "livekey-9-36").tooltip, "ch10");

  play("off", {{0x80, 0x3C, 0x00}, {0x80, 0x40, 0x00}, {0x80, 0x43, 0x00}, {0x89, 0x24, 0x00}});
  ASSERT_TRUE(waitForTotal(8));
  poll();  // one poll after the Note Offs were captured
  EXPECT_TRUE(tileKeys().empty());
  EXPECT_TRUE(section->keys().notes().empty());
}

TEST_F(LiveViewsSeqTest, VolumeMeterShowsTheValueOfB0_07_64) {
  poll();
  EXPECT_EQ(ut::find(*window, "cc-7").text, "Vol —");
  play("vol", {{0xB0, 0x07, 0x64}});
  ASSERT_TRUE(waitForTotal(1));
  poll();
  EXPECT_EQ(ut::find(*window, "cc-7").text, "Vol 100");
  EXPECT_EQ(ut::find(*window, "cc-1").text, "Mod —");
  const int track = section->meters().filledArea(1).get_width();
  EXPECT_GT(track, 0);
}

TEST_F(LiveViewsSeqTest, HistogramEqualsTheEngineStatisticsAfterAFile) {
  std::vector<std::vector<std::uint8_t>> file;
  for (std::uint8_t n : {60, 62, 64, 65, 67, 69}) file.push_back({0x90, n, 0x50});
  for (std::uint8_t n : {60, 62, 64, 65, 67, 69}) file.push_back({0x80, n, 0x00});
  for (std::uint8_t v : {10, 20, 30}) file.push_back({0xB0, 0x01, v});
  file.push_back({0xC0, 0x05});
  file.push_back({0xC1, 0x06});
  file.push_back({0xE0, 0x00, 0x50});
  file.push_back({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  play("mix", file);
  ASSERT_TRUE(waitForTotal(static_cast<std::int64_t>(file.size())));
  poll();
  ASSERT_TRUE(stats && !stats->kinds.empty());
  ASSERT_TRUE(section->histogram().get_visible());

  // Entry by entry: the engine's counts, largest first, ties in its order.
  std::vector<KindCount> expected = stats->kinds;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const KindCount& a, const KindCount& b) { return a.count > b.count; });
  std::vector<KindCount> shown;
  for (const auto& e : section->histogram().entries()) shown.push_back({e.kind, e.count});
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(shown, (std::vector<KindCount>{{"note_off", 6},
                                           {"note_on", 6},
                                           {"control_change", 3},
                                           {"program_change", 2},
                                           {"pitch_bend", 1},
                                           {"sysex", 1}}));
  EXPECT_EQ(ut::find(*window, "kind-note_on").text, "Note On 6");
  EXPECT_EQ(ut::find(*window, "kind-sysex").text, "SysEx 1");
}

}  // namespace
}  // namespace qvr::ui
