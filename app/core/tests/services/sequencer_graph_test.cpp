// What the whole sequencer graph says beyond its listing (flags, hidden
// ports, bridges) and its text in the support report.
#include "app/core/sequencer_graph.h"

#include <gtest/gtest.h>

#include "app/core/support_report.h"

namespace qvr::ui {
namespace {

// The usual capabilities of an output and an input port: the plain bit together with its
// subscription bit. Without a subscription bit, isHiddenPort counts a port as hidden.
constexpr unsigned kOut = portCap::read | portCap::subsRead;
constexpr unsigned kIn = portCap::write | portCap::subsWrite;

// One graph that gives rise to duplicate names, a hidden reader and a bridge. In a client's last
// two fields -1 means none: "USB Keys" has card 1 and no pid, "PipeWire-System" pid 500 and no
// card.
SequencerGraph sample() {
  SequencerGraph g;
  g.clients = {{14, "Midi Through", true, -1, -1},
               {20, "USB Keys", true, 1, -1},
               {128, "PipeWire-System", false, -1, 500},
               {129, "MIDI Velmora", false, -1, 77},
               {130, "Synth", false, -1, 600},
               {131, "Synth", false, -1, 601}};
  g.ports = {{PortId{"14:0"}, 14, "Midi Through Port-0", kOut | kIn, 0x100002},
             {PortId{"20:0"}, 20, "Keys", kOut, 0x10002},
             {PortId{"128:0"}, 128, "input", portCap::write | portCap::noExport, 2},
             {PortId{"129:0"}, 129, "qvr-capture", portCap::write, 2},
             {PortId{"130:0"}, 130, "In", kIn, 2},
             {PortId{"131:0"}, 131, "In", kIn, 2}};
  // After the two ports come exclusive, timestamps, real time (false means tick) and the queue.
  // The second connection has no timestamps, so its report line ends after the ports and its queue
  // 0 is not printed.
  g.connections = {{PortId{"20:0"}, PortId{"128:0"}, true, true, true, 3},
                   {PortId{"20:0"}, PortId{"129:0"}, false, false, false, 0},
                   {PortId{"20:0"}, PortId{"130:0"}, false, true, false, 1}};
  // The second tap has an empty target and is reported as "tap 14:0", without an arrow.
  g.taps = {{PortId{"20:0"}, PortId{"130:0"}}, {PortId{"14:0"}, PortId{}}};
  return g;
}

TEST(SequencerGraph, HiddenPortsAndBridgeNames) {
  struct Case {
    unsigned caps;
    bool hidden;
  };
  // The last case has a subscription bit and is hidden all the same, because noExport outweighs
  // it.
  for (const Case& c : {Case{kOut | kIn, false}, Case{kOut, false}, Case{portCap::write, true},
                        Case{portCap::read | portCap::write, true}, Case{kOut | portCap::noExport, true}}) {
    GraphPort p;
    p.capabilities = c.caps;
    EXPECT_EQ(isHiddenPort(p), c.hidden) << c.caps;
  }
  for (const char* name : {"PipeWire-System", "PipeWire-RT-Event", "Midi-Bridge", "a2j", "QmidiNet"})
    EXPECT_TRUE(isBridgeClient(name)) << name;
  for (const char* name : {"Midi Through", "USB Keys", "aseqdump", "MIDI Velmora"})
    EXPECT_FALSE(isBridgeClient(name)) << name;
}

TEST(SequencerGraph, FlagsInOrderLeavingThisProgramsOwnReadersOut) {
  // A graph holds just the present numbers, so the move from 24:0 to 20:0 has to be passed in.
  const std::vector<GraphFlag> flags =
      graphFlags(sample(), {{"USB Keys: Keys", PortId{"24:0"}, PortId{"20:0"}}});
  // Comparing whole vectors makes the order part of the test. 129:0 is also a hidden port reading
  // from 20:0, but it belongs to this program and gets no flag. A hidden reader's entry names the
  // reader first, then its source.
  const std::vector<GraphFlag> expected = {
      {GraphFlag::Kind::duplicateName, "Synth: In", {PortId{"130:0"}, PortId{"131:0"}}},
      {GraphFlag::Kind::hiddenReader, "PipeWire-System: input", {PortId{"128:0"}, PortId{"20:0"}}},
      {GraphFlag::Kind::bridge, "PipeWire-System", {PortId{"128:0"}}},
      {GraphFlag::Kind::renumbered, "USB Keys: Keys", {PortId{"24:0"}, PortId{"20:0"}}},
  };
  EXPECT_EQ(flags, expected);
}

TEST(SequencerGraph, ReportTextAndItsPlaceInTheSupportReport) {
  const std::string text = graphReportText(sample());
  // Each text is searched for by itself, so order is checked only inside the entries that span two
  // lines.
  for (const char* line : {
           "client 20: 'USB Keys' [kernel, card 1]\n  20:0 'Keys' caps r-R--- type 0x10002\n",
           "client 128: 'PipeWire-System' [user, pid 500]\n  128:0 'input' caps -w---x type 0x2 (hidden)\n",
           "connection 20:0 -> 128:0 exclusive timestamps real queue 3\n",
           "connection 20:0 -> 129:0\n",
           "connection 20:0 -> 130:0 timestamps tick queue 1\n",
           "tap 20:0 -> 130:0\ntap 14:0\n",
           "flag hidden reader: 'PipeWire-System: input' 128:0, 20:0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
  }
  EXPECT_EQ(graphReportText({}), "(no sequencer clients listed)\n");

  const std::string report =
      SupportReport::build("log line", "linux", AppPreferences{}, "## MIDI graph\n" + text);
  const auto graphAt = report.find("\n## MIDI graph\nclient 14:");
  const auto logAt = report.find("\n## Log (last lines)\nlog line");
  ASSERT_NE(graphAt, std::string::npos) << report;
  ASSERT_NE(logAt, std::string::npos);
  // If the Settings heading were missing, find would return npos, the largest value, and this
  // comparison would fail too.
  EXPECT_LT(report.find("\n## Settings\n"), graphAt);
  EXPECT_LT(graphAt, logAt);
}

}  // namespace
}  // namespace qvr::ui
