// The Timing panel on the real engine library and the kernel sequencer (VM
// rig): a client of the test sends Timing Clock at 120 BPM with a known
// random jitter; the panel shows 120.0 BPM and a jitter σ within 5 % of the
// σ computed here from the same events' kernel times. The panel's clock
// generator, sent to Midi Through 14:0 for 10 s: aseqdump counts its ticks,
// and the engine's analyser, reading 14:0 back, shows its tempo.
#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/midi_client.h"
#include "app/features/timing/timing_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/peer_process.h"
#include "tests/harness/seq_peers.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client of the test that writes Timing Clock straight to its
// subscribers at times it chooses on CLOCK_MONOTONIC: the nominal grid plus
// a Gaussian offset.
class JitteredClock {
 public:
  JitteredClock() {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return;
    snd_seq_set_client_name(seq_, "Velmora Jitter Clock");
    port_ = snd_seq_create_simple_port(seq_, "Jitter Clock",
                                       SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
  }
  ~JitteredClock() {
    if (seq_) snd_seq_close(seq_);
  }
  bool ok() const { return seq_ && port_ >= 0; }
  PortId id() const {
    return PortId{std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_)};
  }
  void send(int count, double bpm, double sigmaNs, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigmaNs);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double t0 = static_cast<double>(start.tv_sec) * 1e9 + static_cast<double>(start.tv_nsec) + 50e6;
    const double interval = 60e9 / (24.0 * bpm);
    for (int i = 0; i < count; ++i) {
      const double at = t0 + interval * i + noise(rng);
      timespec ts{static_cast<time_t>(at / 1e9), static_cast<long>(std::fmod(at, 1e9))};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      ev.type = SND_SEQ_EVENT_CLOCK;
      snd_seq_ev_set_source(&ev, port_);
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      snd_seq_event_output_direct(seq_, &ev);
    }
  }

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
};

class TimingSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path state = fs::temp_directory_path() / ("qvr-timing-seq-" + std::to_string(::getpid()));
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ut::initGtk();
  }
  void SetUp() override {
    if (!ut::seqAvailable()) {
      if (ut::insideSeqVm()) FAIL() << "no ALSA sequencer inside the VM rig";
      GTEST_SKIP() << "no ALSA sequencer here";
    }
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    blockOn(engine_.clearEvents());
    f_.engine = &engine_;
  }

  EngineClient engine_;
  ut::PanelFixture f_;
};

TEST_F(TimingSeqTest, AJitteredClockShowsItsTempoAndItsSigma) {
  JitteredClock clock;
  ASSERT_TRUE(clock.ok());
  blockOn(engine_.connectInput(clock.id()));
  Gtk::Window& w = f_.mount(createTimingPanel, 1000, 900);
  auto& panel = dynamic_cast<TimingPanel&>(f_.panel());
  // Eight beats and one clock: the panel's jitter window is exactly these
  // 192 intervals. σ 0.3 ms on every clock's time.
  constexpr int kClocks = 24 * 8 + 1;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    clock.send(kClocks, 120.0, 0.3e6, 11);
    sent = true;
  });
  // The main loop runs (and the panel reads) while the clock plays.
  EXPECT_TRUE(ut::runUntil([&] { return sent.load(); }, 30s));
  sender.join();
  ASSERT_TRUE(ut::runUntil(
      [&] { return panel.shown() && panel.shown()->clocks == kClocks; }, 10s));

  // σ of the intervals between the engine's own times of these clocks.
  std::vector<std::int64_t> times;
  std::int64_t since = 0;
  for (;;) {
    auto batch = blockOn(engine_.lastEvents(since));
    for (const RecordedEvent& e : batch) {
      since = e.seq;
      if (e.source == clock.id().value && !e.raw.empty() && e.raw[0] == 0xF8 && e.timeNs)
        times.push_back(*e.timeNs);
    }
    if (batch.size() < EngineClient::kEventBatch) break;
  }
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kClocks));
  std::vector<double> iv;
  for (std::size_t i = 1; i < times.size(); ++i) iv.push_back(static_cast<double>(times[i] - times[i - 1]) / 1e6);
  const double mean = std::accumulate(iv.begin(), iv.end(), 0.0) / static_cast<double>(iv.size());
  double sq = 0;
  for (double v : iv) sq += (v - mean) * (v - mean);
  const double sigma = std::sqrt(sq / static_cast<double>(iv.size() - 1));

  ut::runUntilIdle();
  const ClockReport& r = *panel.shown();
  std::printf("timing: tempo %.1f BPM, panel sigma %.4f ms, independent sigma %.4f ms, "
              "dropouts %d, bursts %d\n",
              r.tempoBpm.value_or(0.0), r.sigmaMs.value_or(-1.0), sigma, r.dropouts, r.bursts);
  ASSERT_TRUE(r.tempoBpm);
  EXPECT_EQ(ut::textOf(w, "timing-tempo"), fmt::format("{:.1f} BPM", *r.tempoBpm));
  ASSERT_TRUE(r.sigmaMs);
  // The clock's own intervals: those 1.5x or 0.5x off the median are what
  // the panel counts as dropouts and bursts and leaves out of σ. A 0.3 ms
  // jitter makes none; an emulated machine that stalls the sender now and
  // then makes a few, and the tempo may then read a tenth off 120.
  std::vector<double> sorted = iv;
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted[sorted.size() / 2];
  std::vector<double> regular;
  for (double v : iv)
    if (v <= 1.5 * med && v >= 0.5 * med) regular.push_back(v);
  const int outliers = static_cast<int>(iv.size() - regular.size());
  EXPECT_NEAR(*r.tempoBpm, 120.0, outliers == 0 && sigma < 0.5 ? 0.05 : 0.35);
  if (outliers == 0) {
    EXPECT_EQ(r.dropouts + r.bursts, 0);
    EXPECT_NEAR(*r.sigmaMs, sigma, sigma * 0.05);
  } else {
    const double rm = std::accumulate(regular.begin(), regular.end(), 0.0) /
                      static_cast<double>(regular.size());
    double rsq = 0;
    for (double v : regular) rsq += (v - rm) * (v - rm);
    const double regularSigma = std::sqrt(rsq / static_cast<double>(regular.size() - 1));
    std::printf("timing: %d intervals off the median; sigma of the others %.4f ms\n", outliers,
                regularSigma);
    EXPECT_GT(r.dropouts + r.bursts, 0);
    EXPECT_NEAR(*r.sigmaMs, regularSigma, regularSigma * 0.15);
  }
  blockOn(engine_.disconnectInput(clock.id()));
}

