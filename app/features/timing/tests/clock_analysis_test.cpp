// The clock analyser on event lists built here: tempo, jitter, drift,
// dropouts and bursts, a gap, transport and song position, and the
// histogram's bins.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <random>

#include "app/features/timing/clock_analysis.h"

namespace qvr::ui {
namespace {

constexpr std::int64_t kT0 = 1'767'225'600'000'000'000;  // any epoch time

double intervalNs(double bpm) {
  return 60e9 / (24.0 * bpm);
}

RecordedEvent message(Bytes raw, double atNs, std::string source = "20:0") {
  RecordedEvent e;
  e.raw = std::move(raw);
  e.kind = (e.raw[0] & 0xF0) == 0xF0 ? "system_realtime" : "note_on";
  e.type = parseEventKind(e.kind);
  e.source = std::move(source);
  e.timeNs = kT0 + static_cast<std::int64_t>(std::llround(atNs));
  return e;
}

// Builds a stream of events in time order.
struct Stream {
  std::vector<RecordedEvent> events;
  double now = 0.0;  // ns after kT0

  // `count` clocks at `bpm`, the first one interval after the last event.
  Stream& clocks(int count, double bpm, double jitterSigmaNs = 0.0, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, jitterSigmaNs > 0 ? jitterSigmaNs : 1.0);
    for (int i = 0; i < count; ++i) {
      now += intervalNs(bpm);
      const double j = jitterSigmaNs > 0 ? noise(rng) : 0.0;
      events.push_back(message({0xF8}, now + j));
    }
    return *this;
  }
  Stream& at(Bytes raw, double afterNs = 0.0, std::string source = "20:0") {
    now += afterNs;
    events.push_back(message(std::move(raw), now, std::move(source)));
    return *this;
  }
  ClockAnalyser run() const {
    ClockAnalyser a;
    for (const RecordedEvent& e : events) a.add(e);
    return a;
  }
};

ClockReport reportOf(const Stream& s, std::optional<double> nominal = std::nullopt) {
  ClockAnalyser a = s.run();
  auto r = a.report("20:0", nominal);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ClockReport{});
}

struct TempoCase {
  std::string name;
  std::function<Stream()> build;
  double tempo;
  std::optional<double> lastBeat;
  int dropouts;
  int bursts;
};

class TempoTest : public ::testing::TestWithParam<TempoCase> {};

TEST_P(TempoTest, TempoAndIrregularIntervals) {
  const TempoCase& c = GetParam();
  ClockReport r = reportOf(c.build());
  ASSERT_TRUE(r.tempoBpm.has_value());
  EXPECT_DOUBLE_EQ(*r.tempoBpm, c.tempo);
  if (c.lastBeat) {
    ASSERT_TRUE(r.lastBeatBpm.has_value());
    EXPECT_NEAR(*r.lastBeatBpm, *c.lastBeat, 0.05);
  }
  EXPECT_EQ(r.dropouts, c.dropouts);
  EXPECT_EQ(r.bursts, c.bursts);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TempoTest,
    ::testing::Values(
        TempoCase{"steady120", [] { return Stream().clocks(24 * 8, 120.0); }, 120.0, 120.0, 0, 0},
        // Notes between the clocks, and another port's clock, change nothing.
        TempoCase{"interleavedNotes",
                  [] {
                    Stream s;
                    for (int i = 0; i < 96; ++i) {
                      s.clocks(1, 120.0);
                      s.events.push_back(message({0x90, 60, 100}, s.now + 3e6));
                      s.events.push_back(message({0xF8}, s.now + 5e6, "24:0"));
                    }
                    return s;
                  },
                  120.0, 120.0, 0, 0},
        // 120 → 140: the tempo is the new one within one beat of the change.
        TempoCase{"tempoChange", [] { return Stream().clocks(96, 120.0).clocks(24, 140.0); },
                  140.0, 140.0, 0, 0},
        // Half a beat after the change the median already follows it.
        TempoCase{"tempoChangeHalfBeat", [] { return Stream().clocks(96, 120.0).clocks(13, 140.0); },
                  140.0, std::nullopt, 0, 0},
        // A jittered clock keeps its tempo to 0.1 BPM.
        TempoCase{"jittered", [] { return Stream().clocks(24 * 16, 120.0, 300e3, 7); }, 120.0,
                  std::nullopt, 0, 0},
        // Every beat, three clocks come 1 ms apart and the next after a long
        // wait (a sender that fills up and flushes): 2 bursts, 1 dropout each.
        TempoCase{"bursts",
                  [] {
                    Stream s;
                    s.clocks(24, 120.0);
                    for (int beat = 0; beat < 4; ++beat) {
                      s.clocks(20, 120.0);
                      s.at({0xF8}, 1e6).at({0xF8}, 1e6);
                      s.at({0xF8}, 3 * intervalNs(120.0) - 2e6);
                    }
                    return s;
                  },
                  120.0, std::nullopt, 4, 8},
        // A missing clock is one dropout, the tempo stays.
        TempoCase{"dropout",
                  [] {
                    Stream s;
                    s.clocks(48, 120.0);
                    s.now += intervalNs(120.0);
                    return s.clocks(48, 120.0);
                  },
                  120.0, 120.0, 1, 0}),
    [](const auto& info) { return info.param.name; });

