// The Devices panel on real GTK widgets under Xvfb, with the fake engine
// client: automatic connection that respects the user, failing ports,
// honest counts, reloads that never overlap, loopbacks, the access hint, the
// published source, keys and screenshots; and, in the real main window, the
// shell's automatic connection leaving the user's choice alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/app_log.h"
#include "app/features/devices/devices_panel.h"
#include "app/l10n/l10n.h"
#include "app/main/app_root.h"
#include "app/main/shell.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// The directory is made on the first call, and later calls get the same path back, so both suites
// in this file share it. mkdtemp() writes the chosen name over the X's, which is why the pattern
// is a local array and not a pointer to a string literal.
fs::path scratch() {
  static fs::path root = [] {
    char pattern[] = "/tmp/qvr-devices-test-XXXXXX";
    return fs::path(mkdtemp(pattern));
  }();
  return root;
}

// How often `text` occurs in the application log.
int logCount(const std::string& text) {
  // The file is read anew on each call, so a test sees the lines written so far. If it can't be
  // opened, the text stays empty and the count is 0.
  std::ifstream in(AppLog::instance().path());
  std::stringstream s;
  s << in.rdbuf();
  const std::string log = s.str();
  int n = 0;
  // The search goes on one character after the last hit, so overlapping occurrences count as well:
  // "aa" is found twice in "aaa".
  for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

// Both test suites run this before their first test. The two variables have to be set before the
// log starts and GTK is initialised, so that code which looks them up from then on finds the
// scratch directory instead of the user's own state and settings.
void setUpSuite() {
  ::setenv("XDG_STATE_HOME", (scratch() / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch() / "config").c_str(), 1);
  AppLog::instance().init();
  ut::initGtk();
}

// googletest builds a new fixture object for each test, so ports, failures and recorded calls
// don't carry over. A test first fills f.prefs and f.client with what the panel should find on
// opening, then mounts, then presses controls by their key and compares the texts on screen with
// the calls the fake client recorded.
class DevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setUpSuite(); }

  Gtk::Window& mount(int width = 1100, int height = 800) {
    // The load that opening starts is over when this returns. A test that has to look into that
    // load while it runs calls f.mount() itself, because settle() would wait for it to end.
    window_ = &f.mount(createDevicesPanel, width, height);
    settle();
    return *window_;
  }
  // The cast to a reference throws std::bad_cast if the mounted panel is of another type, so a
  // wrong mount ends the test at once.
  DevicesPanel& panel() { return dynamic_cast<DevicesPanel&>(f.panel()); }
  // Until no reload runs and the main loop is idle.
  void settle() {
    // The flags come first, then the idle run: a reload can end while redraws or handlers it
    // queued are still waiting, and the texts are read straight after this.
    ut::runUntil([&] { return !panel().loading() && !panel().busy(); });
    ut::runUntilIdle();
  }
  std::string text(const std::string& key) { return ut::textOf(f.panel(), key); }
  bool shown(const std::string& key) { return static_cast<bool>(ut::find(f.panel(), key)); }
  void press(const std::string& key) {
    // Waits until the panel is at rest again. While a client call is held back, tests use
    // ut::press() directly, since the panel stays loading or busy until that call is released.
    ut::press(f.panel(), key);
    settle();
  }
  std::string summary() { return text("devices-summary"); }

  ut::PanelFixture f;
  Gtk::Window* window_ = nullptr;
};

TEST_F(DevicesTest, OpeningConnectsEveryInputButTheApplicationsOwnSource) {
  // Automatic connection is switched on for inputs alone. That is why the two outputs are expected
  // to stay off, and the summary reads 2 of 3 inputs but 0 of 2 outputs.
  f.prefs.autoConnectInputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "USB Keys MIDI 1");
  f.client.addInput("130:0", "MIDI Velmora", true);
  f.client.addOutput("14:0", "Midi Through Port-0");
  f.client.addOutput("20:0", "USB Keys MIDI 1");
  mount();
  EXPECT_EQ(summary(), "2 of 3 inputs · 0 of 2 outputs connected");
  // The whole list of changes is compared, so this also proves that no connect was tried for
  // 130:0, and that the inputs are connected in the order in which they are listed.
  EXPECT_EQ(f.client.changes(), (Calls{"connectInput 14:0", "connectInput 20:0"}));
  EXPECT_EQ(text("devices-input-14-0-status"), "Connected");
  EXPECT_EQ(text("devices-input-130-0-status"), "Off");
  EXPECT_EQ(text("devices-output-20-0-status"), "Off");
  // The tooltip names what a press would do, so it is the opposite of the status: a connected row
  // offers "Disconnect", one that is off offers "Connect port".
  EXPECT_EQ(ut::tooltipOf(f.panel(), "devices-input-14-0"), "Disconnect");
  EXPECT_EQ(ut::tooltipOf(f.panel(), "devices-input-130-0"), "Connect port");
  EXPECT_EQ(text("devices-input-130-0-virtual"), "virtual");
  EXPECT_FALSE(shown("devices-input-14-0-virtual"));
  EXPECT_EQ(text("devices-inputs-count"), "3");
  EXPECT_EQ(text("devices-outputs-count"), "2");
  // The window's record says the same (the Routing panel reads it).
  EXPECT_EQ(f.inputConnections.connectedIds(), (std::set<std::string>{"14:0", "20:0"}));
}

