// The Routing panel on real GTK widgets under Xvfb, with the fake engine
// client and real saved routes over real preferences: selection, adding and
// saving, the loop sentence, refused duplicates, routes whose input is not
// connected, pending saved routes, switching and deleting, kept state,
// reloads that never overlap, keys and screenshots.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/core/saved_routes.h"
#include "app/features/routing/route_controls.h"
#include "app/features/routing/routing_panel.h"
#include "app/theme/accessibility.h"
#include "app/l10n/l10n.h"
#include "app/theme/element_keys.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Leaves channels at its default, an empty list, which the panel shows as "all". A test that needs
// certain channels sets them on the result, as EveryRouteShowsItsTranspositionSignedAndItsChannels
// does.
RouteInfo route(std::string id, std::string source, std::string target, bool enabled = true,
                int transpose = 0) {
  RouteInfo r;
  r.id = std::move(id);
  r.source = PortId{std::move(source)};
  r.target = PortId{std::move(target)};
  r.enabled = enabled;
  r.transpose = transpose;
  return r;
}

// Every test gets its own fixture object, so ports, routes and preferences start fresh. The usual
// order is to fill the fake client and the preferences, then mount, then act and settle, then
// compare. Only the directories and GTK are shared, because they are set up once for the suite.
class RoutingTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The two variables are set before AppLog and GTK start, so
  // that state and configuration paths read from them point into a temporary directory instead of
  // the user's home.
  static void SetUpTestSuite() {
    static fs::path root = [] {
      // mkdtemp writes the generated name over the six X characters, so this has to be a writable
      // array and not a pointer to a literal.
      char pattern[] = "/tmp/qvr-routing-test-XXXXXX";
      return fs::path(mkdtemp(pattern));
    }();
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    AppLog::instance().init();
    ut::initGtk();
  }

  // The order matters, since tests pick ports by list index: 0 is "Midi Through Port-0" on both
  // sides, 1 is "USB Keys MIDI 1" as source and "Synth" as target. A port added after this call
  // gets index 2. Note that 14:0 is both an input and an output.
  void ports() {
    f.client.addInput("14:0", "Midi Through Port-0");
    f.client.addInput("20:0", "USB Keys MIDI 1");
    f.client.addOutput("14:0", "Midi Through Port-0");
    f.client.addOutput("28:0", "Synth");
  }
  // Returns only after the first load has finished, so a test that has to see the loading state
  // mounts through the fixture directly. Ports and routes that the first load should find must be
  // in the client before this call.
  Gtk::Window& mount(int width = 1100, int height = 800) {
    window_ = &f.mount(createRoutingPanel, width, height);
    settle();
    return *window_;
  }
  // Valid only once something is mounted. The cast to a reference throws if the mounted panel is
  // of another type, which fails the test at once.
  RoutingPanel& panel() { return dynamic_cast<RoutingPanel&>(f.panel()); }
  // Waits twice on purpose. Work that runs while the loop goes idle can start another reload, and
  // the second round waits for that one too. The results of runUntil are not checked here, so a
  // load that does not end shows up in the expectations that follow.
  void settle() {
    ut::runUntil([&] { return !panel().loading(); });
    ut::runUntilIdle();
    ut::runUntil([&] { return !panel().loading(); });
    ut::runUntilIdle();
  }
  std::string text(const std::string& key) { return ut::textOf(f.panel(), key); }
  // A widget that is not found counts as not shown, so this also works for keys the panel has
  // removed.
  bool shown(const std::string& key) { return static_cast<bool>(ut::find(f.panel(), key)); }
  // Settles after the press, so the next line of a test already sees the engine call, the saved
  // preferences and the reloaded rows.
  void press(const std::string& key) {
    ut::press(f.panel(), key);
    settle();
  }
  // The key must be present in the panel, because the result of the search is dereferenced
  // directly.
  DropDown& select(const std::string& key) { return *ut::findAs<DropDown>(f.panel(), key); }
  // What is stored for the next start, as opposed to f.client.routes, which is what the engine
  // holds now. Tests compare both, since a change has to reach the two of them.
  const std::vector<SavedRoute>& saved() { return f.preferences().current().routes; }

  ut::PanelFixture f;
  Gtk::Window* window_ = nullptr;
};

