// The Timing panel on real GTK widgets under Xvfb with the fake engine
// client: the figures for a steady clock, one with notes between, a tempo
// change, a pause and bursts; transport and song position; the typed
// nominal tempo; Reset; kept state; element keys, accessible texts, no
// reads while hidden, and screenshots.
#include <gtest/gtest.h>

#include <atk/atk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>

#include "app/core/app_log.h"
#include "app/features/timing/timing_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

double intervalNs(double bpm) {
  return 60e9 / (24.0 * bpm);
}

// Events whose times end now: what a clock source sent over the last
// seconds, written into the fake engine in one go.
class Script {
 public:
  Script& clocks(int count, double bpm, std::string source = "20:0") {
    for (int i = 0; i < count; ++i) {
      at_ += intervalNs(bpm);
      add({0xF8}, source);
    }
    return *this;
  }
  Script& wait(double ns) {
    at_ += ns;
    return *this;
  }
  Script& message(Bytes raw, std::string source = "20:0") {
    at_ += 1e6;
    add(std::move(raw), std::move(source));
    return *this;
  }
  // Hands the events to the client, the last one stamped now.
  void into(uitest::FakeMIDIClient& client) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (auto& [offset, e] : events_) {
      e.timeNs = now - static_cast<std::int64_t>(at_ - offset);
      client.addEvent(e);
    }
    events_.clear();
    at_ = 0;
  }

 private:
  void add(Bytes raw, std::string source) {
    RecordedEvent e;
    e.kind = (raw[0] & 0xF0) == 0xF0 ? (raw[0] == 0xF2 ? "system_common" : "system_realtime")
                                     : "note_on";
    e.raw = std::move(raw);
    e.source = std::move(source);
    events_.emplace_back(at_, std::move(e));
  }
  double at_ = 0;
  std::vector<std::pair<double, RecordedEvent>> events_;
};

class TimingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static fs::path root = [] {
      char pattern[] = "/tmp/qvr-timing-test-XXXXXX";
      return fs::path(mkdtemp(pattern));
    }();
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    AppLog::instance().init();
    ut::initGtk();
  }
  void SetUp() override { f.client.addInput("20:0", "Clock Box MIDI 1"); }
  Gtk::Window& mount(int width = 1000, int height = 900) {
    window_ = &f.mount(createTimingPanel, width, height);
    return *window_;
  }
  TimingPanel& panel() { return dynamic_cast<TimingPanel&>(f.panel()); }
  std::string text(const std::string& key) { return ut::textOf(*window_, key); }
  // Reads what the fake engine holds and waits until a figure shows `want`.
  bool shows(const std::string& key, const std::string& want) {
    return ut::runUntil([&] { return text(key) == want; }, 3s);
  }

  ut::PanelFixture f;
  Gtk::Window* window_ = nullptr;
};

struct ClockCase {
  std::string name;
  std::function<void(Script&)> build;
  std::string tempo;
  std::string dropouts;
  std::string bursts;
};

