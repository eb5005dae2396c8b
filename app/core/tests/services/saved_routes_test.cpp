/*
 * Runs matchPort and SavedRoutesController against a fake MIDI client, with a real preferences
 * file and log in a scratch directory. A fixture test first stores a route list through setUp,
 * gives the client its ports where it needs some, then drives a controller task with blockOn. The
 * outcome is read from several sides: the client's routes and recorded changes, the pending list,
 * the stored preferences, the lines tagged "routes" and the count of change signals. Much of it
 * turns on one rule: a port's name identifies the device, while its number may pass to another
 * one.
 */
#include "app/core/saved_routes.h"

#include <gtest/gtest.h>

#include "tests/harness/fake_midi_client.h"
#include "app/core/tests/services/services_test_support.h"

namespace qvr::ui {
namespace {

using uitest::FakeMIDIClient;
using testing::PrefsFixture;
using testing::taggedLines;

// The four strings stand side by side, so swapping an id with a name still compiles and shows up
// only as a failed match. The defaults give an enabled route without transposition and with an
// empty channel list. The same helper builds both stored input and expected results.
SavedRoute saved(std::string sourceId, std::string sourceName, std::string targetId,
                 std::string targetName, bool enabled = true, int transpose = 0,
                 std::vector<int> channels = {}) {
  return SavedRoute{std::move(sourceId),
                    std::move(sourceName),
                    std::move(targetId),
                    std::move(targetName),
                    enabled,
                    transpose,
                    std::move(channels)};
}

// Everything but the routes keeps its default. PrefsFixture writes this value to the file and also
// hands it to the preferences controller, so disk and memory agree when a test begins.
AppPreferences withRoutes(std::vector<SavedRoute> routes) {
  AppPreferences p;
  p.routes = std::move(routes);
  return p;
}

// The controller is built on the client and on the fixture's preferences and log, so it is
// declared after both and destroyed before them.
class SavedRoutesTest : public ::testing::Test {
 protected:
  // This is not GoogleTest's SetUp and is not called by the framework: a test has to call it
  // first, since fixture and controller are null until then. Ports may be set on the client
  // afterwards, as long as they are there before the first task runs.
  void setUp(std::vector<SavedRoute> stored) {
    fixture = std::make_unique<PrefsFixture>(withRoutes(std::move(stored)));
    controller = std::make_unique<SavedRoutesController>(client, *fixture->prefs, *fixture->log);
    // Connected before any task can run, so the signal that start sends is counted too.
    controller->signalChanged().connect([this] { ++notifications; });
  }
  // Reads the log file again at each call and returns the lines since setUp, not just those of the
  // last task.
  std::vector<std::string> routeLines() const { return taggedLines(*fixture->log, "routes"); }

