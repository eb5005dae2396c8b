// The facade's whole-graph operations on an in-memory backend: the graph as
// the backend lists it, connections between any two ports with the loop check
// through the engine's routes, and taps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/src/api.h"
#include "service/tests/memory_backend.h"
#include "service/tests/test_support.h"

namespace qvr {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::MemoryBackend;

// Each mask pairs the transfer right with the right for others to subscribe. The refusal cases
// below depend on ports that hold just one half, or neither.
constexpr uint32_t kReadable = port_cap::kRead | port_cap::kSubsRead;
constexpr uint32_t kWritable = port_cap::kWrite | port_cap::kSubsWrite;

// 14:0 Midi Through (both ways), 20:0 keys (readable), 30:0 synth
// (writable), 40:0 a hidden reader of 20:0 that lets nobody subscribe to it.
SequencerGraph sample_graph() {
  SequencerGraph g;
  // The boolean becomes the client's kind in the DTO: true reads "kernel" for 14, false reads
  // "user" for 30.
  g.clients = {{14, "Midi Through", true, -1, -1}, {20, "Keys", true, 1, -1},
               {30, "Synth", false, -1, 4242}, {40, "Bridge", false, -1, 77}};
  // Keep the order: tests reach 30:0 as ports[2] and 40:0 as ports[3].
  g.ports = {{"14:0", 14, "Midi Through Port-0", kReadable | kWritable, 0x100002},
             {"20:0", 20, "Keys MIDI 1", kReadable, 0x10002},
             {"30:0", 30, "Synth In", kWritable, 0x20002},
             {"40:0", 40, "hidden", port_cap::kRead | port_cap::kWrite | port_cap::kNoExport, 0}};
  // The first link is the one tests tap and disconnect. The second sets every flag and a nonzero
  // last field, so a value lost on the way into the DTO shows up.
  g.subscriptions = {{"20:0", "30:0", {}, 0}, {"20:0", "40:0", {true, true, true}, 2}};
  return g;
}

class GraphApiTest : public ::testing::Test {
 protected:
  GraphApiTest() {
    auto backend = std::make_unique<MemoryBackend>();
    // The raw pointer is taken before the move empties `backend`; it lets tests steer the backend
    // that the service now holds.
    mem = backend.get();
    mem->set_graph(sample_graph());
    svc = std::make_unique<EngineService>(std::move(backend));
  }
  bool connected(const std::string& port) {
    // Looks at the engine's own input table, so it also sees inputs that a tap opened.
    return svc->with_engine([&](Engine& e) { return e.input_handles.contains(port); });
  }

