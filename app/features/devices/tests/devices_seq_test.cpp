// The Devices panel with the real engine library (qvr_core.so) over the real
// ALSA sequencer, in the VM rig, checked by aconnect, aplaymidi and aseqdump:
// automatic inputs and the application's own source, the publish switch,
// loopbacks, switching 14:0 off and on, Refresh, and Identify against a
// client that answers Identity Requests.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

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
  // The inside flag carries the state from line to line: a matching port line opens the block, and
  // the next port line or client line closes it. The result is empty when no port matches.
  std::vector<std::string> block;
  std::istringstream in(listing);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // A port line is indented and has a number, a space and a quote, as in "    0 'Midi Through
    // Port-0'". The tab-indented "Connecting To: 128:0" does not match, so it leaves the flag as
    // it was and stays with the port above it.
    const bool portLine = std::regex_search(line, std::regex(R"(^\s+\d+ ')"));
    if (portLine || line.rfind("client ", 0) == 0) inside = portLine && std::regex_search(line, port);
    if (inside) block.push_back(line);
  }
  return block;
}

// The published source's port line: "    0 'MIDI Velmora    '".
const std::regex kPublishedPort(R"(^\s+\d+ 'MIDI Velmora\s*'$)");

// A sequencer client of the test that behaves like a device: one port others
// write to and read from, and a thread that answers every Identity Request
// (F0 7E 7F|10 06 01 F7) it receives with an Identity Reply of device 10 to
// its subscribers.
class IdentityResponder {
 public:
  static constexpr int kDevice = 0x10;
  static std::vector<unsigned char> reply() {
    return {0xF0, 0x7E, kDevice, 0x06, 0x02, 0x41, 0x23, 0x02, 0x45, 0x00, 1, 0, 2, 0, 0xF7};
  }

  explicit IdentityResponder(const char* name) {
    if (::pipe(stop_) != 0) return;
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return;
    snd_seq_set_client_name(seq_, name);
    port_ = snd_seq_create_simple_port(
        seq_, name,
        SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
            SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    if (port_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~IdentityResponder() {
    if (thread_.joinable()) {
      const char c = 0;
      if (::write(stop_[1], &c, 1) != 1) {}
      thread_.join();
    }
    if (seq_) snd_seq_close(seq_);
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return seq_ && port_ >= 0 && thread_.joinable(); }
  PortId id() const {
    return PortId{std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_)};
  }
  int requests() const { return requests_; }

 private:
  void run() {
    const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(n) + 1);
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(n), POLLIN);
    fds.back() = pollfd{stop_[0], POLLIN, 0};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds.back().revents) return;
      snd_seq_event_t* ev = nullptr;
      while (snd_seq_event_input(seq_, &ev) >= 0 && ev) {
        if (ev->type != SND_SEQ_EVENT_SYSEX) continue;
        const auto* b = static_cast<const unsigned char*>(ev->data.ext.ptr);
        const std::vector<unsigned char> got(b, b + ev->data.ext.len);
        const bool request = got.size() == 6 && got[0] == 0xF0 && got[1] == 0x7E &&
                             (got[2] == 0x7F || got[2] == kDevice) && got[3] == 0x06 &&
                             got[4] == 0x01 && got[5] == 0xF7;
        if (!request) continue;
        ++requests_;
        std::vector<unsigned char> answer = reply();
        snd_seq_event_t out;
        snd_seq_ev_clear(&out);
        snd_seq_ev_set_source(&out, port_);
        snd_seq_ev_set_subs(&out);
        snd_seq_ev_set_direct(&out);
        snd_seq_ev_set_sysex(&out, static_cast<unsigned>(answer.size()), answer.data());
        snd_seq_event_output_direct(seq_, &out);
      }
    }
  }

  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Runs the panel against a real engine client. Each test sets its preferences first, then calls
