// The Connections panel on real GTK widgets under Xvfb with the fake engine
// client: the whole graph with its keys and accessible texts, the flags,
// connecting, disconnecting and tapping with their refusals, and reloads on
// the engine's port notices only.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/app_log.h"
#include "app/features/connections/connections_panel.h"
#include "app/theme/accessibility.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kOut = portCap::read | portCap::subsRead;
constexpr unsigned kIn = portCap::write | portCap::subsWrite;

// Midi Through, a USB keyboard on card 1, two synths of one name, the sound
// server's bridge and its hidden reader of the keyboard.
SequencerGraph sampleGraph() {
  SequencerGraph g;
  g.clients = {{14, "Midi Through", true, -1, -1},
               {20, "USB Keys", true, 1, -1},
               {128, "PipeWire-RT-Event", false, -1, 500},
               {130, "Synth", false, -1, 600},
               {131, "Synth", false, -1, 601}};
  g.ports = {{PortId{"14:0"}, 14, "Midi Through Port-0", kOut | kIn, 0x100002},
             {PortId{"20:0"}, 20, "USB Keys MIDI 1", kOut | kIn, 0x10002 | (1u << 16)},
             {PortId{"128:0"}, 128, "input", portCap::write | portCap::noExport, 0x100002},
             {PortId{"130:0"}, 130, "Synth In", kIn, 0x20002},
             {PortId{"131:0"}, 131, "Synth In", kIn, 0x20002}};
  g.connections = {{PortId{"20:0"}, PortId{"130:0"}, false, false, false, 0},
                   {PortId{"20:0"}, PortId{"128:0"}, true, true, true, 2}};
  return g;
}

class ConnectionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static fs::path root = [] {
      char pattern[] = "/tmp/qvr-connections-test-XXXXXX";
      return fs::path(mkdtemp(pattern));
    }();
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    AppLog::instance().init();
    ut::initGtk();
  }
  void mount() {
    f.client.graph = sampleGraph();
    f.mount(createConnectionsPanel, 1100, 900);
    settle();
  }
  ConnectionsPanel& panel() { return dynamic_cast<ConnectionsPanel&>(f.panel()); }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      ut::runFor(20ms);
      ut::runUntilIdle();
    }
  }
  std::string text(const std::string& key) { return ut::textOf(f.panel(), key); }
  bool shown(const std::string& key) { return static_cast<bool>(ut::find(f.panel(), key)); }
  // Chooses the drop-down's item that shows `label`.
  void choose(const std::string& key, const std::string& label) {
    DropDown* drop = ut::findAs<DropDown>(f.panel(), key);
    ASSERT_TRUE(drop) << key;
    for (int i = 0; i < drop->size(); ++i) {
      if (drop->item(i).get_label() == label) {
        drop->choose(i);
        ut::runUntilIdle();
        return;
      }
    }
    FAIL() << key << " offers no " << label;
  }
  std::string a11yName(const std::string& key) {
    return a11y::accessibleName(*ut::find(f.panel(), key).widget);
  }
  void press(const std::string& key) {
    ut::press(f.panel(), key);
    settle();
  }

  ut::PanelFixture f;
};

TEST_F(ConnectionsTest, ListsEveryClientPortAndConnectionReadablyWithTheirKeys) {
  mount();
  EXPECT_EQ(text("connections-client-20"), "20 USB Keys (kernel client, card 1)");
  EXPECT_EQ(text("connections-client-128"), "128 PipeWire-RT-Event (program, process 500)");
  // The hidden port is listed like any other, saying what it is.
  ASSERT_TRUE(shown("connections-port-128-0"));
  EXPECT_EQ(a11yName("connections-port-128-0"),
            "Port 128:0, PipeWire-RT-Event: input: receives, not exported, hidden, application");
  EXPECT_EQ(text("connections-port-20-0-details"),
            "sends, receives, others may read, others may write, hardware");
  // Only ports that send can be tapped.
  EXPECT_TRUE(shown("connections-port-20-0-tap"));
  EXPECT_FALSE(shown("connections-port-130-0-tap"));
  // Connections with their options.
  EXPECT_EQ(text("connections-link-20-0-128-0-details"), "exclusive, time stamps (real time, queue 2)");
  EXPECT_EQ(a11yName("connections-link-20-0-130-0"),
            "USB Keys: USB Keys MIDI 1 (20:0) \u2192 Synth: Synth In (130:0)");
  EXPECT_EQ(a11yName("connections-link-20-0-130-0-disconnect"),
            "Disconnect: USB Keys: USB Keys MIDI 1 (20:0) \u2192 Synth: Synth In (130:0)");
  EXPECT_EQ(ut::tooltipOf(f.panel(), "connections-link-20-0-130-0-tap"),
            "Read this as one more reader and show its traffic in the Monitor");
  EXPECT_EQ(text("connections-tap-note"),
            "A tap reads what a port sends to its subscribers. It cannot see messages a program "
            "sends straight to one port without a subscription.");
  ut::writePng(f.panel(), "connections-panel");
}