// A port switched off by hand stays off through reloads (each window
// activation fires the ticker) and when it comes back under a new id, until
// the user switches it on or turns automatic connection off and on.
TEST_F(DevicesTest, AnInputSwitchedOffByHandStaysOffThroughReloadsAndReplugging) {
  f.prefs.autoConnectInputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "USB Keys MIDI 1");
  mount();
  // The steps below start from two connected inputs, so the test stops here if the automatic pass
  // did not get that far.
  ASSERT_EQ(f.client.connectedInputs, (std::set<std::string>{"14:0", "20:0"}));

  press("devices-input-20-0");
  EXPECT_EQ(f.client.changes().back(), "disconnectInput 20:0");
  EXPECT_EQ(text("devices-input-20-0-status"), "Off");
  EXPECT_EQ(ut::tooltipOf(f.panel(), "devices-input-20-0"), "Connect port");

  // Cleared after the manual disconnect, so the counts below cover the reloads alone. Two ticks
  // must give two listings, which shows that the reloads did run and that the missing connect is
  // not just a missing pass.
  f.client.calls.clear();
  f.ticker.increment();
  f.ticker.increment();
  settle();
  EXPECT_EQ(f.client.count("connectInput 20:0"), 0);
  EXPECT_EQ(f.client.count("listInputs"), 2);

  // Unplugged and plugged in again: a new client number, the same name.
  f.client.inputs[1] = ut::FakeMIDIClient::port("24:0", "USB Keys MIDI 1");
  // The port now has the id 24:0 while its name is the same, so a memory kept by id alone would
  // miss it and connect it. The list still holds two inputs with one connected, hence 1 of 2.
  f.ticker.increment();
  settle();
  EXPECT_EQ(f.client.count("connectInput 24:0"), 0);
  EXPECT_EQ(text("devices-input-24-0-status"), "Off");
  EXPECT_EQ(summary(), "1 of 2 inputs · 0 of 0 outputs connected");

  // On by hand: connected, and kept on by the next reloads.
  press("devices-input-24-0");
  EXPECT_EQ(f.client.connectedInputs, (std::set<std::string>{"14:0", "24:0"}));
  EXPECT_EQ(text("devices-input-24-0-status"), "Connected");

  // Off again; automatic connection off and on connects every input again.
  press("devices-input-24-0");
  // The first press turns automatic connection off, which also disconnects 14:0. The second turns
  // it on and drops what was remembered as switched off by hand, so 24:0 is connected again
  // although the user had just switched it off.
  press("devices-auto-inputs");
  EXPECT_TRUE(f.client.connectedInputs.empty());
  EXPECT_FALSE(f.preferences().current().autoConnectInputs);
  press("devices-auto-inputs");
  EXPECT_EQ(f.client.connectedInputs, (std::set<std::string>{"14:0", "24:0"}));
  EXPECT_TRUE(f.preferences().current().autoConnectInputs);
  EXPECT_EQ(summary(), "2 of 2 inputs · 0 of 0 outputs connected");
}

// Outputs switched off by hand are remembered the same way.
TEST_F(DevicesTest, AnOutputSwitchedOffByHandStaysOff) {
  f.prefs.autoConnectOutputs = true;
  f.client.addOutput("14:0", "Midi Through Port-0");
  f.client.addOutput("20:0", "Synth");
  mount();
  // Both outputs must be on before one is switched off, otherwise the expected 1 of 2 at the end
  // would say nothing about the memory.
  ASSERT_EQ(f.client.connectedOutputs, (std::set<std::string>{"14:0", "20:0"}));
  press("devices-output-20-0");
  f.client.calls.clear();
  f.ticker.increment();
  settle();
  EXPECT_EQ(f.client.count("connectOutput"), 0);
  EXPECT_EQ(summary(), "0 of 0 inputs · 1 of 2 outputs connected");
}

// The failing port stands between two that work. That 24:0 is connected at the end shows that the
// pass goes on after the error instead of ending at 20:0.
TEST_F(DevicesTest, AFailingPortIsShownOnItsRowLoggedOnceAndThePassGoesOn) {
  f.prefs.autoConnectInputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "Broken Synth 7");
  f.client.addInput("24:0", "USB Keys MIDI 1");
  // The key is the text of the recorded call, id included, so the other two connects are not
  // affected. It fails until the entry is removed; failTimes, used further down, limits how often.
  f.client.failures["connectInput 20:0"] = "port busy";
  mount();
  EXPECT_EQ(f.client.connectedInputs, (std::set<std::string>{"14:0", "24:0"}));
  EXPECT_EQ(text("devices-input-20-0-error"), "Could not connect: port busy");
  EXPECT_EQ(text("devices-input-20-0-status"), "Off");
  EXPECT_FALSE(shown("devices-input-24-0-error"));
  EXPECT_EQ(summary(), "2 of 3 inputs · 0 of 0 outputs connected");

  // Every reload tries it again; the log has it once.
  f.ticker.increment();
  // Settling between the two ticks keeps them apart as two full reloads. The three tries are then
  // one from mounting and one from each tick.
  settle();
  f.ticker.increment();
  settle();
  EXPECT_EQ(f.client.count("connectInput 20:0"), 3);
  // The log is one file for the whole run, so the port carries a name that no other test here
  // uses. Three tries failed, yet the line may appear just once.
  EXPECT_EQ(logCount("[devices] ERROR: connect input 20:0 (Broken Synth 7) FAILED: port busy"), 1);

  // Once it connects, the row is clean again.
  f.client.failures.clear();
  f.ticker.increment();
  settle();
  EXPECT_EQ(text("devices-input-20-0-status"), "Connected");
  EXPECT_FALSE(shown("devices-input-20-0-error"));

  // A failed disconnect by hand: still connected, said on the row.
  f.client.failures["disconnectInput 14:0"] = "device gone";
  // The row has to say two things at once here: the status stays "Connected" because the engine
  // still holds the connection, and the error tells why the press had no effect.
  press("devices-input-14-0");
  EXPECT_EQ(text("devices-input-14-0-status"), "Connected");
  EXPECT_EQ(text("devices-input-14-0-error"), "Could not disconnect: device gone");
}

