// The engine beside the sequencer's usual neighbours, each started for real
// inside the VM rig: the JACK bridge on JACK's dummy driver, the network
// bridge between two network namespaces, and the media server with its
// session manager and sequencer bridge. Each one also reads the ports the
// engine reads (or carries what the engine receives); a daemon that cannot
// start fails its test with what it printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/midi_client.h"
#include "tests/harness/peer_process.h"
#include "tests/harness/seq_peers.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

std::string seqClients() {
  std::ifstream in("/proc/asound/seq/clients");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StackSeqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ut::seqAvailable()) {
      if (ut::insideSeqVm()) FAIL() << "no ALSA sequencer in the VM";
      GTEST_SKIP() << "no ALSA sequencer here (run in tools/vm/seqvm.sh)";
    }
    // The daemons' own directories, fresh for each test (on a local file
    // system: their sockets cannot live on the rig's shared root).
    char pattern[] = "/tmp/qvr-stack-XXXXXX";
    root_ = fs::path(mkdtemp(pattern));
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    while (!daemons_.empty()) daemons_.pop_back();  // the last started stops first
    if (namespaces_) std::system("ip netns del qvr-net-a; ip netns del qvr-net-b");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Starts a daemon and keeps it until the test ends.
  ut::PeerProcess& start(std::vector<std::string> argv) {
    daemons_.push_back(std::make_unique<ut::PeerProcess>(std::move(argv)));
    return *daemons_.back();
  }
  // The first listed port (inputs or outputs) whose name contains `part`.
  std::optional<PortInfo> waitForPort(bool input, const std::string& part) {
    std::optional<PortInfo> found;
    ut::runUntil(
        [&] {
          for (const auto& p : blockOn(input ? engine_.listInputs() : engine_.listOutputs()))
            if (p.name.find(part) != std::string::npos) found = p;
          return found.has_value();
        },
        kWait);
    return found;
  }
  bool waitForText(const ut::PeerProcess& peer, const std::string& text) {
    return ut::runUntil([&] { return peer.output().find(text) != std::string::npos; }, kWait);
  }
  // Everything three notes played into 14:0 leave behind: the tool records
  // them while another reader of 14:0 reads them too, and a route of the
  // tool's forwards each exactly once to `sink`.
  void captureAndRouteThrough(const std::string& otherReader, const std::string& bridgeOutput) {
    ut::PeerProcess sink({"aseqdump"});
    const auto sinkPort = waitForPort(false, "aseqdump");
    ASSERT_TRUE(sinkPort) << "aseqdump's port is not listed";
    blockOn(engine_.connectInput(PortId{"14:0"}));
    const std::string route = blockOn(engine_.addRoute(PortId{"14:0"}, sinkPort->id));
    ut::EngineHistory history(engine_);
    ut::runFor(300ms);
    ASSERT_TRUE(ut::playNotes("14:0", {60, 62, 64}));
    ASSERT_TRUE(history.waitFor([](const RecordedEvent& e) { return e.note == 64; }, kWait));
    int recorded = 0;
    for (const auto& e : history.events())
      recorded += e.source == "14:0" && e.kind == "note_on";
    EXPECT_EQ(recorded, 3);
    ASSERT_TRUE(waitForText(sink, ", note 64,")) << sink.output();
    ut::runFor(1s);  // an echo would come back by now
    const auto lines = sink.lines();
    EXPECT_EQ(ut::linesWith(lines, "Note on"), 3) << sink.output();
    // The other reader still holds its subscription to 14:0 beside ours.
    const std::string listing = ut::commandOutput("aconnect -l");
    EXPECT_NE(seqClients().find(otherReader), std::string::npos) << seqClients();
    std::printf("%s beside the tool:\n%s\n%s\n", otherReader.c_str(), listing.c_str(),
                bridgeOutput.c_str());
    blockOn(engine_.removeRoute(route));
    blockOn(engine_.disconnectInput(PortId{"14:0"}));
  }

  EngineClient engine_;
  fs::path root_;
  std::vector<std::unique_ptr<ut::PeerProcess>> daemons_;
  bool namespaces_ = false;
};

