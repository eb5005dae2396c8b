// The Sender panel on real widgets under Xvfb with the fake engine client:
// the bytes of every message, the Note Off that goes where its Note On went
// (also after the controls changed or the panel was destroyed), sends in
// call order, the SysEx field's parser, the target and the source switch,
// failures shown to the user, and the draft kept across a mode switch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/core/midi_display.h"
#include "app/core/virtual_source.h"
#include "app/features/sender/sender_panel.h"
#include "app/theme/accessibility.h"
#include "app/theme/theme.h"
#include "app/widgets/channel_selector.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/form_row.h"
#include "app/widgets/output_selector.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::filesystem::path scratchRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvr-sender-ui-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return root;
}

class SenderUiTest : public ::testing::Test {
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

  Gtk::Window& mount(int width = 900, int height = 1150) {
    if (window_)
      f_.rebuild(createSenderPanel);  // the same window, a new panel
    else
      window_ = &f_.mount(createSenderPanel, width, height);
    EXPECT_TRUE(ut::runUntil([&] { return bool(ut::find(*window_, "send-note")); }));
    ut::runUntilIdle();
    return *window_;
  }

  Lines sent() {
    Lines out;
    for (const auto& [port, bytes] : f_.client.sent) out.push_back(port + " " + hexBytes(bytes));
    return out;
  }
  Lines sentAfter(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    ut::runUntil([&] { return f_.client.sent.size() >= n; }, timeout);
    return sent();
  }
  Gtk::Window& w() { return *window_; }
  template <class T>
  T& get(const std::string& key) {
    T* widget = ut::findAs<T>(w(), key);
    EXPECT_TRUE(widget) << key;
    return *widget;
  }
  void choose(const std::string& key, int index) {
    get<DropDown>(key).choose(index);
    ut::runUntilIdle();
  }
  std::string status() { return ut::textOf(w(), "sender-status"); }

  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
};

TEST_F(SenderUiTest, DefaultsAndTheNoteWithItsOffThreeHundredMsLater) {
  mount();
  EXPECT_EQ(status(), "→ Synth A");
  EXPECT_EQ(get<OutputSelector>("output-selector").shownText(), "Synth A");
  EXPECT_EQ(get<ChannelSelector>("channel-select").selectedText(), "1");
  EXPECT_EQ(get<DropDown>("note-select").selectedText(), "C4  (60)");
  EXPECT_EQ(get<DropDown>("program-select").selectedText(), "1");  // programFromOne
  EXPECT_EQ(get<DropDown>("cc-number").selectedText(), "CC 7 · Volume");
  EXPECT_EQ(ut::textOf(w(), "sysex-input"), "F0 7E 7F 06 01 F7");
  EXPECT_EQ(ut::tooltipOf(w(), "send-note"), "Play the note (Note On, then Note Off)");
  EXPECT_EQ(ut::tooltipOf(w(), "output-selector"), "Choose destination MIDI output");
  EXPECT_EQ(ut::tooltipOf(w(), "pitch-slider"),
            "Pitch bend (−8192 … +8191); sent when you release the slider");

  const auto start = Clock::now();
  ut::press(w(), "send-note");
  EXPECT_EQ(sentAfter(1), (Lines{"20:0 90 3c 64"}));
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 90 3c 64", "20:0 80 3c 00"}));
  EXPECT_GE(Clock::now() - start, 300ms);
}

// The Note Off uses the target, channel and note of its Note On, whatever
// the controls show by then, and it goes out even when the panel is gone.
TEST_F(SenderUiTest, NoteOffGoesWhereItsNoteOnWent) {
  mount();
  ut::press(w(), "send-note");
  choose("channel-select", 5);
  choose("note-select", 70);
  get<OutputSelector>("output-selector").choose(1);
  ut::runUntilIdle();
  EXPECT_EQ(status(), "→ Synth B");
  EXPECT_EQ(sentAfter(2), (Lines{"20:0 90 3c 64", "20:0 80 3c 00"}));

  // Played with the new settings, then the panel is destroyed at once (a
  // switch to simple mode): the Off still comes about 300 ms later.
  f_.client.sent.clear();
  ut::press(w(), "send-note");
  f_.destroyPanel();
  EXPECT_EQ(sentAfter(2), (Lines{"21:0 95 46 64", "21:0 85 46 00"}));

  // The window goes away within the 300 ms: the Off goes out at once.
  f_.client.sent.clear();
  mount();
  ut::press(w(), "send-note");
  f_.destroyPanel();
  const auto gone = Clock::now();
  f_.memory.reset();
  EXPECT_EQ(sentAfter(2, 250ms), (Lines{"21:0 95 46 64", "21:0 85 46 00"}));
  EXPECT_LT(Clock::now() - gone, 300ms);
}