TEST_F(RoutingTest, AddsTheSelectedRouteSavesItAndKeepsTheSelection) {
  ports();
  mount();
  EXPECT_EQ(text("routing-count"), "No routes");
  EXPECT_EQ(text("routing-empty"), "No routes yet");
  EXPECT_EQ(select("routing-source").selectedText(), "Midi Through Port-0");
  EXPECT_EQ(select("routing-target").selectedText(), "Midi Through Port-0");
  EXPECT_EQ(text("routing-help"),
            "Everything that arrives at the source is forwarded to the target. Loops are "
            "blocked. Routes are saved and come back at the next start.");

  select("routing-source").choose(1);
  select("routing-target").choose(1);
  press("routing-add");
  // The comparison covers the whole list, so it also shows that mounting and reloading add nothing
  // to changes(), although they do call the engine for its lists.
  EXPECT_EQ(f.client.changes(), (Calls{"addRoute 20:0 28:0"}));
  ASSERT_EQ(f.client.routes.size(), 1u);
  EXPECT_TRUE(f.client.routes[0].channels.empty());
  EXPECT_EQ(f.client.routes[0].transpose, 0);
  // A saved route keeps the display names beside the port ids. The last two values are the
  // transposition and the channels, where an empty list means all of them.
  EXPECT_EQ(saved(), (std::vector<SavedRoute>{
                         {"20:0", "USB Keys MIDI 1", "28:0", "Synth", true, 0, {}}}));
  EXPECT_EQ(text("routing-route-r1-line"), "USB Keys MIDI 1 → Synth");
  EXPECT_EQ(text("routing-route-r1-transpose"), "0 st");
  EXPECT_EQ(text("routing-route-r1-channels"), "all");
  EXPECT_EQ(text("routing-count"), "1 route");
  EXPECT_EQ(text("routing-routes-count"), "1");
  EXPECT_FALSE(shown("routing-empty"));

  // A reload keeps the selection while the same ports are listed.
  f.ticker.increment();
  settle();
  EXPECT_EQ(select("routing-source").selectedText(), "USB Keys MIDI 1");
  EXPECT_EQ(select("routing-target").selectedText(), "Synth");

  // The selected source is gone: the first input is selected; the route
  // names the missing port by its id.
  f.client.inputs.pop_back();
  f.ticker.increment();
  settle();
  EXPECT_EQ(select("routing-source").selectedText(), "Midi Through Port-0");
  // The id appears here even though the saved copy of this route still has the name "USB Keys MIDI
  // 1".
  EXPECT_EQ(text("routing-route-r1-line"), "20:0 → Synth");
}

// A route from an input that is not connected forwards nothing: its row
// says so, and stops saying so once the input is connected.
TEST_F(RoutingTest, ARouteFromAnInputThatIsNotConnectedSaysSo) {
  ports();
  f.client.routes = {route("r1", "20:0", "28:0"), route("r2", "14:0", "28:0")};
  // Being listed and being connected are separate: both inputs exist in the client, but only 14:0
  // is marked as connected, so r1 gets the note and r2 does not.
  f.inputConnections.setConnected("14:0", true);
  mount();
  EXPECT_EQ(text("routing-route-r1-note"),
            "The source input is not connected: nothing is forwarded");
  EXPECT_FALSE(shown("routing-route-r2-note"));
  f.inputConnections.setConnected("20:0", true);
  // Going idle is enough here. The note follows the connection state itself and needs no tick to
  // appear or vanish.
  ut::runUntilIdle();
  EXPECT_FALSE(shown("routing-route-r1-note"));
  f.inputConnections.setConnected("14:0", false);
  ut::runUntilIdle();
  EXPECT_TRUE(shown("routing-route-r2-note"));
}

