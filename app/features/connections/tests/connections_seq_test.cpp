// The Connections panel and the engine's graph with the real engine library
// over the real ALSA sequencer, in the VM rig: the graph equals what aconnect
// lists plus the ports aconnect does not show (no subscribe capabilities, not
// exported); a connection made in the panel is what aconnect then lists, a
// refused one says why; a tap of a connection between two other clients
// shows their traffic, and not what is sent straight to the destination.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <regex>
#include <set>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/sequencer_graph.h"
#include "app/features/connections/connections_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/seq_peers.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvr::testing::Subprocess;

constexpr auto kWait = 60s;

fs::path scratch() {
  static fs::path root = [] {
    char pattern[] = "/tmp/qvr-connections-seq-XXXXXX";
    return fs::path(mkdtemp(pattern));
  }();
  return root;
}

bool waitForLine(Subprocess& process, const std::string& text) {
  return process.wait_for([&](const auto& lines) { return ut::linesWith(lines, text) > 0; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
}

// A client of the test's own with a port flagged not to be exported that
// reads `source`, as a bridge's hidden reader does.
class HiddenReader {
 public:
  explicit HiddenReader(const char* source) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return;
    snd_seq_set_client_name(seq_, "QVR Hidden Reader");
    port_ = snd_seq_create_simple_port(seq_, "hidden in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t from;
    if (port_ >= 0 && snd_seq_parse_address(seq_, &from, source) == 0)
      subscribed_ = snd_seq_connect_from(seq_, port_, from.client, from.port) == 0;
  }
  ~HiddenReader() {
    if (seq_) snd_seq_close(seq_);
  }
  bool ready() const { return subscribed_; }
  std::string id() const { return std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_); }

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  bool subscribed_ = false;
};

// What `aconnect -l` lists: ports as "id name" and connections "from>to".
struct Listing {
  std::set<std::string> ports;
  std::set<std::string> connections;
};

Listing aconnectListing() {
  Listing out;
  std::istringstream in(ut::commandOutput("aconnect -l"));
  static const std::regex client(R"(^client (\d+): '.*' \[.*\]$)");
  static const std::regex port(R"(^\s+(\d+) '(.*)'$)");
  static const std::regex links(R"(^\s+(Connecting To|Connected From): (.*)$)");
  std::string line, clientNo, portId;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, client)) {
      clientNo = m[1];
    } else if (std::regex_match(line, m, port)) {
      portId = clientNo + ":" + std::string(m[1]);
      std::string name = m[2];
      while (!name.empty() && name.back() == ' ') name.pop_back();  // padded to 16
      out.ports.insert(portId + " " + name);
    } else if (std::regex_match(line, m, links)) {
      const bool to = m[1] == "Connecting To";
      std::istringstream list(m[2]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const auto start = item.find_first_not_of(' ');
        item = item.substr(start, item.find('[') - start);
        out.connections.insert(to ? portId + ">" + item : item + ">" + portId);
      }
    }
  }
  return out;
}

int clientNamed(const SequencerGraph& g, const std::string& name, const std::set<int>& not_ = {}) {
  for (const GraphClient& c : g.clients)
    if (c.name == name && !not_.count(c.client)) return c.client;
  return -1;
}

class ConnectionsSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", (scratch() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch() / "config").c_str(), 1);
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
  void TearDown() override {
    if (!EngineLibrary::instance().ready()) return;
    for (const auto& t : blockOn(engine.sequencerGraph()).taps)
      blockOn(engine.removeTap(t.source, t.target));
    for (const auto& l : loopbacks_) blockOn(engine.removeLoopback(l));
  }
  void mount() {
    f.mount(createConnectionsPanel, 1100, 900);
    settle();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      ut::runFor(50ms);
      ut::runUntilIdle();
    }
  }
  ConnectionsPanel& panel() { return dynamic_cast<ConnectionsPanel&>(f.panel()); }
  // Presses a row's button once the view shows the sequencer's graph as it
  // is (players that came and went are gone from it again).
  void pressWhenSettled(const std::string& key) {
    ASSERT_TRUE(ut::runUntil([&] { return panel().graph() == blockOn(engine.sequencerGraph()); }, kWait));
    settle();
    ASSERT_TRUE(shown(key)) << key;
    ut::press(f.panel(), key);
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

  EngineClient engine;
  ut::PanelFixture f;
  std::vector<PortId> loopbacks_;
};