TEST_F(TimingSeqTest, TheGeneratorsClockIsCountedByAseqdumpAndReadBackAtItsTempo) {
  const std::string through = "14:0";
  ut::PeerProcess dump({"aseqdump", "-p", through});
  ASSERT_TRUE(ut::runUntil(
      [&] { return dump.output().find("Waiting for data") != std::string::npos; }, 20s))
      << dump.output();
  blockOn(engine_.connectInput(PortId{through}));
  Gtk::Window& w = f_.mount(createTimingPanel, 1000, 1100);
  auto& panel = dynamic_cast<TimingPanel&>(f_.panel());
  auto* output = ut::findAs<DropDown>(w, "timing-clock-output");
  ASSERT_NE(output, nullptr);
  int index = -1;
  ASSERT_TRUE(ut::runUntil(
      [&] {
        for (int i = 0; i < output->size(); ++i)
          if (output->item(i).get_name() == "timing-clock-output-" + through) index = i;
        return index >= 0;
      },
      10s));
  output->choose(index);
  ut::findAs<Gtk::SpinButton>(w, "timing-clock-tempo")->set_value(120.0);
  // Through the actions: a pressed button waits for an idle main loop, and
  // the running clock keeps the main loop busy.
  ASSERT_TRUE(f_.actions().activate("timing.clock-start"));
  ASSERT_TRUE(ut::runUntil(
      [&] { return ut::textOf(w, "timing-clock-state").find("at 120.0 BPM") != std::string::npos; },
      10s))
      << ut::textOf(w, "timing-clock-state");
  // Ten seconds of clock, with the main loop (and the panel) running. Not
  // runFor: its wait for an idle loop never ends while a clock runs.
  auto spin = [](std::chrono::milliseconds d) { (void)ut::runUntil([] { return false; }, d); };
  spin(10s);
  // The emulated machine's timer loses ticks when the host is busy; the
  // generator makes up for them within about a second, so a reading taken
  // meanwhile may stand a few tenths off (the figure is printed below).
  ASSERT_TRUE(panel.shown() && panel.shown()->tempoBpm) << ut::textOf(w, "timing-tempo");
  const ClockReport running = *panel.shown();
  EXPECT_NEAR(*running.tempoBpm, 120.0, 1.2) << ut::textOf(w, "timing-tempo");
  ASSERT_TRUE(f_.actions().activate("timing.clock-stop"));
  ASSERT_TRUE(ut::runUntil([&] { return dump.output().find("Stop") != std::string::npos; }, 10s))
      << "aseqdump saw no Stop";
  spin(300ms);  // nothing may follow the Stop

  // aseqdump: one Start, the ticks, one Stop, in that order.
  const std::string out = dump.output();
  const std::size_t start = out.find("Start");
  const std::size_t stop = out.find("Stop");
  ASSERT_NE(start, std::string::npos) << out.substr(0, 2000);
  ASSERT_LT(start, stop);
  EXPECT_EQ(out.find("Start", start + 1), std::string::npos);
  EXPECT_EQ(out.find("Stop", stop + 1), std::string::npos);
  EXPECT_EQ(out.find("Clock", stop), std::string::npos) << "a tick after Stop";
  int dumped = 0;
  for (std::size_t at = out.find("Clock", start); at != std::string::npos && at < stop;
       at = out.find("Clock", at + 1))
    ++dumped;

  // The engine's kernel times of the same Start and Stop say how many ticks
  // fit between them: one at the Start, then one every 20.833 ms.
  std::int64_t startNs = 0, stopNs = 0, since = 0;
  int captured = 0;
  for (;;) {
    auto batch = blockOn(engine_.lastEvents(since));
    for (const RecordedEvent& e : batch) {
      since = e.seq;
      if (e.source != through || e.raw.empty() || !e.timeNs) continue;
      if (e.raw[0] == 0xFA) startNs = *e.timeNs;
      if (e.raw[0] == 0xFC) stopNs = *e.timeNs;
      if (e.raw[0] == 0xF8 && startNs && !stopNs) ++captured;
    }
    if (batch.size() < EngineClient::kEventBatch) break;
  }
  ASSERT_TRUE(startNs && stopNs);
  const double spanMs = static_cast<double>(stopNs - startNs) / 1e6;
  const double expected = spanMs / (60000.0 / (24.0 * 120.0)) + 1.0;
  std::printf("generator: %d ticks in aseqdump, %d captured, %.1f expected over %.1f ms; "
              "read back %.1f BPM, sigma %.4f ms, p-p %.4f ms\n",
              dumped, captured, expected, spanMs, running.tempoBpm.value_or(0.0),
              running.sigmaMs.value_or(-1.0), running.peakToPeakMs.value_or(-1.0));
  EXPECT_GT(spanMs, 9900.0);
  // Every tick the engine captured, aseqdump printed too.
  EXPECT_EQ(dumped, captured);
  // The count the span holds at 120 BPM, to 1 % (the emulated timer's
  // losses under load; on a quiet boot it is within one tick).
  EXPECT_NEAR(dumped, expected, std::max(1.5, expected * 0.01));
  blockOn(engine_.disconnectInput(PortId{through}));
}