TEST_F(RoutingTest, TheSameRouteTwiceIsRefused) {
  ports();
  mount();
  select("routing-source").choose(1);
  select("routing-target").choose(1);
  press("routing-add");
  press("routing-add");
  // Still one call after two presses, so the panel finds the duplicate itself and does not ask the
  // engine a second time.
  EXPECT_EQ(f.client.count("addRoute"), 1);
  EXPECT_EQ(f.client.routes.size(), 1u);
  EXPECT_EQ(text("routing-error"),
            "This route already exists (USB Keys MIDI 1 → Synth) and was not added.");
  EXPECT_FALSE(shown("routing-help"));
  EXPECT_EQ(saved().size(), 1u);

  // Another target is a new route; the message goes.
  select("routing-target").choose(0);
  press("routing-add");
  EXPECT_EQ(f.client.routes.size(), 2u);
  EXPECT_FALSE(shown("routing-error"));
  EXPECT_TRUE(shown("routing-help"));
}

TEST_F(RoutingTest, ALoopIsExplainedWithBothDisplayNamesAndNothingIsSaved) {
  // ports() is not called, so this input and this output are the only ones and both are selected
  // from the start. That is why the test presses Add without choosing anything.
  f.client.addInput("130:1", "MIDI Velmora (src)", true);
  f.client.addOutput("130:0", "MIDI Velmora (dest)", true);
  // The pair is source first, then target. The fake engine refuses a route between these two as a
  // loop.
  f.client.refused.insert({"130:1", "130:0"});
  mount();
  press("routing-add");
  EXPECT_EQ(text("routing-error"),
            "This route would create a loop (MIDI Velmora (src) → MIDI Velmora (dest)) and was "
            "not added.");
  EXPECT_TRUE(f.client.routes.empty());
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(shown("routing-empty"));

  // Any other refusal shows the engine's text as it is.
  f.client.refused.clear();
  f.client.failures["addRoute"] = "port not found: 130:0";
  // The failure applies to one call only: the next press fails with the text, and the press after
  // it adds the route and clears the message.
  f.client.failTimes["addRoute"] = 1;
  press("routing-add");
  EXPECT_EQ(text("routing-error"), "port not found: 130:0");
  press("routing-add");
  EXPECT_FALSE(shown("routing-error"));
  EXPECT_EQ(f.client.routes.size(), 1u);
}

// After a restart the program's loopback is gone: the saved route says why
// it waits, and Recreate makes the loopback again, which restores the route
// with its settings.
TEST_F(RoutingTest, ARouteWaitingForTheProgramsLoopbackRecreatesIt) {
  ports();
  // Its target 140:0 is not among the outputs, so it has to wait. The transposition 7 and the
  // channel list {2} differ from the defaults, so that losing them on the way back would be
  // noticed.
  const SavedRoute toLoopback{"14:0", "Midi Through Port-0", "140:0", "MIDI Velmora (dest)",
                              true, 7, {2}};
  const SavedRoute toSynth{"20:0", "USB Keys MIDI 1", "41:0", "Far Synth", true, 0, {}};
  // The saved routes have to be in the preferences before start() runs, because that is where the
  // waiting routes come from.
  f.prefs.routes = {toLoopback, toSynth};
  mount();
  detach(f.savedRoutes().start());
  settle();
  EXPECT_EQ(text("routing-pending-0-waiting"),
            "Waiting for MIDI Velmora (dest): the program's loopbacks end with it");
  EXPECT_EQ(ut::tooltipOf(f.panel(), "routing-pending-0-recreate"),
            "Create the loopback again so that the route comes back");
  EXPECT_EQ(a11y::accessibleName(*ut::find(f.panel(), "routing-pending-0-recreate").widget),
            "Recreate");
  EXPECT_EQ(text("routing-pending-1-waiting"), "Waiting for Far Synth");
  // Only a route that waits for one of the program's loopbacks offers Recreate. Far Synth is an
  // outside port which the program cannot bring back.
  EXPECT_FALSE(shown("routing-pending-1-recreate"));

  press("routing-pending-0-recreate");
  // Recreating takes two steps, the loopback first and the route after it. The wait is therefore
  // for the route to appear in the engine, not just for the panel to finish loading.
  ASSERT_TRUE(ut::runUntil([&] { return f.client.routes.size() == 1; }));
  settle();
  EXPECT_EQ(f.client.count("createLoopback"), 1);
  const RouteInfo& restored = f.client.routes[0];
  EXPECT_EQ(restored.source.value, "14:0");
  EXPECT_EQ(restored.transpose, 7);
  EXPECT_EQ(restored.channels, std::vector<int>{2});
  // The id is taken from the engine's route and passed through keyPart to build the widget key.
  // The target is checked by its display name here, not by the old id 140:0.
  EXPECT_EQ(text("routing-route-" + keyPart(restored.id) + "-line"),
            "Midi Through Port-0 → MIDI Velmora (dest)");
  EXPECT_EQ(f.savedRoutes().pending(), std::vector<SavedRoute>{toSynth});
  EXPECT_FALSE(shown("routing-error"));
}