TEST_F(DevicesTest, CountsOnlyListedPortsAndDeletingALoopbackForgetsBothSides) {
  f.prefs.autoConnectInputs = true;
  f.prefs.autoConnectOutputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "USB Keys MIDI 1");
  f.client.addInput("24:0", "Pads");
  f.client.addOutput("14:0", "Midi Through Port-0");
  mount();
  EXPECT_EQ(summary(), "3 of 3 inputs · 1 of 1 outputs connected");

  // A port that vanished no longer counts (nor stays in the window's record).
  f.client.inputs.pop_back();
  // 24:0 was connected before it vanished from the list. Counting connections without looking at
  // the list would give 3 of 2; the expected 2 of 2 counts connected ports that are also listed.
  press("devices-refresh");
  EXPECT_EQ(summary(), "2 of 2 inputs · 1 of 1 outputs connected");
  EXPECT_FALSE(f.inputConnections.connected("24:0"));

  // The loopback adds one port on each side, input 130:1 and output 130:0. With both automatic
  // switches on they are connected right away, so the counts go from 2 to 3 inputs and from 1 to 2
  // outputs.
  press("devices-create-loopback");
  EXPECT_EQ(summary(), "3 of 3 inputs · 2 of 2 outputs connected");
  ASSERT_TRUE(shown("devices-input-130-1-delete"));
  EXPECT_EQ(ut::tooltipOf(f.panel(), "devices-input-130-1-delete"), "Delete loopback");
  // The delete button sits on the input row alone, and the pair is removed by the id of its input.
  EXPECT_FALSE(shown("devices-output-130-0-delete"));

  f.client.calls.clear();
  press("devices-input-130-1-delete");
  // The order matters: both ends are disconnected while the ports still exist, and the pair is
  // removed last. Removing it first would leave two disconnects for ports that are gone.
  EXPECT_EQ(f.client.changes(),
            (Calls{"disconnectInput 130:1", "disconnectOutput 130:0", "removeLoopback 130:1"}));
  EXPECT_FALSE(shown("devices-input-130-1"));
  EXPECT_FALSE(shown("devices-output-130-0"));
  EXPECT_EQ(summary(), "2 of 2 inputs · 1 of 1 outputs connected");
}

TEST_F(DevicesTest, ReloadRequestsWhileOneRunsRunItExactlyOnceMore) {
  f.client.addInput("14:0", "Midi Through Port-0");
  mount();
  f.client.calls.clear();
  // The held call keeps the first reload open, so whatever is asked for next arrives while it
  // runs. The first request uses ut::press(), as the settling press() would wait on that reload.
  f.client.holds.insert("listInputs");
  ut::press(f.panel(), "devices-refresh");
  f.ticker.increment();
  f.ticker.increment();
  // A change of the virtual source asks for a reload too. With the two ticks before it and the
  // direct load() after it, four requests come in behind the running reload.
  f.virtualSource().signalChanged().emit();
  Task<void> request = panel().load();
  ut::runUntilIdle();
  // Still one listing: the four requests have started nothing of their own, and the caller of
  // load() is kept waiting. After the release there are two, the held one and a single further one
  // that serves all four.
  EXPECT_EQ(f.client.count("listInputs"), 1);
  EXPECT_FALSE(request.done());

  f.client.release("listInputs");
  settle();
  EXPECT_EQ(f.client.count("listInputs"), 2);
  EXPECT_TRUE(request.done());
}

// The switch is read before every connect: switched off during a pass, the
// pass connects nothing more, and the connect under way is undone.
TEST_F(DevicesTest, SwitchingAutomaticConnectionOffDuringAPassStopsIt) {
  f.prefs.autoConnectInputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "USB Keys MIDI 1");
  f.client.addInput("24:0", "Pads");
  // Holding the second of three connects stops the pass in the middle: 14:0 is already connected,
  // 20:0 is under way and 24:0 has not been tried.
  f.client.holds.insert("connectInput 20:0");
  // Mounted without the helper of the fixture, which would settle and so wait for the connect that
  // is held back here.
  window_ = &f.mount(createDevicesPanel, 1100, 800);
  ASSERT_TRUE(ut::runUntil([&] { return f.client.count("connectInput 20:0") == 1; }));

  ut::press(f.panel(), "devices-auto-inputs");
  f.client.release("connectInput 20:0");
  settle();
  // No call for 24:0 appears, so the pass stopped after the connect it was waiting for. 20:0 is
  // disconnected although its connect succeeded, because the switch was off by the time it
  // returned.
  EXPECT_EQ(f.client.changes(),
            (Calls{"connectInput 14:0", "connectInput 20:0", "disconnectInput 14:0",
                   "disconnectInput 20:0"}));
  EXPECT_TRUE(f.client.connectedInputs.empty());
  EXPECT_EQ(summary(), "0 of 3 inputs · 0 of 0 outputs connected");
}

