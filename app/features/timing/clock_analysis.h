// Analysis of MIDI clock (Timing Clock, 24 per quarter note) per input port,
// from each event's own kernel time: tempo, jitter, drift, dropouts and
// bursts, transport state and song position. Widget-free, so that it is
// tested on plain event lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"

namespace qvr::ui {

enum class Transport { unknown, playing, stopped };

// A histogram of values with bins of equal width from `low`; values outside
// [low, low + width * bins) count in underflow / overflow.
struct Histogram {
  double low = 0.0;
  double width = 0.0;
  std::vector<int> bins;
  int underflow = 0;
  int overflow = 0;
};

// Bins by Scott's rule (width 3.49·σ·n^(-1/3)) over [min, max], at least one
// and at most `maxBins`; an empty input gives no bins.
Histogram scottHistogram(const std::vector<double>& values, int maxBins = 40);

// What one port's clock shows. Times are milliseconds, tempos BPM.
struct ClockReport {
  std::string port;
  // Clocks (and intervals) of the current measurement.
  int clocks = 0;
  int intervals = 0;
  // Median-based tempo to 0.1 BPM (see ClockMeter::tempoIntervalNs); none
  // before the second clock or once the clock has paused.
  std::optional<double> tempoBpm;
  // The tempo of the last complete beat (its 24 intervals' sum).
  std::optional<double> lastBeatBpm;
  // The tempo the drift and the percentages are measured against: the
  // user's, else the measured tempo rounded to 0.1 BPM.
  std::optional<double> nominalBpm;
  // Jitter of the tick intervals (dropouts and bursts left out): standard
  // deviation, 99th percentile of |interval − mean|, max − min.
  std::optional<double> sigmaMs;
  std::optional<double> p99Ms;
  std::optional<double> peakToPeakMs;
  // The same three in % of the nominal interval.
  std::optional<double> sigmaPercent;
  std::optional<double> p99Percent;
  std::optional<double> peakToPeakPercent;
  // (nominal interval / mean interval − 1) · 10⁶: positive when the clock
  // runs fast.
  std::optional<double> driftPpm;
  int dropouts = 0;  // intervals longer than 1.5 × the median
  int bursts = 0;    // intervals shorter than 0.5 × the median
  Transport transport = Transport::unknown;
  // Sixteenths since the song's start (Song Position, then 6 clocks each
  // while playing); none before a Start or a Song Position.
  std::optional<int> songPosition;
  // The last tick intervals, oldest first (for the strip chart).
  std::vector<double> recentMs;
  // The jitter window's intervals, oldest first (for the histogram).
  std::vector<double> windowMs;
  bool paused = false;  // no clock for more than the gap limit
};

// "bars:beats:sixteenths" in 4/4, counted from 1: 0 → "1:1:1".
std::string formatSongPosition(int sixteenths);

// One input port's clock.
class ClockMeter {
 public:
  static constexpr std::int64_t kGapNs = 1'000'000'000;  // a longer pause starts anew
  static constexpr std::size_t kTempoWindow = 24;        // one beat
  static constexpr std::size_t kJitterWindow = 192;      // eight beats
  static constexpr std::size_t kRecent = 192;            // tempo and strip chart

  // One event of this port (anything but clock, transport and Song
  // Position is ignored).
  void add(const RecordedEvent& event, std::int64_t timeNs);
  // The figures at `nowNs` (the last event's time if none is given).
  ClockReport report(std::optional<double> nominalBpm, std::optional<std::int64_t> nowNs) const;
  bool hasClock() const { return sawClock_; }

 private:
  void restart();
  void clock(std::int64_t timeNs);
  double medianNs() const;
  double tempoIntervalNs() const;

  bool sawClock_ = false;
  std::optional<std::int64_t> lastClockNs_;
  int clocks_ = 0;
  std::deque<double> tempo_;   // last kTempoWindow intervals, ns
  std::deque<double> jitter_;  // last kJitterWindow regular intervals, ns
  std::deque<double> recent_;  // last kRecent intervals, ns
  // The measurement's intervals that were neither dropouts nor bursts (the
  // drift's mean), ns.
  std::int64_t intervalSum_ = 0;
  int intervals_ = 0;
  int dropouts_ = 0;
  int bursts_ = 0;
  Transport transport_ = Transport::unknown;
  std::optional<int> songPosition_;
  int clocksSincePosition_ = 0;
  std::int64_t lastEventNs_ = 0;
};

// Every input port's clock meter, by port id, in port order.
class ClockAnalyser {
 public:
  // Captured events only (sent messages carry a destination); events
  // without a time are skipped.
  void add(const RecordedEvent& event);
  void clear() { meters_.clear(); }
  // Ports that sent at least one clock.
  std::vector<std::string> ports() const;
  std::optional<ClockReport> report(const std::string& port, std::optional<double> nominalBpm,
                                    std::optional<std::int64_t> nowNs = std::nullopt) const;

 private:
  std::map<std::string, ClockMeter> meters_;
};

}  // namespace qvr::ui
