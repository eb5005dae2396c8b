// The Connections panel on real GTK widgets under Xvfb with the fake engine
// client: the whole graph with its keys and accessible texts, the flags,
// connecting, disconnecting and tapping with their refusals, reloads on the
// engine's port notices only, and the graph drawn with its keys, accessible
// items and connections chosen by a click.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/app_log.h"
#include "app/features/connections/connections_panel.h"
#include "app/features/monitor/views/tests/atk_read.h"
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

TEST_F(ConnectionsTest, DrawsTheGraphReadablyAndScaledWithItsPortsAndConnectionsKeyed) {
  mount();
  EXPECT_FALSE(shown("connections-graph"));
  press("connections-view-graph");
  ASSERT_TRUE(panel().graphShown());
  EXPECT_TRUE(shown("connections-graph"));
  EXPECT_FALSE(shown("connections-links"));
  EXPECT_FALSE(shown("connections-ports"));
  auto* view = ut::findAs<GraphView>(f.panel(), "connections-graph");
  ASSERT_NE(view, nullptr);

  // Senders left, receivers right; a port that does both is in each column,
  // a port that only receives is not among the senders.
  const ut::Element out14 = ut::find(f.panel(), "connections-graph-out-14-0");
  const ut::Element in14 = ut::find(f.panel(), "connections-graph-in-14-0");
  ASSERT_TRUE(out14 && in14);
  EXPECT_LT(out14.area.get_x() + out14.area.get_width(), in14.area.get_x());
  EXPECT_TRUE(shown("connections-graph-in-128-0"));
  EXPECT_FALSE(shown("connections-graph-out-130-0"));
  EXPECT_TRUE(shown("connections-graph-link-20-0-130-0"));
  EXPECT_TRUE(shown("connections-graph-link-20-0-128-0"));

  // A screen reader reads the whole graph: every port and connection as an
  // item of the drawing, flagged ones said to be so.
  EXPECT_EQ(testing::atkName(*view), "Sequencer graph: 5 clients, 5 ports, 2 connections");
  const std::vector<std::string> items = testing::atkNames(*view);
  ASSERT_EQ(items.size(), 2u + 5u + 2u);
  EXPECT_EQ(items[0], "Port 14:0, Midi Through: Midi Through Port-0: sends, receives, others may "
                      "read, others may write, application");
  EXPECT_EQ(items[4], "Port 128:0, PipeWire-RT-Event: input: receives, not exported, hidden, "
                      "application, flagged");
  EXPECT_EQ(items[5], "Port 130:0, Synth: Synth In: receives, others may write, software, flagged");
  EXPECT_EQ(items[7], "USB Keys: USB Keys MIDI 1 (20:0) \u2192 Synth: Synth In (130:0), flagged");
  EXPECT_EQ(items[8],
            "USB Keys: USB Keys MIDI 1 (20:0) \u2192 PipeWire-RT-Event: input (128:0), exclusive, "
            "time stamps (real time, queue 2), flagged");
  ut::writePng(f.panel(), "connections-graph");

  // Drawn at the UI scale.
  const int rowHeight = in14.area.get_height();
  ut::applyTheme(false, 2.0);
  ut::runUntilIdle();
  EXPECT_EQ(ut::find(f.panel(), "connections-graph-in-14-0").area.get_height(), 2 * rowHeight);
  ut::applyTheme(false, 1.0);
  ut::runUntilIdle();

  // The choice outlives the panel (simple mode and back).
  f.destroyPanel();
  f.rebuild(createConnectionsPanel);
  settle();
  EXPECT_TRUE(panel().graphShown());
  EXPECT_TRUE(shown("connections-graph-link-20-0-130-0"));
  EXPECT_FALSE(shown("connections-links"));

  press("connections-view-list");
  EXPECT_FALSE(panel().graphShown());
  EXPECT_FALSE(shown("connections-graph"));
  EXPECT_TRUE(shown("connections-link-20-0-130-0"));
}

TEST_F(ConnectionsTest, AConnectionClickedInTheGraphIsTheListsConnectionAndIsTappedOrDisconnected) {
  mount();
  press("connections-view-graph");
  auto* view = ut::findAs<GraphView>(f.panel(), "connections-graph");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(text("connections-selected"), "Click a connection in the graph to tap or disconnect it.");
  EXPECT_FALSE(shown("connections-selected-disconnect"));
  // A click beside every curve chooses nothing.
  ut::click(*view, 2, 2);
  settle();
  EXPECT_FALSE(panel().selection());

  const auto listRowSelected = [&](const std::string& key) {
    Gtk::Widget* row = ut::find(f.panel(), key, true).widget;
    return row && row->get_style_context()->has_class("qvr-link-selected");
  };
  press("connections-graph-link-20-0-128-0");
  ASSERT_TRUE(panel().selection());
  EXPECT_EQ(panel().selection()->second, PortId{"128:0"});
  press("connections-graph-link-20-0-130-0");
  ASSERT_TRUE(panel().selection());
  EXPECT_EQ(*panel().selection(), std::make_pair(PortId{"20:0"}, PortId{"130:0"}));
  EXPECT_EQ(view->selected(), std::optional<std::size_t>(0));
  EXPECT_TRUE(listRowSelected("connections-link-20-0-130-0"));
  EXPECT_FALSE(listRowSelected("connections-link-20-0-128-0"));
  EXPECT_EQ(text("connections-selected"),
            "Selected: USB Keys: USB Keys MIDI 1 (20:0) \u2192 Synth: Synth In (130:0), flagged");

  // Tap and Disconnect act on the chosen connection, as on its list row.
  press("connections-selected-tap");
  EXPECT_EQ(f.client.changes(), std::vector<std::string>{"addTap 20:0 130:0"});
  EXPECT_TRUE(view->picture().links.at(0).tapped);
  EXPECT_EQ(text("connections-link-20-0-130-0-details"), "tapped");
  press("connections-selected-untap");
  EXPECT_FALSE(view->picture().links.at(0).tapped);
  press("connections-selected-disconnect");
  EXPECT_EQ(f.client.changes().back(), "disconnectPorts 20:0 130:0");
  EXPECT_FALSE(shown("connections-graph-link-20-0-130-0"));
  EXPECT_FALSE(panel().selection());
  EXPECT_FALSE(shown("connections-selected-disconnect"));
  // The other connection is still there to be chosen.
  press("connections-graph-link-20-0-128-0");
  ASSERT_TRUE(panel().selection());
  EXPECT_EQ(panel().selection()->second, PortId{"128:0"});
}

TEST_F(ConnectionsTest, TheGraphIsDrawnAgainOnlyWhenTheGraphChanges) {
  mount();
  press("connections-view-graph");
  auto* view = ut::findAs<GraphView>(f.panel(), "connections-graph");
  ASSERT_NE(view, nullptr);
  settle();
  const int draws = view->draws();
  ASSERT_GT(draws, 0);
  ut::runFor(500ms);
  f.client.notify(notice::ports);  // read again, nothing changed
  settle();
  EXPECT_EQ(view->draws(), draws);
  f.client.graph.connections.push_back({PortId{"14:0"}, PortId{"131:0"}, false, false, false, 0});
  f.client.notify(notice::ports);
  settle();
  EXPECT_GT(view->draws(), draws);
  EXPECT_TRUE(shown("connections-graph-link-14-0-131-0"));
}

}  // namespace
}  // namespace qvr::ui
