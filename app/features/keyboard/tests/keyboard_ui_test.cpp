// The Keyboard panel on real widgets under Xvfb with the fake engine client:
// what it sends for keys and pointers, the Note Offs that must never go
// astray (channel, octave or target changed while a key is held; sends that
// complete out of order; focus lost; panel destroyed), the geometry, the
// compact form and its target dialog, and what screen readers see.
#include <atk/atk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/midi_display.h"
#include "app/features/keyboard/keyboard_panel.h"
#include "app/features/keyboard/piano_geometry.h"
#include "app/features/keyboard/piano_view.h"
#include "app/theme/theme.h"
#include "app/widgets/channel_selector.h"
#include "app/widgets/output_selector.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using namespace std::chrono_literals;

std::filesystem::path scratchRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvr-keyboard-ui-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return root;
}

// "20:0 90 3c 64" per send, in the order the sends completed.
std::vector<std::string> sentLines(const ut::FakeMIDIClient& client) {
  std::vector<std::string> out;
  for (const auto& [port, bytes] : client.sent) out.push_back(port + " " + hexBytes(bytes));
  return out;
}

using Lines = std::vector<std::string>;

class KeyboardUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", (scratchRoot() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratchRoot() / "config").c_str(), 1);
    ut::initGtk();
  }

  void SetUp() override {
    ut::applyTheme(false, 1.0);
    f_.client.addOutput("20:0", "Synth A");
    f_.client.addOutput("21:0", "Synth B");
  }

  Gtk::Window& mount(int width = 1000, int height = 420) {
    Gtk::Window& w = f_.mount(createKeyboardPanel, width, height);
    EXPECT_TRUE(ut::runUntil([&] { return bool(ut::find(w, "key-60")); }));
    window_ = &w;
    piano().grab_focus();
    ut::runUntilIdle();
    return w;
  }

  KeyboardPanel& panel() { return dynamic_cast<KeyboardPanel&>(f_.panel()); }
  PianoView& piano() { return *ut::findAs<PianoView>(*window_, "piano"); }
  Lines sent() { return sentLines(f_.client); }
  // Waits until `n` sends have completed.
  Lines sentAfter(std::size_t n) {
    ut::runUntil([&] { return f_.client.sent.size() >= n; }, 3s);
    return sent();
  }
  // Presses (or releases) a key at a point of the piano.
  void pointerOn(const std::string& key, guint button = 1) {
    ut::Element e = ut::find(*window_, key);
    ASSERT_TRUE(e) << key;
    ut::buttonDown(*e.widget, e.area.get_x() + e.area.get_width() / 2.0,
                   e.area.get_y() + e.area.get_height() / 2.0, button);
  }
  void moveTo(const std::string& key) {
    ut::Element e = ut::find(*window_, key);
    ASSERT_TRUE(e) << key;
    ut::pointerMove(*e.widget, e.area.get_x() + e.area.get_width() / 2.0,
                    e.area.get_y() + e.area.get_height() / 2.0);
  }
  void pointerOff(const std::string& key, guint button = 1) {
    ut::Element e = ut::find(*window_, key);
    ASSERT_TRUE(e) << key;
    ut::buttonUp(*e.widget, e.area.get_x() + e.area.get_width() / 2.0,
                 e.area.get_y() + e.area.get_height() / 2.0, button);
  }
  void chooseChannel(int channel) {
    ut::findAs<ChannelSelector>(*window_, "kb-channel")->choose(channel);
    ut::runUntilIdle();
  }
  void chooseOutput(int index) {
    ut::findAs<OutputSelector>(*window_, "output-selector")->choose(index);
    ut::runUntilIdle();
  }
  void focusOut() {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(piano().get_window()->gobj()));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = FALSE;
    gtk_widget_send_focus_change(GTK_WIDGET(piano().gobj()), event);
    gdk_event_free(event);
    ut::runUntilIdle();
  }

  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
};

// ---- Computer keys