TEST_F(SenderUiTest, ProgramControlChangeAndPitchBendBytes) {
  mount();
  choose("channel-select", 2);
  choose("program-select", 5);
  EXPECT_EQ(get<DropDown>("program-select").selectedText(), "6");
  ut::press(w(), "send-program");
  choose("program-select", 0);
  ut::press(w(), "send-program");

  choose("cc-number", 3);
  EXPECT_EQ(get<DropDown>("cc-number").selectedText(), "CC 3");
  get<Gtk::Scale>("cc-slider").set_value(100.4);
  ut::press(w(), "send-cc");

  auto& pitch = get<Gtk::Scale>("pitch-slider");
  pitch.set_value(8191);
  ut::press(w(), "send-pitch");
  pitch.set_value(-8192);
  ut::press(w(), "send-pitch");
  ut::press(w(), "pitch-center");
  EXPECT_EQ(pitch.get_value(), 0);

  // Velocity cannot go below 1.
  get<Gtk::Scale>("velocity-slider").set_value(0);
  ut::press(w(), "send-note");
  EXPECT_EQ(sentAfter(8), (Lines{"20:0 c2 05", "20:0 c2 00", "20:0 b2 03 64", "20:0 e2 7f 7f",
                                 "20:0 e2 00 00", "20:0 e2 00 40", "20:0 92 3c 01",
                                 "20:0 82 3c 00"}));
}

TEST_F(SenderUiTest, ShownValues) {
  f_.prefs.monitor.programFromOne = false;
  f_.prefs.monitor.middleC3 = true;
  mount();
  EXPECT_EQ(get<DropDown>("program-select").selectedText(), "0");
  EXPECT_EQ(get<DropDown>("note-select").selectedText(), "C3  (60)");
  EXPECT_EQ(get<DropDown>("cc-number").item(64).get_label(), "CC 64 · Sustain");
  EXPECT_EQ(get<DropDown>("cc-number").item(3).get_label(), "CC 3");
  auto& pitch = get<Gtk::Scale>("pitch-slider");
  auto* pitchRow = pitch.get_parent();
  struct Case {
    double value;
    const char* shown;
  };
  for (const Case& c : {Case{100, "+100"}, Case{0, "0"}, Case{-200.4, "-200"}}) {
    pitch.set_value(c.value);
    EXPECT_NE(ut::textOf(*pitchRow).find(c.shown), std::string::npos) << c.value;
  }
  // The preference changes the texts in place.
  AppPreferences p = f_.preferences().current();
  p.monitor.programFromOne = true;
  detach(f_.preferences().update([p](const AppPreferences&) { return p; }));
  ut::runUntilIdle();
  EXPECT_EQ(get<DropDown>("program-select").selectedText(), "1");
}

// A screen reader announces each slider by its row's label.
TEST_F(SenderUiTest, SlidersAreNamedByTheirRows) {
  a11y::installAccessibleNames();
  mount();
  for (const char* key : {"velocity-slider", "cc-slider", "pitch-slider"})
    EXPECT_NE(a11y::accessibleName(get<Gtk::Scale>(key)), "") << key;
}

// Releasing a slider sends its message (the velocity slider sends nothing).
TEST_F(SenderUiTest, ReleasingTheControlAndPitchSlidersSends) {
  mount();
  for (const char* key : {"cc-slider", "pitch-slider", "velocity-slider"}) {
    auto& scale = get<Gtk::Scale>(key);
    const int width = scale.get_allocated_width();
    const int y = scale.get_allocated_height() / 2;
    ut::drag(scale, width / 2.0, y, width - 2, y);
  }
  const Lines lines = sentAfter(2);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  const int cc = static_cast<int>(std::lround(get<Gtk::Scale>("cc-slider").get_value()));
  EXPECT_GT(cc, 100);
  EXPECT_EQ(lines[0], "20:0 b0 07 " + hexBytes({cc}));
  EXPECT_EQ(lines[1].substr(0, 8), "20:0 e0 ");
  EXPECT_GT(get<Gtk::Scale>("pitch-slider").get_value(), 6000);
}

