// Throughput and CPU cost of an input connection, side by side with aseqdump
// on the same traffic. Needs a real sequencer (run it inside tools/vm/seqvm.sh):
//
//   bash tools/vm/seqvm.sh build/backend/backend_seq_bench
//
// A sender thread floods "Midi Through" 14:0 with control changes at a ladder
// of paced rates and finally unpaced; at each step it reports how many
// messages reached our ingest channel and how many aseqdump printed. Then, on
// one lossless run, the CPU time per message of our reader thread against
// aseqdump's. Figures are medians/ratios of one boot; nothing here is a test.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/src/alsa_backend.h"
#include "backend/tests/seq_support.h"

using namespace std::chrono;
using qvr::Bytes;

namespace {

constexpr const char* kThrough = "14:0";
size_t g_send_retries = 0;

// CPU time of one thread in nanoseconds (first field of schedstat).
uint64_t cpu_ns(const std::string& schedstat_path) {
  unsigned long long ns = 0;
  if (FILE* f = std::fopen(schedstat_path.c_str(), "r")) {
    if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return ns;
}

// The task id of our reader thread, found by its name.
std::string reader_tid() {
  std::string found;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string comm =
          qvr::test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (comm.rfind("qvr-seq-reader", 0) == 0) found = e->d_name;
    }
    closedir(d);
  }
  return found;
}

// Sends `count` control changes to 14:0 at `rate` per second (0: unpaced).
// Returns the seconds the sending took.
double flood(qvr::test::Peer& peer, size_t count, double rate) {
  const auto start = steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (rate > 0 && i % 16 == 0) {
      const auto due = start + duration_cast<steady_clock::duration>(duration<double>(i / rate));
      std::this_thread::sleep_until(due);
    }
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_controller(&ev, 0, static_cast<unsigned>(i & 0x7F),
                              static_cast<int>((i >> 7) & 0x7F));
    // The sequencer refuses events only while its pools are exhausted:
    // retry, so every message counted as sent was accepted.
    for (int attempt = 0;; ++attempt) {
      try {
        peer.output(kThrough, ev);
        break;
      } catch (const std::exception& e) {
        if (attempt == 0) ++g_send_retries;
        if (attempt > 1000) {
          std::printf("send failed: %s\n", e.what());
          break;
        }
        std::this_thread::sleep_for(microseconds(100));
      }
    }
  }
  return duration<double>(steady_clock::now() - start).count();
}

// Waits until `count()` stops growing for 300 ms (or reaches `want`).
size_t settle(const std::function<size_t()>& count, size_t want) {
  size_t last = count();
  auto still_since = steady_clock::now();
  while (last < want && steady_clock::now() - still_since < milliseconds(300)) {
    std::this_thread::sleep_for(milliseconds(20));
    const size_t now = count();
    if (now != last) {
      last = now;
      still_since = steady_clock::now();
    }
  }
  return last;
}

struct Run {
  size_t sent = 0;
  size_t received = 0;
  double send_seconds = 0;
  uint64_t cpu = 0;  // ns of the receiving thread during the run
};

// Our input connection with a capture-like consumer draining every 5 ms.
Run run_ours(qvr::test::Peer& peer, size_t count, double rate) {
  qvr::AlsaBackend backend;
  qvr::IngestChannel channel(4096);
  auto h = backend.connect_input(kThrough, channel);
  if (!h.ok()) {
    std::fprintf(stdout, "connect_input failed: %s\n", h.error().display().c_str());
    return {};
  }
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) received += channel.recv_timeout(milliseconds(50)).size();
  });
  std::string tid;
  qvr::test::wait_for([&] { return !(tid = reader_tid()).empty(); });
  const std::string stat = "/proc/self/task/" + tid + "/schedstat";
  Run r;
  r.sent = count;
  const uint64_t cpu0 = cpu_ns(stat);
  r.send_seconds = flood(peer, count, rate);
  r.received = settle([&] { return received.load(); }, count);
  r.cpu = cpu_ns(stat) - cpu0;
  stop = true;
  consumer.join();
  (void)backend.disconnect_input(h.value());
  return r;
}

size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, prefix.size(), prefix) == 0) ++n;
    pos = end + 1;
  }
  return n;
}