TEST_F(KeyboardUiTest, KeyAPlaysMiddleCAndKeyRepeatSendsNothing) {
  mount();
  ut::keyDown(piano(), GDK_KEY_a);
  EXPECT_EQ(sentAfter(1), (Lines{"20:0 90 3c 64"}));
  EXPECT_TRUE(panel().player().isLit(60));
  // Key repeat: presses without a release.
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyUp(piano(), GDK_KEY_a);
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 90 3c 64", "20:0 80 3c 00"}));
  EXPECT_FALSE(panel().player().isLit(60));
  EXPECT_EQ(f_.client.count("send"), 2);
}

// The letters as the layout reports them, in either case; every key event
// with Control, Alt or Meta is left to the window.
TEST_F(KeyboardUiTest, ComputerKeyMapWithModifiers) {
  mount();
  struct Case {
    guint keyval;
    guint mods;
    int note;  // -1: plays nothing
  };
  const Case cases[] = {
      {GDK_KEY_a, 0, 60},
      {GDK_KEY_w, 0, 61},
      {GDK_KEY_s, 0, 62},
      {GDK_KEY_e, 0, 63},
      {GDK_KEY_d, 0, 64},
      {GDK_KEY_f, 0, 65},
      {GDK_KEY_t, 0, 66},
      {GDK_KEY_g, 0, 67},
      {GDK_KEY_y, 0, 68},
      {GDK_KEY_h, 0, 69},
      {GDK_KEY_u, 0, 70},
      {GDK_KEY_j, 0, 71},
      {GDK_KEY_k, 0, 72},
      {GDK_KEY_o, 0, 73},
      {GDK_KEY_l, 0, 74},
      {GDK_KEY_p, 0, 75},
      {GDK_KEY_A, GDK_SHIFT_MASK, 60},
      {GDK_KEY_P, GDK_SHIFT_MASK, 75},
      {GDK_KEY_a, GDK_CONTROL_MASK, -1},
      {GDK_KEY_a, GDK_MOD1_MASK, -1},
      {GDK_KEY_a, GDK_META_MASK, -1},
      {GDK_KEY_a, GDK_SUPER_MASK, -1},
      {GDK_KEY_q, 0, -1},
      {GDK_KEY_z, 0, -1},
      {GDK_KEY_1, 0, -1},
  };
  for (const Case& c : cases) {
    f_.client.sent.clear();
    ut::keyDown(piano(), c.keyval, c.mods);
    ut::keyUp(piano(), c.keyval, c.mods);
    ut::runUntilIdle();
    const std::string name = gdk_keyval_name(c.keyval);
    if (c.note < 0) {
      EXPECT_EQ(sent(), Lines{}) << name << " mods " << c.mods;
    } else {
      char on[32], off[32];
      std::snprintf(on, sizeof on, "20:0 90 %02x 64", c.note);
      std::snprintf(off, sizeof off, "20:0 80 %02x 00", c.note);
      EXPECT_EQ(sentAfter(2), (Lines{on, off})) << name;
    }
  }
  // Computer keys off: letters play nothing.
  ut::press(*window_, "computer-keyboard-toggle");
  EXPECT_EQ(ut::tooltipOf(*window_, "computer-keyboard-toggle"), "Computer keyboard OFF");
  f_.client.sent.clear();
  piano().grab_focus();
  ut::pressKey(piano(), GDK_KEY_a);
  EXPECT_EQ(sent(), Lines{});
}

