// The Routing panel with the real engine library (qvr_core.so) over the real
// ALSA sequencer, in the VM rig: a route from 14:0 to a loopback delivers
// copies that aseqdump sees until it is switched off (and is saved so); a
// loopback routed to itself is refused with the loop sentence; and in the
// real main window a saved route waiting for its target is restored by the
// first 2 s retry after that client starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/core/saved_routes.h"
#include "app/features/routing/route_controls.h"
#include "app/features/routing/routing_panel.h"
#include "app/main/app_root.h"
#include "app/main/shell.h"
#include "app/theme/element_keys.h"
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
    char pattern[] = "/tmp/qvr-routing-seq-XXXXXX";
    return fs::path(mkdtemp(pattern));
  }();
  return root;
}

const PortInfo* byEnding(const std::vector<PortInfo>& ports, const std::string& ending) {
  for (const auto& p : ports)
    if (p.name.size() >= ending.size() &&
        p.name.compare(p.name.size() - ending.size(), ending.size(), ending) == 0)
      return &p;
  return nullptr;
}

int indexOf(const std::vector<PortInfo>& ports, const std::string& id) {
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].id.value == id) return static_cast<int>(i);
  return -1;
}

bool waitForLine(Subprocess& process, const std::string& text) {
  return process.wait_for([&](const auto& lines) { return ut::linesWith(lines, text) > 0; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
}

class RoutingSeqTest : public ::testing::Test {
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
    // The engine lives as long as the program: leave it clean.
    if (!EngineLibrary::instance().ready()) return;
    for (const auto& r : blockOn(engine.listRoutes())) blockOn(engine.removeRoute(r.id));
    for (const auto& l : loopbacks_) blockOn(engine.removeLoopback(l));
  }

  LoopbackPair loopback(const std::string& name) {
    LoopbackPair pair = blockOn(engine.createLoopback(name));
    loopbacks_.push_back(pair.input);
    return pair;
  }
  void mount() {
    f.mount(createRoutingPanel, 1100, 900);
    settle();
  }
  RoutingPanel& panel() { return dynamic_cast<RoutingPanel&>(f.panel()); }
  void settle() {
    ut::runUntil([&] { return !panel().loading(); }, kWait);
    ut::runUntilIdle();
  }
  std::string text(const std::string& key) { return ut::textOf(f.panel(), key); }
  bool shown(const std::string& key) { return static_cast<bool>(ut::find(f.panel(), key)); }
  // Chooses source and target in the panel's drop-downs and presses Add.
  void addRoute(const std::string& source, const std::string& target) {
    const auto inputs = blockOn(engine.listInputs());
    const auto outputs = blockOn(engine.listOutputs());
    f.ticker.increment();  // the panel's lists include the new ports
    settle();
    ASSERT_GE(indexOf(inputs, source), 0);
    ASSERT_GE(indexOf(outputs, target), 0);
    ut::findAs<DropDown>(f.panel(), "routing-source")->choose(indexOf(inputs, source));
    ut::findAs<DropDown>(f.panel(), "routing-target")->choose(indexOf(outputs, target));
    ut::press(f.panel(), "routing-add");
    ut::runUntil([&] { return shown("routing-error") || !blockOn(engine.listRoutes()).empty(); },
                 kWait);
    settle();
  }

  EngineClient engine;
  ut::PanelFixture f;
  std::vector<PortId> loopbacks_;
};

TEST_F(RoutingSeqTest, ARouteFromThroughToALoopbackDeliversCopiesUntilSwitchedOff) {
  const LoopbackPair pair = loopback("QVR Route Test");
  const auto outputs = blockOn(engine.listOutputs());
  const PortInfo* dest = byEnding(outputs, "QVR Route Test (dest)");
  ASSERT_TRUE(dest);
  blockOn(engine.connectInput(PortId{"14:0"}));
  f.inputConnections.setConnected("14:0", true);
  Subprocess dump({"stdbuf", "-oL", "aseqdump", "-p", pair.input.value});
  ASSERT_TRUE(waitForLine(dump, "Waiting for data"));

  mount();
  addRoute("14:0", dest->id.value);
  const auto routes = blockOn(engine.listRoutes());
  ASSERT_EQ(routes.size(), 1u) << text("routing-error");
  const std::string key = "routing-route-" + keyPart(routes[0].id);
  EXPECT_EQ(text(key + "-line"), "Midi Through Port-0 → " + dest->name);
  EXPECT_FALSE(shown(key + "-note"));

  ASSERT_TRUE(ut::playNotes("14:0", {60, 61, 62}));
  ASSERT_TRUE(waitForLine(dump, "note 62")) << ::testing::PrintToString(dump.lines());
  EXPECT_EQ(ut::linesWith(dump.lines(), "Note on"), 3);

  // Off: saved disabled, and the copies stop.
  ut::press(f.panel(), key + "-toggle");
  ASSERT_TRUE(ut::runUntil([&] { return !blockOn(engine.listRoutes())[0].enabled; }, kWait));
  settle();
  ASSERT_TRUE(ut::runUntil(
      [&] {
        std::ifstream in(f.directory() / "prefs.json");
        const auto json = nlohmann::json::parse(in, nullptr, false);
        return !json.is_discarded() && json.contains("routes") && json["routes"].size() == 1 &&
               json["routes"][0].value("enabled", true) == false;
      },
      kWait));
  ut::EngineHistory history(engine);
  ASSERT_TRUE(ut::playNotes("14:0", {64, 65}));
  // Once the engine has recorded them, any copy has been sent; a note played
  // straight into the loopback afterwards arrives after it would have.
  ASSERT_TRUE(history.waitFor([](const RecordedEvent& e) { return e.note == 65; }, kWait));
  ASSERT_TRUE(ut::playNotes(dest->id.value, {99}));
  ASSERT_TRUE(waitForLine(dump, "note 99"));
  EXPECT_EQ(ut::linesWith(dump.lines(), "note 64"), 0);
  EXPECT_EQ(ut::linesWith(dump.lines(), "note 65"), 0);
  EXPECT_FALSE(ut::findAs<Gtk::Switch>(f.panel(), key + "-toggle")->get_active());
  ut::writePng(f.panel(), "routing-seq-route");
  blockOn(engine.disconnectInput(PortId{"14:0"}));
}

// +12 semitones and channel 1 only, set in the panel's form: aseqdump on the
// target hears channel 1's notes an octave up and nothing of channel 2.
TEST_F(RoutingSeqTest, ARouteSetToPlusTwelveOnChannelOneOnlyTransposesAndFilters) {
  Subprocess dump({"stdbuf", "-oL", "aseqdump"});
  ASSERT_TRUE(waitForLine(dump, "Waiting for data"));
  std::string target;
  for (const auto& line : dump.lines()) {
    const auto at = line.find("at port ");
    if (at != std::string::npos) target = line.substr(at + 8, line.find('.', at) - at - 8);
  }
  ASSERT_FALSE(target.empty()) << ::testing::PrintToString(dump.lines());
  blockOn(engine.connectInput(PortId{"14:0"}));
  f.inputConnections.setConnected("14:0", true);
  mount();
  ut::typeText(f.panel(), "routing-transpose", "+12");
  ut::pressKey(f.panel(), GDK_KEY_Return);
  auto& channels = *ut::findAs<ChannelSetButton>(f.panel(), "routing-channels");
  ut::press(f.panel(), "routing-channels");
  ASSERT_TRUE(ut::runUntil([&] { return channels.popover().get_visible(); }));
  ut::press(channels.popover(), "routing-channels-1");
  ut::pressKey(channels.popover(), GDK_KEY_Escape);
  ASSERT_TRUE(ut::runUntil([&] { return !channels.popover().get_visible(); }));
  addRoute("14:0", target);
  const auto routes = blockOn(engine.listRoutes());
  ASSERT_EQ(routes.size(), 1u) << text("routing-error");
  EXPECT_EQ(routes[0].transpose, 12);
  EXPECT_EQ(routes[0].channels, std::vector<int>{0});
  const std::string key = "routing-route-" + keyPart(routes[0].id);
  EXPECT_EQ(text(key + "-transpose"), "+12 st");
  EXPECT_EQ(text(key + "-channels"), "ch 1");

  // Channel 2's note 50, then channel 1's note 60: only 72 on channel 1
  // arrives (aseqdump numbers channels from 0).
  const auto bytes = qvr::testing::make_smf(
      {{0, {0x91, 50, 90}}, {5, {0x81, 50, 0}}, {5, {0x90, 60, 100}}, {5, {0x80, 60, 0}}});
  const auto path = scratch() / "channels.mid";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  Subprocess play({"aplaymidi", "-p", "14:0", path.string()});
  ASSERT_EQ(play.wait_exit(std::chrono::seconds(60)), 0);
  ASSERT_TRUE(waitForLine(dump, "Note off")) << ::testing::PrintToString(dump.lines());
  ut::runFor(500ms);
  std::vector<std::string> notes;
  for (const auto& line : dump.lines())
    if (line.find("Note o") != std::string::npos) notes.push_back(line.substr(line.find("Note o")));
  for (auto& n : notes) n.erase(std::unique(n.begin(), n.end(), [](char a, char b) {
                                  return a == ' ' && b == ' ';
                                }), n.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"Note on 0, note 72, velocity 100",
                                             "Note off 0, note 72, velocity 0"}))
      << ::testing::PrintToString(dump.lines());
  blockOn(engine.disconnectInput(PortId{"14:0"}));
}

