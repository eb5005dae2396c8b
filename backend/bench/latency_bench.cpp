// Round-trip latency of the engine's prober (AlsaBackend::start_latency)
// through "Midi Through" 14:0 and through a loopback pair of ours, beside
// the minimal C prober min_prober (one client, direct output, blocking input
// with real-time stamps) in the same boot. Needs a real sequencer (run it
// inside tools/vm/seqvm.sh):
//
//   bash tools/vm/seqvm.sh build/backend/backend_latency_bench [rounds] [probes]
//
// Each round runs, for each loop, 1 000 probes (3 ms apart, SysEx) of ours
// and then of the yardstick; the figures are each one's median and p99
// (nearest rank) and lost, and at the end the medians over the rounds and
// their ratios. Nothing here is a test and nothing fails on a figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/src/alsa_backend.h"

namespace {

struct Figures {
  int n = 0;
  int lost = 0;
  double median = 0;
  double p99 = 0;
};

double rank(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(std::max(1.0, std::ceil(p * static_cast<double>(v.size()))));
  return v[std::min(k, v.size()) - 1];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figures ours(qvr::AlsaBackend& backend, const std::string& out, const std::string& in, int probes) {
  qvr::LatencyRun run;
  run.output = out;
  run.input = in;
  run.count = static_cast<uint32_t>(probes);
  run.warmup = 10;
  run.spacing_us = 3000;
  Figures f;
  if (!backend.start_latency(run)) {
    std::fprintf(stderr, "start_latency failed for %s -> %s\n", out.c_str(), in.c_str());
    return f;
  }
  qvr::LatencyStatus s;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = backend.latency_status(0);
  } while (s.state == qvr::LatencyRunState::running);
  std::vector<double> ms;
  for (const auto& a : s.arrivals) ms.push_back(static_cast<double>(a.ns) / 1e6);
  f.n = static_cast<int>(ms.size());
  f.lost = static_cast<int>(s.judged) - f.n;
  f.median = rank(ms, 0.5);
  f.p99 = rank(ms, 0.99);
  return f;
}

Figures yardstick(const std::string& prober, const std::string& out, const std::string& in,
                  int probes) {
  Figures f;
  const std::string command = prober + " " + out + " " + in + " " + std::to_string(probes) + " 3";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return f;
  if (std::fscanf(p, "n=%d lost=%d median=%lf p99=%lf", &f.n, &f.lost, &f.median, &f.p99) != 4) {
    std::fprintf(stderr, "min_prober gave no figures\n");
  }
  ::pclose(p);
  return f;
}

std::string here() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int probes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string prober = here() + "/min_prober";
  qvr::AlsaBackend backend("default");
  auto pair = backend.create_loopback("latency bench");
  if (!pair) {
    std::fprintf(stderr, "no loopback pair: %s\n", pair.error().display().c_str());
    return 1;
  }
  struct Loop {
    const char* name;
    std::string out, in;
    std::vector<double> oursMedian, oursP99, yardMedian, yardP99;
    int oursLost = 0, yardLost = 0;
  };
  std::vector<Loop> loops = {{"14:0", "14:0", "14:0", {}, {}, {}, {}},
                             {"loopback pair", pair.value().second, pair.value().first, {}, {}, {}, {}}};
  for (int r = 1; r <= rounds; ++r) {
    for (Loop& l : loops) {
      const Figures a = ours(backend, l.out, l.in, probes);
      const Figures b = yardstick(prober, l.out, l.in, probes);
      std::printf("round %d %-13s ours: n %d lost %d median %.4f p99 %.4f | min_prober: n %d lost %d "
                  "median %.4f p99 %.4f ms\n",
                  r, l.name, a.n, a.lost, a.median, a.p99, b.n, b.lost, b.median, b.p99);
      l.oursMedian.push_back(a.median);
      l.oursP99.push_back(a.p99);
      l.yardMedian.push_back(b.median);
      l.yardP99.push_back(b.p99);
      l.oursLost += a.lost;
      l.yardLost += b.lost;
    }
  }
  for (const Loop& l : loops) {
    const double om = median(l.oursMedian), op = median(l.oursP99);
    const double ym = median(l.yardMedian), yp = median(l.yardP99);
    std::printf("%-13s median ours %.4f / min_prober %.4f ms (ratio %.2f); p99 ours %.4f / "
                "min_prober %.4f ms (ratio %.2f); lost ours %d, min_prober %d over %d rounds\n",
                l.name, om, ym, ym > 0 ? om / ym : 0.0, op, yp, yp > 0 ? op / yp : 0.0, l.oursLost,
                l.yardLost, rounds);
  }
  (void)backend.remove_loopback(pair.value().first);
  backend.shutdown();
  return 0;
}