TEST_F(StackSeqTest, BesideTheJackBridgeOnTheDummyDriver) {
  start({"jackd", "--no-realtime", "-d", "dummy"});
  ASSERT_EQ(std::system("jack_wait -w -t 60 >/dev/null"), 0)
      << "jackd on the dummy driver did not start:\n" << daemons_.back()->output();
  auto& bridge = start({"a2jmidid", "-e"});
  ASSERT_TRUE(waitForText(bridge, "port created: Midi Through"))
      << "a2jmidid did not start:\n" << bridge.output();

  // The tool's own published source is exported to JACK like any port.
  const PortId published = blockOn(engine_.publishSource("Velmora Stack"));
  ASSERT_TRUE(waitForText(bridge, "Velmora Stack")) << bridge.output();
  ASSERT_TRUE(ut::runUntil(
      [&] { return ut::commandOutput("jack_lsp").find("Velmora Stack") != std::string::npos; },
      kWait))
      << ut::commandOutput("jack_lsp");
  // Its one sequencer port reads every exported port and is not offered for
  // subscription: the present listing does not show it.
  for (const auto& p : blockOn(engine_.listInputs()))
    EXPECT_EQ(p.name.find("a2jmidid"), std::string::npos) << p.name;
  captureAndRouteThrough("a2jmidid", bridge.output());
  blockOn(engine_.unpublishSource(published));
}

// Two network bridges, each in a network namespace of its own joined by a
// virtual cable: a note played into one side's port crosses the network as
// UDP multicast and arrives at the tool from the other side's port.
TEST_F(StackSeqTest, ANoteSentIntoOneNetworkBridgeArrivesAtTheToolFromTheOther) {
  ASSERT_EQ(std::system("modprobe veth && ip netns add qvr-net-a && ip netns add qvr-net-b && "
                        "ip link add qvr-va type veth peer name qvr-vb && "
                        "ip link set qvr-va netns qvr-net-a && ip link set qvr-vb netns qvr-net-b && "
                        "ip -n qvr-net-a addr add 10.77.0.1/24 dev qvr-va && "
                        "ip -n qvr-net-b addr add 10.77.0.2/24 dev qvr-vb && "
                        "ip -n qvr-net-a link set qvr-va up && ip -n qvr-net-b link set qvr-vb up && "
                        "ip -n qvr-net-a route add 224.0.0.0/4 dev qvr-va && "
                        "ip -n qvr-net-b route add 224.0.0.0/4 dev qvr-vb"),
            0)
      << "the two network namespaces could not be made";
  namespaces_ = true;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto& sideA = start({"ip", "netns", "exec", "qvr-net-a", "qmidinet", "--no-gui", "-i", "qvr-va"});
  const auto portA = waitForPort(true, "QmidiNet");
  ASSERT_TRUE(portA) << "qmidinet did not start:\n" << sideA.output() << seqClients();
  auto& sideB = start({"ip", "netns", "exec", "qvr-net-b", "qmidinet", "--no-gui", "-i", "qvr-vb"});
  std::optional<PortInfo> portB;
  ut::runUntil(
      [&] {
        for (const auto& p : blockOn(engine_.listInputs()))
          if (p.name.find("QmidiNet") != std::string::npos && p.id != portA->id) portB = p;
        return portB.has_value();
      },
      kWait);
  ASSERT_TRUE(portB) << "the second qmidinet did not start:\n" << sideB.output() << seqClients();
  blockOn(engine_.connectInput(portB->id));
  ut::EngineHistory history(engine_);
  ut::runFor(300ms);

  ASSERT_TRUE(ut::playNotes(portA->id.value, {60}));
  EXPECT_TRUE(history.waitFor(
      [&](const RecordedEvent& e) {
        return e.source == portB->id.value && e.raw == Bytes{0x90, 60, 100};
      },
      kWait))
      << "nothing from " << portB->id.value << ":\n" << sideA.output() << sideB.output();
  // Only the far side brought it: the tool does not read the near side.
  for (const auto& e : history.events()) EXPECT_NE(e.source, portA->id.value);
  blockOn(engine_.disconnectInput(portB->id));
}

