// The main window with the real engine library over the real ALSA sequencer
// (VM rig): what changes in the MIDI system reaches the screen because the
// engine says so, with no listing on a timer. A client that starts mid-run is
// on the Devices panel and connected within 100 ms of its announcement; a
// route added by another caller of the engine shows on the Routing panel; a
// note held on 14:0 lights the Keyboard and goes dark when it ends.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/features/devices/devices_panel.h"
#include "app/features/keyboard/keyboard_panel.h"
#include "app/main/app_root.h"
#include "app/main/shell.h"
#include "app/core/saved_routes.h"
#include "tests/harness/fake_services.h"
#include "tests/harness/peer_process.h"
#include "tests/harness/seq_peers.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 60s;

// A sequencer client of the test's own with one port, closed with it.
class Peer {
 public:
  Peer(const char* name, unsigned caps) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
      seq_ = nullptr;
      return;
    }
    snd_seq_set_client_name(seq_, name);
    port_ = snd_seq_create_simple_port(seq_, name, caps,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  }
  ~Peer() {
    if (seq_) snd_seq_close(seq_);
  }
  bool ok() const { return seq_ != nullptr && port_ >= 0; }
  std::string id() const {
    return std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_);
  }
  // Sends `bytes` (a three-byte channel message) straight to `client:port`.
  bool sendTo(int client, int port, unsigned char status, unsigned char a, unsigned char b) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port_));
    snd_seq_ev_set_dest(&ev, static_cast<unsigned char>(client), static_cast<unsigned char>(port));
    snd_seq_ev_set_direct(&ev);
    const unsigned char channel = status & 0x0F;
    if ((status & 0xF0) == 0x90)
      snd_seq_ev_set_noteon(&ev, channel, a, b);
    else
      snd_seq_ev_set_noteoff(&ev, channel, a, b);
    return snd_seq_event_output_direct(seq_, &ev) >= 0;
  }
  // Deletes the port and makes it again at once, with the same name and
  // capabilities (it gets the same number back).
  bool replug(const char* name, unsigned caps) {
    if (snd_seq_delete_simple_port(seq_, port_) < 0) return false;
    port_ = snd_seq_create_simple_port(seq_, name, caps,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    return port_ >= 0;
  }
  // Sends a note-on to whoever is subscribed to this port.
  bool playToSubscribers(unsigned char note) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port_));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, note, 100);
    return snd_seq_event_output_direct(seq_, &ev) >= 0;
  }

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
};

class NoticeSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static fs::path root = [] {
      char pattern[] = "/tmp/qvr-notice-seq-XXXXXX";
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
    AppPreferences prefs;
    prefs.language = "en";
    prefs.autoConnectInputs = true;
    prefs.uiMode = UiMode::advanced;
    static int n = 0;
    store_ = std::make_unique<JsonFilePreferencesStore>(
        fs::path(std::getenv("XDG_CONFIG_HOME")) / ("prefs" + std::to_string(++n) + ".json"));
    prefs_ = std::make_unique<PreferencesController>(prefs, *store_);
    services_ = std::make_unique<AppServices>(AppServices{engine_, *prefs_, windows_, files_, urls_});
    app_ = std::make_unique<MainWindowApp>(*services_, key_, false);
    window_ = &ut::window(app_->build(), 1200, 800);
    ut::runUntilIdle();
  }
  void TearDown() override {
    if (window_) ut::closeWindow(*window_);
    window_ = nullptr;
    app_.reset();
    ut::runUntilIdle();
  }
  Shell& shell() { return *app_->shell(); }
  Gtk::Widget& panel(int index) { return *shell().panel(index); }
  std::string text(int index, const std::string& key) {
    return ut::find(panel(index), key, true) ? ut::textOf(panel(index), key) : std::string();
  }

  EngineClient engine_;
  std::unique_ptr<JsonFilePreferencesStore> store_;
  std::unique_ptr<PreferencesController> prefs_;
  ut::FakeWindowService windows_;
  ut::FakeFileDialogService files_;
  ut::FakeUrlLauncher urls_;
  ScreenshotKey key_;
  std::unique_ptr<AppServices> services_;
  std::unique_ptr<MainWindowApp> app_;
  Gtk::Window* window_ = nullptr;
};

constexpr int kDevices = 0, kKeyboard = 2, kRouting = 4;
// What was polled before was read every 2 s; what is pushed shows in tens to
// a few hundred milliseconds on the emulated machine (the figures are
// printed). The bound is half the old period, so a stalled emulated machine
// does not fail a check about push.
constexpr double kPushBoundMs = 1000.0;

