// The Devices panel with the real engine library (qvr_core.so) over the real
// ALSA sequencer, in the VM rig, checked by aconnect, aplaymidi and aseqdump:
// automatic inputs and the application's own source, the publish switch,
// loopbacks, switching 14:0 off and on, and Refresh.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/virtual_source.h"
#include "app/features/devices/devices_panel.h"
#include "app/features/monitor/monitor_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/seq_peers.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvr::testing::Subprocess;

// The sequencer in the VM is slow: generous waits on conditions.
constexpr auto kWait = 60s;

// The lines of `aconnect -l` (or -i) that belong to the port line matching
// `port`: the port line itself and its "Connecting To/From" lines.
std::vector<std::string> portBlock(const std::string& listing, const std::regex& port) {
  std::vector<std::string> block;
  std::istringstream in(listing);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const bool portLine = std::regex_search(line, std::regex(R"(^\s+\d+ ')"));
    if (portLine || line.rfind("client ", 0) == 0) inside = portLine && std::regex_search(line, port);
    if (inside) block.push_back(line);
  }
  return block;
}

// The published source's port line: "    0 'MIDI Velmora    '".
const std::regex kPublishedPort(R"(^\s+\d+ 'MIDI Velmora\s*'$)");

class DevicesSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static fs::path root = [] {
      char pattern[] = "/tmp/qvr-devices-seq-XXXXXX";
      return fs::path(mkdtemp(pattern));
    }();
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    AppLog::instance().init();
    ut::initGtk();
  }
  void SetUp() override {
    if (!ut::seqAvailable()) {
      if (ut::insideSeqVm()) FAIL() << "no ALSA sequencer in the VM";
      GTEST_SKIP() << "no ALSA sequencer here (run in tools/vm/seqvm.sh)";
    }
    f.engine = &engine;
  }
  void mount() {
    f.mount(createDevicesPanel, 1100, 900);
    settle();
  }
  DevicesPanel& panel() { return dynamic_cast<DevicesPanel&>(f.panel()); }
  void settle() {
    ut::runUntil([&] { return !panel().loading() && !panel().busy(); }, kWait);
    ut::runUntilIdle();
  }
  std::string text(const std::string& key) { return ut::textOf(f.panel(), key); }
  bool shown(const std::string& key) { return static_cast<bool>(ut::find(f.panel(), key)); }
  bool waitText(const std::string& key, const std::string& wanted) {
    return ut::runUntil(
        [&] { return ut::find(f.panel(), key, true) && text(key) == wanted; }, kWait);
  }
  void press(const std::string& key) {
    ut::press(f.panel(), key);
    settle();
  }
  DevicesMemory& memory() { return *std::static_pointer_cast<DevicesMemory>(f.memory); }

  EngineClient engine;
  ut::PanelFixture f;
};

TEST_F(DevicesSeqTest, AutomaticInputsTakeThroughButNeverTheOwnSourceWhichThePublishSwitchShows) {
  f.prefs.autoConnectInputs = true;
  mount();
  ASSERT_TRUE(waitText("devices-input-14-0-status", "Connected")) << text("devices-inputs");
  EXPECT_TRUE(portBlock(ut::commandOutput("aconnect -i"), kPublishedPort).empty());

  press("devices-publish");
  ASSERT_TRUE(ut::runUntil([&] { return f.virtualSource().active(); }, kWait));
  const std::string own = f.virtualSource().source()->value;
  const std::string row = DevicesPanel::rowKey(true, own);
  ASSERT_TRUE(ut::runUntil([&] { return shown(row); }, kWait));
  settle();
  // Listed, shown Off, and not listened to.
  EXPECT_EQ(text(row + "-status"), "Off");
  EXPECT_FALSE(f.inputConnections.connected(own));
  EXPECT_EQ(text("devices-input-14-0-status"), "Connected");
  auto subscribed = [](const std::vector<std::string>& block) {
    return ut::linesWith(block, "Connecting To") > 0;
  };
  const std::string listing = ut::commandOutput("aconnect -l");
  const auto published = portBlock(listing, kPublishedPort);
  ASSERT_FALSE(published.empty()) << listing;
  EXPECT_FALSE(subscribed(published)) << listing;
  EXPECT_FALSE(portBlock(ut::commandOutput("aconnect -i"), kPublishedPort).empty());
  // 14:0 itself is read by the engine.
  EXPECT_TRUE(subscribed(portBlock(listing, std::regex("'Midi Through Port-0")))) << listing;
  ut::writePng(f.panel(), "devices-seq-published");

  press("devices-publish");
  ASSERT_TRUE(ut::runUntil([&] { return !f.virtualSource().active(); }, kWait));
  settle();
  EXPECT_TRUE(portBlock(ut::commandOutput("aconnect -i"), kPublishedPort).empty());
  EXPECT_FALSE(shown(row));
}

