/*
 * Turns a run's probes into summary figures, a histogram and CSV text. summarizeLatency separates
 * lost probes from returned ones, sorts the latencies for the order statistics, and passes them to
 * latencyHistogram, which sets far outliers aside before scottHistogram chooses the bins.
 * latencyCsv only formats: it expects the summary to come from the same probes and does not check
 * that.
 */
#include "app/features/timing/latency_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qvr::ui {

namespace {

// Nearest rank: the smallest value with at least p of the values at or
// below it.
double rank(const std::vector<double>& sorted, double p) {
  // Needs a non-empty, ascending list. For 10 values, p = 0.95 gives ceil(9.5) = 10, the largest;
  // p = 0.01 gives rank 1, the smallest.
  const auto n = static_cast<double>(sorted.size());
  const auto k = static_cast<std::size_t>(std::max(1.0, std::ceil(p * n)));
  return sorted[std::min(k, sorted.size()) - 1];
}

}  // namespace

Histogram latencyHistogram(const std::vector<double>& values, int maxBins) {
  if (values.size() < 3) return scottHistogram(values, maxBins);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double median = rank(sorted, 0.5);
  // With median 5, p1 4 and p99 7 the limits are 1 and 13, unless the data ends sooner. Below 100
  // values p1 is the minimum and p99 the maximum, so nothing is cut.
  const double low = std::max(sorted.front(), median - 4.0 * (median - rank(sorted, 0.01)));
  const double high = std::min(sorted.back(), median + 4.0 * (rank(sorted, 0.99) - median));
  std::vector<double> bulk;
  int under = 0, over = 0;
  for (double v : values) {
    if (v < low)
      ++under;
    else if (v > high)
      ++over;
    else
      bulk.push_back(v);
  }
  // The median lies within the limits, so bulk is never empty.
  Histogram h = scottHistogram(bulk, maxBins);
  h.underflow += under;
  h.overflow += over;
  return h;
}

LatencySummary summarizeLatency(const std::vector<LatencyProbe>& probes, double thresholdMs) {
  LatencySummary s;
  s.thresholdMs = thresholdMs;
  s.sent = static_cast<int>(probes.size());
  std::vector<double> values;
  for (const LatencyProbe& p : probes) {
    if (!p.ms) {
      ++s.lost;
      continue;
    }
    values.push_back(*p.ms);
    if (p.reordered) ++s.reordered;
  }
  s.n = static_cast<int>(values.size());
  // Leaves the figures and the verdict unset, even if every probe was lost, and keeps front() and
  // rank() off an empty list.
  if (values.empty()) return s;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / n;
  double sq = 0.0;
  for (double v : sorted) sq += (v - mean) * (v - mean);
  s.minMs = sorted.front();
  s.maxMs = sorted.back();
  s.meanMs = mean;
  // An even count averages the middle pair: 1, 2, 3, 4 gives 2.5, where rank(sorted, 0.5) would
  // give 2.
  s.medianMs = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                 : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  s.p95Ms = rank(sorted, 0.95);
  s.p99Ms = rank(sorted, 0.99);
  // Sample deviation, dividing by n - 1; a single value would make that 0 / 0.
  s.sdMs = sorted.size() > 1 ? std::sqrt(sq / (n - 1.0)) : 0.0;
  s.histogram = latencyHistogram(values);
  s.passed = s.lost == 0 && *s.p99Ms <= thresholdMs;
  return s;
}

std::string latencyCsv(const std::vector<LatencyProbe>& probes, const LatencySummary& summary) {
  std::string out = "probe,latency_ms,status\n";
  for (const LatencyProbe& p : probes) {
    // Lost is tested first, so a reordered flag on a lost probe is ignored, as in
    // summarizeLatency.
    const char* status = !p.ms ? "lost" : p.reordered ? "reordered" : "ok";
    out += p.ms ? fmt::format("{},{:.3f},{}\n", p.id, *p.ms, status)
                : fmt::format("{},,{}\n", p.id, status);
  }
  out += "\nfigure,value\n";
  out += fmt::format("sent,{}\nn,{}\nlost,{}\nreordered,{}\n", summary.sent, summary.n,
                     summary.lost, summary.reordered);
  auto ms = [&](const char* name, const std::optional<double>& v) {
    out += v ? fmt::format("{},{:.3f}\n", name, *v) : fmt::format("{},\n", name);
  };
  ms("min_ms", summary.minMs);
  ms("mean_ms", summary.meanMs);
  ms("median_ms", summary.medianMs);
  ms("p95_ms", summary.p95Ms);
  ms("p99_ms", summary.p99Ms);
  ms("max_ms", summary.maxMs);
  ms("sd_ms", summary.sdMs);
  out += fmt::format("threshold_ms,{:.3f}\n", summary.thresholdMs);
  // Without a verdict the value stays empty, so it reads as neither pass nor fail.
  out += fmt::format("result,{}\n", !summary.passed ? "" : *summary.passed ? "pass" : "fail");
  return out;
}

}  // namespace qvr::ui