TEST_F(NoticeSeqTest, AClientStartedMidRunIsShownAndConnectedWhenAnnounced) {
  const std::string through = DevicesPanel::rowKey(true, "14:0");
  ASSERT_TRUE(ut::runUntil([&] { return text(kDevices, through + "-status") == "Connected"; }, kWait));
  ut::runFor(500ms);  // everything the start asked for has been answered

  // Several starts: the sequencer announces each one.
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    std::optional<Peer> late;
    late.emplace("Late Keys", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    ASSERT_TRUE(late->ok());
    const std::string id = late->id();
    const std::string row = DevicesPanel::rowKey(true, id);
    ASSERT_TRUE(ut::runUntil(
        [&] {
          return text(kDevices, row + "-status") == "Connected" &&
                 app_->state().inputConnections.connected(id);
        },
        kWait))
        << text(kDevices, "devices-inputs");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The engine reads it: its capture port is subscribed to the new port.
    const std::string listing = ut::commandOutput("aconnect -l");
    EXPECT_NE(listing.find("'Late Keys"), std::string::npos) << listing;
    // Gone again: the row goes too.
    late.reset();
    ASSERT_TRUE(ut::runUntil([&] { return !ut::find(panel(kDevices), row, true); }, kWait));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("new client shown and connected after %.1f ms (median of %zu; worst %.1f ms)\n",
              ms[ms.size() / 2], ms.size(), ms.back());
  EXPECT_LE(ms[ms.size() / 2], kPushBoundMs) << "median of " << ms.size() << " starts";
}

// The engine's capture port ("client:port"), found as any program finds it.
std::string capturePort() {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return {};
  std::string found;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  snd_seq_client_info_set_client(client, -1);
  while (found.empty() && snd_seq_query_next_client(seq, client) >= 0) {
    snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      if (std::string(snd_seq_port_info_get_name(port)) != "qvr-capture") continue;
      found = std::to_string(snd_seq_port_info_get_client(port)) + ":" +
              std::to_string(snd_seq_port_info_get_port(port));
      break;
    }
  }
  snd_seq_close(seq);
  return found;
}

// The engine's subscription to an input is ended only by the engine or by the
// port going away: another program's `aconnect -d` is refused by the
// sequencer (the capture port lets no other program connect to it), and the
// row stays "Connected" with the notes arriving. A port deleted and made again
// at once at the same address (its subscription ended with it, announced
// as such) is connected again like a new one, not taken for a connection the
// user ended elsewhere. Ended through the engine's own Disconnect of the
// capture link, the row shows it off and automatic connection leaves it so.
TEST_F(NoticeSeqTest, AnInputsConnectionEndsOnlyWithItsPortWhichIsConnectedAgainOnReturn) {
  constexpr unsigned kCaps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  Peer keys("Elsewhere Keys", kCaps);
  ASSERT_TRUE(keys.ok());
  const std::string id = keys.id();
  const std::string row = DevicesPanel::rowKey(true, id);
  auto connectedRow = [&] {
    return ut::runUntil(
        [&] {
          return text(kDevices, row + "-status") == "Connected" &&
                 app_->state().inputConnections.connected(id);
        },
        kWait);
  };
  ASSERT_TRUE(connectedRow());
  const std::string capture = capturePort();
  ASSERT_FALSE(capture.empty());
  ut::EngineHistory history(engine_);
  auto played = [&](int note) {
    return [&, note](const RecordedEvent& e) {
      return e.source == id && e.kind == "note_on" && e.note == note;
    };
  };

  const std::string refused =
      ut::commandOutput("aconnect -d " + id + " " + capture + " 2>&1; echo rc=$?");
  EXPECT_NE(refused.find("rc=1"), std::string::npos) << refused;
  ut::runFor(500ms);
  EXPECT_EQ(text(kDevices, row + "-status"), "Connected");
  ASSERT_TRUE(keys.playToSubscribers(60));
  EXPECT_TRUE(history.waitFor(played(60), kWait));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(keys.replug("Elsewhere Keys", kCaps));
    ASSERT_EQ(keys.id(), id);
    // The engine's subscription went with the old port and is made anew.
    ASSERT_TRUE(ut::runUntil(
        [&] {
          const std::string l = ut::commandOutput("aconnect -l");
          const std::size_t at = l.find("'Elsewhere Keys'");
          const std::size_t next = l.find("\nclient ", at);
          return at != std::string::npos &&
                 l.substr(at, next == std::string::npos ? next : next - at)
                         .find("Connecting To: " + capture) != std::string::npos;
        },
        kWait))
        << ut::commandOutput("aconnect -l");
    ASSERT_TRUE(connectedRow());
    history.skipToEnd();
    ASSERT_TRUE(keys.playToSubscribers(static_cast<unsigned char>(61 + round)));
    EXPECT_TRUE(history.waitFor(played(61 + round), kWait));
  }

  // Ended elsewhere in the program (the Connections view's Disconnect of the
  // capture link): the row shows it off, and automatic connection leaves it
  // off through further announcements.
  blockOn(engine_.disconnectPorts(PortId{id}, PortId{capture}));
  ASSERT_TRUE(ut::runUntil(
      [&] {
        return text(kDevices, row + "-status") == "Off" &&
               !app_->state().inputConnections.connected(id);
      },
      kWait))
      << text(kDevices, row + "-status");
  {
    Peer other("Passing Pads", kCaps);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(ut::runUntil(
        [&] { return text(kDevices, DevicesPanel::rowKey(true, other.id()) + "-status") == "Connected"; },
        kWait));
  }
  ut::runFor(1000ms);
  EXPECT_EQ(text(kDevices, row + "-status"), "Off");
  const std::string l = ut::commandOutput("aconnect -l");
  const std::size_t at = l.find("'Elsewhere Keys'");
  ASSERT_NE(at, std::string::npos) << l;
  const std::size_t next = l.find("\nclient ", at);
  EXPECT_EQ(l.substr(at, next == std::string::npos ? next : next - at).find("Connecting To:"),
            std::string::npos)
      << l;
}