Run run_aseqdump(qvr::test::Peer& peer, size_t count, double rate) {
  // aseqdump as users run it (it flushes its output after each batch); ready
  // once the sequencer shows its subscription to 14:0.
  qvr::test::Background dump({"aseqdump", "-p", kThrough});
  const bool ready = qvr::test::wait_for([] {
    const std::string clients = qvr::test::read_file("/proc/asound/seq/clients");
    const size_t at = clients.find("\"aseqdump\"");
    return at != std::string::npos && clients.find("Connected From: 14:0", at) != std::string::npos;
  });
  if (!ready) {
    std::fprintf(stdout, "aseqdump did not start\n");
    return {};
  }
  const std::string stat = "/proc/" + std::to_string(dump.pid()) + "/schedstat";
  Run r;
  r.sent = count;
  const uint64_t cpu0 = cpu_ns(stat);
  r.send_seconds = flood(peer, count, rate);
  r.received = settle([&] { return count_lines(dump.output(), " 14:0"); }, count);
  r.cpu = cpu_ns(stat) - cpu0;
  dump.stop();
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  if (!qvr::test::have_sequencer()) {
    std::fprintf(stderr, "no /dev/snd/seq: run inside tools/vm/seqvm.sh\n");
    return 1;
  }
  // Our reader writes one diagnostic line per message to standard error, as
  // aseqdump writes one per message to its output: both go to files in tmpfs.
  const int err = ::open("/tmp/qvr-bench-stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err >= 0) {
    ::dup2(err, STDERR_FILENO);
    ::close(err);
  }
  qvr::test::Peer peer("qvr-bench-sender");

  std::printf("rate ladder: messages reaching the receiver (1 s of traffic per step)\n");
  std::printf("%10s %10s | %10s %8s | %10s %8s\n", "rate/s", "sent", "ours", "lost", "aseqdump",
              "lost");
  double ours_best = 0, dump_best = 0;
  for (double rate : {2000.0, 5000.0, 10000.0, 20000.0, 50000.0, 100000.0, 0.0}) {
    const size_t count = rate > 0 ? static_cast<size_t>(rate) : 100000;
    const Run o = run_ours(peer, count, rate);
    const Run a = run_aseqdump(peer, count, rate);
    const double achieved_o = o.sent / std::max(o.send_seconds, 1e-9);
    const double achieved_a = a.sent / std::max(a.send_seconds, 1e-9);
    if (rate > 0) {
      std::printf("%10.0f %10zu | %10zu %8zu | %10zu %8zu\n", rate, count, o.received,
                  o.sent - o.received, a.received, a.sent - a.received);
    } else {
      std::printf("%10s %10zu | %10zu %8zu | %10zu %8zu   (unpaced: sent at %.0f/s and %.0f/s)\n",
                  "flood", count, o.received, o.sent - o.received, a.received, a.sent - a.received,
                  achieved_o, achieved_a);
    }
    if (o.received == o.sent) ours_best = std::max(ours_best, achieved_o);
    if (a.received == a.sent) dump_best = std::max(dump_best, achieved_a);
  }
  std::printf("sends that had to be retried: %zu\n", g_send_retries);
  std::printf("highest lossless rate: ours %.0f/s, aseqdump %.0f/s, ratio ours/aseqdump %.2f\n",
              ours_best, dump_best, dump_best > 0 ? ours_best / dump_best : 0.0);

  // CPU per message on identical, lossless traffic; three rounds, medians.
  const size_t n = 20000;
  const double rate = 5000;
  std::vector<double> ours_ns, dump_ns;
  for (int round = 0; round < 3; ++round) {
    const Run o = run_ours(peer, n, rate);
    const Run a = run_aseqdump(peer, n, rate);
    if (o.received) ours_ns.push_back(static_cast<double>(o.cpu) / o.received);
    if (a.received) dump_ns.push_back(static_cast<double>(a.cpu) / a.received);
    std::printf("cpu round %d: ours %zu msgs %.0f ns/msg, aseqdump %zu msgs %.0f ns/msg\n", round,
                o.received, ours_ns.empty() ? 0 : ours_ns.back(), a.received,
                dump_ns.empty() ? 0 : dump_ns.back());
  }
  const double mo = median(ours_ns), md = median(dump_ns);
  std::printf(
      "cpu per message (median of 3, %zu msgs at %.0f/s): ours %.0f ns, aseqdump %.0f ns, "
      "ratio ours/aseqdump %.2f\n",
      n, rate, mo, md, md > 0 ? mo / md : 0.0);
  return 0;
}