TEST_F(RoutingSeqTest, ALoopbackRoutedToItselfIsRefusedWithTheLoopSentence) {
  const LoopbackPair pair = loopback("QVR Loop Test");
  const auto inputs = blockOn(engine.listInputs());
  const auto outputs = blockOn(engine.listOutputs());
  const PortInfo* src = nullptr;
  for (const auto& p : inputs)
    if (p.id == pair.input) src = &p;
  const PortInfo* dest = byEnding(outputs, "QVR Loop Test (dest)");
  ASSERT_TRUE(src && dest);

  mount();
  addRoute(src->id.value, dest->id.value);
  EXPECT_EQ(text("routing-error"), "This route would create a loop (" + src->name + " → " +
                                       dest->name + ") and was not added.");
  EXPECT_TRUE(blockOn(engine.listRoutes()).empty());
  EXPECT_TRUE(shown("routing-empty"));
  EXPECT_TRUE(f.preferences().current().routes.empty());
}

// After a restart: the saved route to the program's loopback waits for it;
// Recreate makes the loopback again and the route carries notes again, seen
// by aseqdump on the new loopback's source side.
TEST_F(RoutingSeqTest, ARouteToTheProgramsLoopbackWorksAgainAfterARestart) {
  blockOn(engine.connectInput(PortId{"14:0"}));
  f.inputConnections.setConnected("14:0", true);
  f.prefs.routes = {
      {"14:0", "Midi Through Port-0", "251:0", "MIDI Velmora (dest)", true, 0, {}}};
  mount();
  detach(f.savedRoutes().start());
  ASSERT_TRUE(ut::runUntil(
      [&] {
        auto e = ut::find(f.panel(), "routing-pending-0-waiting");
        return e && e.text ==
                        "Waiting for MIDI Velmora (dest): the program's loopbacks end with it";
      },
      kWait));
  ut::press(f.panel(), "routing-pending-0-recreate");
  ASSERT_TRUE(ut::runUntil([&] { return !blockOn(engine.listRoutes()).empty(); }, kWait))
      << text("routing-error");
  settle();
  const auto inputs = blockOn(engine.listInputs());
  const PortInfo* src = byEnding(inputs, "MIDI Velmora (src)");
  ASSERT_TRUE(src);
  loopbacks_.push_back(src->id);
  const auto routes = blockOn(engine.listRoutes());
  ASSERT_EQ(routes.size(), 1u);
  const PortInfo* dest = byEnding(blockOn(engine.listOutputs()), "MIDI Velmora (dest)");
  ASSERT_TRUE(dest);
  EXPECT_EQ(routes[0].target, dest->id);
  EXPECT_FALSE(shown("routing-pending-0"));
  // Saved under the new id.
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const auto& saved = f.preferences().current().routes;
        return saved.size() == 1 && saved[0].targetId == dest->id.value;
      },
      kWait));

  Subprocess dump({"stdbuf", "-oL", "aseqdump", "-p", src->id.value});
  ASSERT_TRUE(waitForLine(dump, "Waiting for data"));
  ASSERT_TRUE(ut::playNotes("14:0", {60, 64}));
  ASSERT_TRUE(waitForLine(dump, "note 64")) << ::testing::PrintToString(dump.lines());
  EXPECT_EQ(ut::linesWith(dump.lines(), "Note on"), 2);
  blockOn(engine.disconnectInput(PortId{"14:0"}));
}