TEST_F(DevicesTest, ByHandAndTheAutomaticSwitches) {
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "USB Keys MIDI 1");
  f.client.addOutput("14:0", "Midi Through Port-0");
  mount();
  // Neither automatic switch was set, so opening the panel may list ports but must not change a
  // connection.
  EXPECT_TRUE(f.client.changes().empty());
  EXPECT_EQ(summary(), "0 of 2 inputs · 0 of 1 outputs connected");

  press("devices-input-14-0");
  press("devices-output-14-0");
  EXPECT_EQ(summary(), "1 of 2 inputs · 1 of 1 outputs connected");

  // On connects the rest; off disconnects every input, also those by hand.
  press("devices-auto-inputs");
  EXPECT_EQ(f.client.connectedInputs, (std::set<std::string>{"14:0", "20:0"}));
  // 14:0 was connected by hand before the switch was first turned on. Turning it off does not tell
  // the two apart and disconnects both inputs.
  press("devices-auto-inputs");
  EXPECT_TRUE(f.client.connectedInputs.empty());
  press("devices-auto-outputs");
  press("devices-auto-outputs");
  EXPECT_TRUE(f.client.connectedOutputs.empty());
  EXPECT_EQ(summary(), "0 of 2 inputs · 0 of 1 outputs connected");

  // Stored without waiting, and on disk once written.
  EXPECT_FALSE(f.preferences().current().autoConnectInputs);
  // The preference in memory changes with the press, while the file is written later, so the file
  // is opened and read again until the value shows up. The search text includes the space after
  // the colon, as the store writes it.
  ASSERT_TRUE(ut::runUntil([&] {
    std::ifstream in(f.directory() / "prefs.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find("\"autoConnectInputs\": false") != std::string::npos;
  }));
}

// A screen reader works a port row through its accessible's action as the
// keyboard does with Space and Enter: each activation switches the port.
TEST_F(DevicesTest, PortRowsSwitchByTheAccessibilityActionLikeByEnterAndSpace) {
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addOutput("28:0", "Synth");
  mount();
  struct Step {
    const char* row;
    const char* how;  // "action", "Return" or "space"
    const char* status;
  };
  const Step steps[] = {{"devices-input-14-0", "action", "Connected"},
                        {"devices-input-14-0", "Return", "Off"},
                        {"devices-input-14-0", "space", "Connected"},
                        {"devices-input-14-0", "action", "Off"},
                        {"devices-output-28-0", "action", "Connected"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.row) + " " + step.how);
    Gtk::Widget* row = ut::find(f.panel(), step.row).widget;
    ASSERT_NE(row, nullptr);
    AtkObject* accessible = gtk_widget_get_accessible(row->gobj());
    ASSERT_TRUE(ATK_IS_ACTION(accessible));
    EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_TOGGLE_BUTTON);
    ASSERT_EQ(atk_action_get_n_actions(ATK_ACTION(accessible)), 1);
    EXPECT_STREQ(atk_action_get_name(ATK_ACTION(accessible), 0), "click");
    if (std::string(step.how) == "action") {
      EXPECT_TRUE(atk_action_do_action(ATK_ACTION(accessible), 0));
    } else {
      row->grab_focus();
      ut::pressKey(*row, std::string(step.how) == "space" ? GDK_KEY_space : GDK_KEY_Return);
    }
    ut::runUntil([&] { return text(std::string(step.row) + "-status") == step.status; });
    settle();
    EXPECT_EQ(text(std::string(step.row) + "-status"), step.status);
  }
  EXPECT_EQ(f.client.changes(), (Calls{"connectInput 14:0", "disconnectInput 14:0",
                                       "connectInput 14:0", "disconnectInput 14:0",
                                       "connectOutput 28:0"}));
  // Out of range, nothing happens.
  AtkObject* accessible = gtk_widget_get_accessible(ut::find(f.panel(), "devices-output-28-0").widget->gobj());
  EXPECT_FALSE(atk_action_do_action(ATK_ACTION(accessible), 1));
}