TEST_F(ConnectionsTest, FlagsDuplicateNamesHiddenReadersBridgesAndRenumberedPorts) {
  mount();
  EXPECT_EQ(text("connections-flag-0"), "Several ports are named “Synth: Synth In”: 130:0, 131:0");
  EXPECT_EQ(text("connections-flag-1"),
            "Hidden reader PipeWire-RT-Event: input (128:0) reads 20:0; other programs cannot see "
            "or subscribe to it");
  EXPECT_EQ(text("connections-flag-2"),
            "PipeWire-RT-Event bridges the sequencer to another MIDI system: 128:0");
  EXPECT_FALSE(shown("connections-flag-3"));
  // The shell's timeline sees the keyboard go as 24:0 and come back as 20:0.
  const auto keys = [](const char* id) {
    return uitest::FakeMIDIClient::port(id, "USB Keys: USB Keys MIDI 1");
  };
  f.timeline.observe({keys("24:0")}, {}, 1'000'000);
  f.timeline.observe({}, {}, 2'000'000);
  f.timeline.observe({keys("20:0")}, {}, 3'000'000);
  ut::runUntilIdle();
  EXPECT_EQ(text("connections-flag-3"), "USB Keys: USB Keys MIDI 1 went away as 24:0 and came back as 20:0");
}

TEST_F(ConnectionsTest, ConnectsAndDisconnectsAnyPairAndSaysWhatTheSequencerRefused) {
  mount();
  choose("connections-from", "Midi Through: Midi Through Port-0 (14:0)");
  choose("connections-to", "Synth: Synth In (131:0)");
  ut::findAs<Gtk::CheckButton>(f.panel(), "connections-exclusive")->set_active(true);
  press("connections-connect");
  EXPECT_EQ(f.client.changes(), std::vector<std::string>{"connectPorts 14:0 131:0"});
  ASSERT_TRUE(shown("connections-link-14-0-131-0"));
  EXPECT_EQ(text("connections-link-14-0-131-0-details"), "exclusive");
  EXPECT_EQ(text("connections-status"),
            "Connected Midi Through: Midi Through Port-0 \u2192 Synth: Synth In");

  // The same pair again: the sequencer's reason, in the panel.
  press("connections-connect");
  EXPECT_EQ(text("connections-status"),
            "Could not change the connection: backend error: the sequencer refused 14:0 \u2192 "
            "131:0: they are already connected, or the destination is held exclusively");

  press("connections-link-20-0-130-0-disconnect");
  EXPECT_FALSE(shown("connections-link-20-0-130-0"));
  EXPECT_EQ(text("connections-status"),
            "Disconnected USB Keys: USB Keys MIDI 1 \u2192 Synth: Synth In");

  // A loop through a route of this program is refused by the engine.
  f.client.failures["disconnectPorts"] =
      "loop detected: 20:0 \u2192 128:0 \u2192 20:0 (through a route of this program)";
  press("connections-link-20-0-128-0-disconnect");
  EXPECT_EQ(text("connections-status"),
            "Could not change the connection: loop detected: 20:0 \u2192 128:0 \u2192 20:0 "
            "(through a route of this program)");
  EXPECT_TRUE(shown("connections-link-20-0-128-0"));
}

TEST_F(ConnectionsTest, TapsAConnectionOrAPortAndSaysWhenItCannot) {
  mount();
  press("connections-link-20-0-130-0-tap");
  EXPECT_EQ(f.client.changes(), std::vector<std::string>{"addTap 20:0 130:0"});
  EXPECT_EQ(text("connections-link-20-0-130-0-details"), "tapped");
  EXPECT_EQ(text("connections-status"),
            "Tapping USB Keys: USB Keys MIDI 1 \u2192 Synth: Synth In: its traffic shows in the Monitor");
  press("connections-link-20-0-130-0-untap");
  EXPECT_TRUE(shown("connections-link-20-0-130-0-tap"));

  f.client.failures["addTap 14:0"] = "cannot tap 14:0: its program lets no other reader subscribe to it";
  press("connections-port-14-0-tap");
  EXPECT_EQ(text("connections-status"),
            "Could not tap: cannot tap 14:0: its program lets no other reader subscribe to it");
  EXPECT_TRUE(shown("connections-port-14-0-tap"));
}

TEST_F(ConnectionsTest, ReadsTheGraphAgainOnPortNoticesOnly) {
  mount();
  const int reads = f.client.count("sequencerGraph");
  ut::runFor(600ms);
  EXPECT_EQ(f.client.count("sequencerGraph"), reads);  // nothing polls
  f.client.graph.connections.push_back({PortId{"14:0"}, PortId{"130:0"}, false, false, false, 0});
  f.client.notify(notice::events);
  settle();
  EXPECT_FALSE(shown("connections-link-14-0-130-0"));
  f.client.notify(notice::ports);
  settle();
  EXPECT_TRUE(shown("connections-link-14-0-130-0"));
  EXPECT_EQ(f.client.count("sequencerGraph"), reads + 1);
}

// While another panel is shown, the graph is still read on each notice but
// its rows are made only when the panel is shown again, then as they are now.
TEST_F(ConnectionsTest, AHiddenPanelMakesItsRowsWhenShownAgain) {
  mount();
  ASSERT_TRUE(shown("connections-link-20-0-130-0"));
  const int reads = f.client.count("sequencerGraph");
  f.panel().hide();
  settle();
  f.client.graph.connections = {{PortId{"14:0"}, PortId{"130:0"}, false, false, false, 0}};
  f.client.notify(notice::ports);
  settle();
  EXPECT_EQ(f.client.count("sequencerGraph"), reads + 1);
  // Not made at all (hidden widgets count too): the old rows wait.
  EXPECT_FALSE(ut::find(f.panel(), "connections-link-14-0-130-0", true));
  EXPECT_TRUE(ut::find(f.panel(), "connections-link-20-0-130-0", true));
  f.panel().show();
  settle();
  EXPECT_TRUE(shown("connections-link-14-0-130-0"));
  EXPECT_FALSE(shown("connections-link-20-0-130-0"));
  EXPECT_EQ(f.client.count("sequencerGraph"), reads + 1);
}

}  // namespace
}  // namespace qvr::ui