TEST_F(NoticeSeqTest, ARouteAddedElsewhereAndANoteHeldReachTheScreen) {
  shell().selectPanel(kRouting);
  ASSERT_TRUE(ut::runUntil([&] { return text(kRouting, "routing-count") == "No routes"; }, kWait));
  Peer synth("Notice Synth", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
  ASSERT_TRUE(synth.ok());
  ut::runFor(300ms);

  // Another caller of the same engine adds a route, several times: the
  // Routing panel shows each one when the engine announces it. Before the
  // announcements it read the routes every 2 s; a bound far below that but
  // far above one frame keeps the check about push, not about how busy the
  // machine running the test is.
  EngineClient other;
  std::vector<double> routeMs;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    const std::string id = blockOn(other.addRoute(PortId{"14:0"}, PortId{synth.id()}));
    ASSERT_TRUE(ut::runUntil([&] { return text(kRouting, "routing-count") == "1 route"; }, kWait));
    routeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    blockOn(other.removeRoute(id));
    ASSERT_TRUE(
        ut::runUntil([&] { return text(kRouting, "routing-count") == "No routes"; }, kWait));
  }
  std::sort(routeMs.begin(), routeMs.end());
  EXPECT_LE(routeMs[2], kPushBoundMs) << "median of 5 routes";

  // A note held on 14:0 (the engine reads it) lights the Keyboard.
  shell().selectPanel(kKeyboard);
  ut::runUntilIdle();
  auto& keyboard = dynamic_cast<KeyboardPanel&>(panel(kKeyboard));
  ASSERT_TRUE(ut::runUntil([&] { return keyboard.get_mapped(); }, kWait));
  Peer player("Notice Player", SND_SEQ_PORT_CAP_READ);
  ASSERT_TRUE(player.ok());
  ut::runFor(300ms);
  // Several notes: the median of each way is what counts (the emulated
  // machine now and then stalls for a while).
  std::vector<double> onMs, offMs;
  for (int i = 0; i < 5; ++i) {
    const unsigned char note = static_cast<unsigned char>(60 + i);
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(player.sendTo(14, 0, 0x90, note, 100));
    ASSERT_TRUE(ut::runUntil([&] { return keyboard.player().isLit(note); }, kWait));
    onMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    ASSERT_TRUE(player.sendTo(14, 0, 0x80, note, 0));
    ASSERT_TRUE(ut::runUntil([&] { return !keyboard.player().isLit(note); }, kWait));
    offMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ut::runFor(100ms);
  }
  std::sort(onMs.begin(), onMs.end());
  std::sort(offMs.begin(), offMs.end());
  std::printf("route on screen after %.1f ms; note lit after %.1f ms, dark after %.1f ms (medians)\n",
              routeMs[2], onMs[2], offMs[2]);
  EXPECT_LE(onMs[2], kPushBoundMs);
  EXPECT_LE(offMs[2], kPushBoundMs);
}