// Shortcuts of the window still work while the piano has the focus: they
// are accelerators, and the piano leaves every Control key to the window.
TEST_F(KeyboardUiTest, ControlKeysReachTheWindowsAccelerators) {
  mount();
  int ran = 0;
  auto group = Gio::SimpleActionGroup::create();
  group->add_action("probe", [&ran] { ++ran; });
  f_.actions().install("win", group);
  f_.actions().setAccels("win.probe", {"<Primary>s", "<Primary>3", "<Primary>comma"});
  ut::runUntilIdle();
  ASSERT_EQ(window_->get_focus(), &piano());
  ut::pressKey(piano(), GDK_KEY_s, GDK_CONTROL_MASK);
  ut::pressKey(piano(), GDK_KEY_3, GDK_CONTROL_MASK);
  ut::pressKey(piano(), GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_EQ(ran, 3);
  // Not bound: still left alone by the piano.
  ut::pressKey(piano(), GDK_KEY_d, GDK_CONTROL_MASK);
  ut::runUntilIdle();
  EXPECT_EQ(sent(), Lines{});
  EXPECT_EQ(panel().player().shift(), 0);
  EXPECT_TRUE(panel().player().held().empty());
}

TEST_F(KeyboardUiTest, CommaAndPeriodShiftTheOctaveWithinItsLimits) {
  mount();
  EXPECT_EQ(ut::textOf(*window_, "kb-octave"), "C4–B5");
  EXPECT_EQ(ut::tooltipOf(*window_, "kb-octave"), "A–P = C4 · , / . = octave");
  for (int i = 0; i < 5; ++i) ut::pressKey(piano(), GDK_KEY_period);
  EXPECT_EQ(panel().player().shift(), 36);
  EXPECT_EQ(ut::textOf(*window_, "kb-octave"), "C7–B8");
  EXPECT_EQ(ut::tooltipOf(*window_, "kb-octave"), "A–P = C4 · , / . = octave  (oct +3)");
  EXPECT_FALSE(ut::find(*window_, "kb-octave-up").widget->get_sensitive());
  EXPECT_TRUE(ut::find(*window_, "key-107"));
  ut::pressKey(piano(), GDK_KEY_p);
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 90 6f 64", "20:0 80 6f 00"}));  // D#8
  EXPECT_EQ(noteName(111), "D#8");

  ut::press(*window_, "kb-octave-down");
  EXPECT_EQ(panel().player().shift(), 24);
  for (int i = 0; i < 9; ++i) ut::pressKey(piano(), GDK_KEY_comma);
  EXPECT_EQ(panel().player().shift(), -36);
  EXPECT_EQ(ut::textOf(*window_, "kb-octave"), "C1–B2");
  EXPECT_EQ(ut::tooltipOf(*window_, "kb-octave-down"), "A–P = C4 · , / . = octave  (oct -3)");
  EXPECT_FALSE(ut::find(*window_, "kb-octave-down").widget->get_sensitive());
  // The panel's commands are actions of its own group; run from another
  // page they show the Keyboard first.
  EXPECT_TRUE(f_.actions().activate("keyboard.octave-up"));
  EXPECT_EQ(panel().player().shift(), -24);
  EXPECT_EQ(f_.reveals, 0);
  f_.shown = false;
  EXPECT_TRUE(f_.actions().activate("keyboard.octave-up"));
  EXPECT_EQ(panel().player().shift(), -12);
  EXPECT_EQ(f_.reveals, 1);
}

// ---- Note Offs that must reach the note that was started

// Whatever changes while a key is held, its release ends exactly the note
// it started (target, channel and note).
TEST_F(KeyboardUiTest, ReleaseEndsTheStartedNoteWhateverChangedMeanwhile) {
  mount();
  struct Case {
    const char* what;
    std::function<void()> change;
    Lines expected;
  };
  const Case cases[] = {
      {"channel", [&] { chooseChannel(4); }, {"20:0 90 3c 64", "20:0 80 3c 00"}},
      {"octave", [&] { ut::keyDown(piano(), GDK_KEY_period); }, {"20:0 90 3c 64", "20:0 80 3c 00"}},
      {"target", [&] { chooseOutput(1); }, {"20:0 90 3c 64", "20:0 80 3c 00"}},
  };
  for (const Case& c : cases) {
    f_.client.sent.clear();
    ut::keyDown(piano(), GDK_KEY_a);
    c.change();
    ut::keyUp(piano(), GDK_KEY_a);
    EXPECT_EQ(sentAfter(2), c.expected) << c.what;
    EXPECT_TRUE(panel().player().held().empty()) << c.what;
    // Back to the start for the next case.
    ut::keyUp(piano(), GDK_KEY_period);
    chooseChannel(0);
    chooseOutput(0);
    while (panel().player().shift() > 0) ut::pressKey(piano(), GDK_KEY_comma);
  }
  // The same for a pointer holding a key.
  f_.client.sent.clear();
  pointerOn("key-64");
  chooseChannel(2);
  chooseOutput(1);
  pointerOff("key-64");
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 90 40 64", "20:0 80 40 00"}));
}

// Engine calls may complete in any order; the panel's sends go out one
// after the other, so a Note Off never overtakes its Note On.
TEST_F(KeyboardUiTest, SendsGoOutInOrderWhenCallsCompleteOutOfOrder) {
  mount();
  f_.client.sendDelaysMs = {800, 0, 0};
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyUp(piano(), GDK_KEY_a);
  // While the Note On is under way the Note Off has not been handed over.
  EXPECT_EQ(f_.client.count("send"), 1);
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 90 3c 64", "20:0 80 3c 00"}));
  EXPECT_EQ(f_.client.count("send"), 2);
}

TEST_F(KeyboardUiTest, LosingTheFocusReleasesTheComputerKeysNotes) {
  mount();
  pointerOn("key-67");
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyDown(piano(), GDK_KEY_s);
  sentAfter(3);
  f_.client.sent.clear();
  focusOut();
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 80 3c 00", "20:0 80 3e 00"}));
  // The pointer still holds its note; the keys' releases are not seen.
  EXPECT_TRUE(panel().player().isLit(67));
  piano().grab_focus();
  ut::keyUp(piano(), GDK_KEY_a);
  ut::runUntilIdle();
  EXPECT_EQ(sent().size(), 2u);
  pointerOff("key-67");
  EXPECT_EQ(sentAfter(3).back(), "20:0 80 43 00");
}

// Destroying the panel (closing the keyboard window, the main window) sends
// the Note Off of every held note; a failing one is logged.
TEST_F(KeyboardUiTest, DestroyingThePanelReleasesEveryHeldNote) {
  mount();
  ut::keyDown(piano(), GDK_KEY_a);
  chooseChannel(1);
  pointerOn("key-64");
  sentAfter(2);
  f_.client.sent.clear();
  f_.destroyPanel();
  // In the order the notes were started, each on its own channel.
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 80 3c 00", "20:0 81 40 00"}));
}

TEST_F(KeyboardUiTest, FailedSendsAreShownAndLogged) {
  mount();
  f_.client.failures["send"] = "port 20:0 is gone";
  ut::keyDown(piano(), GDK_KEY_a);
  auto* toast = ut::findAs<Gtk::Revealer>(*window_, "toast");
  ASSERT_TRUE(toast);
  EXPECT_TRUE(ut::runUntil([&] { return toast->get_reveal_child(); }));
  EXPECT_EQ(ut::textOf(*toast), "Could not send (port 20:0 is gone)");
  // The Note Off that the destruction sends fails too: it is logged.
  f_.destroyPanel();
  ut::runFor(100ms);
  std::ifstream in(AppLog::instance().path());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("[keyboard] ERROR: send 80 3c 00 to 20:0 failed: port 20:0 is gone"),
            std::string::npos)
      << log.str();
}