TEST_F(RoutingTest, PendingSavedRoutesWaitForTheirPortAndCanBeForgotten) {
  f.client.addInput("20:0", "USB Keys MIDI 1");
  f.client.addOutput("14:0", "Midi Through Port-0");
  // The three routes cover different ways to be incomplete. The first lacks only its target. The
  // second lacks both ends, and its row names the source. The third has an unknown source id,
  // 77:0, but its name matches the input at 20:0, so only the target counts as missing.
  const SavedRoute targetMissing{"20:0", "USB Keys MIDI 1", "40:0", "Far Synth", true, 0, {}};
  const SavedRoute bothMissing{"99:0", "Gone Keys", "41:0", "Other Synth", true, 0, {}};
  const SavedRoute sourceByName{"77:0", "USB Keys MIDI 1", "42:0", "Third Synth", false, 0, {}};
  f.prefs.routes = {targetMissing, bothMissing, sourceByName};
  mount();
  detach(f.savedRoutes().start());
  settle();
  EXPECT_EQ(text("routing-pending-0-line"), "USB Keys MIDI 1 → Far Synth");
  EXPECT_EQ(text("routing-pending-0-waiting"), "Waiting for Far Synth");
  EXPECT_EQ(text("routing-pending-1-waiting"), "Waiting for Gone Keys");
  EXPECT_EQ(text("routing-pending-2-waiting"), "Waiting for Third Synth");
  EXPECT_EQ(ut::tooltipOf(f.panel(), "routing-pending-1-forget"), "Forget this saved route");
  EXPECT_FALSE(shown("routing-empty"));
  // Waiting routes are left out of the count, yet they are enough to hide the hint for an empty
  // list.
  EXPECT_EQ(text("routing-count"), "No routes");

  press("routing-pending-1-forget");
  // The remaining routes keep their order and close the gap, so the third route moves from index 1
  // + 1 to index 1. Forgetting also removes the route from the preferences, otherwise it would
  // return at the next start.
  EXPECT_EQ(f.savedRoutes().pending(), (std::vector<SavedRoute>{targetMissing, sourceByName}));
  EXPECT_EQ(saved(), (std::vector<SavedRoute>{targetMissing, sourceByName}));
  EXPECT_EQ(text("routing-pending-1-waiting"), "Waiting for Third Synth");

  // The target is plugged in: the next retry restores it as a route.
  f.client.addOutput("40:0", "Far Synth");
  detach(f.savedRoutes().restorePending());
  settle();
  EXPECT_EQ(text("routing-route-r1-line"), "USB Keys MIDI 1 → Far Synth");
  EXPECT_EQ(text("routing-pending-0-waiting"), "Waiting for Third Synth");
  // One route was forgotten and one restored, so of the three only index 0 is left.
  EXPECT_FALSE(shown("routing-pending-1"));
}

