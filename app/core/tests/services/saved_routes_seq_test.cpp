// Saved routes restored into the real engine (qvr_core.so) over a real ALSA
// sequencer, in the VM rig. Two loopbacks created through the engine give
// real ports besides "Midi Through" (14:0); the saved source id is stale, so
// the route is found by its port name, as after a restart with new client
// numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/core/saved_routes.h"
#include "app/core/tests/services/services_test_support.h"

namespace qvr::ui {
namespace {

using testing::PrefsFixture;
using testing::taggedLines;

// The size test comes first: with a longer ending the unsigned subtraction would wrap round and
// compare would throw.
bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Returns a pointer into the caller's list, valid only while that list lives unchanged, or nullptr
// when no port has the id.
const PortInfo* findById(const std::vector<PortInfo>& ports, const PortId& id) {
  for (const auto& p : ports) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Gives the first port in list order whose name ends this way; whatever precedes the ending is
// ignored.
const PortInfo* findByEnding(const std::vector<PortInfo>& ports, const std::string& ending) {
  for (const auto& p : ports) {
    if (endsWith(p.name, ending)) return &p;
  }
  return nullptr;
}

class SavedRoutesSeqTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite. The bridge is started only when the sequencer device
  // can be read and written and the engine is not ready yet.
  static void SetUpTestSuite() {
    if (access("/dev/snd/seq", R_OK | W_OK) == 0 && !EngineLibrary::instance().ready()) {
      EngineClient::initBridge();
    }
  }
  // Elsewhere a missing sequencer skips the test, but inside the VM it is a failure, so that the
  // rig cannot pass by skipping everything.
  void SetUp() override {
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
      const char* inVm = std::getenv("QVR_IN_SEQVM");
      if (inVm != nullptr && std::string(inVm) == "1") FAIL() << "no ALSA sequencer in the VM";
      GTEST_SKIP() << "no ALSA sequencer here (run in tools/vm/seqvm.sh)";
    }
  }
  EngineClient client;
};

TEST_F(SavedRoutesSeqTest, RestoresByNameRefusesTheLoopAndKeepsTheMissingOnePending) {
  const LoopbackPair a = blockOn(client.createLoopback("QVR Saved A"));
  const LoopbackPair b = blockOn(client.createLoopback("QVR Saved B"));
  // Listed after both loopbacks exist, otherwise their ports would be absent. The pointers found
  // below refer into these two lists.
  const auto inputs = blockOn(client.listInputs());
  const auto outputs = blockOn(client.listOutputs());
  const PortInfo* aSrc = findById(inputs, a.input);
  const PortInfo* bSrc = findById(inputs, b.input);
  const PortInfo* aDest = findByEnding(outputs, "QVR Saved A (dest)");
  const PortInfo* through = findById(outputs, PortId{"14:0"});
  // Stops before the names of ports that were not found are read.
  ASSERT_TRUE(aSrc && bSrc && aDest && through);

  // Covers the three outcomes: a route with an old source id that its name still identifies, one
  // that leads loopback A back into itself, and one whose target is not there. The first is also
  // disabled, transposed and limited to two channels, to show that these settings survive.
  const SavedRoute byName{"199:0", aSrc->name, "14:0", through->name, false, 5, {0, 9}};
  const SavedRoute loop{a.input.value, aSrc->name, aDest->id.value, aDest->name, true, 0, {}};
  const SavedRoute missing{b.input.value, bSrc->name, "250:0", "Not Plugged In", true, 0, {}};
  AppPreferences initial;
  initial.routes = {byName, loop, missing};
  PrefsFixture fixture(initial);
  SavedRoutesController controller(client, *fixture.prefs, *fixture.log);

  blockOn(controller.start());

  const auto routes = blockOn(client.listRoutes());
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].source, a.input);
  EXPECT_EQ(routes[0].target, PortId{"14:0"});
  EXPECT_FALSE(routes[0].enabled);
  EXPECT_EQ(routes[0].transpose, 5);
  EXPECT_EQ(routes[0].channels, (std::vector<int>{0, 9}));

  const auto lines = taggedLines(*fixture.log, "routes");
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 matches only at the start of the line. The wording after "loop detected:
  // " comes from the engine and is left open.
  EXPECT_EQ(lines[0].rfind(
                "restore skipped " + aSrc->name + " → " + aDest->name + ": loop detected: ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], "restored 1 route(s)");

  EXPECT_EQ(controller.pending(), std::vector<SavedRoute>{missing});
  // The stored list now has the source's present id. The refused loop is gone from it, while the
  // route with the missing target is kept.
  const SavedRoute underNewId{a.input.value, aSrc->name, "14:0", through->name, false, 5, {0, 9}};
  EXPECT_EQ(fixture.stored().routes, (std::vector<SavedRoute>{underNewId, missing}));

  // Restoring again adds nothing: the engine already has the route.
  blockOn(controller.restorePending());
  EXPECT_EQ(blockOn(client.listRoutes()).size(), 1u);

  // Takes out the route and then both loopbacks, so that the engine does not keep what this test
  // created.
  blockOn(client.removeRoute(routes[0].id));
  blockOn(client.removeLoopback(a.input));
  blockOn(client.removeLoopback(b.input));
}

}  // namespace
}  // namespace qvr::ui