// ---- Pointer

TEST_F(KeyboardUiTest, GlideEndsEachNoteBeforeTheNextAndOffTheKeyboard) {
  mount();
  pointerOn("key-60");
  moveTo("key-60");
  moveTo("key-62");
  moveTo("key-64");
  EXPECT_EQ(sentAfter(5), (Lines{"20:0 90 3c 64", "20:0 80 3c 00", "20:0 90 3e 64",
                                 "20:0 80 3e 00", "20:0 90 40 64"}));
  // Off the keyboard: the glide ends; coming back plays nothing.
  ut::pointerMove(piano(), 2, 2);
  EXPECT_EQ(sentAfter(6).back(), "20:0 80 40 00");
  moveTo("key-65");
  pointerOff("key-65");
  ut::runUntilIdle();
  EXPECT_EQ(sent().size(), 6u);
}

TEST_F(KeyboardUiTest, ASecondPointerPlaysNothingWhileOneGlides) {
  mount();
  GdkDevice* second = ut::secondPointer();
  if (!second) GTEST_SKIP() << "the display has one pointer only";
  pointerOn("key-60");
  ut::Element g4 = ut::find(*window_, "key-67");
  const double x = g4.area.get_x() + g4.area.get_width() / 2.0;
  const double y = g4.area.get_y() + g4.area.get_height() / 2.0;
  ut::buttonDown(*g4.widget, x, y, 1, second);
  ut::pointerMove(*g4.widget, x + 3, y, GDK_BUTTON1_MASK, second);
  ut::buttonUp(*g4.widget, x + 3, y, 1, second);
  EXPECT_EQ(sentAfter(1), (Lines{"20:0 90 3c 64"}));
  EXPECT_EQ(panel().player().held().size(), 1u);
  pointerOff("key-60");
  EXPECT_EQ(sentAfter(2).back(), "20:0 80 3c 00");
}