TEST_F(RoutingTest, EveryRouteShowsItsTranspositionSignedAndItsChannels) {
  ports();
  f.client.routes = {route("r1", "14:0", "28:0", true, 5), route("r2", "20:0", "28:0", true, -12),
                     route("r3", "20:0", "14:0")};
  // Channels are stored counting from 0 and shown counting from 1, in ascending order: {9, 0} is
  // displayed as "ch 1, 10", and {3} below as "ch 4".
  f.client.routes[0].channels = {9, 0};
  f.client.routes[1].channels = {3};
  mount();
  // Each entry joins the transposition and the channels with a tab, so one comparison checks both.
  // Negative values use the real minus sign U+2212, not a hyphen.
  const std::vector<std::pair<std::string, std::string>> shownTexts = {
      {"r1", "+5 st\tch 1, 10"}, {"r2", "\u221212 st\tch 4"}, {"r3", "0 st\tall"}};
  for (const auto& [id, expected] : shownTexts) {
    const std::string key = "routing-route-" + id;
    EXPECT_EQ(text(key + "-transpose") + "\t" + text(key + "-channels"), expected) << id;
  }
  // Screen readers hear which route a control belongs to.
  EXPECT_EQ(a11y::accessibleName(*ut::find(f.panel(), "routing-route-r1-transpose").widget),
            "Transpose Midi Through Port-0 → Synth");
  EXPECT_EQ(a11y::accessibleName(*ut::find(f.panel(), "routing-route-r2-channels").widget),
            "Channels USB Keys MIDI 1 → Synth");
  EXPECT_EQ(text("routing-count"), "3 routes");
}