// The jitter σ is that of the intervals of the events' own times.
TEST(ClockJitter, SigmaMatchesIndependentFigure) {
  Stream s;
  s.clocks(24 * 8, 120.0, 400e3, 42);  // last 192 intervals = the window
  ClockReport r = reportOf(s);
  std::vector<double> iv;
  for (std::size_t i = 1; i < s.events.size(); ++i)
    iv.push_back(static_cast<double>(*s.events[i].timeNs - *s.events[i - 1].timeNs) / 1e6);
  const double mean = std::accumulate(iv.begin(), iv.end(), 0.0) / static_cast<double>(iv.size());
  double sq = 0.0;
  double lo = iv[0];
  double hi = iv[0];
  for (double v : iv) {
    sq += (v - mean) * (v - mean);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double sigma = std::sqrt(sq / static_cast<double>(iv.size() - 1));
  ASSERT_TRUE(r.sigmaMs && r.peakToPeakMs && r.p99Ms && r.sigmaPercent);
  EXPECT_NEAR(*r.sigmaMs, sigma, sigma * 0.01);
  EXPECT_NEAR(*r.peakToPeakMs, hi - lo, 1e-5);
  EXPECT_GT(*r.p99Ms, *r.sigmaMs);
  EXPECT_LE(*r.p99Ms, *r.peakToPeakMs);
  // 120 BPM: the nominal interval is 20.8333 ms.
  EXPECT_NEAR(*r.sigmaPercent, *r.sigmaMs / (60000.0 / 24 / 120) * 100, 1e-9);
  EXPECT_EQ(r.windowMs.size(), ClockMeter::kJitterWindow - 1);
  EXPECT_EQ(r.recentMs.size(), ClockMeter::kRecent - 1);
}

TEST(ClockDrift, AgainstTypedAndDefaultNominal) {
  // 100 ppm fast: 120.012 BPM.
  Stream s;
  s.clocks(24 * 8, 120.012);
  ClockReport typed = reportOf(s, 120.0);
  ASSERT_TRUE(typed.driftPpm);
  EXPECT_NEAR(*typed.driftPpm, 100.0, 1.0);
  EXPECT_DOUBLE_EQ(*typed.nominalBpm, 120.0);
  // Without a typed tempo the nominal one is the nearest 0.1 BPM: 120.0.
  ClockReport byDefault = reportOf(s);
  EXPECT_DOUBLE_EQ(*byDefault.nominalBpm, 120.0);
  EXPECT_NEAR(*byDefault.driftPpm, 100.0, 1.0);
  // A typed 121 BPM: the clock is about 0.8 % slow.
  EXPECT_NEAR(*reportOf(s, 121.0).driftPpm, (120.012 / 121.0 - 1.0) * 1e6, 1.0);
}

TEST(ClockGap, PauseShowsNoTempoAndStartsANewMeasurement) {
  Stream s;
  s.clocks(48, 120.0);
  ClockAnalyser a = s.run();
  const std::int64_t last = *s.events.back().timeNs;
  EXPECT_TRUE(a.report("20:0", {}, last + 900'000'000)->tempoBpm);
  ClockReport paused = *a.report("20:0", {}, last + 1'100'000'000);
  EXPECT_TRUE(paused.paused);
  EXPECT_FALSE(paused.tempoBpm);
  EXPECT_FALSE(paused.sigmaMs);

  // The clock comes back after 2 s at 100 BPM: no interval spans the gap.
  s.now += 2e9;
  s.clocks(30, 100.0);
  ClockReport back = reportOf(s);
  EXPECT_EQ(back.clocks, 30);
  EXPECT_EQ(back.intervals, 29);
  EXPECT_DOUBLE_EQ(*back.tempoBpm, 100.0);
  EXPECT_EQ(back.dropouts, 0);
  EXPECT_FALSE(back.paused);
}

TEST(ClockTransport, StartStopContinueAndSongPosition) {
  Stream s;
  s.clocks(30, 120.0);
  EXPECT_EQ(reportOf(s).transport, Transport::unknown);
  EXPECT_FALSE(reportOf(s).songPosition);

  // Start: a new measurement from the song's beginning.
  s.at({0xFA}, 1e6);
  ClockReport started = reportOf(s);
  EXPECT_EQ(started.transport, Transport::playing);
  EXPECT_EQ(started.clocks, 0);
  EXPECT_FALSE(started.tempoBpm);
  EXPECT_EQ(started.songPosition, 0);

  s.clocks(6 * 5 + 3, 120.0);  // five sixteenths and a half
  EXPECT_EQ(reportOf(s).songPosition, 5);
  s.at({0xFC}, 1e6);
  ClockReport stopped = reportOf(s);
  EXPECT_EQ(stopped.transport, Transport::stopped);
  // Clocks while stopped do not move the song on.
  s.clocks(12, 120.0);
  EXPECT_EQ(reportOf(s).songPosition, 5);
  EXPECT_DOUBLE_EQ(*reportOf(s).tempoBpm, 120.0);
  EXPECT_EQ(reportOf(s).clocks, 33 + 12);  // Stop keeps the measurement

  // Song Position 37 (LSB 37, MSB 0), Continue, 12 clocks: 39 = 3:2:4.
  s.at({0xF2, 37, 0}, 1e6).at({0xFB}, 1e6).clocks(12, 120.0);
  ClockReport moved = reportOf(s);
  EXPECT_EQ(moved.transport, Transport::playing);
  EXPECT_EQ(moved.songPosition, 39);
  EXPECT_EQ(formatSongPosition(*moved.songPosition), "3:2:4");
  // A 14-bit position: 0x10 | 0x02 << 7 = 272 sixteenths = bar 18.
  s.at({0xF2, 0x10, 0x02}, 1e6);
  EXPECT_EQ(formatSongPosition(*reportOf(s).songPosition), "18:1:1");
}

TEST(ClockAnalyserPorts, OnlyCapturedTimedClocksCount) {
  ClockAnalyser a;
  RecordedEvent sent = message({0xF8}, 0.0, "MIDI Velmora");
  sent.destination = "14:0";
  a.add(sent);
  RecordedEvent untimed = message({0xF8}, 0.0, "30:0");
  untimed.timeNs.reset();
  a.add(untimed);
  a.add(message({0x90, 60, 1}, 0.0, "31:0"));
  a.add(message({0xFA}, 0.0, "32:0"));  // transport without clock: not listed
  a.add(message({0xF8}, 0.0, "20:0"));
  EXPECT_EQ(a.ports(), std::vector<std::string>{"20:0"});
  EXPECT_FALSE(a.report("31:0", {}));
  EXPECT_EQ(a.report("20:0", {})->clocks, 1);
  EXPECT_FALSE(a.report("20:0", {})->tempoBpm);
}

TEST(ScottHistogram, BinsFromTheData) {
  EXPECT_TRUE(scottHistogram({}).bins.empty());
  // One value: one bin holding it.
  Histogram one = scottHistogram({2.0, 2.0});
  ASSERT_EQ(one.bins.size(), 1u);
  EXPECT_EQ(one.bins[0], 2);
  // 0..99: σ = 29.01, width = 3.49 · 29.01 · 100^(-1/3) = 21.8 → 5 bins of 19.8.
  std::vector<double> v(100);
  std::iota(v.begin(), v.end(), 0.0);
  Histogram h = scottHistogram(v);
  ASSERT_EQ(h.bins.size(), 5u);
  EXPECT_DOUBLE_EQ(h.low, 0.0);
  EXPECT_NEAR(h.width, 99.0 / 5, 1e-12);
  EXPECT_EQ(std::accumulate(h.bins.begin(), h.bins.end(), 0), 100);
  EXPECT_EQ(h.bins.back(), 20);  // the maximum falls in the last bin
  EXPECT_EQ(h.underflow + h.overflow, 0);
  // The bin count is capped.
  EXPECT_EQ(scottHistogram(v, 3).bins.size(), 3u);
}

}  // namespace
}  // namespace qvr::ui