// A right click sounds its key while down and then releases every held
// note on the channel it was played on.
TEST_F(KeyboardUiTest, SecondaryTapReleasesAll) {
  mount();
  ut::keyDown(piano(), GDK_KEY_a);
  ut::keyDown(piano(), GDK_KEY_s);
  ut::keyDown(piano(), GDK_KEY_d);
  chooseChannel(3);
  pointerOn("key-71", 3);
  EXPECT_EQ(sentAfter(4).back(), "20:0 93 47 64");
  pointerOff("key-71", 3);
  EXPECT_EQ(sentAfter(8), (Lines{"20:0 90 3c 64", "20:0 90 3e 64", "20:0 90 40 64",
                                 "20:0 93 47 64", "20:0 83 47 00", "20:0 80 3c 00",
                                 "20:0 80 3e 00", "20:0 80 40 00"}));
  // The keys are still down: their releases send nothing more.
  ut::keyUp(piano(), GDK_KEY_a);
  ut::runUntilIdle();
  EXPECT_EQ(sent().size(), 8u);
  EXPECT_TRUE(f_.actions().activate("keyboard.release-all"));
}

TEST_F(KeyboardUiTest, WithoutATargetNothingLightsOrSends) {
  f_.client.outputs.clear();
  Gtk::Window& w = mount();
  EXPECT_EQ(ut::textOf(w, "output-selector"), "No MIDI outputs found.");
  ut::pressKey(piano(), GDK_KEY_a);
  ut::press(w, "key-62");
  ut::runUntilIdle();
  EXPECT_EQ(f_.client.count("send"), 0);
  EXPECT_FALSE(panel().player().isLit(60));
}

// ---- Geometry

TEST(PianoGeometryTest, KeysAndHitsAtTheirEdges) {
  // Area 720 × 206: keyboard 700 wide (pitch 50), keys 200 high.
  PianoGeometry g(720, 206);
  EXPECT_DOUBLE_EQ(g.pitch(), 50);
  EXPECT_DOUBLE_EQ(g.keyHeight(), 200);
  EXPECT_DOUBLE_EQ(g.originX(), 10);
  // C# centred at 0.75 pitch: 29 wide, from 23 to 52, 124 high.
  EXPECT_DOUBLE_EQ(g.key(1).x, 23);
  EXPECT_DOUBLE_EQ(g.key(1).width, 29);
  EXPECT_DOUBLE_EQ(g.key(1).height, 124);
  EXPECT_DOUBLE_EQ(g.key(2).x, 50);  // D
  EXPECT_DOUBLE_EQ(g.key(2).width, 49);
  struct Hit {
    double x, y;
    std::optional<int> offset;
  };
  const Hit hits[] = {
      {22.9, 10, 0},   {23, 10, 1},        {52, 10, 1},      {52.1, 10, 2},
      {37.5, 124, 1},  {37.5, 124.1, 0},   {49.9, 150, 0},   {50, 150, 2},
      {0, 0, 0},       {-0.1, 150, {}},    {699.9, 150, 23}, {700, 150, {}},
      {300, 206, 11},  {300, 206.1, {}},   {300, -0.1, {}},  {673, 10, 23},
      {649.9, 10, 22}, {648.9, 150, 21},
  };
  for (const Hit& h : hits) EXPECT_EQ(g.keyAt(h.x, h.y), h.offset) << h.x << "," << h.y;
  // Key height clamps to 100…400.
  EXPECT_DOUBLE_EQ(PianoGeometry(720, 50).keyHeight(), 100);
  EXPECT_DOUBLE_EQ(PianoGeometry(720, 1000).keyHeight(), 400);
  EXPECT_DOUBLE_EQ(PianoGeometry(720, 1000).originY(), (1000 - 406) / 2.0);
}