TEST_F(RoutingTest, TranspositionAndChannelsAreSetInTheFormAndInEachRow) {
  ports();
  mount();
  // The form: +12 semitones typed, channel 1 only.
  EXPECT_EQ(text("routing-transpose"), "0 st");
  EXPECT_EQ(text("routing-channels"), "all");
  EXPECT_EQ(a11y::accessibleName(*ut::find(f.panel(), "routing-transpose").widget), "Transpose");
  EXPECT_EQ(a11y::accessibleName(*ut::find(f.panel(), "routing-channels").widget), "Channels");
  ut::typeText(f.panel(), "routing-transpose", "+12");
  // Typing alone does not finish the entry. Return does, and the text is then rewritten with its
  // unit.
  ut::pressKey(f.panel(), GDK_KEY_Return);
  settle();
  EXPECT_EQ(text("routing-transpose"), "+12 st");
  auto& channels = *ut::findAs<ChannelSetButton>(f.panel(), "routing-channels");
  press("routing-channels");
  ASSERT_TRUE(ut::runUntil([&] { return channels.popover().get_visible(); }));
  // The buttons are looked up inside the popover, not in the panel. Their keys carry the channel
  // as the user sees it, so key 1 gives the stored value 0 checked below.
  ut::press(channels.popover(), "routing-channels-1");
  settle();
  EXPECT_EQ(text("routing-channels"), "ch 1");
  EXPECT_EQ(channels.channels(), std::vector<int>{0});
  // The popover is closed before the test goes on to the other controls of the form.
  ut::pressKey(channels.popover(), GDK_KEY_Escape);
  ASSERT_TRUE(ut::runUntil([&] { return !channels.popover().get_visible(); }));
  select("routing-source").choose(1);
  select("routing-target").choose(1);
  press("routing-add");
  ASSERT_EQ(f.client.routes.size(), 1u);
  EXPECT_EQ(f.client.routes[0].transpose, 12);
  EXPECT_EQ(f.client.routes[0].channels, std::vector<int>{0});
  EXPECT_EQ(saved(), (std::vector<SavedRoute>{
                         {"20:0", "USB Keys MIDI 1", "28:0", "Synth", true, 12, {0}}}));
  EXPECT_EQ(text("routing-route-r1-transpose"), "+12 st");
  EXPECT_EQ(text("routing-route-r1-channels"), "ch 1");
  // The form keeps its settings for the next route.
  EXPECT_EQ(text("routing-transpose"), "+12 st");

  // The row: down to −5, then channel 10 added, then every channel again.
  f.client.calls.clear();
  // The escape takes exactly four hex digits, so this is the minus sign U+2212 followed by the
  // digit 5. It shows that the field reads the same sign that it displays.
  ut::typeText(f.panel(), "routing-route-r1-transpose", "\u22125");
  // Leaving the field with Tab finishes the entry just as Return did in the form.
  ut::pressKey(f.panel(), GDK_KEY_Tab);
  settle();
  auto& rowChannels = *ut::findAs<ChannelSetButton>(f.panel(), "routing-route-r1-channels");
  press("routing-route-r1-channels");
  ASSERT_TRUE(ut::runUntil([&] { return rowChannels.popover().get_visible(); }));
  // Adds to the channels the route already has: {0} becomes {0, 9}.
  ut::press(rowChannels.popover(), "routing-route-r1-channels-10");
  settle();
  EXPECT_EQ(text("routing-route-r1-transpose"), "\u22125 st");
  EXPECT_EQ(text("routing-route-r1-channels"), "ch 1, 10");
  EXPECT_EQ(saved().at(0).transpose, -5);
  EXPECT_EQ(saved().at(0).channels, (std::vector<int>{0, 9}));
  // Looked up again, since the change may have led to a reload that replaced the row's widgets.
  auto& again = *ut::findAs<ChannelSetButton>(f.panel(), "routing-route-r1-channels");
  // The popover may or may not have survived the last change. It is pressed only when closed,
  // because a press on the button of an open popover could close it.
  if (!again.popover().get_visible()) press("routing-route-r1-channels");
  ASSERT_TRUE(ut::runUntil([&] { return again.popover().get_visible(); }));
  // Choosing all is stored as an empty list, not as sixteen numbers, which is why the last engine
  // call below has nothing after the route id.
  ut::press(again.popover(), "routing-route-r1-channels-all");
  settle();
  EXPECT_EQ(text("routing-route-r1-channels"), "all");
  EXPECT_TRUE(saved().at(0).channels.empty());
  EXPECT_EQ(f.client.changes(), (Calls{"setRouteTranspose r1 -5", "setRouteChannels r1 0 9",
                                       "setRouteChannels r1"}));
  ut::writePng(f.panel(), "routing-transpose-channels");
}

TEST_F(RoutingTest, SwitchingAndDeletingSaveTheChange) {
  ports();
  // The route is only in the engine and not in the preferences. The switch below must therefore
  // save what the engine holds, and not just edit an entry that is already stored.
  f.client.routes = {route("r1", "14:0", "28:0")};
  mount();
  auto* toggle = ut::findAs<Gtk::Switch>(f.panel(), "routing-route-r1-toggle");
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(toggle->get_active());
  EXPECT_EQ(ut::tooltipOf(*toggle), "Toggle route on/off");
  EXPECT_TRUE(ut::find(f.panel(), "routing-route-r1-icon")
                  .widget->get_style_context()
                  ->has_class("qvr-accent-text"));

  press("routing-route-r1-toggle");
  EXPECT_EQ(f.client.changes(), (Calls{"setRouteEnabled r1 false"}));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_FALSE(saved()[0].enabled);
  EXPECT_TRUE(
      ut::find(f.panel(), "routing-route-r1-icon").widget->get_style_context()->has_class("qvr-muted"));

  // Refused: the message shows and the switch goes back.
  f.client.failures["setRouteEnabled"] = "unknown route: r1";
  // Only the next call fails. The press turns the switch on, the engine refuses, and the row has
  // to return to off, the state left by the first press.
  f.client.failTimes["setRouteEnabled"] = 1;
  press("routing-route-r1-toggle");
  EXPECT_EQ(text("routing-error"), "unknown route: r1");
  // Searched for again instead of using the earlier pointer, which could belong to a row that has
  // been replaced.
  EXPECT_FALSE(ut::findAs<Gtk::Switch>(f.panel(), "routing-route-r1-toggle")->get_active());
  EXPECT_FALSE(saved()[0].enabled);

  EXPECT_EQ(ut::tooltipOf(f.panel(), "routing-route-r1-delete"), "Delete route");
  press("routing-route-r1-delete");
  EXPECT_TRUE(f.client.routes.empty());
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(shown("routing-empty"));
}