class TimingClockTest : public TimingTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(TimingClockTest, FiguresOfTheClock) {
  const ClockCase& c = GetParam();
  Script s;
  c.build(s);
  s.into(f.client);
  mount();
  EXPECT_TRUE(shows("timing-tempo", c.tempo)) << text("timing-tempo");
  EXPECT_EQ(text("timing-dropouts"), c.dropouts);
  EXPECT_EQ(text("timing-bursts"), c.bursts);
  EXPECT_FALSE(ut::isShown(*ut::find(*window_, "timing-paused", true).widget));
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TimingClockTest,
    ::testing::Values(
        ClockCase{"steady", [](Script& s) { s.clocks(24 * 8, 120.0); }, "120.0 BPM", "0", "0"},
        ClockCase{"interleavedNotes",
                  [](Script& s) {
                    for (int i = 0; i < 24 * 4; ++i) {
                      s.clocks(1, 120.0).message({0x90, 60, 100}).message({0x80, 60, 0});
                      s.wait(-2e6);  // the notes took no time off the clock
                    }
                  },
                  "120.0 BPM", "0", "0"},
        ClockCase{"tempoChange", [](Script& s) { s.clocks(24 * 4, 120.0).clocks(24, 96.5); },
                  "96.5 BPM", "0", "0"},
        // A pause of 2 s, then 100 BPM: only the new clock counts.
        ClockCase{"gap", [](Script& s) { s.clocks(48, 120.0).wait(2e9).clocks(48, 100.0); },
                  "100.0 BPM", "0", "0"},
        ClockCase{"bursts",
                  [](Script& s) {
                    s.clocks(24, 120.0);
                    for (int beat = 0; beat < 3; ++beat) {
                      s.clocks(20, 120.0).wait(-intervalNs(120.0) + 1e6);
                      s.clocks(1, 120.0).wait(-intervalNs(120.0) + 1e6).clocks(1, 120.0);
                      s.wait(2 * intervalNs(120.0) - 2e6).clocks(1, 120.0);
                    }
                    s.clocks(24, 120.0);
                  },
                  "120.0 BPM", "3", "6"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TimingTest, TransportAndSongPosition) {
  Script s;
  s.message({0xFA}).clocks(6 * 8, 120.0);
  s.into(f.client);
  mount();
  EXPECT_TRUE(shows("timing-transport", "Playing"));
  EXPECT_EQ(text("timing-song-position"), "1:3:1");
  Script more;
  more.message({0xFC}).message({0xF2, 37, 0}).message({0xFB}).clocks(12, 120.0);
  more.into(f.client);
  EXPECT_TRUE(shows("timing-song-position", "3:2:4"));
  EXPECT_EQ(text("timing-transport"), "Playing");
  Script stop;
  stop.message({0xFC});
  stop.into(f.client);
  EXPECT_TRUE(shows("timing-transport", "Stopped"));
}

TEST_F(TimingTest, NominalTempoResetAndKeptState) {
  Script s;
  s.clocks(24 * 8, 120.0);
  s.into(f.client);
  mount();
  ASSERT_TRUE(shows("timing-tempo", "120.0 BPM"));
  EXPECT_EQ(text("timing-drift"), "+0 ppm");
  // A typed 121 BPM: the clock runs 8264 ppm slow.
  ut::typeText(*window_, "timing-nominal", "121");
  EXPECT_EQ(text("timing-drift"), "-8264 ppm");
  EXPECT_FALSE(ut::find(*window_, "timing-nominal-error"));
  // Out of range: a clear error, the measured tempo stands in.
  ut::typeText(*window_, "timing-nominal", "400");
  EXPECT_TRUE(ut::find(*window_, "timing-nominal-error"));
  EXPECT_EQ(text("timing-nominal-error"), "Enter a tempo from 20 to 300 BPM");
  EXPECT_EQ(text("timing-drift"), "+0 ppm");
  ut::typeText(*window_, "timing-nominal", "121,0");
  EXPECT_EQ(text("timing-drift"), "-8264 ppm");

  // The analysis and the typed tempo outlive the panel (simple mode and back).
  f.destroyPanel();
  f.rebuild(createTimingPanel);
  ut::runUntilIdle();
  EXPECT_EQ(text("timing-tempo"), "120.0 BPM");
  EXPECT_EQ(text("timing-drift"), "-8264 ppm");

  // Reset (its action) forgets the clock until the next one arrives.
  EXPECT_TRUE(f.actions().activate("timing.reset"));
  EXPECT_TRUE(ut::find(*window_, "timing-no-clock"));
  EXPECT_FALSE(ut::find(*window_, "timing-tempo"));
  Script again;
  again.clocks(30, 110.0);
  again.into(f.client);
  EXPECT_TRUE(shows("timing-tempo", "110.0 BPM"));
}

TEST_F(TimingTest, PausedClockShowsNoTempo) {
  Script s;
  s.clocks(48, 120.0).wait(1.2e9);
  s.into(f.client);  // the last clock came 1.2 s ago
  mount();
  EXPECT_TRUE(shows("timing-tempo", "—"));
  EXPECT_TRUE(ut::find(*window_, "timing-paused"));
  EXPECT_EQ(text("timing-paused"), "Paused: no clock for over a second");

  // A clock that comes back shows its tempo; once it stops, with nothing
  // else arriving, the panel shows the pause a second later.
  Script again;
  again.clocks(48, 120.0);
  again.into(f.client);
  ASSERT_TRUE(shows("timing-tempo", "120.0 BPM"));
  EXPECT_FALSE(ut::find(*window_, "timing-paused"));
  EXPECT_TRUE(ut::runUntil([&] { return text("timing-tempo") == "—"; }, 3s));
  EXPECT_TRUE(ut::find(*window_, "timing-paused"));
}

TEST_F(TimingTest, ReadsOnlyWhileShown) {
  mount();
  EXPECT_TRUE(ut::find(*window_, "timing-no-clock"));
  EXPECT_TRUE(panel().feed().active());
  window_->hide();
  ut::runUntilIdle();
  EXPECT_FALSE(panel().feed().active());
  const int reads = f.client.count("lastEvents");
  ut::runFor(600ms);
  EXPECT_EQ(f.client.count("lastEvents"), reads);
  window_->show();
  ut::runUntilIdle();
  EXPECT_TRUE(panel().feed().active());
  EXPECT_TRUE(ut::runUntil([&] { return f.client.count("lastEvents") > reads; }, 2s));
  // Shown and idle, it reads only when the engine says events arrived.
  ut::runUntilIdle();
  const int shownReads = f.client.count("lastEvents");
  ut::runFor(600ms);
  EXPECT_EQ(f.client.count("lastEvents"), shownReads);
  Script one;
  one.clocks(2, 120.0);
  one.into(f.client);
  EXPECT_TRUE(ut::runUntil([&] { return f.client.count("lastEvents") > shownReads; }, 2s));
}

TEST_F(TimingTest, ElementKeysAndAccessibleTexts) {
  Script s;
  s.clocks(48, 120.0, "24:0").clocks(24 * 8, 120.0);
  s.into(f.client);
  mount();
  ASSERT_TRUE(shows("timing-tempo", "120.0 BPM"));
  for (const char* key : {"timing-port", "timing-nominal", "timing-reset", "timing-tempo",
                          "timing-last-beat", "timing-jitter-sigma", "timing-jitter-p99",
                          "timing-jitter-peak", "timing-drift", "timing-dropouts", "timing-bursts",
                          "timing-transport", "timing-song-position", "timing-strip",
                          "timing-histogram", "timing-strip-line", "timing-histogram-bin-0"})
    EXPECT_TRUE(ut::find(*window_, key)) << key;
  // Both ports that sent clock are offered, by name where the engine lists one.
  auto* port = ut::findAs<DropDown>(*window_, "timing-port");
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->size(), 2);
  EXPECT_EQ(port->selectedText(), "Clock Box MIDI 1 (20:0)");
  port->choose(1);
  EXPECT_EQ(port->selectedText(), "24:0");
  port->choose(0);

  // A figure reads with its name.
  AtkObject* tempo =
      gtk_widget_get_accessible(ut::find(*window_, "timing-tempo").widget->gobj());
  EXPECT_STREQ(atk_object_get_name(tempo), "Tempo: 120.0 BPM");
  // The strip chart reads as its figures.
  AtkObject* strip =
      gtk_widget_get_accessible(ut::find(*window_, "timing-strip").widget->gobj());
  EXPECT_STREQ(atk_object_get_name(strip),
               "Tick intervals: 191 intervals from 20.83 to 20.83 ms, last 20.83 ms");
  // The histogram: one item per bar; a steady clock fills one bar.
  auto* histogram = ut::findAs<IntervalChart>(*window_, "timing-histogram");
  ASSERT_NE(histogram, nullptr);
  AtkObject* h = gtk_widget_get_accessible(GTK_WIDGET(histogram->gobj()));
  const int bins = static_cast<int>(histogram->histogram().bins.size());
  ASSERT_GE(bins, 1);
  ASSERT_EQ(atk_object_get_n_accessible_children(h), bins);
  AtkObject* first = atk_object_ref_accessible_child(h, 0);
  const std::string name = atk_object_get_name(first);
  EXPECT_NE(name.find(" ms: "), std::string::npos) << name;
  const std::string count = ": " + std::to_string(histogram->histogram().bins[0]);
  EXPECT_EQ(name.substr(name.size() - count.size()), count) << name;
  g_object_unref(first);
  EXPECT_GT(ut::find(*window_, "timing-histogram-bin-0").area.get_height(), 0);
}

// The clock generator's controls against the fake engine: what each
// command sends, which commands are offered, the state shown, failures,
// tempo changes while a call is in flight, and state kept across rebuilds.
class ClockGeneratorTest : public TimingTest {
 protected:
  void SetUp() override {
    TimingTest::SetUp();
    f.client.addOutput("14:0", "Midi Through Port-0");
    f.client.addOutput("30:0", "Synth");
  }
  bool sensitive(const std::string& key) {
    return ut::find(*window_, key).widget->get_sensitive();
  }
  // (start, stop, continue) offered.
  std::tuple<bool, bool, bool> offered() {
    return {sensitive("timing-clock-start"), sensitive("timing-clock-stop"),
            sensitive("timing-clock-continue")};
  }
  std::vector<std::string> clockCalls() {
    std::vector<std::string> out;
    for (const std::string& c : f.client.changes())
      if (c.find("Clock") != std::string::npos) out.push_back(c);
    return out;
  }
  void setTempo(double bpm) {
    ut::findAs<Gtk::SpinButton>(*window_, "timing-clock-tempo")->set_value(bpm);
  }
};

TEST_F(ClockGeneratorTest, StartTempoStopContinueAndWhatIsOffered) {
  mount();
  ut::runUntilIdle();
  auto* output = ut::findAs<DropDown>(*window_, "timing-clock-output");
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(output->size(), 2);
  EXPECT_EQ(output->selectedText(), "Midi Through Port-0 (14:0)");
  EXPECT_EQ(text("timing-clock-state"), "No clock is being sent");
  EXPECT_EQ(offered(), std::make_tuple(true, false, true));
  // Stop is not offered while nothing runs: its action refuses too.
  EXPECT_FALSE(f.actions().activate("timing.clock-stop"));

  ut::press(*window_, "timing-clock-start");
  ASSERT_TRUE(shows("timing-clock-state", "Sending clock to Midi Through Port-0 (14:0) at 120.0 BPM"));
  EXPECT_EQ(offered(), std::make_tuple(true, true, false));
  // The tempo goes to the running clock, to 0.1 BPM.
  setTempo(133.34);
  ASSERT_TRUE(shows("timing-clock-state", "Sending clock to Midi Through Port-0 (14:0) at 133.3 BPM"));
  ASSERT_TRUE(ut::runUntil([&] { return f.client.clockBpm == 133.3; }, 3s));
  ut::runUntilIdle();
  EXPECT_TRUE(f.actions().activate("timing.clock-stop"));
  ASSERT_TRUE(shows("timing-clock-state", "No clock is being sent"));
  EXPECT_EQ(offered(), std::make_tuple(true, false, true));
  // A tempo set while stopped is not sent; Continue to another output uses it.
  setTempo(20.0);
  output->choose(1);
  ut::press(*window_, "timing-clock-continue");
  ASSERT_TRUE(shows("timing-clock-state", "Sending clock to Synth (30:0) at 20.0 BPM"));
  EXPECT_EQ(f.client.clockPort, "30:0");
  EXPECT_EQ(clockCalls(), (std::vector<std::string>{"startClock 14:0 120.0", "setClockTempo 133.3",
                                                    "stopClock", "continueClock 30:0 20.0"}));
  // The spin button keeps the tempo inside 20-300.
  setTempo(400.0);
  EXPECT_TRUE(shows("timing-clock-state", "Sending clock to Synth (30:0) at 300.0 BPM"));
}

TEST_F(ClockGeneratorTest, TempoChangesDuringACallSendOnlyTheNewest) {
  mount();
  ut::runUntilIdle();
  ut::press(*window_, "timing-clock-start");
  ASSERT_TRUE(ut::runUntil([&] { return f.client.clockPort == "14:0"; }, 3s));
  ut::runUntilIdle();
  f.client.holds.insert("setClockTempo 121.0");
  setTempo(121.0);
  ASSERT_TRUE(ut::runUntil([&] { return f.client.count("setClockTempo") == 1; }, 3s));
  // While the call is in flight: no command is offered, tempos pile up.
  EXPECT_EQ(offered(), std::make_tuple(false, false, false));
  setTempo(122.0);
  setTempo(123.5);
  f.client.release("setClockTempo 121.0");
  ASSERT_TRUE(ut::runUntil([&] { return f.client.clockBpm == 123.5; }, 3s));
  ut::runUntilIdle();
  EXPECT_EQ(clockCalls(), (std::vector<std::string>{"startClock 14:0 120.0", "setClockTempo 121.0",
                                                    "setClockTempo 123.5"}));
  EXPECT_EQ(offered(), std::make_tuple(true, true, false));
}

TEST_F(ClockGeneratorTest, FailureIsShownAndTheStateIsKeptAcrossRebuilds) {
  f.client.failures["startClock"] = "port not found: 14:0";
  f.client.failTimes["startClock"] = 1;
  mount();
  ut::runUntilIdle();
  ut::press(*window_, "timing-clock-start");
  ASSERT_TRUE(shows("timing-clock-error", "The clock generator failed: port not found: 14:0"));
  EXPECT_EQ(text("timing-clock-state"), "No clock is being sent");
  EXPECT_EQ(offered(), std::make_tuple(true, false, true));
  ut::press(*window_, "timing-clock-start");
  ASSERT_TRUE(shows("timing-clock-state", "Sending clock to Midi Through Port-0 (14:0) at 120.0 BPM"));
  EXPECT_FALSE(ut::find(*window_, "timing-clock-error"));

  // The clock runs on in the engine while the panel is away; back, the panel
  // shows it and offers Stop.
  setTempo(98.6);
  ut::runUntilIdle();
  f.destroyPanel();
  f.rebuild(createTimingPanel);
  ut::runUntilIdle();
  EXPECT_EQ(text("timing-clock-state"), "Sending clock to Midi Through Port-0 (14:0) at 98.6 BPM");
  EXPECT_EQ(ut::findAs<Gtk::SpinButton>(*window_, "timing-clock-tempo")->get_value(), 98.6);
  EXPECT_EQ(offered(), std::make_tuple(true, true, false));
  AtkObject* tempo =
      gtk_widget_get_accessible(ut::find(*window_, "timing-clock-tempo").widget->gobj());
  EXPECT_STREQ(atk_object_get_name(tempo), "Clock tempo");
}

TEST_F(ClockGeneratorTest, AClockWhoseOutputWentAwayIsShownStopped) {
  mount();
  ut::runUntilIdle();
  ut::findAs<DropDown>(*window_, "timing-clock-output")->choose(1);
  ut::press(*window_, "timing-clock-start");
  ASSERT_TRUE(shows("timing-clock-state", "Sending clock to Synth (30:0) at 120.0 BPM"));
  // Other port changes leave a running clock alone.
  f.client.addOutput("40:0", "Other");
  f.ticker.increment();
  ut::runUntilIdle();
  EXPECT_EQ(text("timing-clock-state"), "Sending clock to Synth (30:0) at 120.0 BPM");
  // The synth is unplugged: the engine stops the clock, the panel says why.
  std::erase_if(f.client.outputs, [](const PortInfo& p) { return p.id.value == "30:0"; });
  f.ticker.increment();
  ASSERT_TRUE(shows("timing-clock-state", "The clock stopped: its output 30:0 went away"));
  EXPECT_EQ(f.client.clockGone, "30:0");
  EXPECT_EQ(offered(), std::make_tuple(true, false, true));
  EXPECT_FALSE(f.actions().activate("timing.clock-stop"));
  // A new start to what is there clears it.
  ut::press(*window_, "timing-clock-start");
  ASSERT_TRUE(shows("timing-clock-state", "Sending clock to Midi Through Port-0 (14:0) at 120.0 BPM"));
}

TEST_F(ClockGeneratorTest, NoOutputOffersNothing) {
  f.client.outputs.clear();
  mount();
  ut::runUntilIdle();
  EXPECT_EQ(text("timing-clock-state"), "No output to send a clock to");
  EXPECT_EQ(offered(), std::make_tuple(false, false, false));
  EXPECT_FALSE(f.actions().activate("timing.clock-start"));
  EXPECT_TRUE(clockCalls().empty());
}

// Round-trip latency against the fake engine: what a run asks for, the
// progress while it goes, the result from given samples, Stop, the run
// before kept beside the new one, CSV export, failures and the DIN floor.
class LatencyTest : public TimingTest {
 protected:
  void SetUp() override {
    TimingTest::SetUp();
    f.client.addInput("14:0", "Midi Through Port-0");
    f.client.addOutput("14:0", "Midi Through Port-0");
    f.client.addOutput("30:0", "Synth");
  }
  bool sensitive(const std::string& key) { return ut::find(*window_, key).widget->get_sensitive(); }
  // (start, stop, export) offered.
  std::tuple<bool, bool, bool> offered() {
    return {sensitive("timing-latency-start"), sensitive("timing-latency-stop"),
            sensitive("timing-latency-export")};
  }
  Gtk::SpinButton& spin(const std::string& key) { return *ut::findAs<Gtk::SpinButton>(*window_, key); }
  void arrive(int id, double ms, bool reordered = false) {
    f.client.latency.arrivals.push_back({id, ms, reordered});
  }
  void finish(int judged, LatencyState state = LatencyState::finished) {
    f.client.latency.sent = judged;
    f.client.latency.judged = judged;
    f.client.latency.state = state;
  }
  std::string progress() {
    return ut::findAs<Gtk::ProgressBar>(*window_, "timing-latency-progress")->get_text();
  }
  std::string accessibleName(const std::string& key) {
    return atk_object_get_name(gtk_widget_get_accessible(ut::find(*window_, key).widget->gobj()));
  }
};

TEST_F(LatencyTest, ARunShowsItsProgressThenTheSummaryAndStopsLooking) {
  mount();
  ut::runUntilIdle();
  // The loop offered first: the output and the input of one port.
  EXPECT_EQ(ut::findAs<DropDown>(*window_, "timing-latency-output")->selectedText(),
            "Midi Through Port-0 (14:0)");
  EXPECT_EQ(ut::findAs<DropDown>(*window_, "timing-latency-input")->selectedText(),
            "Midi Through Port-0 (14:0)");
  EXPECT_EQ(text("timing-latency-state"), "No run yet");
  EXPECT_EQ(offered(), std::make_tuple(true, false, false));
  EXPECT_FALSE(f.actions().activate("timing.latency-stop"));
  // Nothing looks at the engine while no run goes.
  ut::runFor(300ms);
  EXPECT_EQ(f.client.count("latencyStatus"), 0);

  spin("timing-latency-count").set_value(5);
  spin("timing-latency-warmup").set_value(2);
  spin("timing-latency-spacing").set_value(2.5);
  ut::findAs<Gtk::CheckButton>(*window_, "timing-latency-random")->set_active(true);
  ut::press(*window_, "timing-latency-start");
  ASSERT_TRUE(shows("timing-latency-state", "Measuring…"));
  EXPECT_EQ(f.client.count("startLatency 14:0>14:0 n=5 w=2 s=2.500 random sysex"), 1);
  EXPECT_EQ(offered(), std::make_tuple(false, true, false));

  // While it runs: progress and the live figures of what came back.
  f.client.latency.sent = 2;
  arrive(0, 1.0);
  arrive(1, 1.2);
  ASSERT_TRUE(ut::runUntil([&] { return progress() == "2 of 5 probes sent"; }, 3s)) << progress();
  EXPECT_EQ(ut::findAs<Gtk::ProgressBar>(*window_, "timing-latency-progress")->get_fraction(), 0.4);
  EXPECT_EQ(text("timing-latency-counts"), "n 2 · lost 0 · reordered 0");
  EXPECT_FALSE(ut::isShown(*ut::find(*window_, "timing-latency-verdict", true).widget));

  // The end: probe 2 came back after 3, probe 4 never.
  arrive(3, 1.1);
  arrive(2, 1.3, true);
  finish(5);
  ASSERT_TRUE(shows("timing-latency-state", "Run complete"));
  EXPECT_EQ(progress(), "5 of 5 probes sent");
  EXPECT_EQ(accessibleName("timing-latency-progress"), "5 of 5 probes sent");
  EXPECT_EQ(text("timing-latency-counts"), "n 4 · lost 1 · reordered 1");
  EXPECT_EQ(text("timing-latency-figures"),
            "min 1.000 · mean 1.150 · median 1.150 · p95 1.300 · p99 1.300 · max 1.300 · σ 0.129 ms");
  EXPECT_EQ(text("timing-latency-verdict"), "Fail: p99 1.300 ms against 6.00 ms, 1 lost");
  EXPECT_EQ(offered(), std::make_tuple(true, false, true));
  // A screen reader reads the histogram's figures, and each bar.
  EXPECT_EQ(accessibleName("timing-latency-histogram"),
            "Latency histogram: n 4 · lost 1 · reordered 1 · min 1.000 · mean 1.150 · median 1.150 · "
            "p95 1.300 · p99 1.300 · max 1.300 · σ 0.129 ms");
  EXPECT_TRUE(ut::find(*window_, "timing-latency-histogram-bin-0"));
  // No more looks once it ended.
  const int looks = f.client.count("latencyStatus");
  ut::runFor(400ms);
  EXPECT_EQ(f.client.count("latencyStatus"), looks);
}

TEST_F(LatencyTest, StopKeepsThePartialResultBesideTheRunBeforeAndExportsIt) {
  mount();
  ut::runUntilIdle();
  spin("timing-latency-count").set_value(3);
  ut::press(*window_, "timing-latency-start");
  ASSERT_TRUE(shows("timing-latency-state", "Measuring…"));
  arrive(0, 0.5);
  arrive(1, 0.6);
  arrive(2, 0.7);
  finish(3);
  ASSERT_TRUE(shows("timing-latency-verdict", "Pass: p99 0.700 ms within 6.00 ms, none lost"));
  // The threshold judges the result again.
  spin("timing-latency-threshold").set_value(0.65);
  EXPECT_EQ(text("timing-latency-verdict"), "Fail: p99 0.700 ms against 0.65 ms, 0 lost");
  spin("timing-latency-threshold").set_value(6);

  // A second run, stopped after one probe came back: the partial result,
  // and the first run beside it.
  spin("timing-latency-count").set_value(1000);
  ut::press(*window_, "timing-latency-start");
  ASSERT_TRUE(shows("timing-latency-state", "Measuring…"));
  f.client.latency.sent = 4;
  arrive(0, 0.8);
  f.client.latency.judged = 1;  // the engine judges what a stop leaves
  ut::press(*window_, "timing-latency-stop");
  ASSERT_TRUE(shows("timing-latency-state", "Stopped: partial result"));
  EXPECT_EQ(f.client.count("stopLatency"), 1);
  EXPECT_EQ(text("timing-latency-counts"), "n 1 · lost 0 · reordered 0");
  EXPECT_EQ(text("timing-latency-previous"),
            "Previous run: n 3 · lost 0 · reordered 0 · min 0.500 · mean 0.600 · median 0.600 · "
            "p95 0.700 · p99 0.700 · max 0.700 · σ 0.100 ms");

  f.files.nextSaveName = "latency.csv";
  ut::press(*window_, "timing-latency-export");
  ASSERT_TRUE(ut::runUntil([&] { return !f.files.saved.empty(); }, 3s));
  const auto& saved = f.files.saved.front();
  EXPECT_EQ(saved.extension, "csv");
  EXPECT_EQ(saved.content.rfind("probe,latency_ms,status\n0,0.800,ok\n\nfigure,value\n", 0), 0u)
      << saved.content;
  EXPECT_TRUE(shows("timing-latency-state", "Stopped: partial result · Saved latency.csv"));

  // The run and its settings outlive the panel.
  f.destroyPanel();
  f.rebuild(createTimingPanel);
  ut::runUntilIdle();
  EXPECT_EQ(text("timing-latency-counts"), "n 1 · lost 0 · reordered 0");
  EXPECT_EQ(spin("timing-latency-count").get_value_as_int(), 1000);
  EXPECT_TRUE(ut::isShown(*ut::find(*window_, "timing-latency-previous", true).widget));
}

TEST_F(LatencyTest, FailuresNoteProbesAndTheDinFloor) {
  f.client.failures["startLatency"] = "port not found: 14:0";
  f.client.failTimes["startLatency"] = 1;
  mount();
  ut::runUntilIdle();
  ut::findAs<Gtk::CheckButton>(*window_, "timing-latency-din")->set_active(true);
  EXPECT_EQ(text("timing-latency-din-floor"), "DIN floor: 1.92 ms for a 6-byte probe");
  ut::findAs<Gtk::CheckButton>(*window_, "timing-latency-notes")->set_active(true);
  EXPECT_EQ(text("timing-latency-din-floor"), "DIN floor: 0.96 ms for a 3-byte probe");
  ut::press(*window_, "timing-latency-start");
  ASSERT_TRUE(shows("timing-latency-error", "The latency run failed: port not found: 14:0"));
  EXPECT_EQ(text("timing-latency-state"), "No run yet");
  EXPECT_EQ(offered(), std::make_tuple(true, false, false));

  // A run the engine ends with a failure (its loop went away) keeps what came.
  ut::press(*window_, "timing-latency-start");
  ASSERT_TRUE(shows("timing-latency-state", "Measuring…"));
  EXPECT_EQ(f.client.count("startLatency 14:0>14:0 n=1000 w=10 s=10.000 fixed note"), 2);
  EXPECT_FALSE(ut::find(*window_, "timing-latency-error"));
  arrive(0, 2.0);
  f.client.latency.error = "could not send encoded ALSA message";
  finish(1, LatencyState::failed);
  ASSERT_TRUE(shows("timing-latency-error",
                    "The latency run failed: could not send encoded ALSA message"));
  EXPECT_EQ(text("timing-latency-counts"), "n 1 · lost 0 · reordered 0");
  EXPECT_EQ(text("timing-latency-verdict"), "Pass: p99 2.000 ms within 6.00 ms, none lost");
}

TEST_F(TimingTest, Screenshots) {
  Script s;
  s.message({0xFA});
  std::mt19937 rng(3);
  std::normal_distribution<double> jitter(0.0, 0.4e6);
  for (int i = 0; i < 24 * 8; ++i) {
    const double j = jitter(rng);
    s.wait(j).clocks(1, 120.0).wait(-j);
  }
  s.into(f.client);
  Gtk::Window& w = mount(1280, 1000);
  ASSERT_TRUE(shows("timing-tempo", "120.0 BPM"));
  for (int width : {640, 1280}) {
    for (bool dark : {false, true}) {
      ut::applyTheme(dark);
      ut::resize(w, width, 1000);
      ut::runUntilIdle();
      const std::string name =
          std::string("timing-") + (dark ? "dark-" : "light-") + std::to_string(width);
      EXPECT_TRUE(fs::exists(ut::writePng(w, name))) << name;
    }
  }
  ut::applyTheme(false);
}

}  // namespace
}  // namespace qvr::ui