// Clicks at the edges of drawn keys play the key the geometry names.
TEST_F(KeyboardUiTest, ClicksAtKeyEdgesPlayTheKeyUnderThePointer) {
  mount(1000, 420);
  PianoView& view = piano();
  const PianoGeometry g = view.geometry();
  const double ox = g.originX(), oy = g.originY(), p = g.pitch();
  const auto& cs = g.key(1);
  struct Click {
    double x, y;
    int note;
  };
  const Click clicks[] = {
      {ox + cs.x + 1, oy + 10, 61},                        // inside C#'s left edge
      {ox + cs.x - 1, oy + 10, 60},                        // just left of it: C
      {ox + p + 1, oy + g.keyHeight() - 5, 62},            // D, low
      {ox + p - 1, oy + g.keyHeight() - 5, 60},            // C, low
      {ox + 13 * p + p / 2, oy + g.keyHeight() - 5, 83},   // B5
  };
  for (const Click& c : clicks) {
    f_.client.sent.clear();
    ut::click(view, c.x, c.y);
    char on[32];
    std::snprintf(on, sizeof on, "20:0 90 %02x 64", c.note);
    EXPECT_EQ(sentAfter(2).front(), on) << c.x << "," << c.y;
  }
}

// Every key is published under its element key, white ones only where no
// black key lies over them, and named for screen readers.
TEST_F(KeyboardUiTest, KeysArePublishedAndReadableByScreenReaders) {
  mount();
  for (int note = 60; note <= 83; ++note) {
    ut::Element key = ut::find(*window_, "key-" + std::to_string(note));
    ASSERT_TRUE(key) << note;
    EXPECT_EQ(key.text, noteName(note));
    EXPECT_GT(key.area.get_width(), 0);
  }
  AtkObject* piano = gtk_widget_get_accessible(GTK_WIDGET(this->piano().gobj()));
  ASSERT_EQ(atk_object_get_n_accessible_children(piano), 24);
  EXPECT_STREQ(atk_object_get_name(piano), "Keyboard");
  AtkObject* c4 = atk_object_ref_accessible_child(piano, 0);
  AtkObject* cs4 = atk_object_ref_accessible_child(piano, 1);
  EXPECT_STREQ(atk_object_get_name(c4), "C4");
  EXPECT_STREQ(atk_object_get_name(cs4), "C#4");
  EXPECT_EQ(atk_object_get_role(c4), ATK_ROLE_PUSH_BUTTON);
  EXPECT_STREQ(atk_object_get_accessible_id(c4), "key-60");
  EXPECT_EQ(atk_object_get_index_in_parent(cs4), 1);
  EXPECT_EQ(atk_object_get_parent(c4), piano);
  int x, y, w, h;
  atk_component_get_extents(ATK_COMPONENT(cs4), &x, &y, &w, &h, ATK_XY_WINDOW);
  EXPECT_GT(w, 10);
  EXPECT_GT(h, 50);
  auto pressed = [](AtkObject* o) {
    AtkStateSet* set = atk_object_ref_state_set(o);
    const bool on = atk_state_set_contains_state(set, ATK_STATE_PRESSED);
    g_object_unref(set);
    return on;
  };
  EXPECT_FALSE(pressed(c4));
  ut::keyDown(this->piano(), GDK_KEY_a);
  EXPECT_TRUE(pressed(c4));
  ut::keyUp(this->piano(), GDK_KEY_a);
  EXPECT_FALSE(pressed(c4));
  // An octave up renames the keys.
  ut::pressKey(this->piano(), GDK_KEY_period);
  EXPECT_STREQ(atk_object_get_name(c4), "C5");
  EXPECT_STREQ(atk_object_get_accessible_id(c4), "key-72");
  g_object_unref(c4);
  g_object_unref(cs4);
}

// ---- What lights

TEST_F(KeyboardUiTest, NotesSoundingInTheEngineLightOnTheChosenChannel) {
  f_.client.notes = {ActiveNote{0, 60}, ActiveNote{1, 62}};
  mount();
  EXPECT_TRUE(ut::runUntil([&] { return panel().player().isLit(60); }, 2s));
  EXPECT_FALSE(panel().player().isLit(62));
  chooseChannel(1);
  EXPECT_TRUE(panel().player().isLit(62));
  EXPECT_FALSE(panel().player().isLit(60));
  f_.client.notes.clear();
  f_.client.notify(notice::notes);
  EXPECT_TRUE(ut::runUntil([&] { return !panel().player().isLit(62); }, 2s));
}