TEST_F(DevicesSeqTest, CreateLoopbackAddsBothPortsAndDeleteRemovesThem) {
  mount();
  press("devices-create-loopback");
  ASSERT_TRUE(ut::runUntil([&] { return !memory().loopbackInputs.empty(); }, kWait));
  settle();
  ASSERT_FALSE(shown("devices-error")) << text("devices-error");
  const std::string input = *memory().loopbackInputs.begin();
  const std::string key = DevicesPanel::rowKey(true, input);
  ASSERT_TRUE(shown(key + "-delete"));
  ASSERT_EQ(memory().loopbackOutputs.count(input), 1u);
  EXPECT_TRUE(shown(DevicesPanel::rowKey(false, memory().loopbackOutputs[input])));
  std::string listing = ut::commandOutput("aconnect -l");
  EXPECT_NE(listing.find("'MIDI Velmora (src)'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("'MIDI Velmora (dest)'"), std::string::npos) << listing;

  press(key + "-delete");
  ASSERT_TRUE(ut::runUntil([&] { return !shown(key); }, kWait));
  EXPECT_FALSE(shown("devices-error")) << text("devices-error");
  listing = ut::commandOutput("aconnect -l");
  EXPECT_EQ(listing.find("MIDI Velmora (src)"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("MIDI Velmora (dest)"), std::string::npos) << listing;
}

// Switching 14:0 off stops its notes reaching the engine's history (which
// the Monitor reads); on again, they come back. Notes played through a
// connected loopback afterwards show that the engine was listening.
TEST_F(DevicesSeqTest, SwitchingThroughOffAndOnStopsAndResumesItsNotes) {
  f.prefs.autoConnectInputs = true;
  mount();
  ASSERT_TRUE(waitText("devices-input-14-0-status", "Connected"));
  press("devices-create-loopback");
  ASSERT_TRUE(ut::runUntil([&] { return !memory().loopbackInputs.empty(); }, kWait));
  const std::string src = *memory().loopbackInputs.begin();
  ASSERT_TRUE(waitText(DevicesPanel::rowKey(true, src) + "-status", "Connected"));
  const std::string dest = memory().loopbackOutputs[src];
  ASSERT_FALSE(dest.empty());

  ut::EngineHistory history(engine);
  auto from = [](const std::string& port, int note) {
    return [port, note](const RecordedEvent& e) {
      return e.source == port && e.kind == "note_on" && e.note == note;
    };
  };
  ASSERT_TRUE(ut::playNotes("14:0", {60}));
  EXPECT_TRUE(history.waitFor(from("14:0", 60), kWait));

  press("devices-input-14-0");
  ASSERT_EQ(text("devices-input-14-0-status"), "Off");
  history.skipToEnd();
  ASSERT_TRUE(ut::playNotes("14:0", {61, 62}));
  ASSERT_TRUE(ut::playNotes(dest, {99}));
  ASSERT_TRUE(history.waitFor(from(src, 99), kWait));
  for (const auto& e : history.events()) EXPECT_NE(e.source, "14:0") << e.kind << " " << *e.note;

  press("devices-input-14-0");
  ASSERT_EQ(text("devices-input-14-0-status"), "Connected");
  history.skipToEnd();
  ASSERT_TRUE(ut::playNotes("14:0", {63}));
  EXPECT_TRUE(history.waitFor(from("14:0", 63), kWait));

  press(DevicesPanel::rowKey(true, src) + "-delete");
  EXPECT_FALSE(shown("devices-error")) << text("devices-error");
}

// The port an output connection sends from is the engine's own: with
// automatic input connection on it is neither listed among the inputs nor
// connected, so a message the engine sends shows once in the Monitor.
TEST_F(DevicesSeqTest, TheOwnSendPortIsNoInputAndWhatIsSentShowsOnce) {
  Subprocess dump({"stdbuf", "-oL", "aseqdump"});
  ASSERT_TRUE(dump.wait_for(
      [](const auto& lines) { return ut::linesWith(lines, "Waiting for data") > 0; }, kWait));
  std::smatch m;
  std::string waiting;
  for (const auto& line : dump.lines())
    if (line.find("Waiting for data") != std::string::npos) waiting = line;
  ASSERT_TRUE(std::regex_search(waiting, m, std::regex(R"(at port (\d+:0))"))) << waiting;
  const PortId target{m[1].str()};
  // The output connection (and its port) exists before the inputs are listed.
  blockOn(engine.send(target, {0x92, 70, 90}));

  f.prefs.autoConnectInputs = true;
  mount();
  ASSERT_TRUE(waitText("devices-input-14-0-status", "Connected")) << text("devices-inputs");
  press("devices-refresh");
  EXPECT_EQ(text("devices-inputs").find("qvr-send"), std::string::npos) << text("devices-inputs");
  for (const auto& port : memory().inputs) EXPECT_EQ(port.name.find("qvr-send"), std::string::npos);
  const std::string readable = ut::commandOutput("aconnect -i");
  EXPECT_EQ(readable.find("qvr-send"), std::string::npos) << readable;
  // Yet it is there and sends to the target.
  const std::string listing = ut::commandOutput("aconnect -l");
  EXPECT_FALSE(portBlock(listing, std::regex("'qvr-send")).empty()) << listing;

  ut::PanelFixture monitor;
  monitor.engine = &engine;
  monitor.mount(createMonitorPanel, 1100, 700);
  auto& panel = dynamic_cast<MonitorPanel&>(monitor.panel());
  ut::runUntilIdle();
  const std::vector<std::uint8_t> note = {0x93, 71, 91};
  blockOn(engine.send(target, std::vector<int>(note.begin(), note.end())));
  ASSERT_TRUE(dump.wait_for(
      [](const auto& lines) { return ut::linesWith(lines, "Note on") >= 2; }, kWait));
  auto rows = [&] {
    std::vector<std::string> sources;
    for (const MonitorRow& row : panel.state().events())
      if (row.bytes == note) sources.push_back(panel.state().sourceName(row));
    return sources;
  };
  ASSERT_TRUE(ut::runUntil([&] { return !rows().empty(); }, kWait));
  ut::runFor(1500ms);  // a copy captured back would arrive meanwhile
  EXPECT_EQ(rows(), std::vector<std::string>{"MIDI Velmora"});
}

TEST_F(DevicesSeqTest, RefreshShowsAClientStartedAfterTheApplication) {
  mount();
  EXPECT_EQ(text("devices-outputs").find("aseqdump"), std::string::npos);
  Subprocess dump({"stdbuf", "-oL", "aseqdump"});
  ASSERT_TRUE(dump.wait_for(
      [](const auto& lines) { return ut::linesWith(lines, "Waiting for data") > 0; }, kWait));
  // Nothing reloads by itself here; Refresh does.
  ut::runFor(300ms);
  EXPECT_EQ(text("devices-outputs").find("aseqdump"), std::string::npos);
  press("devices-refresh");
  EXPECT_TRUE(ut::runUntil(
      [&] { return text("devices-outputs").find("aseqdump") != std::string::npos; }, kWait))
      << text("devices-outputs");
}

}  // namespace
}  // namespace qvr::ui