  FakeMIDIClient client;
  std::unique_ptr<PrefsFixture> fixture;
  std::unique_ptr<SavedRoutesController> controller;
  int notifications = 0;
};

// Two ports share the name "Keys", so a match by id and name can be told apart from a match by
// name, which takes the first one listed.
TEST(MatchPort, IdAndNameFirstThenNameNeverIdAlone) {
  const std::vector<PortInfo> ports = {FakeMIDIClient::port("20:0", "Keys"),
                                       FakeMIDIClient::port("24:0", "Pads"),
                                       FakeMIDIClient::port("28:0", "Keys")};
  struct Case {
    std::string id, name, expected;  // expected "" = no match
  };
  for (const Case& c : std::vector<Case>{
           {"28:0", "Keys", "28:0"},  // id and name: the second port of that name
           {"99:0", "Keys", "20:0"},  // name alone: the first of that name
           {"24:0", "Keys", "20:0"},  // 24:0 is another device now: by name
           {"24:0", "Drums", ""},     // the old number alone never matches
           {"99:0", "Drums", ""},
       }) {
    // No match becomes an empty string, so one comparison serves both outcomes. For 24:0 with
    // "Keys", the id is listed but belongs to "Pads"; the pair fails and the name leads to 20:0.
    const auto match = matchPort(ports, c.id, c.name);
    EXPECT_EQ(match ? match->id.value : std::string(), c.expected) << c.id << " " << c.name;
  }
}

// The stored source 20:0 is not listed, but "Keys" is at 24:0, so the name decides. The target
// still matches by both id and name. Transposition and channels must survive the change of number.
TEST_F(SavedRoutesTest, ChangedSourceIdMatchedByNameAndWrittenBackUnderNewId) {
  setUp({saved("20:0", "Keys", "14:0", "Midi Through", true, 12, {0, 9})});
  client.inputs = {FakeMIDIClient::port("24:0", "Keys")};
  client.outputs = {FakeMIDIClient::port("14:0", "Midi Through")};

  blockOn(controller->start());

  ASSERT_EQ(client.routes.size(), 1u);
  EXPECT_EQ(client.routes[0].source.value, "24:0");
  EXPECT_EQ(client.routes[0].target.value, "14:0");
  EXPECT_EQ(client.routes[0].transpose, 12);
  EXPECT_EQ(client.routes[0].channels, (std::vector<int>{0, 9}));
  EXPECT_TRUE(controller->pending().empty());
  EXPECT_EQ(routeLines(), (std::vector<std::string>{"restored 1 route(s)"}));
  const auto expected =
      std::vector<SavedRoute>{saved("24:0", "Keys", "14:0", "Midi Through", true, 12, {0, 9})};
  // current() is the list in memory and stored() loads the file again; the new id has to reach
  // both.
  EXPECT_EQ(fixture->prefs->current().routes, expected);
  EXPECT_EQ(fixture->stored().routes, expected);
  EXPECT_EQ(notifications, 1);
}

TEST_F(SavedRoutesTest, MissingTargetStaysPendingUntilItAppearsThenIsWrittenOnce) {
  const SavedRoute route = saved("20:0", "Keys", "32:0", "Synth");
  setUp({route});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.outputs = {FakeMIDIClient::port("14:0", "Midi Through")};

  blockOn(controller->start());
  // The waiting entry keeps its stored form, including the old target id 32:0.
  EXPECT_EQ(controller->pending(), std::vector<SavedRoute>{route});
  EXPECT_TRUE(client.changes().empty());
  EXPECT_EQ(fixture->prefsWrites(), 0u);  // the stored list already says the same
  EXPECT_EQ(notifications, 1);

  blockOn(controller->restorePending());  // still missing
  EXPECT_EQ(controller->pending().size(), 1u);
  EXPECT_EQ(fixture->prefsWrites(), 0u);

  // The device is plugged in, under a new client number.
  client.outputs.push_back(FakeMIDIClient::port("36:0", "Synth"));
  // The source matches as stored. For the target, 32:0 is gone but "Synth" is found at 36:0, so
  // one route is added. The stored id changes with it, which accounts for the single write.
  blockOn(controller->restorePending());
  EXPECT_TRUE(controller->pending().empty());
  EXPECT_EQ(client.changes(), (std::vector<std::string>{"addRoute 20:0 36:0"}));
  EXPECT_EQ(fixture->prefsWrites(), 1u);
  EXPECT_EQ(fixture->stored().routes,
            (std::vector<SavedRoute>{saved("20:0", "Keys", "36:0", "Synth")}));
  // Attempts that restored nothing left no line, so this is the whole "routes" log after three
  // runs.
  EXPECT_EQ(routeLines(), (std::vector<std::string>{"restored 1 route(s)"}));

  // Nothing pending: the retry does nothing at all.
  const int before = notifications;
  blockOn(controller->restorePending());
  EXPECT_EQ(notifications, before);
  EXPECT_EQ(fixture->prefsWrites(), 1u);
}

TEST_F(SavedRoutesTest, RefusedRouteIsLoggedAndDropped) {
  setUp({saved("20:0", "Keys", "14:0", "Through"), saved("24:0", "Pads", "14:0", "Through")});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys"), FakeMIDIClient::port("24:0", "Pads")};
  client.outputs = {FakeMIDIClient::port("14:0", "Through")};
  // The pair is source id, then target id. Only the first stored route is hit, which shows that a
  // refusal does not stop the routes after it.
  client.refused = {{"20:0", "14:0"}};

  blockOn(controller->start());

  // A refusal differs from a missing port: the route does not wait for another try and also leaves
  // the stored list.
  EXPECT_TRUE(controller->pending().empty());
  EXPECT_EQ(routeLines(), (std::vector<std::string>{
                              "restore skipped Keys → Through: loop detected: 14:0 feeds 20:0",
                              "restored 1 route(s)"}));
  EXPECT_EQ(fixture->stored().routes,
            (std::vector<SavedRoute>{saved("24:0", "Pads", "14:0", "Through")}));
}

TEST_F(SavedRoutesTest, DisabledRouteComesBackDisabled) {
  setUp({saved("20:0", "Keys", "14:0", "Through", false)});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.outputs = {FakeMIDIClient::port("14:0", "Through")};

  blockOn(controller->start());

  // Restoring a disabled route takes two calls, because setRouteEnabled needs the id (here r1)
  // that exists only once the route has been added.
  EXPECT_EQ(client.changes(),
            (std::vector<std::string>{"addRoute 20:0 14:0", "setRouteEnabled r1 false"}));
  ASSERT_EQ(client.routes.size(), 1u);
  EXPECT_FALSE(client.routes[0].enabled);
  EXPECT_EQ(fixture->stored().routes,
            (std::vector<SavedRoute>{saved("20:0", "Keys", "14:0", "Through", false)}));
}

TEST_F(SavedRoutesTest, FailedDisableTakesTheAddedRouteOutAgain) {
  setUp({saved("20:0", "Keys", "14:0", "Through", false)});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.outputs = {FakeMIDIClient::port("14:0", "Through")};
  // Makes the second of the two calls fail while addRoute still succeeds. The controller must then
  // remove the route, or one stored as disabled would stay in the engine enabled.
  client.failures["setRouteEnabled"] = "route busy";

  blockOn(controller->start());

  EXPECT_TRUE(client.routes.empty());
  EXPECT_EQ(routeLines(), (std::vector<std::string>{"restore skipped Keys → Through: route busy"}));
  EXPECT_TRUE(fixture->stored().routes.empty());
}

// With an empty stored list, start still signals once, so a listener learns that it has run. There
// is no "restored 0 route(s)" line and no write.
TEST_F(SavedRoutesTest, NothingRestoredNotifiesWithoutRestoredLine) {
  setUp({});
  blockOn(controller->start());
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(routeLines().empty());
  EXPECT_EQ(fixture->prefsWrites(), 0u);
}

TEST_F(SavedRoutesTest, RouteAlreadyInEngineIsNotAddedTwice) {
  setUp({saved("20:0", "Keys", "14:0", "Through", true, 0, {3})});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.outputs = {FakeMIDIClient::port("14:0", "Through")};
  // The engine already has a route over the same two ports with the same settings, under an id the
  // controller did not hand out. It counts as present: not added, not pending, not logged as
  // restored.
  client.routes = {RouteInfo{"r9", PortId{"20:0"}, PortId{"14:0"}, true, 0, {3}}};

  blockOn(controller->start());

  EXPECT_TRUE(client.changes().empty());
  EXPECT_TRUE(controller->pending().empty());
  EXPECT_TRUE(routeLines().empty());
  EXPECT_EQ(fixture->prefsWrites(), 0u);
}

TEST_F(SavedRoutesTest, UnpluggedSourceWaitsAndIsRoutedAgainUnderItsNewNumberNotTheOldOne) {
  setUp({saved("20:0", "Keys", "14:0", "Through", false, 5, {2})});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.outputs = {FakeMIDIClient::port("14:0", "Through")};
  blockOn(controller->start());
  ASSERT_EQ(client.routes.size(), 1u);
  // Kept because the route is gone by the time its id is needed for the expected removeRoute line.
  const std::string first = client.routes[0].id;
  // Empties the record so that changes() below shows just what followPorts does.
  client.calls.clear();

  // Unplugged, and another device took its number before the notice came.
  client.inputs = {FakeMIDIClient::port("20:0", "Drums")};
  // The number 20:0 is still listed, but as "Drums". A check by id alone would keep the route and
  // feed it from the wrong device.
  blockOn(controller->followPorts());
  EXPECT_EQ(client.changes(), (std::vector<std::string>{"removeRoute " + first}));
  EXPECT_TRUE(client.routes.empty());
  // Waiting under its saved names and settings (shown by the Routing panel).
  EXPECT_EQ(controller->pending(),
            (std::vector<SavedRoute>{saved("20:0", "Keys", "14:0", "Through", false, 5, {2})}));
  // The file keeps the waiting route as well, so it is not lost if the program ends while the
  // device is away.
  EXPECT_EQ(fixture->stored().routes, controller->pending());

  // Still away: nothing changes.
  client.calls.clear();
  blockOn(controller->followPorts());
  EXPECT_TRUE(client.changes().empty());

  // Back under another number: routed there, still disabled, with its filter.
  client.inputs.push_back(FakeMIDIClient::port("36:0", "Keys"));
  // followPorts restores as well as removes. "Drums" still holds 20:0, the id saved with the
  // route, so the pair fails there and the name leads to 36:0.
  blockOn(controller->followPorts());
  EXPECT_TRUE(controller->pending().empty());
  ASSERT_EQ(client.routes.size(), 1u);
  EXPECT_EQ(client.routes[0].source.value, "36:0");
  EXPECT_FALSE(client.routes[0].enabled);
  EXPECT_EQ(client.routes[0].transpose, 5);
  EXPECT_EQ(fixture->stored().routes,
            (std::vector<SavedRoute>{saved("36:0", "Keys", "14:0", "Through", false, 5, {2})}));
}

TEST_F(SavedRoutesTest, FollowingPortsLeavesRoutesOverListedPortsAlone) {
  setUp({saved("20:0", "Keys", "14:0", "Through"), saved("21:0", "Pads", "30:0", "Synth")});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys"), FakeMIDIClient::port("21:0", "Pads")};
  client.outputs = {FakeMIDIClient::port("14:0", "Through"), FakeMIDIClient::port("30:0", "Synth")};
  blockOn(controller->start());
  ASSERT_EQ(client.routes.size(), 2u);
  client.calls.clear();

  // Only the target of the second goes away: only that route waits, and it
  // names the target it waits for.
  client.outputs.pop_back();
  blockOn(controller->followPorts());
  EXPECT_EQ(client.changes(), (std::vector<std::string>{"removeRoute r2"}));
  EXPECT_EQ(controller->pending(),
            (std::vector<SavedRoute>{saved("21:0", "Pads", "30:0", "Synth")}));
  // The stored list is made of live and waiting routes together, so removing r2 from the engine
  // must not remove its entry here.
  EXPECT_EQ(fixture->stored().routes,
            (std::vector<SavedRoute>{saved("20:0", "Keys", "14:0", "Through"),
                                     saved("21:0", "Pads", "30:0", "Synth")}));
}

TEST_F(SavedRoutesTest, WriteUsesPortNamesThenStoredNamesThenIds) {
  setUp({saved("40:0", "Old Keys", "41:0", "Old Synth")});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.outputs = {};
  // Engine routes: one over listed ports, one over ports only the stored list
  // knows, one over ports nobody knows.
  client.routes = {RouteInfo{"r1", PortId{"20:0"}, PortId{"41:0"}, true, -2, {}},
                   RouteInfo{"r2", PortId{"40:0"}, PortId{"50:0"}, false, 0, {1}}};

  // save runs without start, so nothing is pending. The stored route from 40:0 to 41:0 is not in
  // the engine either; it lends its names and then drops out of the list.
  blockOn(controller->save());

  // For r1, 20:0 is listed as "Keys" and 41:0 gets "Old Synth" from the stored list. For r2, 40:0
  // gets "Old Keys", while 50:0 is found in neither place, so its id serves as its name.
  EXPECT_EQ(fixture->stored().routes,
            (std::vector<SavedRoute>{saved("20:0", "Keys", "41:0", "Old Synth", true, -2),
                                     saved("40:0", "Old Keys", "50:0", "50:0", false, 0, {1})}));
  EXPECT_EQ(notifications, 0);
}

TEST_F(SavedRoutesTest, ForgetRemovesOnlyAPendingRoute) {
  const SavedRoute waiting = saved("20:0", "Keys", "32:0", "Synth");
  setUp({waiting});
  // The client lists no ports here, so the route cannot be restored and goes to the pending list.
  blockOn(controller->start());
  ASSERT_EQ(controller->pending().size(), 1u);
  const int afterStart = notifications;

  // The names are equal and only the target id differs, 33:0 against 32:0. Unlike matchPort,
  // forget does not fall back on names.
  blockOn(controller->forget(saved("20:0", "Keys", "33:0", "Synth")));  // not pending
  EXPECT_EQ(controller->pending().size(), 1u);
  EXPECT_EQ(notifications, afterStart);
  EXPECT_EQ(fixture->prefsWrites(), 0u);

  blockOn(controller->forget(waiting));
  EXPECT_TRUE(controller->pending().empty());
  EXPECT_EQ(notifications, afterStart + 1);
  // Without this write the forgotten route would be back at the next start.
  EXPECT_EQ(fixture->prefsWrites(), 1u);
  EXPECT_TRUE(fixture->stored().routes.empty());
}

TEST_F(SavedRoutesTest, QueueRunsInCallOrderAndGoesOnAfterAFailure) {
  const SavedRoute waiting = saved("20:0", "Keys", "32:0", "Synth");
  setUp({waiting});
  client.inputs = {FakeMIDIClient::port("20:0", "Keys")};
  client.failures["listInputs"] = "listing failed";
  // Limits the failure to one call, so the tasks queued behind start can list ports normally.
  client.failTimes["listInputs"] = 1;

  // Queued without waiting. start fills the pending list, then its first
  // listing fails; forget runs only after it, so it finds the route pending,
  // drops it and writes; save finds nothing left to change.
  Task<void> first = controller->start();
  Task<void> second = controller->forget(waiting);
  Task<void> third = controller->save();
  // Calling start does not run it to its end; blockOn below does the driving.
  EXPECT_FALSE(first.done());
  // Waiting for the last task is enough, because the queue finishes the earlier ones first.
  blockOn(std::move(third));
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done());
  // The failure ends in the log and not in the task, so a caller that awaits start gets no
  // exception.
  EXPECT_NO_THROW(first.result());
  EXPECT_TRUE(controller->pending().empty());
  EXPECT_EQ(notifications, 1);  // only forget's; the failed restore never got there
  EXPECT_EQ(routeLines(), (std::vector<std::string>{"FAILED: listing failed"}));
  EXPECT_EQ(fixture->prefsWrites(), 1u);
  EXPECT_TRUE(fixture->stored().routes.empty());
}

}  // namespace
}  // namespace qvr::ui
