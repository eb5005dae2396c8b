// Jitter of the clock generator through "Midi Through" 14:0, beside a
// minimal queue-scheduled generator written straight against libasound, in
// the same boot. Needs a real sequencer (run it inside tools/vm/seqvm.sh):
//
//   bash tools/vm/seqvm.sh build/backend/backend_clock_bench [seconds] [rounds]
//
// A receiving client of its own, subscribed from 14:0 with the real-time
// stamps of its own queue, times every Timing Clock that comes out of 14:0.
// Each round runs our generator (AlsaBackend::start_clock) and then the
// yardstick for the same time at 120 BPM; the figures are the medians over
// the rounds of each one's tick-interval σ and peak-to-peak, and their
// ratio. Nothing here is a test and nothing fails on a figure.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/src/alsa_backend.h"

namespace {

constexpr int kThroughClient = 14;
constexpr int kThroughPort = 0;
constexpr double kBpm = 120.0;

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: {8, 1, 4, 2} gives (2 + 4) / 2 = 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times the Timing Clock events coming out of 14:0 on its own queue.
class Receiver {
 public:
  // Any early return leaves ok_ false and thread_ unstarted, which the destructor copes with. The
  // thread starts last because run() uses seq_ and expects the subscription to exist.
  Receiver() {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return;
    snd_seq_set_client_name(seq_, "clock bench receiver");
    queue_ = snd_seq_alloc_queue(seq_);
    snd_seq_port_info_t* pinfo;
    snd_seq_port_info_alloca(&pinfo);
    snd_seq_port_info_set_name(pinfo, "in");
    snd_seq_port_info_set_capability(pinfo, SND_SEQ_PORT_CAP_WRITE);
    snd_seq_port_info_set_type(pinfo, SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_timestamping(pinfo, 1);
    snd_seq_port_info_set_timestamp_real(pinfo, 1);
    snd_seq_port_info_set_timestamp_queue(pinfo, queue_);
    snd_seq_create_port(seq_, pinfo);
    port_ = snd_seq_port_info_get_port(pinfo);
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_addr_t src{kThroughClient, kThroughPort};
    snd_seq_addr_t dst{static_cast<unsigned char>(snd_seq_client_id(seq_)),
                       static_cast<unsigned char>(port_)};
    snd_seq_port_subscribe_set_sender(sub, &src);
    snd_seq_port_subscribe_set_dest(sub, &dst);
    snd_seq_port_subscribe_set_queue(sub, queue_);
    snd_seq_port_subscribe_set_time_update(sub, 1);
    snd_seq_port_subscribe_set_time_real(sub, 1);
    if (snd_seq_subscribe_port(seq_, sub) < 0) return;
    // Starting a queue is itself a buffered event, so it takes effect only with the drain below.
    // On a queue that stands still the stamps would not advance.
    snd_seq_start_queue(seq_, queue_, nullptr);
    snd_seq_drain_output(seq_);
    ok_ = true;
    thread_ = std::thread([this] { run(); });
  }
  // The join must come before the close, since run() reads from seq_ until it sees stop_. The poll
  // timeout bounds that wait to about 100 ms when no events arrive.
  ~Receiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (seq_) snd_seq_close(seq_);
  }
  bool ok() const { return ok_; }
  // Hands over the stamps gathered so far and leaves times_ empty, so each call starts a new
  // measurement.
  std::vector<double> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    out.swap(times_);
    return out;
  }

 private:
  void run() {
    // Non-blocking input lets the inner loop below end with an error once the events are drained.
    // A blocking read would wait there for the next event and not look at stop_.
    snd_seq_nonblock(seq_, 1);
    std::vector<pollfd> fds(static_cast<size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      snd_seq_event_t* ev = nullptr;
      while (snd_seq_event_input(seq_, &ev) >= 0 && ev) {
        if (ev->type == SND_SEQ_EVENT_CLOCK) {
          std::lock_guard<std::mutex> lock(mu_);
          // Seconds and nanoseconds become milliseconds: 2 s and 500000000 ns give 2500.0.
          times_.push_back(static_cast<double>(ev->time.time.tv_sec) * 1e3 +
                           static_cast<double>(ev->time.time.tv_nsec) / 1e6);
        }
      }
    }
  }
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  int queue_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards times_, which run() fills on its thread and take() empties from the caller's.
  std::mutex mu_;
  std::vector<double> times_;
};