// mount(), since the helpers below look into the mounted panel.
class DevicesSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function-local static, so the directory is made once per process. The variables must point
    // into it before the log is initialised, which keeps state and configuration out of the user's
    // own directories.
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
    // Inside the VM a missing sequencer is a failure, because a skip there would hide that nothing
    // was tested; elsewhere it is only a skip.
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
  // Waits until no reload and no action is running, then drains the main loop so that the widgets
  // show the result.
  void settle() {
    ut::runUntil([&] { return !panel().loading() && !panel().busy(); }, kWait);
    ut::runUntilIdle();
  }
  std::string text(const std::string& key) { return ut::textOf(f.panel(), key); }
  bool shown(const std::string& key) { return static_cast<bool>(ut::find(f.panel(), key)); }
  // Looks the element up again on each pass, so it may appear or be replaced while waiting.
  bool waitText(const std::string& key, const std::string& wanted) {
    return ut::runUntil(
        [&] { return ut::find(f.panel(), key, true) && text(key) == wanted; }, kWait);
  }
  void press(const std::string& key) {
    ut::press(f.panel(), key);
    settle();
  }
  // The fixture holds the memory without its type. The temporary pointer ends here, but f.memory
  // still owns the object, so the reference stays good.
  DevicesMemory& memory() { return *std::static_pointer_cast<DevicesMemory>(f.memory); }

  // Declared before the fixture, which keeps a pointer to it: members are destroyed in reverse
  // order, so the engine outlives the fixture.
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
  // The source is dereferenced, so this has to come after the wait for active().
  const std::string own = f.virtualSource().source()->value;
  const std::string row = DevicesPanel::rowKey(true, own);
  // The row may come with a reload later than the one press() waited for. Settling again
  // afterwards gives automatic connection its chance to take the port before the checks that it
  // did not.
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
  // An empty block would also count as not subscribed, so the port has to be found before the next
  // check means anything.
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
  // Checked before the lookup below, because operator[] would insert an empty output id for a
  // missing key.
  ASSERT_EQ(memory().loopbackOutputs.count(input), 1u);
  EXPECT_TRUE(shown(DevicesPanel::rowKey(false, memory().loopbackOutputs[input])));
  std::string listing = ut::commandOutput("aconnect -l");
  EXPECT_NE(listing.find("'MIDI Velmora (src)'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("'MIDI Velmora (dest)'"), std::string::npos) << listing;

  press(key + "-delete");
  ASSERT_TRUE(ut::runUntil([&] { return !shown(key); }, kWait));
  EXPECT_FALSE(shown("devices-error")) << text("devices-error");
  listing = ut::commandOutput("aconnect -l");
  // Searched without the quotes, so a port whose name merely contains this text would be noticed
  // too.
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
  // The loopback's input has to be connected as well, or the marker note sent through it later
  // would never reach the history.
  ASSERT_TRUE(waitText(DevicesPanel::rowKey(true, src) + "-status", "Connected"));
  const std::string dest = memory().loopbackOutputs[src];
  ASSERT_FALSE(dest.empty());

  ut::EngineHistory history(engine);
  auto from = [](const std::string& port, int note) {
    // Captures by value, since the returned predicate outlives the arguments of this call.
    return [port, note](const RecordedEvent& e) {
      return e.source == port && e.kind == "note_on" && e.note == note;
    };
  };
  ASSERT_TRUE(ut::playNotes("14:0", {60}));
  EXPECT_TRUE(history.waitFor(from("14:0", 60), kWait));

  press("devices-input-14-0");
  ASSERT_EQ(text("devices-input-14-0-status"), "Off");
  // Drops what is already recorded. Otherwise note 60, played from 14:0 above, would fail the loop
  // that expects nothing from that port.
  history.skipToEnd();
  ASSERT_TRUE(ut::playNotes("14:0", {61, 62}));
  // Absence cannot be waited for, so note 99 serves as a marker: written to the pair's output side
  // after 61 and 62, it comes back with src as its source. Once it is there, the history is
  // checked for events of any kind from 14:0.
  ASSERT_TRUE(ut::playNotes(dest, {99}));
  ASSERT_TRUE(history.waitFor(from(src, 99), kWait));
  for (const auto& e : history.events()) EXPECT_NE(e.source, "14:0") << e.kind << " " << *e.note;

  press("devices-input-14-0");
  ASSERT_EQ(text("devices-input-14-0-status"), "Connected");
  history.skipToEnd();
  ASSERT_TRUE(ut::playNotes("14:0", {63}));
  EXPECT_TRUE(history.waitFor(from("14:0", 63), kWait));

  // Here the pair is deleted while its input is connected, which must not leave an error either.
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

// Identify asks every output: Midi Through passes the request on (aseqdump
// sees it there) and the responding client answers on its own port
// (aseqdump sees the reply there); the panel shows the reply on that
// client's input, and nothing on Midi Through's, which only echoed the
// request.
TEST_F(DevicesSeqTest, IdentifyShowsTheReplyOfARespondingClientOnItsInput) {
  IdentityResponder device("QVR Identity Probe");
  ASSERT_TRUE(device.ok());
  const std::string id = device.id().value;
  Subprocess atDevice({"stdbuf", "-oL", "aseqdump", "-p", id});
  Subprocess atThrough({"stdbuf", "-oL", "aseqdump", "-p", "14:0"});
  for (Subprocess* dump : {&atDevice, &atThrough})
    ASSERT_TRUE(dump->wait_for(
        [](const auto& lines) { return ut::linesWith(lines, "Waiting for data") > 0; }, kWait));

  f.prefs.autoConnectInputs = true;
  mount();
  const std::string row = DevicesPanel::rowKey(true, id);
  ASSERT_TRUE(waitText(row + "-status", "Connected")) << text("devices-inputs");
  ASSERT_TRUE(waitText("devices-input-14-0-status", "Connected"));

  const auto asked = std::chrono::steady_clock::now();
  ut::press(f.panel(), "devices-identify");
  const std::string expected = "Roland · family 0x0123 · member 0x0045 · version 1.0.2.0";
  ASSERT_TRUE(ut::runUntil(
      [&] { return shown(row + "-identity") && text(row + "-identity") == expected; }, kWait))
      << text("devices-inputs") << " / " << text("devices-identify-status");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              asked)
                        .count();
  std::printf("identify: reply shown %.1f ms after the press\n", ms);
  EXPECT_EQ(device.requests(), 1);

  static const std::regex request(R"(System exclusive\s+F0 7E 7F 06 01 F7\s*$)");
  static const std::regex reply(R"(System exclusive\s+F0 7E 10 06 02 41 23 02 45 00 01 00 02 00 F7\s*$)");
  auto has = [](const std::regex& re) {
    return [&re](const std::vector<std::string>& lines) {
      for (const auto& line : lines)
        if (std::regex_search(line, re)) return true;
      return false;
    };
  };
  EXPECT_TRUE(atThrough.wait_for(has(request), kWait));
  EXPECT_TRUE(atDevice.wait_for(has(reply), kWait));
  // Through's own input got the echoed request, which is no identity.
  ut::runFor(500ms);
  EXPECT_FALSE(shown("devices-input-14-0-identity")) << text("devices-input-14-0-identity");
  EXPECT_FALSE(shown("devices-identify-status") &&
               text("devices-identify-status").find("Could not") != std::string::npos)
      << text("devices-identify-status");
  ut::writePng(f.panel(), "devices-seq-identify");

  // Asked alone, by its own row, it answers again.
  ut::press(f.panel(), DevicesPanel::rowKey(false, id) + "-identify");
  ASSERT_TRUE(ut::runUntil([&] { return device.requests() == 2; }, kWait));
  EXPECT_TRUE(ut::runUntil([&] { return text(row + "-identity") == expected; }, kWait));
}

TEST_F(DevicesSeqTest, RefreshShowsAClientStartedAfterTheApplication) {
  mount();
  EXPECT_EQ(text("devices-outputs").find("aseqdump"), std::string::npos);
  // With its output going to a pipe, aseqdump would hold lines back in a full buffer; stdbuf -oL
  // makes it write each line at once, so the wait below can see it.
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