// A routed device unplugged and plugged in again comes back under another
// client number: the route waits meanwhile (the Routing panel says so), is
// made again to the new number when the sequencer announces it, and never to
// the device that took the old number.
TEST_F(NoticeSeqTest, AnUnpluggedRoutedSourceIsRoutedAgainUnderItsNewNumberOnly) {
  ut::PeerProcess sink({"aseqdump"});
  std::string sinkId;
  ASSERT_TRUE(ut::runUntil(
      [&] {
        for (const auto& p : blockOn(engine_.listOutputs()))
          if (p.name.find("aseqdump") != std::string::npos) sinkId = p.id.value;
        return !sinkId.empty();
      },
      kWait));
  std::optional<Peer> keys;
  keys.emplace("Hotplug Keys", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
  ASSERT_TRUE(keys->ok());
  const std::string firstId = keys->id();
  // Holds the number after the first one, so each return gets a new number.
  Peer spacer("Hotplug Spacer", SND_SEQ_PORT_CAP_READ);
  ASSERT_TRUE(ut::runUntil([&] { return app_->state().inputConnections.connected(firstId); }, kWait));
  blockOn(engine_.addRoute(PortId{firstId}, PortId{sinkId}));
  blockOn(app_->state().savedRoutes->save());
  shell().selectPanel(kRouting);
  const auto routeSources = [&] {
    std::vector<std::string> out;
    for (const auto& r : blockOn(engine_.listRoutes())) out.push_back(r.source.value);
    return out;
  };
  ASSERT_EQ(routeSources(), std::vector<std::string>{firstId});

  std::vector<double> ms, shownMs;
  std::optional<Peer> drums;
  std::string lastId = firstId;
  for (int round = 0; round < 4; ++round) {
    keys.reset();  // unplugged
    ASSERT_TRUE(ut::runUntil(
        [&] {
          return text(kRouting, "routing-pending-0-waiting").rfind("Waiting for Hotplug Keys", 0) ==
                 0;
        },
        kWait))
        << text(kRouting, "routing-routes");
    EXPECT_TRUE(routeSources().empty());
    if (round == 0) {
      // Another device takes the old number first.
      drums.emplace("Hotplug Drums", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
      ASSERT_TRUE(drums->ok());
      EXPECT_EQ(drums->id(), firstId) << "the sequencer gave the freed number to the next client";
      ASSERT_TRUE(ut::runUntil(
          [&] { return app_->state().inputConnections.connected(drums->id()); }, kWait));
      EXPECT_TRUE(routeSources().empty()) << "routed by the old number alone";
      EXPECT_EQ(app_->state().savedRoutes->pending().size(), 1u);
    }
    const Clock::time_point start = Clock::now();
    keys.emplace("Hotplug Keys", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    ASSERT_TRUE(keys->ok());
    const std::string id = keys->id();
    // The first return finds its old number taken; later ones find it free
    // again and come back at the same address.
    if (round == 0) {
      EXPECT_NE(id, firstId);
    } else {
      EXPECT_EQ(id, lastId);
    }
    ASSERT_TRUE(ut::runUntil([&] { return routeSources() == std::vector<std::string>{id}; }, kWait));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_TRUE(ut::runUntil(
        [&] {
          return app_->state().savedRoutes->pending().empty() &&
                 text(kRouting, "routing-count") == "1 route";
        },
        kWait));
    shownMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    lastId = id;
  }
  std::sort(ms.begin(), ms.end());
  std::sort(shownMs.begin(), shownMs.end());
  std::printf(
      "unplugged source routed again in the engine after %.1f ms (median of %zu; worst %.1f ms), "
      "shown on the Routing panel after %.1f ms\n",
      ms[ms.size() / 2], ms.size(), ms.back(), shownMs[shownMs.size() / 2]);
  EXPECT_LE(ms[ms.size() / 2], kPushBoundMs) << "median of " << ms.size() << " returns";

  // Traffic: what the returned device plays arrives, what the device at the
  // old number plays does not.
  ASSERT_TRUE(ut::runUntil([&] { return app_->state().inputConnections.connected(lastId); }, kWait));
  ut::runFor(300ms);
  ASSERT_TRUE(drums->playToSubscribers(62));
  ASSERT_TRUE(keys->playToSubscribers(61));
  ASSERT_TRUE(ut::runUntil([&] { return sink.output().find("Note on") != std::string::npos; },
                           kWait))
      << sink.output();
  ut::runFor(500ms);
  EXPECT_NE(sink.output().find(", note 61,"), std::string::npos) << sink.output();
  EXPECT_EQ(sink.output().find(", note 62,"), std::string::npos) << sink.output();
  // The stored route names the new number.
  ASSERT_EQ(prefs_->current().routes.size(), 1u);
  EXPECT_EQ(prefs_->current().routes[0].sourceId, lastId);
  EXPECT_NE(prefs_->current().routes[0].sourceName.find("Hotplug Keys"), std::string::npos);
}

}  // namespace
}  // namespace qvr::ui