// Moved with the keyboard, the two sending sliders send their value when
// the key comes up (a held key sends once); the velocity slider sends
// nothing.
TEST_F(SenderUiTest, SlidersMovedWithTheKeyboardSend) {
  mount();
  ut::focusWindow(w());
  struct Step {
    const char* slider;
    guint key;
    const char* sent;
  };
  const Step steps[] = {
      {"cc-slider", GDK_KEY_Right, "20:0 b0 07 01"},
      {"cc-slider", GDK_KEY_Page_Down, "20:0 b0 07 09"},
      {"cc-slider", GDK_KEY_End, "20:0 b0 07 7f"},
      {"pitch-slider", GDK_KEY_Home, "20:0 e0 00 00"},
      {"pitch-slider", GDK_KEY_End, "20:0 e0 7f 7f"},
  };
  std::size_t count = 0;
  for (const Step& step : steps) {
    get<Gtk::Scale>(step.slider).grab_focus();
    ut::pressKey(w(), step.key);
    const Lines lines = sentAfter(++count);
    ASSERT_EQ(lines.size(), count) << step.slider;
    EXPECT_EQ(lines.back(), step.sent) << step.slider;
  }
  // A key held down (repeated presses, one release) sends once.
  get<Gtk::Scale>("cc-slider").grab_focus();
  ut::keyDown(w(), GDK_KEY_Left);
  ut::keyDown(w(), GDK_KEY_Left);
  ut::keyDown(w(), GDK_KEY_Left);
  ut::keyUp(w(), GDK_KEY_Left);
  EXPECT_EQ(sentAfter(count + 1).back(), "20:0 b0 07 7c");
  get<Gtk::Scale>("velocity-slider").grab_focus();
  ut::pressKey(w(), GDK_KEY_Left);
  ut::runFor(300ms);
  EXPECT_EQ(sent().size(), count + 1);
  EXPECT_EQ(get<Gtk::Scale>("velocity-slider").get_value(), 99);
}

// The 128-entry menus open at most 360 logical pixels high and scroll to
// every entry.
TEST_F(SenderUiTest, LongMenusAreCappedAndScroll) {
  for (double scale : {1.0, 1.5}) {
    ut::applyTheme(false, scale);
    mount();
    for (const char* key : {"note-select", "program-select", "cc-number"}) {
      auto& dropDown = get<DropDown>(key);
      ut::press(w(), key);
      ASSERT_TRUE(ut::runUntil([&] { return dropDown.menu().get_mapped(); })) << key;
      ut::runUntilIdle();
      Gtk::Widget* top = dropDown.menu().get_toplevel();
      EXPECT_LE(top->get_allocated_height(), std::lround(DropDown::kMenuMaxHeight * scale)) << key;
      EXPECT_GT(top->get_allocated_height(), 200 * scale) << key;
      // The last entry is reached from the keyboard.
      ut::pressKey(dropDown.menu(), GDK_KEY_End);
      ut::pressKey(dropDown.menu(), GDK_KEY_Return);
      ASSERT_TRUE(ut::runUntil([&] { return !dropDown.menu().get_mapped(); })) << key;
      EXPECT_EQ(dropDown.selected(), 127) << key;
    }
  }
  ut::applyTheme(false, 1.0);
}

