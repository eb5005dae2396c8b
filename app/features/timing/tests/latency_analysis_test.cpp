// Round-trip latency figures from given probes: the summary figures,
// nearest-rank percentiles, the verdict at the edges of the threshold, a
// histogram that keeps far outliers out of its scale, and the CSV text.
#include "app/features/timing/latency_analysis.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace qvr::ui {
namespace {

std::vector<LatencyProbe> probes(const std::vector<double>& ms) {
  std::vector<LatencyProbe> out;
  // The size is read before the push, so ids run 1, 2, 3 in send order; no probe starts out lost
  // or reordered.
  for (double v : ms) out.push_back({static_cast<int>(out.size()) + 1, v, false});
  return out;
}

TEST(LatencySummary, FiguresOfARunWithALostAndAReorderedProbe) {
  auto run = probes({4, 1, 3, 2, 5, 6, 7, 8, 9, 10});
  run[2].reordered = true;
  // Inserting at index 5 leaves the probe marked at index 2 in place. With no latency, this one
  // counts in sent but not in n or any figure.
  run.insert(run.begin() + 5, LatencyProbe{99, std::nullopt, false});
  const LatencySummary s = summarizeLatency(run, 6.0);
  EXPECT_EQ(s.sent, 11);
  EXPECT_EQ(s.n, 10);
  EXPECT_EQ(s.lost, 1);
  EXPECT_EQ(s.reordered, 1);
  EXPECT_DOUBLE_EQ(*s.minMs, 1.0);
  EXPECT_DOUBLE_EQ(*s.maxMs, 10.0);
  EXPECT_DOUBLE_EQ(*s.meanMs, 5.5);
  EXPECT_DOUBLE_EQ(*s.medianMs, 5.5);
  // Nearest rank takes a real sample: 0.95 * 10 = 9.5 rounds up to rank 10, the value 10.
  EXPECT_DOUBLE_EQ(*s.p95Ms, 10.0);
  // Sample deviation, dividing by n - 1: the squares sum to 82.5, and sqrt(82.5 / 9) = 3.02765.
  EXPECT_NEAR(*s.sdMs, 3.02765, 1e-5);
  // A lost probe fails the run whatever the figures.
  EXPECT_EQ(s.passed, std::optional<bool>(false));
  // Each returned probe must land in exactly one bin or outlier count, and the lost one in none.
  int binned = s.histogram.underflow + s.histogram.overflow;
  for (int b : s.histogram.bins) binned += b;
  EXPECT_EQ(binned, 10);
}

TEST(LatencySummary, PercentilesAreNearestRank) {
  std::vector<double> ms;
  for (int i = 1000; i >= 1; --i) ms.push_back(i * 0.01);  // sent in reverse
  const LatencySummary s = summarizeLatency(probes(ms), 6.0);
  EXPECT_DOUBLE_EQ(*s.p95Ms, 9.50);
  EXPECT_DOUBLE_EQ(*s.p99Ms, 9.90);
  // Unlike the percentiles, the median of an even count averages the two middle values, ranks 500
  // and 501.
  EXPECT_DOUBLE_EQ(*s.medianMs, (5.00 + 5.01) / 2);
}

TEST(LatencySummary, VerdictAgainstTheThreshold) {
  struct Case {
    std::vector<double> ms;
    double threshold;
    std::optional<bool> passed;
  };
  const std::vector<Case> cases = {
      {{1.0, 1.2, 0.9}, 6.0, true},
      {{1.0, 6.0}, 6.0, true},    // at the threshold passes
      {{1.0, 6.01}, 6.0, false},  // p99 of two values is the larger
      {{0.5, 0.6}, 0.55, false},
      {{}, 6.0, std::nullopt},  // nothing came back: no verdict
  };
  for (const Case& c : cases) {
    const LatencySummary s = summarizeLatency(probes(c.ms), c.threshold);
    EXPECT_EQ(s.passed, c.passed) << c.ms.size() << " values, threshold " << c.threshold;
  }
  EXPECT_FALSE(summarizeLatency({}, 6.0).minMs);
  // DIN MIDI sends 10 bits per byte at 31250 baud, 0.32 ms each, so 3 bytes take 0.96 ms.
  EXPECT_DOUBLE_EQ(dinFloorMs(3), 0.96);
}

TEST(LatencyHistogram, FarOutliersCountAsOverflowAndTheBulkKeepsItsBins) {
  std::mt19937 rng(5);
  std::normal_distribution<double> around(1.0, 0.05);
  std::vector<double> ms;
  for (int i = 0; i < 999; ++i) ms.push_back(around(rng));
  ms.push_back(50.0);
  const Histogram h = latencyHistogram(ms);
  EXPECT_EQ(h.overflow, 1);
  EXPECT_EQ(h.underflow, 0);
  EXPECT_GE(h.bins.size(), 10u) << "the outlier squashed the bulk";
  // The upper edge of the last bin stays near the bulk, which a scale stretched to 50 would not.
  EXPECT_LT(h.low + h.width * static_cast<double>(h.bins.size()), 2.0);
  // Underflow was checked to be 0 above, so bins and overflow alone must account for all 1000
  // values.
  EXPECT_EQ(std::accumulate(h.bins.begin(), h.bins.end(), 0) + h.overflow, 1000);
}

TEST(LatencyCsv, SamplesThenSummary) {
  // With 0.5 and 0.75 returned, p99 is well within 6 ms; the lost probe alone makes the result
  // fail.
  std::vector<LatencyProbe> run = {{1, 0.5, false}, {2, std::nullopt, false}, {3, 0.75, true}};
  const std::string csv = latencyCsv(run, summarizeLatency(run, 6.0));
  EXPECT_EQ(csv,
            "probe,latency_ms,status\n"
            "1,0.500,ok\n"
            "2,,lost\n"
            "3,0.750,reordered\n"
            "\n"
            "figure,value\n"
            "sent,3\nn,2\nlost,1\nreordered,1\n"
            "min_ms,0.500\nmean_ms,0.625\nmedian_ms,0.625\np95_ms,0.750\np99_ms,0.750\n"
            "max_ms,0.750\nsd_ms,0.177\nthreshold_ms,6.000\nresult,fail\n");
}

}  // namespace
}  // namespace qvr::ui