TEST_F(DevicesTest, TheAccessHintExplainsAnEmptyPortList) {
  struct Case {
    const char* name;
    LinuxMidiAccess access;
    bool ports;
    std::string hint;  // empty: none shown
  };
  // The hint needs two things together: access that is not ok, and an empty port list. The last
  // two cases each take one of them away, and the hint has to be gone in both.
  const Case cases[] = {
      {"missing", LinuxMidiAccess::missing, false,
       "No ALSA sequencer found (/dev/snd/seq). Load the module with: sudo modprobe snd-seq"},
      {"denied", LinuxMidiAccess::denied, false,
       "No access to MIDI (ALSA sequencer /dev/snd/seq). Add your user to the audio group — sudo "
       "usermod -aG audio $USER — and log in again, or start MIDI Velmora from your desktop "
       "session."},
      {"ok", LinuxMidiAccess::ok, false, ""},
      {"missing, but ports are listed", LinuxMidiAccess::missing, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fixture of its own, because the access state and the ports have to be in
    // place before the panel is mounted.
    ut::PanelFixture g;
    g.access = c.access;
    if (c.ports) g.client.addOutput("14:0", "Midi Through Port-0");
    Gtk::Window& root = g.mount(createDevicesPanel, 900, 800);
    ut::runUntilIdle();
    ut::Element hint = ut::find(root, "devices-access-hint");
    EXPECT_EQ(static_cast<bool>(hint), !c.hint.empty());
    if (!c.hint.empty()) {
      EXPECT_EQ(hint.text, c.hint);
      // Below the two empty-list hints.
      ut::Element none = ut::find(root, "devices-no-outputs");
      ASSERT_TRUE(none);
      EXPECT_EQ(none.text,
                "No MIDI outputs found. Connect a device or start a MIDI app, then press Refresh.");
      int x = 0, y = 0;
      // This gives the top left corner of the empty-list text as seen from the hint. A negative y
      // means the text starts above the hint: with the text at 100 and the hint at 140, y is -40.
      ASSERT_TRUE(none.widget->translate_coordinates(*hint.widget, 0, 0, x, y));
      EXPECT_LT(y, 0);
    }
    // No case adds an input, so this text is expected in each round, also in the last one, where a
    // single output is enough to take the access hint away.
    EXPECT_EQ(static_cast<bool>(ut::find(root, "devices-no-inputs")), true);
  }
}

TEST_F(DevicesTest, LoopbackFailuresShowUntilTheNextLoopbackAction) {
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.failures["createLoopback"] = "MIDI support could not be initialized";
  // The first call fails and the next one succeeds, so the same button can be pressed again
  // without touching the failures in between.
  f.client.failTimes["createLoopback"] = 1;
  mount();
  press("devices-create-loopback");
  EXPECT_EQ(text("devices-error"), "MIDI support could not be initialized");
  EXPECT_EQ(summary(), "0 of 1 inputs · 0 of 0 outputs connected");
  // The button must be usable again after an error; a busy state that is ended on success alone
  // would leave it grey.
  EXPECT_TRUE(ut::find(f.panel(), "devices-create-loopback").widget->get_sensitive());

  press("devices-create-loopback");
  EXPECT_FALSE(shown("devices-error"));
  ASSERT_TRUE(shown("devices-input-130-1-delete"));

  f.client.failures["removeLoopback"] = "no loopback with input 130:1";
  f.client.failTimes["removeLoopback"] = 1;
  press("devices-input-130-1-delete");
  EXPECT_EQ(text("devices-error"), "no loopback with input 130:1");
  // The removal failed, so the pair still exists and its row has to stay, with the delete button
  // for another try.
  EXPECT_TRUE(shown("devices-input-130-1"));

  press("devices-input-130-1-delete");
  EXPECT_FALSE(shown("devices-error"));
  EXPECT_FALSE(shown("devices-input-130-1"));

  // Pressed twice quickly: one pair (the second press comes while busy).
  f.client.calls.clear();
  f.client.holds.insert("createLoopback");
  ut::press(f.panel(), "devices-create-loopback");
  auto* create = ut::findAs<Gtk::Button>(f.panel(), "devices-create-loopback");
  EXPECT_FALSE(create->get_sensitive());
  // clicked() emits the signal directly, even on a button that is insensitive. So this also tests
  // the check behind the button, not just that it is greyed out.
  create->clicked();
  f.client.release("createLoopback");
  settle();
  EXPECT_EQ(f.client.count("createLoopback"), 1);
}

TEST_F(DevicesTest, WithoutLoopbackSupportThereIsNoCreateButtonNorSourceSwitch) {
  // Set before mounting, so the panel finds it when it opens. The same capability decides about
  // two controls, the create button and the switch for the published source; Refresh does not
  // depend on it.
  f.client.loopbackSupported = false;
  f.client.addInput("14:0", "Midi Through Port-0");
  mount();
  EXPECT_FALSE(shown("devices-create-loopback"));
  EXPECT_FALSE(shown("devices-publish"));
  EXPECT_TRUE(shown("devices-refresh"));
}

TEST_F(DevicesTest, ThePublishSwitchFollowsTheVirtualSource) {
  f.prefs.autoConnectInputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  mount();
  EXPECT_EQ(text("devices-publish-help"), "Publish “MIDI Velmora” as a MIDI source");
  press("devices-publish");
  ASSERT_TRUE(f.virtualSource().active());
  EXPECT_EQ(text("devices-publish-help"),
            "“MIDI Velmora” is active — available as a MIDI input in other MIDI apps");
  // The published source is listed (the controller's notice reloaded) and
  // never captured.
  EXPECT_EQ(text("devices-input-130-0-status"), "Off");
  // Automatic connection is on here, so the source that has just appeared would be taken like a
  // new device if the panel did not leave it out.
  EXPECT_EQ(f.client.count("connectInput 130:0"), 0);
  EXPECT_TRUE(f.preferences().current().publishSource);
  press("devices-publish");
  EXPECT_FALSE(f.virtualSource().active());
  EXPECT_FALSE(shown("devices-input-130-0"));
  EXPECT_FALSE(ut::findAs<Gtk::Switch>(f.panel(), "devices-publish")->get_active());
}

TEST_F(DevicesTest, KeysScreenshotsAndLanguage) {
  f.prefs.autoConnectInputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "Broken Synth");
  f.client.addInput("24:0", "A very long port name of a device with many ports: Port 12");
  f.client.addOutput("14:0", "Midi Through Port-0");
  f.client.addOutput("28:0", "QVR Loop 1 (dest)", true);
  f.client.failures["connectInput 20:0"] = "port busy";
  Gtk::Window& w = mount(1100, 900);
  // The loopback puts the input 130:1 into the list, whose delete button is among the keys checked
  // next. Its failing neighbour 20:0 supplies the error text.
  press("devices-create-loopback");
  for (const char* key :
       {"devices-summary", "devices-create-loopback", "devices-refresh", "devices-inputs",
        "devices-outputs", "devices-inputs-count", "devices-outputs-count", "devices-input-14-0",
        "devices-input-14-0-status", "devices-input-20-0-error", "devices-output-28-0-virtual",
        "devices-input-130-1-delete", "devices-auto-inputs", "devices-auto-outputs",
        "devices-publish", "devices-publish-help"}) {
    EXPECT_TRUE(shown(key)) << key;
  }
  // Rows are what screen readers read: a toggle named after the port.
  Gtk::Widget* row = ut::find(f.panel(), "devices-input-14-0").widget;
  EXPECT_EQ(row->get_accessible()->get_name(), "Midi Through Port-0");
  EXPECT_EQ(row->get_accessible()->get_role(), Atk::ROLE_TOGGLE_BUTTON);
  EXPECT_EQ(row->get_accessible()->get_description(), "Connected");

  // Four pictures come out of this: light and dark at 600, then light and dark at 1100. The name
  // holds theme and width, so they don't overwrite each other.
  for (int width : {600, 1100}) {
    for (bool dark : {false, true}) {
      ut::applyTheme(dark);
      ut::resize(w, width, 900);
      ut::runUntilIdle();
      const std::string name =
          std::string("devices-") + (dark ? "dark-" : "light-") + std::to_string(width);
      EXPECT_TRUE(fs::exists(ut::writePng(w, name))) << name;
    }
  }
  // The last round left the dark theme and the wide window. Both are set back here, since the
  // compact header shows at the narrow width.
  ut::applyTheme(false);
  // Narrow: the header's actions are icons only.
  ut::resize(w, 600, 900);
  auto* create = ut::findAs<HeaderAction>(f.panel(), "devices-create-loopback");
  ASSERT_NE(create, nullptr);
  EXPECT_TRUE(create->isCompact());

  // A language change sets every text again and keeps the state.
  provideLocalizations(*f.panel().get_parent(), lookupAppLocalizations(Locale{"de"}));
  announceLanguageChange();
  ut::runUntilIdle();
  EXPECT_EQ(text("devices-input-14-0-status"), "Verbunden");
  // Just the part in front is translated. What the engine reported, "port busy", is kept as it
  // came and put into the new sentence.
  EXPECT_EQ(text("devices-input-20-0-error"), "Verbinden fehlgeschlagen: port busy");
  EXPECT_EQ(f.client.connectedInputs.count("14:0"), 1u);
  provideLocalizations(*f.panel().get_parent(), lookupAppLocalizations(Locale{"en"}));
  announceLanguageChange();
}