// ---- Outputs

TEST_F(KeyboardUiTest, TargetFollowsTheOutputList) {
  Gtk::Window& w = mount();
  EXPECT_EQ(ut::findAs<OutputSelector>(w, "output-selector")->shownText(), "Synth A");
  EXPECT_EQ(ut::tooltipOf(w, "output-selector"), "Choose MIDI output for the key notes");
  chooseOutput(1);
  EXPECT_EQ(ut::findAs<OutputSelector>(w, "output-selector")->shownText(), "Synth B");
  // The target's port goes away: the quiet reload on the engine's notice
  // takes the first remaining output.
  f_.client.outputs.pop_back();
  f_.client.notify(notice::ports);
  EXPECT_TRUE(ut::runUntil(
      [&] { return ut::findAs<OutputSelector>(w, "output-selector")->shownText() == "Synth A"; },
      4s));
  // A list that did not change leaves everything as it was; the refresh
  // button reloads at once.
  f_.client.addOutput("22:0", "Synth C");
  const int before = f_.client.count("listOutputs");
  ut::press(w, "refresh-outputs");
  EXPECT_TRUE(ut::runUntil([&] { return f_.client.count("listOutputs") > before; }));
  EXPECT_EQ(ut::findAs<OutputSelector>(w, "output-selector")->outputs().size(), 2u);
}

// ---- Forms

TEST_F(KeyboardUiTest, ToolRowDropsItemsAsItNarrows) {
  Gtk::Window& w = mount(1000, 420);
  struct Step {
    int width;
    bool sendTo, velocity, refresh;
  };
  const Step steps[] = {
      {800, true, true, true},
      {700, false, true, true},
      {600, false, false, true},
      {500, false, false, false},
  };
  for (const Step& s : steps) {
    ut::resize(w, s.width, 420);
    EXPECT_EQ(bool(ut::find(w, "kb-send-to")), s.sendTo) << s.width;
    EXPECT_EQ(bool(ut::find(w, "kb-velocity")), s.velocity) << s.width;
    EXPECT_EQ(bool(ut::find(w, "refresh-outputs")), s.refresh) << s.width;
    EXPECT_TRUE(ut::find(w, "kb-channel")) << s.width;
    EXPECT_TRUE(ut::find(w, "kb-octave")) << s.width;
    EXPECT_TRUE(ut::find(w, "computer-keyboard-toggle")) << s.width;
  }
  EXPECT_EQ(ut::textOf(w, "kb-channel"), "Ch 1");
}

