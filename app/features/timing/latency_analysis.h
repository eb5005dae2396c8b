// Round-trip latency figures from a run's probes, without widgets: the
// summary (n, lost, reordered, min, mean, median, p95, p99, max, standard
// deviation), a histogram whose bins come from the data, the pass/fail
// verdict against a threshold, the physical floor of a DIN link, and the
// CSV text of the samples and the summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/features/timing/clock_analysis.h"

namespace qvr::ui {

// One probe of a run, in the order it was sent.
struct LatencyProbe {
  int id = 0;
  // Out and back, in milliseconds; none when it never came back.
  std::optional<double> ms;
  // It came back after a probe sent later than it.
  bool reordered = false;
};

struct LatencySummary {
  int sent = 0;
  int n = 0;  // probes that came back
  int lost = 0;
  int reordered = 0;
  // None while no probe came back.
  std::optional<double> minMs, meanMs, medianMs, p95Ms, p99Ms, maxMs, sdMs;
  Histogram histogram;
  double thresholdMs = 6.0;
  // p99 at or below the threshold, and no probe lost; none without samples.
  std::optional<bool> passed;
};

// The DIN link's floor: 320 µs per byte (31 250 baud, 10 bits a byte).
inline constexpr double kDinMsPerByte = 0.32;
inline double dinFloorMs(int bytes) {
  return kDinMsPerByte * bytes;
}

// Percentiles by nearest rank over sorted values.
LatencySummary summarizeLatency(const std::vector<LatencyProbe>& probes, double thresholdMs);

// Bins by Scott's rule over the bulk of the values: from
// max(min, median - 4·(median - p1)) to min(max, median + 4·(p99 - median)),
// so that a few far outliers do not squash the rest into one bar; values
// outside count in underflow / overflow.
Histogram latencyHistogram(const std::vector<double>& values, int maxBins = 40);

// "probe,latency_ms,status" and one line per probe (status ok, lost or
// reordered; no latency for a lost one), a blank line, then "figure,value"
// and one line per summary figure. Numbers with a decimal point, three
// decimals for milliseconds.
std::string latencyCsv(const std::vector<LatencyProbe>& probes, const LatencySummary& summary);

}  // namespace qvr::ui