TEST_F(RoutingTest, WithoutInputsTheSourceRowExplainsAndAddStaysOff) {
  f.client.addOutput("14:0", "Midi Through Port-0");
  mount();
  EXPECT_EQ(text("routing-no-inputs"),
            "No MIDI inputs found. Connect a device or start a MIDI app, then press Refresh.");
  EXPECT_FALSE(shown("routing-source"));
  EXPECT_TRUE(shown("routing-target"));
  // A target alone is not enough: Add needs both ends, and here the source is missing.
  EXPECT_FALSE(ut::find(f.panel(), "routing-add").widget->get_sensitive());
}

TEST_F(RoutingTest, OnlyAProgressIndicatorUntilTheFirstLoad) {
  ports();
  // The call stays unanswered until release, which stops the first load partway so that its state
  // can be examined.
  f.client.holds.insert("listRoutes");
  // Uses the fixture's mount and not the helper above, because the helper waits for the load to
  // finish and this load is being held.
  window_ = &f.mount(createRoutingPanel, 1100, 800);
  ut::runUntilIdle();
  EXPECT_TRUE(shown("routing-loading"));
  EXPECT_FALSE(shown("routing-new"));
  f.client.release("listRoutes");
  settle();
  EXPECT_FALSE(shown("routing-loading"));
  EXPECT_TRUE(shown("routing-new"));
}

TEST_F(RoutingTest, ReloadRequestsWhileOneRunsRunItExactlyOnceMore) {
  ports();
  mount();
  f.client.calls.clear();
  // Keeps one reload running at its request for the inputs, so that the further requests below
  // arrive while it is still busy.
  f.client.holds.insert("listInputs");
  f.ticker.increment();
  f.ticker.increment();
  // A change of the saved routes asks for a reload just like a tick does, and it is merged with
  // the others in the same way.
  f.savedRoutes().signalChanged().emit();
  f.ticker.increment();
  ut::runUntilIdle();
  // Four requests have been made, but only one reload has begun. The other three must not start
  // their own.
  EXPECT_EQ(f.client.count("listInputs"), 1);
  f.client.release("listInputs");
  settle();
  // Two in all: the reload that was held, and a single one after it for the three requests that
  // came in meanwhile. The repeat is needed because the held reload may have read data from before
  // those requests.
  EXPECT_EQ(f.client.count("listInputs"), 2);
  EXPECT_EQ(f.client.count("listRoutes"), 2);
}

// The panel is destroyed by a switch to simple mode; the new one finds the
// selection and the message where the user left them.
TEST_F(RoutingTest, SelectionAndMessageOutliveThePanel) {
  ports();
  // The engine already has the route that is selected below, so pressing Add gives the duplicate
  // message without a call to the engine.
  f.client.routes = {route("r1", "20:0", "28:0")};
  mount();
  select("routing-source").choose(1);
  select("routing-target").choose(1);
  press("routing-add");
  ASSERT_TRUE(shown("routing-error"));
  f.rebuild(createRoutingPanel);
  settle();
  EXPECT_EQ(select("routing-source").selectedText(), "USB Keys MIDI 1");
  EXPECT_EQ(select("routing-target").selectedText(), "Synth");
  EXPECT_EQ(text("routing-error"),
            "This route already exists (USB Keys MIDI 1 → Synth) and was not added.");
  // Neither the refused press nor the rebuilt panel has sent the route. The message is carried
  // over, not produced by a second try.
  EXPECT_EQ(f.client.count("addRoute"), 0);
}