TEST_F(StackSeqTest, BesideTheMediaServerAndItsSequencerBridge) {
  // The session manager's seat monitor needs logind, which the VM has not:
  // its Bluetooth part (the one user of it) stays off.
  fs::create_directories(root_ / "config" / "wireplumber" / "bluetooth.lua.d");
  std::ofstream(root_ / "config" / "wireplumber" / "bluetooth.lua.d" / "90-enable-all.lua")
      << "-- no Bluetooth here\n";
  auto& bus = start({"dbus-daemon", "--session", "--nofork", "--print-address",
                     "--address=unix:path=" + (root_ / "run" / "bus").string()});
  ASSERT_TRUE(ut::runUntil([&] { return fs::exists(root_ / "run" / "bus"); }, kWait))
      << bus.output();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "run" / "bus").string()).c_str(),
           1);
  auto& server = start({"pipewire"});
  ASSERT_TRUE(ut::runUntil([&] { return fs::exists(root_ / "run" / "pipewire-0"); }, kWait))
      << "pipewire did not start:\n" << server.output();
  auto& session = start({"wireplumber"});
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const std::string clients = seqClients();
        return clients.find("PipeWire-System") != std::string::npos ||
               clients.find("PipeWire-RT-Event") != std::string::npos;
      },
      kWait))
      << "the sequencer bridge did not start:\n" << session.output() << server.output()
      << seqClients();
  // The bridge reads a port only while it is linked inside the media
  // server: a reader of the server's own (a sequencer client behind the
  // bridge) is linked to 14:0 there, so the server reads 14:0 beside the tool.
  auto& pwSink = start({"python3", "-u", "-c",
                        "import rtmidi, time\n"
                        "m = rtmidi.MidiIn(name='PW Sink')\n"
                        "m.open_virtual_port('PW Sink')\n"
                        "m.set_callback(lambda msg, d: print('got', *msg[0], flush=True))\n"
                        "print('ready', flush=True)\n"
                        "while True: time.sleep(1)\n"});
  ASSERT_TRUE(waitForText(pwSink, "ready")) << pwSink.output();
  std::string sinkPort, throughPort;
  ASSERT_TRUE(ut::runUntil(
      [&] {
        for (const std::string dir : {"-i", "-o"}) {
          std::string all = ut::commandOutput("pw-link " + dir);
          std::size_t at = 0;
          while (at < all.size()) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(at, end - at);
            if (dir == "-i" && line.find("PW Sink") != std::string::npos) sinkPort = line;
            if (dir == "-o" && line.find("Midi Through") != std::string::npos) throughPort = line;
            at = end + 1;
          }
        }
        return !sinkPort.empty() && !throughPort.empty();
      },
      kWait))
      << ut::commandOutput("pw-link -io");
  ASSERT_EQ(std::system(("pw-link '" + throughPort + "' '" + sinkPort + "'").c_str()), 0)
      << ut::commandOutput("pw-link -io");
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const std::string clients = seqClients();
        const auto through = clients.find("\"Midi Through Port-0\"");
        const auto next = clients.find("Client", through);
        return through != std::string::npos &&
               clients.substr(through, next - through).find("Connecting To") != std::string::npos;
      },
      kWait))
      << "the media server does not read 14:0:\n" << seqClients();
  std::printf("sequencer clients with the bridge reading 14:0:\n%s\n", seqClients().c_str());
  captureAndRouteThrough("PipeWire", session.output());
  // The server read the same three notes and handed them to its own reader.
  EXPECT_TRUE(ut::runUntil([&] { return pwSink.output().find("got 144 64") != std::string::npos; },
                           kWait))
      << pwSink.output();
  EXPECT_EQ(ut::linesWith(pwSink.lines(), "got 144"), 3) << pwSink.output();
}

}  // namespace
}  // namespace qvr::ui