// A latency run driven through the panel's controls and actions, from
// `output` back to `input`, with `dump` (aseqdump on the input side) seeing
// every probe go by: 0 lost, none out of order, and figures a software loop
// in one machine can have (far from any goal; printed for the notes).
void runLatency(ut::PanelFixture& f, const std::string& output, const std::string& input,
                bool notes, ut::PeerProcess& dump, const char* label) {
  Gtk::Widget& w = f.panel();
  auto& panel = dynamic_cast<TimingPanel&>(f.panel());
  auto choose = [&](const char* key, const std::string& id) {
    auto* d = ut::findAs<DropDown>(w, key);
    ASSERT_NE(d, nullptr);
    int index = -1;
    ASSERT_TRUE(ut::runUntil(
        [&] {
          for (int i = 0; i < d->size(); ++i)
            if (d->item(i).get_name() == std::string(key) + "-" + id) index = i;
          return index >= 0;
        },
        10s))
        << key << " " << id;
    d->choose(index);
  };
  choose("timing-latency-output", output);
  choose("timing-latency-input", input);
  ut::findAs<Gtk::SpinButton>(w, "timing-latency-count")->set_value(1000);
  ut::findAs<Gtk::SpinButton>(w, "timing-latency-warmup")->set_value(10);
  ut::findAs<Gtk::SpinButton>(w, "timing-latency-spacing")->set_value(3.0);
  ut::findAs<Gtk::CheckButton>(w, "timing-latency-notes")->set_active(notes);
  ASSERT_TRUE(f.actions().activate("timing.latency-start"));
  ASSERT_TRUE(ut::runUntil([&] { return panel.latency().running; }, 10s))
      << ut::textOf(w, "timing-latency-error");
  ASSERT_TRUE(ut::runUntil([&] { return panel.latency().state != LatencyState::idle &&
                                        !panel.latency().running; },
                           90s))
      << ut::textOf(w, "timing-latency-state");
  const TimingMemory::Latency& run = panel.latency();
  ASSERT_EQ(run.state, LatencyState::finished) << run.error;
  const LatencySummary s = summarizeLatency(latencyProbes(run), run.thresholdMs);
  std::printf("latency %s: n %d lost %d reordered %d min %.3f median %.3f mean %.3f p95 %.3f "
              "p99 %.3f max %.3f sd %.3f ms\n",
              label, s.n, s.lost, s.reordered, s.minMs.value_or(-1), s.medianMs.value_or(-1),
              s.meanMs.value_or(-1), s.p95Ms.value_or(-1), s.p99Ms.value_or(-1),
              s.maxMs.value_or(-1), s.sdMs.value_or(-1));
  EXPECT_EQ(s.sent, 1000);
  EXPECT_EQ(s.n, 1000);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.reordered, 0);
  ASSERT_TRUE(s.minMs && s.medianMs && s.maxMs);
  // A stamp the queue's clock set back (a late timer tick) is never shown
  // as a round trip below zero.
  EXPECT_GE(*s.minMs, 0.0);
  EXPECT_LT(*s.medianMs, 100.0);
  EXPECT_EQ(ut::textOf(w, "timing-latency-counts"), "n 1000 · lost 0 · reordered 0");
  // The peer saw every probe, warm-up included.
  const std::string kind = notes ? "Note on" : "System exclusive";
  ASSERT_TRUE(ut::runUntil(
      [&] {
        const std::string out = dump.output();
        int seen = 0;
        for (std::size_t at = out.find(kind); at != std::string::npos; at = out.find(kind, at + 1))
          ++seen;
        return seen >= 1010;
      },
      10s))
      << label << ": aseqdump saw fewer probes";
}