// In the real main window: the shell retries pending saved routes every 2 s;
// the first retry after the target's client starts restores the route.
TEST_F(RoutingSeqTest, ASavedRouteWaitingForItsTargetIsRestoredByTheNextRetry) {
  const fs::path dir = scratch() / "window";
  fs::create_directories(dir);
  AppPreferences p;
  p.language = "en";
  p.uiMode = UiMode::advanced;
  p.selectedPanel = 4;
  p.autoConnectInputs = true;
  p.routes = {{"14:0", "Midi Through Port-0", "250:0", "aseqdump", true, 0, {}}};
  PreferencesController prefs(p, JsonFilePreferencesStore(dir / "prefs.json"));
  ut::FakeWindowService windows;
  ut::FakeFileDialogService files;
  ut::FakeUrlLauncher urls;
  AppServices services{engine, prefs, windows, files, urls};
  auto app = std::make_unique<MainWindowApp>(services, ScreenshotKey(), false);
  Gtk::Window* window = &ut::window(app->build(), 1100, 800);
  Gtk::Widget& routing = *app->shell()->panel(4);
  ASSERT_TRUE(ut::runUntil(
      [&] {
        auto e = ut::find(routing, "routing-pending-0-waiting");
        return e && e.text == "Waiting for aseqdump";
      },
      kWait));

  // Every retry notifies; count the retries from the client's start on.
  SavedRoutesController& saved = *app->state().savedRoutes;
  bool started = false;
  int retries = 0;
  int restoredBy = 0;
  sigc::connection watch = saved.signalChanged().connect([&] {
    if (!started) return;
    ++retries;
    if (restoredBy == 0 && saved.pending().empty()) restoredBy = retries;
  });
  Subprocess dump({"stdbuf", "-oL", "aseqdump"});
  ASSERT_TRUE(waitForLine(dump, "Waiting for data"));
  started = true;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ut::runUntil([&] { return restoredBy > 0; }, kWait));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  std::printf("restored after %d retry notice(s), %lld ms after the client started\n", restoredBy,
              static_cast<long long>(ms));
  // A retry already under way when the client started may miss it; the next
  // one restores it.
  EXPECT_LE(restoredBy, 2);
  watch.disconnect();

  const auto routes = blockOn(engine.listRoutes());
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].source.value, "14:0");
  const std::string key = "routing-route-" + keyPart(routes[0].id);
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(routing, key)); }, kWait));
  EXPECT_EQ(ut::textOf(routing, key + "-line"), "Midi Through Port-0 → aseqdump");
  EXPECT_FALSE(ut::find(routing, "routing-pending-0"));
  // Written back under the target's present id.
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const auto& stored = prefs.current().routes;
        return stored.size() == 1 && stored[0].targetId == routes[0].target.value;
      },
      kWait));

  ut::closeWindow(*window);
  app.reset();
  ut::runUntilIdle();
}

}  // namespace
}  // namespace qvr::ui