  // Members are destroyed in reverse order, so the log capture outlives the service and still
  // covers its shutdown.
  LogCapture log;
  MemoryBackend* mem = nullptr;
  std::unique_ptr<EngineService> svc;
};

TEST_F(GraphApiTest, GraphCarriesEveryClientPortSubscriptionAndTap) {
  // Tapping also connects 20:0 as an input, yet the snapshot is still expected to hold just the
  // two sample subscriptions.
  ASSERT_TRUE(svc->add_tap("20:0", "30:0"));
  const GraphDto g = svc->sequencer_graph();
  ASSERT_EQ(g.clients.size(), 4u);
  EXPECT_EQ(g.clients[0], (GraphClientDto{14, "Midi Through", "kernel", -1, -1}));
  EXPECT_EQ(g.clients[2], (GraphClientDto{30, "Synth", "user", -1, 4242}));
  ASSERT_EQ(g.ports.size(), 4u);
  EXPECT_EQ(g.ports[3].capabilities & port_cap::kNoExport, port_cap::kNoExport);
  ASSERT_EQ(g.subscriptions.size(), 2u);
  EXPECT_EQ(g.subscriptions[1], (GraphSubscriptionDto{"20:0", "40:0", true, true, true, 2}));
  EXPECT_EQ(g.taps, (std::vector<TapDto>{{"20:0", "30:0"}}));
}

TEST_F(GraphApiTest, ConnectPortsChecksLoopsThroughRoutesAndPassesRefusalsOn) {
  // The first route gets the id "route-1", which the removal further down relies on.
  ASSERT_TRUE(svc->add_route("14:0", "30:0", 0, {}));
  struct Case {
    const char* sender;
    const char* dest;
    std::string error;  // empty: connected
  };
  // The cases share one graph and run in order: the first makes 20:0 → 14:0, so the second is
  // refused as a duplicate. 20:0 → 40:0 is already in the sample graph too, but the missing
  // subscribe right is what gets reported.
  const std::vector<Case> cases = {
      {"20:0", "14:0", ""},
      {"20:0", "14:0",
       "backend error: the sequencer refused 20:0 \u2192 14:0: they are already connected, or the "
       "destination is held exclusively"},
      {"99:0", "14:0", "port not found: 99:0"},
      {"20:0", "40:0",
       "backend error: the sequencer refused 20:0 \u2192 40:0: a port does not allow connections by "
       "other programs"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = svc->connect_ports(cases[i].sender, cases[i].dest, {});
    if (cases[i].error.empty()) {
      EXPECT_TRUE(r) << cases[i].sender << " " << r.error();
    } else {
      ASSERT_FALSE(r) << cases[i].sender;
      EXPECT_EQ(r.error(), cases[i].error);
    }
  }
  // Now 30:0 → 14:0 would carry what the route sends to 30:0 back to 14:0.
  const auto loop = svc->connect_ports("30:0", "14:0", {});
  // 30:0 is write-only in the sample, so getting the loop text shows that the loop check answers
  // before the backend can refuse the port.
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(),
            "loop detected: 30:0 \u2192 14:0 \u2192 30:0 (through a route of this program)");
  // Without the route the same connection is the user's to make.
  ASSERT_TRUE(svc->remove_route("route-1"));
  // 30:0 needs the read rights before it can be a sender, so the graph is replaced with one that
  // grants them.
  mem->set_graph([] {
    SequencerGraph g = sample_graph();
    g.ports[2].capabilities |= kReadable;
    return g;
  }());
  EXPECT_TRUE(svc->connect_ports("30:0", "14:0", {}));
}

TEST_F(GraphApiTest, DisconnectPortsEndsAnyConnectionAndNamesAMissingOne) {
  EXPECT_TRUE(svc->disconnect_ports("20:0", "30:0"));
  EXPECT_EQ(svc->sequencer_graph().subscriptions.size(), 1u);
  const auto again = svc->disconnect_ports("20:0", "30:0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "backend error: not connected: 20:0 \u2192 30:0");
}

TEST_F(GraphApiTest, DisconnectingTheEnginesOwnCaptureLinkDisconnectsTheInput) {
  // Makes 99:0 the engine's own receiving port, so 14:0 → 99:0 denotes its capture link rather
  // than a connection between other programs.
  mem->set_capture_port("99:0");
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_TRUE(svc->disconnect_ports("14:0", "99:0"));
  EXPECT_FALSE(connected("14:0"));
  EXPECT_EQ(mem->input_disconnects(), 1);
  EXPECT_TRUE(svc->connected_inputs().empty());
  // Not an input of the engine (any more): the MIDI system answers.
  EXPECT_FALSE(svc->disconnect_ports("14:0", "99:0"));
}

TEST_F(GraphApiTest, TapOfAConnectionReadsItsSourceAndNamesItsTarget) {
  ASSERT_TRUE(svc->add_tap("20:0", "30:0"));
  EXPECT_TRUE(connected("20:0"));
  ASSERT_EQ(mem->inject("20:0", {0x90, 0x3C, 0x64}), 1);
  // Polls because the event may not be recorded yet when inject returns.
  ASSERT_TRUE(eventually([&] { return !svc->last_events(0, 10).empty(); }));
  const EventDto ev = svc->last_events(0, 10).at(0);
  EXPECT_EQ(ev.source, "20:0");
  EXPECT_EQ(ev.destination, "30:0");
  // The tap connected the input, so its end disconnects it.
  ASSERT_TRUE(svc->remove_tap("20:0", "30:0"));
  EXPECT_FALSE(connected("20:0"));
  EXPECT_TRUE(svc->sequencer_graph().taps.empty());
}

TEST_F(GraphApiTest, TapLeavesAnInputItDidNotOpenConnected) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  // An empty target taps the source as a whole, so no subscription has to exist.
  ASSERT_TRUE(svc->add_tap("14:0", ""));
  ASSERT_TRUE(svc->remove_tap("14:0", ""));
  EXPECT_TRUE(connected("14:0"));
}

TEST_F(GraphApiTest, TapsThatCannotSeeAreRefusedPlainly) {
  struct Case {
    const char* source;
    const char* target;
    const char* error;
  };
  // In order: 40:0 has kRead without kSubsRead, 30:0 has no kRead, 14:0 is readable but has no
  // link to 30:0, and 99:0 is not in the graph.
  const std::vector<Case> cases = {
      {"40:0", "", "cannot tap 40:0: its program lets no other reader subscribe to it"},
      {"30:0", "", "cannot tap 30:0: the port sends nothing"},
      {"14:0", "30:0", "cannot tap 14:0 \u2192 30:0: the two are not connected"},
      {"99:0", "", "port not found: 99:0"},
  };
  for (const Case& c : cases) {
    const auto r = svc->add_tap(c.source, c.target);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(svc->sequencer_graph().taps.empty());
  // The connection 20:0 → 30:0 does exist here; the error concerns the tap alone.
  const auto none = svc->remove_tap("20:0", "30:0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no such tap: 20:0 \u2192 30:0");
}

}  // namespace
}  // namespace qvr