TEST_F(RoutingTest, KeysScreenshotsAndLanguage) {
  ports();
  f.client.addInput("130:1", "MIDI Velmora (src)", true);
  f.client.addOutput("130:0", "MIDI Velmora (dest)", true);
  f.client.refused.insert({"130:1", "130:0"});
  // r2 starts at 20:0, which is not marked as connected, so its note is among the keys expected
  // below, even though the route is also switched off.
  f.client.routes = {route("r1", "14:0", "28:0", true, 5), route("r2", "20:0", "28:0", false)};
  f.inputConnections.setConnected("14:0", true);
  // Both ports of the second saved route are listed, so it has nothing to wait for. The first
  // lacks its target 40:0 and supplies the waiting row at index 0.
  f.prefs.routes = {{"20:0", "USB Keys MIDI 1", "40:0", "Far Synth", true, 0, {}},
                    {"20:0", "USB Keys MIDI 1", "14:0", "Midi Through Port-0", true, 0, {}}};
  Gtk::Window& w = mount(1100, 900);
  detach(f.savedRoutes().start());
  settle();
  // Index 2 is the pair added after ports(), which the fake engine refuses. This puts the loop
  // message into the screenshots.
  select("routing-source").choose(2);
  select("routing-target").choose(2);
  press("routing-add");
  for (const char* key :
       {"routing-count", "routing-new", "routing-source", "routing-target", "routing-add",
        "routing-error", "routing-routes", "routing-routes-count", "routing-pending-0",
        "routing-pending-0-forget", "routing-route-r1", "routing-route-r1-toggle",
        "routing-route-r1-delete", "routing-route-r1-transpose", "routing-route-r2-note"}) {
    EXPECT_TRUE(shown(key)) << key;
  }
  EXPECT_EQ(text("routing-error"),
            "This route would create a loop (MIDI Velmora (src) → MIDI Velmora (dest)) and was "
            "not added.");
  // Four pictures, one for each pair of width and theme, with names such as "routing-dark-600".
  for (int width : {600, 1100}) {
    for (bool dark : {false, true}) {
      ut::applyTheme(dark);
      ut::resize(w, width, 900);
      // Lets the new theme and size take effect before the window is drawn to the file.
      ut::runUntilIdle();
      const std::string name =
          std::string("routing-") + (dark ? "dark-" : "light-") + std::to_string(width);
      EXPECT_TRUE(fs::exists(ut::writePng(w, name))) << name;
    }
  }
  ut::applyTheme(false);

  // A language change writes the sentence again with the same names.
  provideLocalizations(*f.panel().get_parent(), lookupAppLocalizations(Locale{"de"}));
  // The German texts are provided first and announced afterwards, so widgets that react to the
  // announcement already find them.
  announceLanguageChange();
  ut::runUntilIdle();
  // The message was raised in English and is not triggered again. This can only pass if the panel
  // keeps the reason and the port names and builds the sentence anew for each language.
  EXPECT_EQ(text("routing-error"),
            "Diese Route würde eine Schleife bilden (MIDI Velmora (src) → MIDI Velmora (dest)) "
            "und wurde nicht hinzugefügt.");
  EXPECT_EQ(text("routing-pending-0-waiting"), "Warte auf Far Synth");
  // Goes back to English and announces it, so that the test does not end with German texts in
  // place.
  provideLocalizations(*f.panel().get_parent(), lookupAppLocalizations(Locale{"en"}));
  announceLanguageChange();
}

}  // namespace
}  // namespace qvr::ui