TEST_F(ConnectionsSeqTest, GraphIsWhatAconnectListsPlusTheHiddenPorts) {
  // 14:0, two aseqdumps (one reading 14:0), a loopback of ours, the engine
  // reading 14:0, and a reader of 14:0 flagged not to be exported.
  Subprocess dump1({"stdbuf", "-oL", "aseqdump", "-p", "14:0"});
  Subprocess dump2({"stdbuf", "-oL", "aseqdump"});
  ASSERT_TRUE(waitForLine(dump1, "Waiting for data"));
  ASSERT_TRUE(waitForLine(dump2, "Waiting for data"));
  const LoopbackPair loop = blockOn(engine.createLoopback("QVR Graph Test"));
  loopbacks_.push_back(loop.input);
  blockOn(engine.connectInput(PortId{"14:0"}));
  HiddenReader hidden("14:0");
  ASSERT_TRUE(hidden.ready());

  const SequencerGraph g = blockOn(engine.sequencerGraph());
  const Listing listed = aconnectListing();
  // aconnect -l leaves out the ports flagged not to be exported (and shows a
  // connection on a side it lists).
  const auto exported = [](const GraphPort& p) { return !(p.capabilities & portCap::noExport); };
  std::set<std::string> shownPorts, extra, links;
  for (const GraphPort& p : g.ports) (exported(p) ? shownPorts : extra).insert(p.id.value + " " + p.name);
  for (const GraphConnection& c : g.connections) {
    const GraphPort* from = findPort(g, c.sender);
    const GraphPort* to = findPort(g, c.dest);
    ASSERT_TRUE(from && to) << c.sender.value << " " << c.dest.value;
    if (exported(*from) || exported(*to)) links.insert(c.sender.value + ">" + c.dest.value);
  }
  EXPECT_EQ(shownPorts, listed.ports);
  EXPECT_EQ(links, listed.connections);
  EXPECT_EQ(extra, (std::set<std::string>{hidden.id() + " hidden in"}));
  EXPECT_TRUE(links.count("14:0>" + hidden.id()));

  // The hidden reader and the engine's own capture port are hidden ports;
  // the first is flagged, the program's own is not.
  const GraphPort* hiddenPort = findPort(g, PortId{hidden.id()});
  ASSERT_TRUE(hiddenPort);
  EXPECT_TRUE(isHiddenPort(*hiddenPort));
  std::vector<std::string> flagged;
  for (const GraphFlag& fl : graphFlags(g))
    if (fl.kind == GraphFlag::Kind::hiddenReader) flagged.push_back(fl.ports.at(0).value);
  EXPECT_EQ(flagged, std::vector<std::string>{hidden.id()});
  bool ownReader = false;
  for (const GraphConnection& c : g.connections) {
    const GraphPort* to = findPort(g, c.dest);
    ownReader = ownReader || (c.sender.value == "14:0" && to && isHiddenPort(*to) && to->name == "qvr-capture");
  }
  EXPECT_TRUE(ownReader);
  // Kinds, card and process as the sequencer gives them.
  const int dumper = clientNamed(g, "aseqdump");
  ASSERT_GE(dumper, 0);
  for (const GraphClient& c : g.clients) {
    if (c.client == 14) {
      EXPECT_TRUE(c.kernel);
    }
    if (c.client == dumper) {
      EXPECT_FALSE(c.kernel);
      EXPECT_GT(c.pid, 0);
    }
  }
}