// The yardstick: one client, one port connected to 14:0, one queue at the
// clock's tempo with 24 ticks per quarter, every tick scheduled up front.
void yardstick_generator(double seconds) {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return;
  snd_seq_set_client_name(seq, "clock bench yardstick");
  snd_seq_set_client_pool_output(seq, 2000);
  const int port = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_connect_to(seq, port, kThroughClient, kThroughPort);
  const int q = snd_seq_alloc_queue(seq);
  snd_seq_queue_tempo_t* tempo;
  snd_seq_queue_tempo_alloca(&tempo);
  // Microseconds per quarter note: 60e6 / 120 = 500000. With 24 ticks per quarter, one queue tick
  // is one Timing Clock, about 20.833 ms. Both are set before the start because ALSA refuses a new
  // ppq on a running queue.
  snd_seq_queue_tempo_set_tempo(tempo, static_cast<unsigned>(std::lround(60e6 / kBpm)));
  snd_seq_queue_tempo_set_ppq(tempo, 24);
  snd_seq_set_queue_tempo(seq, q, tempo);
  snd_seq_start_queue(seq, q, nullptr);
  // 10 s at 120 BPM is 20 quarters, so 480 ticks.
  const int ticks = static_cast<int>(seconds * kBpm / 60.0 * 24.0);
  for (int i = 0; i < ticks; ++i) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    ev.type = SND_SEQ_EVENT_CLOCK;
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    // The 0 marks the time as absolute: event i is due at tick i of the queue, so a late delivery
    // does not push back the ones after it.
    snd_seq_ev_schedule_tick(&ev, q, 0, static_cast<unsigned>(i));
    snd_seq_event_output(seq, &ev);
  }
  snd_seq_drain_output(seq);
  // The drain returns once the events are handed to the sequencer, not once they are played.
  // Closing earlier would discard those still waiting; the extra 0.3 s also lets the last ones
  // reach the receiver.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.3));
  snd_seq_close(seq);
}

struct Figures {
  size_t ticks = 0;
  double mean = 0, sigma = 0, p2p = 0;
};

// Works on the gaps between neighbouring stamps, in milliseconds. Stamps 0, 20, 42, 62 give gaps
// 20, 22, 20: mean 20.667, sigma 1.155 (divided by n - 1), peak-to-peak 2. Fewer than three stamps
// leave less than two gaps, so only the tick count is filled in and the rest stays 0.
Figures figures(const std::vector<double>& t) {
  Figures f;
  f.ticks = t.size();
  if (t.size() < 3) return f;
  std::vector<double> iv;
  for (size_t i = 1; i < t.size(); ++i) iv.push_back(t[i] - t[i - 1]);
  double sum = 0;
  for (double v : iv) sum += v;
  f.mean = sum / static_cast<double>(iv.size());
  double sq = 0;
  for (double v : iv) sq += (v - f.mean) * (v - f.mean);
  f.sigma = std::sqrt(sq / static_cast<double>(iv.size() - 1));
  auto [lo, hi] = std::minmax_element(iv.begin(), iv.end());
  f.p2p = *hi - *lo;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  Receiver receiver;
  if (!receiver.ok()) {
    std::fprintf(stderr, "clock bench: no sequencer or no 14:0\n");
    return 2;
  }
  qvr::AlsaBackend backend;
  std::vector<double> oursSigma, oursP2p, yardSigma, yardP2p;
  std::printf("clock generator through 14:0 at %.1f BPM, %.0f s per run, %d rounds\n", kBpm,
              seconds, rounds);
  for (int r = 0; r < rounds; ++r) {
    // Drops stamps left from before this round, which would otherwise add a false long gap to our
    // figures.
    receiver.take();
    // The tempo is passed times ten: 120.0 becomes 1200.
    auto started = backend.start_clock("14:0", static_cast<uint32_t>(kBpm * 10), false);
    if (!started) {
      std::fprintf(stderr, "start_clock: %s\n", started.error().display().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    (void)backend.stop_clock();
    // Lets the last ticks pass through the receiver thread before take(). A straggler would be
    // counted in the yardstick's run, which shares the same buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Figures ours = figures(receiver.take());
    yardstick_generator(seconds);
    const Figures yard = figures(receiver.take());
    std::printf("  round %d: ours %zu ticks mean %.4f ms sigma %.4f ms p-p %.3f ms | "
                "yardstick %zu ticks mean %.4f ms sigma %.4f ms p-p %.3f ms\n",
                r + 1, ours.ticks, ours.mean, ours.sigma, ours.p2p, yard.ticks, yard.mean,
                yard.sigma, yard.p2p);
    oursSigma.push_back(ours.sigma);
    oursP2p.push_back(ours.p2p);
    yardSigma.push_back(yard.sigma);
    yardP2p.push_back(yard.p2p);
  }
  // A ratio below 1 means our ticks were steadier than the yardstick's; 0.00 is printed when the
  // yardstick's sigma is 0 and there is nothing to divide by.
  const double os = median(oursSigma), ys = median(yardSigma);
  std::printf("median sigma: ours %.4f ms, yardstick %.4f ms, ratio %.2f\n", os, ys,
              ys > 0 ? os / ys : 0.0);
  std::printf("median peak-to-peak: ours %.3f ms, yardstick %.3f ms\n", median(oursP2p),
              median(yardP2p));
  return 0;
}