// The SysEx field: what it sends, or the error it shows; the field keeps
// what was typed.
TEST_F(SenderUiTest, SysexParserTable) {
  mount();
  struct Case {
    const char* input;
    const char* sent;   // nullptr: nothing sent
    const char* error;  // shown under the field ("" for none)
  };
  const Case cases[] = {
      {"F0 7E 7F 06 01 F7", "f0 7e 7f 06 01 f7", ""},
      {"f0,7e,7f,06,01,f7", "f0 7e 7f 06 01 f7", ""},
      {"0xF0 0x7E 0x7F 0x06 0x01 0xF7", "f0 7e 7f 06 01 f7", ""},
      {"  F0\t0X7e ,, 7F\n06 01 f7  ", "f0 7e 7f 06 01 f7", ""},
      {"F0 F7", "f0 f7", ""},
      {"F0 0000007F F7", "f0 7f f7", ""},
      {"F0 80 F7", nullptr,
       "SysEx must start with F0, end with F7, and contain only data bytes (00–7F) in between"},
      {"F0 01 02", nullptr,
       "SysEx must start with F0, end with F7, and contain only data bytes (00–7F) in between"},
      {"7E F7", nullptr,
       "SysEx must start with F0, end with F7, and contain only data bytes (00–7F) in between"},
      {"F0", nullptr,
       "SysEx must start with F0, end with F7, and contain only data bytes (00–7F) in between"},
      {"", nullptr,
       "SysEx must start with F0, end with F7, and contain only data bytes (00–7F) in between"},
      {"F0 GG F7", nullptr, "“GG” is not a hex byte"},
      {"F0 100 F7", nullptr, "“100” is not a hex byte"},
      {"F0 +1 F7", nullptr, "“+1” is not a hex byte"},
      {"F0 -1 F7", nullptr, "“-1” is not a hex byte"},
      {"F0 0x F7", nullptr, "“0x” is not a hex byte"},
      {"F0 0x0x7 F7", nullptr, "“0x0x7” is not a hex byte"},
      {"F0 FFFFFFFFFFFFFFFFFFFFFFFF01 F7", nullptr,
       "“FFFFFFFFFFFFFFFFFFFFFFFF01” is not a hex byte"},
      {"F0 7É F7", nullptr, "“7É” is not a hex byte"},
      {"F0 zz 80 F7", nullptr, "“zz” is not a hex byte"},  // the first failure wins
  };
  for (const Case& c : cases) {
    f_.client.sent.clear();
    ut::typeText(w(), "sysex-input", c.input);
    ut::press(w(), "send-sysex");
    ut::runUntilIdle();
    const Lines got = c.sent ? sentAfter(1) : sent();
    EXPECT_EQ(got, c.sent ? Lines{std::string("20:0 ") + c.sent} : Lines{}) << c.input;
    ut::Element error = ut::find(w(), "sysex-error");
    EXPECT_EQ(error ? error.text : "", c.error) << c.input;
    EXPECT_EQ(ut::textOf(w(), "sysex-input"), c.input);
  }
  // Enter in the field sends too, and a valid send clears the error.
  ut::typeText(w(), "sysex-input", "F0 01 F7");
  f_.client.sent.clear();
  get<Gtk::Entry>("sysex-input").activate();
  EXPECT_EQ(sentAfter(1), (Lines{"20:0 f0 01 f7"}));
  EXPECT_FALSE(ut::find(w(), "sysex-error"));
}

TEST_F(SenderUiTest, WithoutOutputsNothingCanBeSent) {
  f_.client.outputs.clear();
  mount();
  EXPECT_EQ(status(), "No target");
  EXPECT_EQ(ut::textOf(w(), "output-selector"), "No MIDI outputs found.");
  for (const char* key : {"send-note", "send-program", "send-cc", "send-pitch", "send-sysex"})
    EXPECT_FALSE(ut::find(w(), key).widget->get_sensitive()) << key;
  get<Gtk::Entry>("sysex-input").activate();
  ut::press(w(), "pitch-center");
  auto& cc = get<Gtk::Scale>("cc-slider");
  ut::drag(cc, 5, cc.get_allocated_height() / 2.0, cc.get_allocated_width() / 2.0,
           cc.get_allocated_height() / 2.0);
  ut::runFor(50ms);
  EXPECT_EQ(f_.client.count("send"), 0);
}

TEST_F(SenderUiTest, TargetFollowsThePortsAtEveryTick) {
  mount();
  get<OutputSelector>("output-selector").choose(1);
  f_.ticker.increment();
  ut::runUntilIdle();
  EXPECT_EQ(status(), "→ Synth B");  // still listed: kept
  f_.client.outputs.pop_back();
  f_.ticker.increment();
  EXPECT_TRUE(ut::runUntil([&] { return status() == "→ Synth A"; }));
  f_.client.outputs.clear();
  f_.ticker.increment();
  EXPECT_TRUE(ut::runUntil([&] { return status() == "No target"; }));
  EXPECT_FALSE(ut::find(w(), "send-note").widget->get_sensitive());
}

// Publishing the application's own source makes it the target, so what the
// Sender sends goes out through it.
TEST_F(SenderUiTest, PublishingTheSourceMakesItTheTarget) {
  f_.client.publishedAreOutputs = true;
  mount();
  FormRow* row = nullptr;
  for (Gtk::Widget* p = ut::find(w(), "publish-toggle").widget; p && !row; p = p->get_parent())
    row = dynamic_cast<FormRow*>(p);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label().get_text(), "Virtual MIDI source");
  EXPECT_EQ(row->help().get_text(), "Publish “MIDI Velmora” as a MIDI source");
  ut::press(w(), "publish-toggle");
  ASSERT_TRUE(ut::runUntil([&] { return status() == "→ MIDI Velmora"; }));
  EXPECT_TRUE(get<Gtk::Switch>("publish-toggle").get_active());
  EXPECT_EQ(row->help().get_text(),
            "“MIDI Velmora” is active — available as a MIDI input in other MIDI apps");
  const std::string own = f_.client.published.at(0).value;
  ut::press(w(), "send-program");
  EXPECT_EQ(sentAfter(1), (Lines{own + " c0 00"}));
  // Withdrawn: the target goes back to the first output.
  ut::press(w(), "publish-toggle");
  ASSERT_TRUE(ut::runUntil([&] { return status() == "→ Synth A"; }));
  EXPECT_FALSE(get<Gtk::Switch>("publish-toggle").get_active());
}