// An identity reply as the engine records it from `source`.
RecordedEvent identityReplyFrom(const std::string& source, int member) {
  RecordedEvent e;
  e.kind = "sysex";
  e.source = source;
  e.raw = {0xF0, 0x7E, 0x10, 0x06, 0x02, 0x41, 0x23, 0x02, Byte(member), 0x00, 1, 0, 2, 0, 0xF7};
  return e;
}

// Identify asks every output but the application's own source, shows each
// reply on the input it came back on as soon as the engine says it recorded
// it, never one recorded before the request, and says when nobody answered
// or a request could not be sent.
TEST_F(DevicesTest, IdentifyShowsTheRepliesThatCameBackOnTheirInputs) {
  f.client.publishedAreOutputs = true;
  f.client.addInput("14:0", "Midi Through Port-0");
  f.client.addInput("20:0", "USB Keys MIDI 1");
  f.client.addOutput("14:0", "Midi Through Port-0");
  f.client.addOutput("20:0", "USB Keys MIDI 1");
  f.client.addOutput("130:0", "MIDI Velmora", true);
  // Recorded before anyone asked: no answer to the coming request.
  f.client.addEvent(identityReplyFrom("14:0", 0x77));
  mount();
  EXPECT_FALSE(shown("devices-identify-status"));
  EXPECT_FALSE(shown("devices-output-130-0-identify"));
  EXPECT_EQ(ut::tooltipOf(f.panel(), "devices-output-20-0-identify"), "Ask this device who it is");

  press("devices-identify");
  const std::vector<int> request = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  using Sent = std::vector<std::pair<std::string, std::vector<int>>>;
  EXPECT_EQ(f.client.sent, (Sent{{"14:0", request}, {"20:0", request}}));
  EXPECT_EQ(text("devices-identify-status"), "Waiting for replies…");
  EXPECT_FALSE(shown("devices-input-14-0-identity"));

  // The request itself echoed by Midi Through is no reply; a device's
  // reply shows on its input at once, a repeated one once, another one
  // below it.
  RecordedEvent echo;
  echo.kind = "sysex";
  echo.source = "14:0";
  echo.raw = Bytes(request.begin(), request.end());
  f.client.addEvent(echo);
  f.client.addEvent(identityReplyFrom("20:0", 0x45));
  const std::string first = "Roland · family 0x0123 · member 0x0045 · version 1.0.2.0";
  ASSERT_TRUE(ut::runUntil([&] { return shown("devices-input-20-0-identity"); }, 1s));
  EXPECT_EQ(text("devices-input-20-0-identity"), first);
  f.client.addEvent(identityReplyFrom("20:0", 0x45));
  f.client.addEvent(identityReplyFrom("20:0", 0x46));
  const std::string both =
      first + "\nRoland · family 0x0123 · member 0x0046 · version 1.0.2.0";
  ASSERT_TRUE(ut::runUntil([&] { return text("devices-input-20-0-identity") == both; }, 1s))
      << text("devices-input-20-0-identity");
  EXPECT_FALSE(shown("devices-input-14-0-identity"));
  Gtk::Widget* row = ut::find(f.panel(), "devices-input-20-0").widget;
  EXPECT_EQ(row->get_accessible()->get_description(), "Off. " + both);

  // The window closes; with an answer there is nothing more to say.
  ASSERT_TRUE(ut::runUntil([&] { return !shown("devices-identify-status"); },
                           DevicesPanel::kIdentifyListen + 2s));

  // One output asked: that port's own input forgets its old answer, the
  // others keep theirs; nobody answers this time.
  f.client.addEvent(identityReplyFrom("14:0", 0x78));  // late: after the window
  press("devices-output-14-0-identify");
  EXPECT_EQ(f.client.sent.size(), 3u);
  EXPECT_EQ(f.client.sent.back().first, "14:0");
  ASSERT_TRUE(ut::runUntil(
      [&] {
        return text("devices-identify-status") ==
               "No device answered. Replies arrive only on connected inputs.";
      },
      DevicesPanel::kIdentifyListen + 2s));
  EXPECT_FALSE(shown("devices-input-14-0-identity"));
  EXPECT_EQ(text("devices-input-20-0-identity"), both);

  // A request that cannot be sent says so; the others still go out. Every
  // output asked again: every old answer goes.
  f.client.failures["send 20:0"] = "no such port";
  press("devices-identify");
  EXPECT_EQ(f.client.sent.size(), 4u);
  EXPECT_EQ(text("devices-identify-status"),
            "Waiting for replies…\nCould not ask USB Keys MIDI 1: no such port");
  EXPECT_FALSE(shown("devices-input-20-0-identity"));
  provideLocalizations(*f.panel().get_parent(), lookupAppLocalizations(Locale{"de"}));
  announceLanguageChange();
  ut::runUntilIdle();
  EXPECT_EQ(text("devices-identify-status"),
            "Warte auf Antworten…\nUSB Keys MIDI 1 konnte nicht gefragt werden: no such port");
  provideLocalizations(*f.panel().get_parent(), lookupAppLocalizations(Locale{"en"}));
  announceLanguageChange();
}

