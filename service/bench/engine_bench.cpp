// Figures of qvr_core.so against the real ALSA sequencer (run it inside the
// VM rig: tools/vm/seqvm.sh build/service/qvr_engine_bench). Prints, from one
// run on one boot:
//   1. latency from a sending port through "Midi Through" 14:0 to a receiving
//      port, p50/p99, for a plain kernel subscription made with aconnect and
//      for the engine's route 14:0 -> receiver; the difference is what the
//      route adds;
//   2. the highest input rate (messages/s, sustained for 2 s) that the engine
//      captures completely with `dropped` still 0;
//   3. the CPU time the process uses per second while 16 inputs are connected
//      and idle, against the same process with no input connected.
// It measures; it never fails on a figure.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/core_client.h"

namespace {

using qvr::testing::CoreClient;
using qvr::testing::str_request;
using qvr::wire::Reader;
using qvr::wire::Writer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Seq {
  snd_seq_t* seq = nullptr;
  int client = -1;
  int out = -1;  // readable port we send from
  int in = -1;   // writable port we receive on

  Seq() {
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
      std::fprintf(stderr, "bench: no ALSA sequencer\n");
      std::exit(1);
    }
    snd_seq_set_client_name(seq, "qvr-bench");
    client = snd_seq_client_id(seq);
    out = snd_seq_create_simple_port(
        seq, "bench out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    in = snd_seq_create_simple_port(seq, "bench in",
                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_set_output_buffer_size(seq, 1 << 16);
    snd_seq_set_input_buffer_size(seq, 1 << 16);
  }
  std::string id(int port) const { return std::to_string(client) + ":" + std::to_string(port); }

  // Sends a controller event from `out` straight to 14:0.
  void send_cc(int channel, int value, bool drain = true) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, out);
    snd_seq_ev_set_dest(&ev, 14, 0);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_controller(&ev, channel, 7, value);
    snd_seq_event_output(seq, &ev);
    if (drain) snd_seq_drain_output(seq);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Waits up to a second for the controller value `value` on `in`.
bool wait_value(Seq& s, int value) {
  for (;;) {
    snd_seq_event_t* ev = nullptr;
    while (snd_seq_event_input_pending(s.seq, 0) > 0) {
      if (snd_seq_event_input(s.seq, &ev) >= 0 && ev->type == SND_SEQ_EVENT_CONTROLLER &&
          ev->data.control.value == value) {
        return true;
      }
    }
    pollfd fds[8];
    const int n = snd_seq_poll_descriptors(s.seq, fds, 8, POLLIN);
    if (::poll(fds, static_cast<nfds_t>(n), 1000) <= 0) return false;
    if (snd_seq_event_input(s.seq, &ev) >= 0 && ev->type == SND_SEQ_EVENT_CONTROLLER &&
        ev->data.control.value == value) {
      return true;
    }
  }
}

// Round trips of one controller message each: sent from `out` to 14:0, timed
// until it arrives on `in` (through whatever connects 14:0 to `in`).
std::vector<double> round_trips(Seq& s, int count, int* lost = nullptr) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const int value = i % 128;
    const auto start = Clock::now();
    s.send_cc(0, value);
    if (!wait_value(s, value)) {
      if (lost) ++*lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

qvr::StatsDto stats(CoreClient& c) {
  const Bytes reply = c.call(QVR_OP_STATS);
  Reader r{std::span<const uint8_t>(reply).subspan(1)};
  return qvr::wire::get_stats(r);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double cpu_per_second_over(std::chrono::seconds window) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return (cpu_seconds() - c0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 400;
  ::setenv("XDG_STATE_HOME", "/tmp/qvr-bench-state", 1);
  Seq s;
  CoreClient c(QVR_CORE_SO);

  // The capture path polls its ingest channel every 0.5 ms; how long such a
  // sleep really takes on this machine explains most of the route's latency.
  {
    std::vector<double> naps;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      naps.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("sleep_for(500 us) takes p50 %.0f us, p99 %.0f us here\n", percentile(naps, 0.5),
                percentile(naps, 0.99));
  }

  // A call through the worker pool and back: two thread hand-offs, the unit
  // of cost of every wake-up on the route's path (reader thread, capture
  // thread, receiver).
  {
    std::vector<double> calls;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      c.call(QVR_OP_ECHO, str_request("x"));
      calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("echo call through the worker pool takes p50 %.0f us, p99 %.0f us here\n",
                percentile(calls, 0.5), percentile(calls, 0.99));
  }

  // 1. Latency.
  const std::string connect = "aconnect 14:0 " + s.id(s.in);
  if (std::system(connect.c_str()) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", connect.c_str());
    return 1;
  }
  round_trips(s, 20);  // warm-up
  int lost_plain = 0, lost_routed = 0;
  const auto plain = round_trips(s, samples, &lost_plain);
  std::system(("aconnect -d 14:0 " + s.id(s.in)).c_str());

  if (c.call(QVR_OP_CONNECT_INPUT, str_request("14:0")) != Bytes{0}) {
    std::fprintf(stderr, "bench: connect_input 14:0 failed\n");
    return 1;
  }
  Writer add;
  add.str("14:0").str(s.id(s.in)).i32(0).bytes(Bytes{});
  const Bytes route = c.call(QVR_OP_ADD_ROUTE, add.data());
  if (route.empty() || route[0] != QVR_STATUS_OK) {
    std::fprintf(stderr, "bench: add_route failed\n");
    return 1;
  }
  round_trips(s, 20);
  const auto routed = round_trips(s, samples, &lost_routed);
  // Capture alone: from the send until last_events returns the event (polled
  // as fast as calls go).
  std::vector<double> captured;
  {
    uint64_t since = 0;
    for (int i = 0; i < samples / 3; ++i) {
      Writer w;
      w.u64(since).u32(1000);
      for (;;) {  // skip to the newest event
        const Bytes r = c.call(QVR_OP_LAST_EVENTS, w.data());
        Reader rd{std::span<const uint8_t>(r).subspan(1)};
        const auto evs = qvr::wire::get_list(rd, "events", qvr::wire::get_event);
        if (evs.empty()) break;
        since = evs.back().seq;
        w = Writer();
        w.u64(since).u32(1000);
      }
      const auto t0 = Clock::now();
      s.send_cc(0, i % 128);
      for (int k = 0; k < 100000; ++k) {
        const Bytes r = c.call(QVR_OP_LAST_EVENTS, w.data());
        if (r.size() > 5 && (r[1] | r[2]) != 0) break;
      }
      captured.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      wait_value(s, i % 128);  // the routed copy
    }
  }
  Reader rr{std::span<const uint8_t>(route).subspan(1)};
  c.call(QVR_OP_REMOVE_ROUTE, str_request(rr.str("id")));

  std::printf("latency, %d samples each (us; lost: aconnect %d, route %d):\n", samples, lost_plain,
              lost_routed);
  std::printf("  aconnect subscription  p50 %8.1f  p99 %8.1f\n", percentile(plain, 0.5),
              percentile(plain, 0.99));
  std::printf("  engine route           p50 %8.1f  p99 %8.1f\n", percentile(routed, 0.5),
              percentile(routed, 0.99));
  std::printf("  capture only           p50 %8.1f  p99 %8.1f  (send until last_events has it)\n",
              percentile(captured, 0.5), percentile(captured, 0.99));
  std::printf("  added by the route     p50 %8.1f  p99 %8.1f  (ratio p50 %.1fx)\n",
              percentile(routed, 0.5) - percentile(plain, 0.5),
              percentile(routed, 0.99) - percentile(plain, 0.99),
              percentile(routed, 0.5) / std::max(1.0, percentile(plain, 0.5)));
  std::fflush(stdout);

  // 2. Highest sustained input rate with nothing dropped.
  int best = 0;
  for (int rate : {1000, 2000, 5000, 10000, 20000, 40000, 80000, 160000}) {
    c.call(QVR_OP_CLEAR_EVENTS);
    const int total = rate * 2;  // two seconds
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      s.send_cc(1, i % 128, false);
      if (i % 64 == 63) {
        snd_seq_drain_output(s.seq);
        const auto due = start + std::chrono::duration<double>(static_cast<double>(i + 1) / rate);
        std::this_thread::sleep_until(due);
      }
    }
    snd_seq_drain_output(s.seq);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    qvr::StatsDto st;
    for (int k = 0; k < 200; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      st = stats(c);
      if (st.total + st.dropped >= static_cast<uint64_t>(total)) break;
    }
    const bool complete = st.dropped == 0 && st.total == static_cast<uint64_t>(total);
    std::printf("rate %6d/s (achieved %7.0f/s): captured %llu of %d, dropped %llu%s\n", rate,
                total / took, static_cast<unsigned long long>(st.total), total,
                static_cast<unsigned long long>(st.dropped), complete ? "" : "  <- loss");
    std::fflush(stdout);
    if (!complete) break;
    best = static_cast<int>(total / took);
  }
  std::printf("highest sustained input rate with dropped 0: %d messages/s\n", best);
  c.call(QVR_OP_DISCONNECT_INPUT, str_request("14:0"));
  // Drain what is left on our own input port.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // 3. CPU with 16 idle inputs.
  const double idle0 = cpu_per_second_over(std::chrono::seconds(3));
  std::vector<std::string> ports;
  for (int k = 0; k < 16; ++k) {
    const int p =
        snd_seq_create_simple_port(s.seq, ("idle " + std::to_string(k)).c_str(),
                                   SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ports.push_back(s.id(p));
    if (c.call(QVR_OP_CONNECT_INPUT, str_request(ports.back())) != Bytes{0}) {
      std::fprintf(stderr, "bench: connect_input %s failed\n", ports.back().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle16 = cpu_per_second_over(std::chrono::seconds(5));
  std::printf(
      "CPU per second: no inputs %.4f s/s, 16 idle inputs %.4f s/s (engine share %.4f s/s "
      "= %.1f%% of one processor)\n",
      idle0, idle16, idle16 - idle0, 100.0 * (idle16 - idle0));
  for (const auto& p : ports) c.call(QVR_OP_DISCONNECT_INPUT, str_request(p));
  return 0;
}