TEST_F(SenderUiTest, FailuresAreShownAsToasts) {
  f_.client.failures["publishSource"] = "no sequencer";
  mount();
  auto* toast = ut::findAs<Gtk::Revealer>(w(), "toast");
  ASSERT_TRUE(toast);
  ut::press(w(), "publish-toggle");
  ASSERT_TRUE(ut::runUntil([&] { return toast->get_reveal_child(); }));
  EXPECT_EQ(ut::textOf(*toast), "MIDI source: no sequencer");
  EXPECT_FALSE(get<Gtk::Switch>("publish-toggle").get_active());

  f_.client.failures["send"] = "port 20:0 is gone";
  toast->set_reveal_child(false);
  ut::press(w(), "send-program");
  ASSERT_TRUE(ut::runUntil([&] { return toast->get_reveal_child(); }));
  EXPECT_EQ(ut::textOf(*toast), "Could not send (port 20:0 is gone)");
}

TEST_F(SenderUiTest, NoSourceSwitchWithoutVirtualPorts) {
  f_.client.loopbackSupported = false;
  mount();
  EXPECT_FALSE(ut::find(w(), "publish-toggle"));
}

// Engine calls may complete out of order; the Sender's messages still go
// out in the order they were sent.
TEST_F(SenderUiTest, SendsGoOutInCallOrder) {
  mount();
  // The delay is long enough that a loaded machine still presses the second
  // button while the first send is in flight.
  f_.client.sendDelaysMs = {3000, 0};
  ut::press(w(), "send-program");
  ut::press(w(), "send-cc");
  EXPECT_EQ(f_.client.count("send"), 1);
  EXPECT_EQ(sentAfter(2, 10s), (Lines{"20:0 c0 00", "20:0 b0 07 00"}));
}

// The draft survives the panel (a switch to simple mode destroys it).
TEST_F(SenderUiTest, DraftOutlivesThePanel) {
  mount();
  ut::typeText(w(), "sysex-input", "F0 43 10 4C F7");
  choose("channel-select", 9);
  get<OutputSelector>("output-selector").choose(1);
  get<Gtk::Scale>("pitch-slider").set_value(-100);
  f_.destroyPanel();
  mount();
  EXPECT_EQ(ut::textOf(w(), "sysex-input"), "F0 43 10 4C F7");
  EXPECT_EQ(get<ChannelSelector>("channel-select").selectedText(), "10");
  EXPECT_EQ(status(), "→ Synth B");
  EXPECT_EQ(get<Gtk::Scale>("pitch-slider").get_value(), -100);
}

TEST_F(SenderUiTest, Screenshots) {
  for (bool dark : {false, true}) {
    ut::PanelFixture f;
    f.client.addOutput("20:0", "Synth A");
    Gtk::Window& win = f.mount(createSenderPanel, 820, 1150);
    ut::applyTheme(dark);
    ASSERT_TRUE(ut::runUntil([&] { return bool(ut::find(win, "send-note")); }));
    ut::typeText(win, "sysex-input", "F0 GG F7");
    ut::press(win, "send-sysex");
    const std::string name = std::string("sender_") + (dark ? "dark" : "light");
    EXPECT_TRUE(std::filesystem::exists(ut::writePng(win, name)));
  }
  ut::applyTheme(false);
}

TEST(SenderTextTest, SendToLosesItsFinalColon) {
  EXPECT_EQ(withoutFinalColon("Send to:"), "Send to");
  EXPECT_EQ(withoutFinalColon("Envoyer à :"), "Envoyer à");
  EXPECT_EQ(withoutFinalColon("Envoyer à\u00a0: "), "Envoyer à");
  EXPECT_EQ(withoutFinalColon("送信先："), "送信先");
  EXPECT_EQ(withoutFinalColon("Ziel"), "Ziel");
}

}  // namespace
}  // namespace qvr::ui