// ---- With the main window shell

class DevicesShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setUpSuite(); }

  void SetUp() override {
    // The counter gives each test its own folder, shell1, shell2 and so on, so the preferences
    // file of one test is not read by the next.
    static int n = 0;
    dir_ = scratch() / ("shell" + std::to_string(++n));
    fs::create_directories(dir_);
    client_.addInput("14:0", "Midi Through Port-0");
    client_.addInput("20:0", "USB Keys MIDI 1");
  }
  void TearDown() override {
    // The window is closed and the app destroyed while the services, the preferences and the fake
    // client still exist. The idle run afterwards lets work that is still queued finish before
    // those go as well.
    if (window_) ut::closeWindow(*window_);
    app_.reset();
    ut::runUntilIdle();
  }
  void mountApp() {
    AppPreferences p;
    p.language = "en";
    p.autoConnectInputs = true;
    prefs_ = std::make_unique<PreferencesController>(
        p, JsonFilePreferencesStore(dir_ / "prefs.json"));
    services_ = std::make_unique<AppServices>(
        AppServices{client_, *prefs_, windows_, files_, urls_, [] { return LinuxMidiAccess::ok; }});
    app_ = std::make_unique<MainWindowApp>(*services_, key_, false);
    window_ = &ut::window(app_->build(), 1100, 760);
    ut::runUntilIdle();
  }
  Shell& shell() { return *app_->shell(); }
  Gtk::Widget& devices() { return *shell().panel(0); }
  void pass() {
    // Runs a pass directly instead of waiting for the shell's timer. The idle run after it gives
    // the Devices panel time to show the result.
    Task<void> task = shell().autoConnectPass();
    ut::runUntil([&] { return task.done(); });
    ut::runUntilIdle();
  }

  // The order of these members matters: the app is built on the services, and the services on the
  // preferences and the fakes. C++ destroys members in reverse order, so each one goes before what
  // it was built on.
  fs::path dir_;
  ut::FakeMIDIClient client_;
  ut::FakeWindowService windows_;
  ut::FakeFileDialogService files_;
  ut::FakeUrlLauncher urls_;
  std::unique_ptr<PreferencesController> prefs_;
  std::unique_ptr<AppServices> services_;
  ScreenshotKey key_;
  std::unique_ptr<MainWindowApp> app_;
  Gtk::Window* window_ = nullptr;
};

// The shell's pass every 2 s and the Devices panel agree: an input the user
// switched off is not reconnected by either, also under a new id.
TEST_F(DevicesShellTest, TheShellsPassLeavesAnInputTheUserSwitchedOffAlone) {
  mountApp();
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.size() == 2; }));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(devices(), "devices-summary"), "2 of 2 inputs · 0 of 0 outputs connected");

  ut::press(devices(), "devices-input-20-0");
  ut::runUntilIdle();
  ASSERT_EQ(client_.connectedInputs, (std::set<std::string>{"14:0"}));

  client_.inputs[1] = ut::FakeMIDIClient::port("24:0", "USB Keys MIDI 1");
  // The new id is offered in three ways: by a pass called here, by a tick that reloads Devices,
  // and by the shell's timer, for which 2.5 s is long enough to fire at least once.
  pass();
  app_->state().ticker.increment();
  ut::runFor(2500ms);  // the shell's own timer passes as well
  EXPECT_EQ(client_.count("connectInput 24:0"), 0);
  EXPECT_EQ(ut::textOf(devices(), "devices-input-24-0-status"), "Off");

  // A new device is still connected by the shell, and counted by Devices.
  client_.addInput("28:0", "Pads");
  pass();
  // Shows both sides of the rule in one pass: 28:0 has a name the user never switched off and is
  // connected, while 24:0 stays off. With 14:0 that makes 2 of 3.
  EXPECT_EQ(client_.connectedInputs, (std::set<std::string>{"14:0", "28:0"}));
  EXPECT_TRUE(app_->state().inputConnections.connected("28:0"));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(devices(), "devices-summary"), "2 of 3 inputs · 0 of 0 outputs connected");
}