TEST_F(ConnectionsSeqTest, PanelConnectsAPairAconnectThenListsAndSaysWhenTheSequencerRefuses) {
  Subprocess dump({"stdbuf", "-oL", "aseqdump"});
  ASSERT_TRUE(waitForLine(dump, "Waiting for data"));
  const SequencerGraph before = blockOn(engine.sequencerGraph());
  const int dumper = clientNamed(before, "aseqdump");
  ASSERT_GE(dumper, 0);
  const std::string target = std::to_string(dumper) + ":0";
  mount();
  choose("connections-from", "Midi Through: Midi Through Port-0 (14:0)");
  choose("connections-to", "aseqdump: aseqdump (" + target + ")");
  ut::press(f.panel(), "connections-connect");
  ASSERT_TRUE(ut::runUntil([&] { return aconnectListing().connections.count("14:0>" + target) > 0; }, kWait));
  // The view follows the sequencer's announcement of the new connection.
  ASSERT_TRUE(ut::runUntil([&] { return shown("connections-link-14-0-" + std::to_string(dumper) + "-0"); }, kWait))
      << text("connections-status");
  ASSERT_TRUE(ut::playNotes("14:0", {60}));
  ASSERT_TRUE(waitForLine(dump, "Note on"));

  // The same pair again: the sequencer refuses it, and the panel says why.
  ut::press(f.panel(), "connections-connect");
  ASSERT_TRUE(ut::runUntil([&] { return text("connections-status").find("refused") != std::string::npos; }, kWait));
  EXPECT_EQ(text("connections-status"),
            "Could not change the connection: backend error: the sequencer refused 14:0 \u2192 " + target +
                ": they are already connected, or the destination is held exclusively");

  pressWhenSettled("connections-link-14-0-" + std::to_string(dumper) + "-0-disconnect");
  ASSERT_TRUE(ut::runUntil([&] { return aconnectListing().connections.count("14:0>" + target) == 0; }, kWait));
}

TEST_F(ConnectionsSeqTest, TapOfAConnectionBetweenTwoOtherClientsShowsTheirTraffic) {
  blockOn(engine.disconnectInput(PortId{"14:0"}));
  Subprocess dump({"stdbuf", "-oL", "aseqdump", "-p", "14:0"});
  ASSERT_TRUE(waitForLine(dump, "Waiting for data"));
  const int dumper = clientNamed(blockOn(engine.sequencerGraph()), "aseqdump");
  ASSERT_GE(dumper, 0);
  const std::string target = std::to_string(dumper) + ":0";
  const std::string key = "connections-link-14-0-" + std::to_string(dumper) + "-0";
  mount();
  ASSERT_TRUE(ut::runUntil([&] { return shown(key + "-tap"); }, kWait));
  ut::press(f.panel(), key + "-tap");
  ASSERT_TRUE(ut::runUntil([&] { return shown(key + "-untap"); }, kWait)) << text("connections-status");

  ut::EngineHistory history(engine);
  ASSERT_TRUE(ut::playNotes("14:0", {61}));
  ASSERT_TRUE(history.waitFor(
      [&](const RecordedEvent& e) {
        return e.note == 61 && e.source == "14:0" && e.destination == target;
      },
      kWait));
  ASSERT_TRUE(waitForLine(dump, "note 61"));

  // What a program sends straight to the destination has no subscription a
  // tap could read: aseqdump gets it, the engine does not.
  ASSERT_TRUE(ut::playNotes(target, {70}));
  ASSERT_TRUE(waitForLine(dump, "note 70"));
  ASSERT_TRUE(ut::playNotes("14:0", {62}));
  ASSERT_TRUE(history.waitFor([](const RecordedEvent& e) { return e.note == 62; }, kWait));
  for (const RecordedEvent& e : history.events()) EXPECT_NE(e.note, std::optional<int>(70));

  // The tap opened the input: its end closes it again.
  pressWhenSettled(key + "-untap");
  ASSERT_TRUE(ut::runUntil([&] { return shown(key + "-tap"); }, kWait));
  const SequencerGraph after = blockOn(engine.sequencerGraph());
  for (const GraphConnection& c : after.connections) {
    const GraphPort* to = findPort(after, c.dest);
    EXPECT_FALSE(c.sender.value == "14:0" && to && to->name == "qvr-capture");
  }
}

}  // namespace
}  // namespace qvr::ui