TEST_F(TimingSeqTest, LatencyRunsThroughMidiThroughAndALoopbackPairLoseNothing) {
  const LoopbackPair loop = blockOn(engine_.createLoopback("QVR Latency Test"));
  std::string dest;
  for (const PortInfo& o : blockOn(engine_.listOutputs()))
    if (o.name.ends_with("QVR Latency Test (dest)")) dest = o.id.value;
  ASSERT_FALSE(dest.empty());
  f_.mount(createTimingPanel, 1000, 1400);
  {
    ut::PeerProcess dump({"stdbuf", "-oL", "aseqdump", "-p", "14:0"});
    ASSERT_TRUE(ut::runUntil(
        [&] { return dump.output().find("Waiting for data") != std::string::npos; }, 20s));
    runLatency(f_, "14:0", "14:0", false, dump, "14:0 sysex");
  }
  {
    ut::PeerProcess dump({"stdbuf", "-oL", "aseqdump", "-p", loop.input.value});
    ASSERT_TRUE(ut::runUntil(
        [&] { return dump.output().find("Waiting for data") != std::string::npos; }, 20s));
    runLatency(f_, dest, loop.input.value, true, dump, "loopback note");
  }
  // The first run stays beside the second.
  EXPECT_EQ(dynamic_cast<TimingPanel&>(f_.panel()).latency().previous.size(), 1000u);
  blockOn(engine_.removeLoopback(loop.input));
}

TEST_F(TimingSeqTest, AClockWhoseOutputGoesAwayStopsAndThePanelSaysSo) {
  const LoopbackPair loop = blockOn(engine_.createLoopback("QVR Clock Gone Test"));
  std::string dest;
  for (const PortInfo& o : blockOn(engine_.listOutputs()))
    if (o.name.ends_with("QVR Clock Gone Test (dest)")) dest = o.id.value;
  ASSERT_FALSE(dest.empty());
  // Port notices reach the panel as the window passes them on.
  sigc::connection relay = engine_.signalNotice().connect([this](unsigned bits) {
    if (bits & notice::ports) f_.ticker.increment();
  });
  Gtk::Window& w = f_.mount(createTimingPanel, 1000, 1400);
  auto* output = ut::findAs<DropDown>(w, "timing-clock-output");
  int index = -1;
  ASSERT_TRUE(ut::runUntil(
      [&] {
        for (int i = 0; i < output->size(); ++i)
          if (output->item(i).get_name() == "timing-clock-output-" + dest) index = i;
        return index >= 0;
      },
      10s));
  output->choose(index);
  ASSERT_TRUE(f_.actions().activate("timing.clock-start"));
  ASSERT_TRUE(ut::runUntil(
      [&] { return ut::textOf(w, "timing-clock-state").find("at 120.0 BPM") != std::string::npos; },
      10s))
      << ut::textOf(w, "timing-clock-state");
  EXPECT_TRUE(blockOn(engine_.clockStatus()).running);
  blockOn(engine_.removeLoopback(loop.input));
  ASSERT_TRUE(ut::runUntil(
      [&] {
        return ut::textOf(w, "timing-clock-state") ==
               "The clock stopped: its output " + dest + " went away";
      },
      10s))
      << ut::textOf(w, "timing-clock-state");
  const ClockState state = blockOn(engine_.clockStatus());
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.gone.value, dest);
  EXPECT_TRUE(ut::findAs<Gtk::Button>(w, "timing-clock-start")->get_sensitive());
  EXPECT_FALSE(ut::findAs<Gtk::Button>(w, "timing-clock-stop")->get_sensitive());
  relay.disconnect();
}

}  // namespace
}  // namespace qvr::ui