TEST_F(KeyboardUiTest, CompactFormShowsPianoAndChipWhoseDialogChoosesTheTarget) {
  Gtk::Window& w = mount(900, 180);
  EXPECT_TRUE(panel().isCompact());
  EXPECT_FALSE(ut::find(w, "kb-channel"));
  EXPECT_FALSE(ut::find(w, "output-selector"));
  ASSERT_TRUE(ut::find(w, "output-selector-compact"));
  EXPECT_TRUE(ut::find(w, "key-60"));
  EXPECT_TRUE(ut::find(w, "refresh-outputs"));
  EXPECT_EQ(ut::find(w, "refresh-outputs").tooltip, "Refresh MIDI outputs");
  EXPECT_EQ(ut::textOf(w, "output-selector-compact"), "Synth A");

  // A tap on the chip (not on its buttons) opens the dialog.
  ut::Element chip = ut::find(w, "output-selector-compact");
  ut::click(*chip.widget, 30, chip.area.get_height() / 2.0);
  ut::Element dialog = ut::findAnywhere("target-dialog");
  ASSERT_TRUE(dialog);
  EXPECT_LE(dialog.widget->get_allocated_width(), Theme::get().px(280));
  EXPECT_LE(dialog.widget->get_allocated_height(), Theme::get().px(150));
  EXPECT_NE(ut::textOf(*dialog.widget).find("MIDI target"), std::string::npos);
  EXPECT_TRUE(ut::findAnywhere("target-option-20:0")
                  .widget->get_style_context()
                  ->has_class("qvr-selected"));
  EXPECT_FALSE(ut::findAnywhere("target-option-21:0")
                   .widget->get_style_context()
                   ->has_class("qvr-selected"));
  ut::writePng(*dialog.widget, "keyboard_target_dialog_light");
  ut::pressAnywhere("target-option-21:0");
  EXPECT_FALSE(ut::findAnywhere("target-dialog"));
  EXPECT_EQ(ut::textOf(w, "output-selector-compact"), "Synth B");
  ut::keyDown(piano(), GDK_KEY_a);
  EXPECT_EQ(sentAfter(1), (Lines{"21:0 90 3c 64"}));
  ut::keyUp(piano(), GDK_KEY_a);

  // Close leaves the target as it was.
  ut::click(*chip.widget, 30, chip.area.get_height() / 2.0);
  EXPECT_EQ(ut::textOf(*ut::findAnywhere("target-close").widget), "Close");
  EXPECT_EQ(ut::tooltipOf(*ut::findAnywhere("target-close").widget), "Close target selection");
  ut::pressAnywhere("target-close");
  EXPECT_FALSE(ut::findAnywhere("target-dialog"));
  EXPECT_EQ(ut::textOf(w, "output-selector-compact"), "Synth B");

  // Higher again: the regular form, same state.
  ut::resize(w, 900, 420);
  EXPECT_FALSE(panel().isCompact());
  EXPECT_EQ(ut::findAs<OutputSelector>(w, "output-selector")->shownText(), "Synth B");
  EXPECT_FALSE(ut::find(w, "output-selector-compact"));
}

TEST_F(KeyboardUiTest, CompactDialogWithoutOutputs) {
  f_.client.outputs.clear();
  Gtk::Window& w = mount(900, 180);
  EXPECT_EQ(ut::textOf(w, "output-selector-compact"), "No target");
  panel().openTargetDialog();
  ut::runUntilIdle();
  ut::Element dialog = ut::findAnywhere("target-dialog");
  ASSERT_TRUE(dialog);
  EXPECT_NE(ut::textOf(*dialog.widget).find("No MIDI outputs found."), std::string::npos);
  ut::pressAnywhere("target-close");
}

TEST_F(KeyboardUiTest, Screenshots) {
  for (bool dark : {false, true}) {
    for (auto [width, height, form] : {std::tuple{1000, 420, "normal"}, {900, 180, "compact"}}) {
      ut::applyTheme(dark);
      ut::PanelFixture f;
      f.client.addOutput("20:0", "Synth A");
      f.client.notes = {ActiveNote{0, 64}};
      Gtk::Window& w = f.mount(createKeyboardPanel, width, height);
      ut::applyTheme(dark);
      ASSERT_TRUE(ut::runUntil([&] { return bool(ut::find(w, "key-60")); }));
      auto* view = ut::findAs<PianoView>(w, "piano");
      ut::keyDown(*view, GDK_KEY_a);
      ASSERT_TRUE(ut::runUntil(
          [&] { return dynamic_cast<KeyboardPanel&>(f.panel()).player().isLit(64); }));
      ut::runUntilIdle();
      const std::string name = std::string("keyboard_") + form + (dark ? "_dark" : "_light");
      EXPECT_TRUE(std::filesystem::exists(ut::writePng(w, name))) << name;
      // The lit key is drawn in the accent colour.
      ut::Element c4 = ut::find(w, "key-60");
      int wx = 0, wy = 0;
      c4.widget->translate_coordinates(w, c4.area.get_x() + 4, c4.area.get_y() + 4, wx, wy);
      const ut::Pixel px = ut::pixelAt(w, wx, wy);
      const Color accent = Theme::get().palette().accent;
      EXPECT_NEAR(px.r, accent.r, 6) << name;
      EXPECT_NEAR(px.b, accent.b, 6) << name;
      ut::keyUp(*view, GDK_KEY_a);
    }
  }
  ut::applyTheme(false);
}

}  // namespace
}  // namespace qvr::ui