// An input that exits loses its connection and its "Connected"; when it comes
// back at the same address it is connected again (the engine keeps a stale
// connection as connected, so only a disconnect first makes that happen), and
// the timeline shows both changes with their numbers.
TEST_F(DevicesShellTest, AnInputThatGoesIsDisconnectedAndConnectedAgainWhenItReturns) {
  mountApp();
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.size() == 2; }));
  ut::runUntilIdle();
  const std::uint64_t before = app_->state().timeline.total();

  client_.inputs.pop_back();  // 20:0 exits
  client_.notify(notice::ports);
  ASSERT_TRUE(ut::runUntil([&] { return client_.count("disconnectInput 20:0") == 1; }));
  ut::runUntilIdle();
  EXPECT_FALSE(app_->state().inputConnections.connected("20:0"));
  EXPECT_EQ(ut::textOf(devices(), "devices-summary"), "1 of 1 inputs · 0 of 0 outputs connected");
  const std::string gone = "devices-timeline-" + std::to_string(before + 1);
  ASSERT_TRUE(ut::runUntil([&] { return bool(ut::find(devices(), gone)); }));
  EXPECT_NE(ut::find(devices(), gone).text.find("USB Keys MIDI 1 went away from 20:0"),
            std::string::npos);

  client_.addInput("20:0", "USB Keys MIDI 1");
  ASSERT_TRUE(ut::runUntil([&] { return client_.count("connectInput 20:0") == 2; }));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(devices(), "devices-input-20-0-status"), "Connected");
  EXPECT_EQ(ut::textOf(devices(), "devices-timeline-count"), std::to_string(before + 2));
  const std::string back = "devices-timeline-" + std::to_string(before + 2);
  ASSERT_TRUE(ut::runUntil([&] { return bool(ut::find(devices(), back)); }));
  EXPECT_NE(ut::find(devices(), back).text.find("USB Keys MIDI 1 is back at 20:0 (was 20:0)"),
            std::string::npos);
}

// Another program ends the tool's connection of an input whose port stays
// (`aconnect -d`): the row says it is not connected, and automatic connection
// (the shell's and the panel's) does not connect it again, until the user
// does or the port goes and comes back.
TEST_F(DevicesShellTest, AConnectionEndedByAnotherProgramShowsOffAndIsNotForcedBack) {
  mountApp();
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.size() == 2; }));
  ut::runUntilIdle();
  const auto endedElsewhere = [&] {
    client_.connectedInputs.erase("20:0");
    client_.notify(notice::ports);
    ASSERT_TRUE(
        ut::runUntil([&] { return !app_->state().inputConnections.connected("20:0"); }));
    ut::runUntilIdle();
  };
  const int connects = client_.count("connectInput 20:0");
  endedElsewhere();
  EXPECT_EQ(ut::textOf(devices(), "devices-input-20-0-status"), "Off");
  EXPECT_EQ(ut::textOf(devices(), "devices-summary"), "1 of 2 inputs · 0 of 0 outputs connected");
  // Further announcements and reloads leave it off.
  client_.addInput("28:0", "Pads");
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.count("28:0") > 0; }));
  app_->state().ticker.increment();
  ut::runFor(300ms);
  EXPECT_EQ(client_.count("connectInput 20:0"), connects);
  EXPECT_EQ(ut::textOf(devices(), "devices-input-20-0-status"), "Off");

  // The user connects it again.
  ut::press(devices(), "devices-input-20-0");
  ASSERT_TRUE(ut::runUntil([&] { return client_.count("connectInput 20:0") == connects + 1; }));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(devices(), "devices-input-20-0-status"), "Connected");
  EXPECT_TRUE(client_.connectedInputs.count("20:0"));

  // Ended elsewhere once more, then the port goes and comes back: a returning
  // port is connected like a new one.
  endedElsewhere();
  client_.inputs.erase(client_.inputs.begin() + 1);
  client_.notify(notice::ports);
  ut::runUntilIdle();
  client_.addInput("20:0", "USB Keys MIDI 1");
  ASSERT_TRUE(ut::runUntil([&] { return client_.count("connectInput 20:0") > connects + 1; }));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(devices(), "devices-input-20-0-status"), "Connected");
}

// Automatic connection switched off in Devices while the shell's connect is
// under way: the shell undoes it.
TEST_F(DevicesShellTest, TheShellUndoesAConnectThatTheUserOverruledMeanwhile) {
  mountApp();
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.size() == 2; }));
  client_.addInput("30:0", "Late Synth");
  // The hold is in place before the pass starts, so the connect is sure to be still open when the
  // switch is pressed.
  client_.holds.insert("connectInput 30:0");
  Task<void> task = shell().autoConnectPass();
  // At least one, not exactly one, because the shell's timer runs beside the pass started here and
  // may ask for the same port.
  ASSERT_TRUE(ut::runUntil([&] { return client_.count("connectInput 30:0") >= 1; }));
  ut::press(devices(), "devices-auto-inputs");
  client_.release("connectInput 30:0");
  ut::runUntil([&] { return task.done(); });
  ut::runUntilIdle();
  // Also empty of 14:0 and 20:0, which were connected long before: the switch disconnects those,
  // and the late connect is taken back when it returns.
  EXPECT_TRUE(client_.connectedInputs.empty());
  EXPECT_GE(client_.count("disconnectInput 30:0"), 1);
  EXPECT_FALSE(prefs_->current().autoConnectInputs);
}

}  // namespace
}  // namespace qvr::ui
