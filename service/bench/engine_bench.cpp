// Figures of qvr_core.so on the real ALSA sequencer, each beside its yardstick
// measured in the same run (run it inside the VM rig):
//
//   bash tools/vm/seqvm.sh build/service/qvr_engine_bench [--core PATH] [--samples N]
//
//   1. latency: a probe port sends a controller message to "Midi Through"
//      14:0 and times its arrival back on the probe's own input, through
//        - a kernel subscription made with aconnect (14:0 -> probe),
//        - a minimal single-threaded forwarder process (the yardstick: one
//          client, one port, blocking snd_seq_event_input, output to its
//          subscribers; this program started with --forwarder),
//        - the engine: input 14:0 and a route 14:0 -> probe;
//      then the forwarder and a route side by side, each from a probe port of
//      its own, measured one sample of each in turn;
//   2. per-event time: 200 messages sent 1 ms apart into 14:0; the recorded
//      delta of each against the interval between the two send calls;
//   3. flood: 10 000 messages/s for 10 s into 14:0, routed to a receiver:
//      recorded, dropped, forwarded, order;
//   4. the highest rate (2 s steps) that loses nothing, for the engine and for
//      aseqdump on the same traffic, the engine's steps also past its first
//      loss (what it keeps there), and 80 000 messages at 40 000/s played by
//      aplaymidi, kept by the engine and printed by aseqdump;
//   5. idle: context switches and CPU of the engine's threads over 10 s with
//      16 idle inputs, and with 14:0 plus 8 loopback sources connected, each
//      beside aseqdump listening to the same ports;
//   6. churn: client and port announcements (aseqdump -p 0:1) over 10 s while
//      the engine sits idle with 14:0 connected and the application's 2-second
//      pass (list inputs, connect new ones, list outputs) running.
// --core selects another qvr_core.so (to measure an older build in the same
// boot). It measures; it never fails on a figure.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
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
using namespace std::chrono_literals;

// The flags say what other clients may do: WRITE lets them send to the port, so kIn marks a port
// that receives and kOut one that others read from. The SUBS flags also allow subscriptions, which
// aconnect needs.
constexpr unsigned kIn = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned kOut = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

// ---- The yardstick: a minimal single-threaded forwarder.

int forwarder_main() {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return 1;
  snd_seq_set_client_name(seq, "qvr-bench-forwarder");
  // One port serves both directions: events arrive on it and leave from it to its subscribers, so
  // one id is enough for both aconnect calls.
  const int port = snd_seq_create_simple_port(seq, "forward", kIn | kOut, kType);
  if (port < 0) return 1;
  // ForwarderProcess reads this line from a pipe and waits for its newline. Without the flush the
  // text would stay in the stdio buffer, as the loop below prints nothing more.
  std::printf("%d:%d\n", snd_seq_client_id(seq), port);
  std::fflush(stdout);
  for (;;) {
    snd_seq_event_t* ev = nullptr;
    const int rc = snd_seq_event_input(seq, &ev);
    // ENOSPC reports that the input overflowed and events were lost. The client can go on reading,
    // so this does not end the forwarder, while other errors do.
    if (rc == -ENOSPC || rc == -EAGAIN || rc == -EINTR) continue;
    if (rc < 0) break;
    // Connecting the port makes the sequencer send it these notices. They are not traffic and must
    // not reach the probe.
    if (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED || ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED)
      continue;
    // The received event is reused: its data stays and only the addressing changes. Direct
    // delivery keeps it off any queue, and event_output_direct skips the library's output buffer,
    // so no drain call is needed.
    snd_seq_ev_set_source(ev, port);
    snd_seq_ev_set_subs(ev);
    snd_seq_ev_set_direct(ev);
    snd_seq_event_output_direct(seq, ev);
  }
  snd_seq_close(seq);
  return 0;
}

// ---- Helpers.

int64_t mono_ns() {
  // The steady clock is the monotonic clock the sequencer's queue follows.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes the nearest rank in a sorted copy, without interpolation. For 300 values and p = 0.99 the
// index is 0.99 * 299 + 0.5 = 296.51, cut to 296; for three values and p = 0.5 it is 1, the middle
// one. No values give 0, so a 0 in the table can also mean that nothing was measured.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blocks until the command has ended, so a connection requested from aconnect has been dealt with
// before the next message is sent. The result is the exit status, or -1 if the shell did not exit
// normally.
int sh(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A program running in the background with its output in a file.
class Child {
 public:
  // The arguments are taken by value because execvp wants writable strings. The pointers in args
  // point into argv, which lives until the constructor returns.
  explicit Child(std::vector<std::string> argv) {
    char tmpl[] = "/tmp/qvr-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    // mkstemp has replaced the X's in tmpl by now, so this is the file's real name.
    path_ = tmpl;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Both output streams share one file, which the parent can read while the program runs and
      // also after stop().
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      // _exit leaves at once, without flushing the stdio buffers copied from the parent, whose
      // text would otherwise appear twice.
      _exit(127);
    }
    close(fd);
  }
  ~Child() {
    stop();
    unlink(path_.c_str());
  }
  // May be called more than once: pid_ becomes -1 after the first call, so the destructor sends no
  // signal to a process number that may have been reused. Waiting for the process means that its
  // output is complete on return.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Reads the whole file anew on each call. The file exists until the destructor, so output() also
  // works after stop().
  std::string output() const { return read_file(path_); }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Context switches (voluntary + involuntary) and CPU time of one task.
struct TaskCost {
  uint64_t switches = 0;
  uint64_t cpu_ns = 0;
};
// The directory is /proc/PID for another program or /proc/self/task/TID for one thread of this
// one. Files that cannot be read leave the counts at 0.
TaskCost task_cost(const std::string& dir) {
  TaskCost c;
  std::istringstream status(read_file(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:")) {
      c.switches += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  std::istringstream sched(read_file(dir + "/schedstat"));
  // The first number in schedstat is the time spent on the CPU in nanoseconds; the others are not
  // needed.
  sched >> c.cpu_ns;
  return c;
}
// Every thread of this process but the calling (main) one.
std::map<std::string, TaskCost> engine_threads() {
  std::map<std::string, TaskCost> out;
  // The calling thread does the sending and the waiting, so its cost must not be charged to the
  // engine. Other threads of the benchmark would be counted, so the figures are taken only while
  // none of them runs.
  const std::string self = std::to_string(gettid());
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      out[e->d_name] = task_cost(std::string("/proc/self/task/") + e->d_name);
    }
    closedir(d);
  }
  return out;
}
// Adds up the growth per thread id. A thread that appeared in between counts from zero, and one
// that has ended is left out: {a: 100} followed by {a: 130, b: 20} gives 30 + 20 = 50.
TaskCost since(const std::map<std::string, TaskCost>& before,
               const std::map<std::string, TaskCost>& after) {
  TaskCost sum;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    const TaskCost base = b == before.end() ? TaskCost{} : b->second;
    sum.switches += a.switches - base.switches;
    sum.cpu_ns += a.cpu_ns - base.cpu_ns;
  }
  return sum;
}

// One sequencer client of the benchmark.
struct Seq {
  snd_seq_t* seq = nullptr;
  int client = -1;

  // Ends the whole program when the sequencer cannot be opened, as no section can measure without
  // it. An input_pool of 0 leaves the kernel's default.
  explicit Seq(const char* name, int input_pool = 0) {
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
      std::fprintf(stderr, "bench: no ALSA sequencer\n");
      std::exit(1);
    }
    snd_seq_set_client_name(seq, name);
    client = snd_seq_client_id(seq);
    snd_seq_set_output_buffer_size(seq, 1 << 16);
    snd_seq_set_input_buffer_size(seq, 1 << 16);
    // The pool is counted in events. With 2000 of them a receiver of 10 000 messages a second can
    // fall about 0.2 s behind before messages are lost.
    if (input_pool > 0) snd_seq_set_client_pool_input(seq, input_pool);
  }
  // Closing the handle also removes the client's ports and their subscriptions. The object owns
  // the handle, so pass it by reference: a copy would close it a second time.
  ~Seq() { snd_seq_close(seq); }
  int port(const char* name, unsigned caps) {
    return snd_seq_create_simple_port(seq, name, caps, kType);
  }
  std::string id(int port) const { return std::to_string(client) + ":" + std::to_string(port); }

  // A controller message from `from` straight to 14:0; the 14-bit `n` is
  // carried as controller number (low 7 bits) and value (high 7 bits).
  void send(int from, int channel, unsigned n) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, from);
    snd_seq_ev_set_dest(&ev, 14, 0);
    snd_seq_ev_set_direct(&ev);
    // For n = 300 the controller number is 300 & 0x7F = 44 and the value is 300 >> 7 = 2.
    // number_of turns them back into 44 + 2 * 128 = 300.
    snd_seq_ev_set_controller(&ev, channel, n & 0x7F, static_cast<int>((n >> 7) & 0x7F));
    // Sends within the call instead of filling the library's buffer. The timing sections need
    // this, since they read the clock right before or after the call.
    snd_seq_event_output_direct(seq, &ev);
  }
  // The same message to the port's subscribers.
  void send_subs(int from, int channel, unsigned n) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, from);
    // Reaches only what is connected to `from`, so interleaved() can choose the path by choosing
    // the port.
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_controller(&ev, channel, n & 0x7F, static_cast<int>((n >> 7) & 0x7F));
    snd_seq_event_output_direct(seq, &ev);
  }
  // Reads what is already there without waiting.
  void discard_pending() {
    // Reading has to return at once when nothing is left, so the client is non-blocking for this
    // loop only. The other readers of the probe expect it to block again.
    snd_seq_nonblock(seq, 1);
    snd_seq_event_t* ev = nullptr;
    // An input error alone does not end the loop: the second test asks the kernel as well and goes
    // on while events remain.
    while (snd_seq_event_input(seq, &ev) >= 0 || snd_seq_event_input_pending(seq, 1) > 0) {
    }
    snd_seq_nonblock(seq, 0);
  }
};

// The inverse of the packing in send(). Numbers repeat after 16 384 messages, so whoever compares
// them has to mask the expected number with 0x3FFF.
unsigned number_of(const snd_seq_event_t* ev) {
  return static_cast<unsigned>(ev->data.control.param & 0x7F) |
         static_cast<unsigned>(ev->data.control.value & 0x7F) << 7;
}

// Waits up to a second for controller number `n` on the client's input.
bool wait_number(Seq& s, unsigned n) {
  // One deadline covers the whole wait, so unrelated events do not prolong it.
  const auto deadline = Clock::now() + 1s;
  pollfd fds[8];
  const int nfds = snd_seq_poll_descriptors(s.seq, fds, 8, POLLIN);
  for (;;) {
    // Events already fetched into the library's buffer come first. poll() watches only the
    // descriptor and would sleep although the wanted event is already here. Events with another
    // number are read and thrown away, so a late answer to an earlier sample is not taken for this
    // one.
    while (snd_seq_event_input_pending(s.seq, 0) > 0) {
      snd_seq_event_t* ev = nullptr;
      if (snd_seq_event_input(s.seq, &ev) >= 0 && ev->type == SND_SEQ_EVENT_CONTROLLER &&
          number_of(ev) == n) {
        return true;
      }
    }
    // Whole milliseconds are enough: with less than one left the count is 0 and the wait ends as a
    // loss.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left.count())) <= 0) return false;
    snd_seq_event_t* ev = nullptr;
    if (snd_seq_event_input(s.seq, &ev) >= 0 && ev->type == SND_SEQ_EVENT_CONTROLLER &&
        number_of(ev) == n) {
      return true;
    }
  }
}

// ---- The engine through its entry points.

struct Engine {
  // Each reply starts with a status byte, and the payload follows it. That is why the methods
  // below skip one byte before they decode.
  CoreClient c;
  explicit Engine(const char* path) : c(path) {}

  bool ok(int32_t op, const Bytes& req = {}) {
    const Bytes r = c.call(op, req);
    return !r.empty() && r[0] == QVR_STATUS_OK;
  }
  std::string text(int32_t op, const Bytes& req) {
    const Bytes r = c.call(op, req);
    if (r.size() < 5) return {};
    Reader rd{std::span<const uint8_t>(r).subspan(1)};
    return rd.str("text");
  }
  qvr::StatsDto stats() {
    const Bytes r = c.call(QVR_OP_STATS);
    Reader rd{std::span<const uint8_t>(r).subspan(1)};
    return qvr::wire::get<qvr::StatsDto>(rd);
  }
  std::vector<qvr::EventDto> events(uint64_t since, uint32_t limit) {
    Writer w;
    w.u64(since).u32(limit);
    const Bytes r = c.call(QVR_OP_LAST_EVENTS, w.data());
    // A failed call and an empty history look the same to the caller, so the polling loops need an
    // end condition of their own.
    if (r.empty() || r[0] != QVR_STATUS_OK) return {};
    Reader rd{std::span<const uint8_t>(r).subspan(1)};
    return qvr::wire::get_list(rd, "events", qvr::wire::get<qvr::EventDto>);
  }
  std::vector<qvr::PortInfoDto> ports(int32_t op) {
    const Bytes r = c.call(op);
    if (r.empty() || r[0] != QVR_STATUS_OK) return {};
    Reader rd{std::span<const uint8_t>(r).subspan(1)};
    return qvr::wire::get_list(rd, "ports", qvr::wire::get<qvr::PortInfoDto>);
  }
  // The newest sequence number recorded so far.
  uint64_t newest() {
    // Reads page after page, each starting from the last sequence number of the one before, until
    // a page is empty. An empty history gives 0. Call it before the traffic starts, as the loop
    // runs on while new events keep arriving.
    uint64_t since = 0;
    for (;;) {
      const auto evs = events(since, 100000);
      if (evs.empty()) return since;
      since = evs.back().seq;
    }
  }
  std::string add_route(const std::string& from, const std::string& to) {
    Writer w;
    w.str(from).str(to).i32(0).bytes(Bytes{});
    const Bytes r = c.call(QVR_OP_ADD_ROUTE, w.data());
    // An empty id stands for failure. The callers in the latency section test for it.
    if (r.size() < 5 || r[0] != QVR_STATUS_OK) return {};
    Reader rd{std::span<const uint8_t>(r).subspan(1)};
    return rd.str("id");
  }
  // Waits until the statistics stop changing for 300 ms or reach `want`.
  qvr::StatsDto settle(uint64_t want) {
    qvr::StatsDto s = stats();
    // The 300 ms start again with each change, so a long backlog is waited for as long as it
    // moves. Recorded and dropped are added because a lost message will never be recorded. The
    // numbers are compared with `want` as they stand, so callers clear the events before they
    // send.
    auto still = Clock::now();
    while (s.total + s.dropped < want && Clock::now() - still < 300ms) {
      std::this_thread::sleep_for(20ms);
      const qvr::StatsDto now = stats();
      if (now.total != s.total || now.dropped != s.dropped) still = Clock::now();
      s = now;
    }
    return s;
  }
};

// ---- 1. Latency.

struct Percentiles {
  double p50 = 0, p99 = 0;
  // Lost samples are not part of the percentiles; n counts only those that came back.
  int lost = 0;
  size_t n = 0;
};

// The counter belongs to the caller and runs on through all paths and rounds. A message still
// under way from an earlier path therefore carries another number and is not mistaken for the
// current one.
Percentiles round_trips(Seq& probe, int out, int count, unsigned& counter) {
  std::vector<double> us;
  Percentiles r;
  for (int i = 0; i < 20 + count; ++i) {  // 20 to warm up
    const unsigned n = counter++ & 0x3FFF;
    // Done before the clock starts, so that reading leftovers does not count as latency.
    probe.discard_pending();
    const auto t0 = Clock::now();
    probe.send(out, 0, n);
    if (!wait_number(probe, n)) {
      // A loss costs up to a second of waiting. It is counted, but adds no time to the samples,
      // and the first 20 passes count for nothing.
      if (i >= 20) ++r.lost;
      continue;
    }
    if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  r.p50 = pct(us, 0.5);
  r.p99 = pct(us, 0.99);
  r.n = us.size();
  return r;
}

// The forwarder as a child process; its port id is read from its output.
class ForwarderProcess {
 public:
  ForwarderProcess() {
    int fds[2];
    // On failure id_ stays empty, which callers take as "did not start".
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // Starts this same program again, so the forwarder is a process of its own without the
      // engine loaded.
      execl("/proc/self/exe", "qvr_engine_bench", "--forwarder", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent has to give up its writing end. Otherwise a child that dies before printing would
    // leave the read below waiting for ever instead of seeing the end of the pipe.
    close(fds[1]);
    char buf[64] = {};
    ssize_t got = 0;
    // A read may bring only part of the line, so this collects until the newline. One byte of the
    // zeroed buffer stays unused and ends the string.
    while (got < static_cast<ssize_t>(sizeof buf) - 1) {
      const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - static_cast<size_t>(got));
      if (n <= 0) break;
      got += n;
      if (std::memchr(buf, '\n', static_cast<size_t>(got))) break;
    }
    close(fds[0]);
    id_ = std::string(buf, strnlen(buf, sizeof buf));
    while (!id_.empty() && (id_.back() == '\n' || id_.back() == '\r')) id_.pop_back();
  }
  ~ForwarderProcess() {
    if (pid_ > 0) {
      // When the process ends, the sequencer removes its client and with it both connections, so
      // latency() does not have to disconnect them.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& id() const { return id_; }

 private:
  pid_t pid_ = -1;
  std::string id_;
};

struct LatencyFigures {
  Percentiles aconnect, forwarder, route;
};

LatencyFigures latency(Engine& e, int samples) {
  Seq probe("qvr-bench-probe");
  const int out = probe.port("probe out", kOut);
  const int in = probe.port("probe in", kIn);
  const std::string in_id = probe.id(in);
  unsigned counter = 0;
  // One entry per round and path. The forwarder's lists stay shorter when it did not start in a
  // round.
  std::vector<double> a50, a99, f50, f99, r50, r99;
  LatencyFigures sum;
  // Only the counts add up over the rounds. The percentiles are collected and reduced to their
  // median at the end.
  auto add = [](Percentiles& total, const Percentiles& p, std::vector<double>& v50,
                std::vector<double>& v99) {
    v50.push_back(p.p50);
    v99.push_back(p.p99);
    total.lost += p.lost;
    total.n += p.n;
  };
  // Three rounds of the three paths, so that slow phases of the emulated
  // machine fall on all of them; each figure is the median over the rounds.
  for (int round = 0; round < 3; ++round) {
    sh("aconnect 14:0 " + in_id);
    add(sum.aconnect, round_trips(probe, out, samples, counter), a50, a99);
    // Only one path may exist at a time. With this subscription left in place the probe would get
    // each message twice and the faster copy would be the one timed.
    sh("aconnect -d 14:0 " + in_id);

    {
      // The block ends the forwarder before the route is set up, so that it cannot answer in the
      // route's place.
      ForwarderProcess fwd;
      if (fwd.id().empty()) {
        std::printf("forwarder did not start\n");
      } else {
        sh("aconnect 14:0 " + fwd.id());
        sh("aconnect " + fwd.id() + " " + in_id);
        add(sum.forwarder, round_trips(probe, out, samples, counter), f50, f99);
      }
    }

    // The route carries what arrives on the input, so both are set up, and both are taken down
    // again before the next round. The output connection is dropped by a call of its own after the
    // route is removed.
    if (!e.ok(QVR_OP_CONNECT_INPUT, str_request("14:0"))) std::printf("connect_input 14:0 failed\n");
    const std::string route = e.add_route("14:0", in_id);
    if (route.empty()) std::printf("add_route failed\n");
    add(sum.route, round_trips(probe, out, samples, counter), r50, r99);
    e.ok(QVR_OP_REMOVE_ROUTE, str_request(route));
    e.ok(QVR_OP_DISCONNECT_INPUT, str_request("14:0"));
    e.ok(QVR_OP_DISCONNECT_OUTPUT, str_request(in_id));
    std::printf("  round %d (us, p50/p99): aconnect %.1f/%.1f  forwarder %.1f/%.1f  route %.1f/%.1f\n",
                round, a50.back(), a99.back(), f50.empty() ? 0 : f50.back(),
                f99.empty() ? 0 : f99.back(), r50.back(), r99.back());
    std::fflush(stdout);
  }
  // The middle of three values: rounds of 40, 95 and 42 us give 42, so a single slow round does
  // not show in the result.
  auto median = [](std::vector<double> v) { return pct(std::move(v), 0.5); };
  sum.aconnect.p50 = median(a50);
  sum.aconnect.p99 = median(a99);
  sum.forwarder.p50 = median(f50);
  sum.forwarder.p99 = median(f99);
  sum.route.p50 = median(r50);
  sum.route.p99 = median(r99);
  return sum;
}

// The forwarder and the route measured sample by sample in turn, each from
// a probe port of its own back to the probe: a slow phase of the emulated
// machine falls on both alike, which the rounds above cannot promise.
struct PairFigures {
  Percentiles forwarder, route;
};

PairFigures interleaved(Engine& e, int samples) {
  PairFigures r;
  Seq probe("qvr-bench-pair");
  // Each path has its own sending port but both come back to the same input. The number in the
  // message tells which sample has arrived.
  const int to_forwarder = probe.port("to forwarder", kOut);
  const int to_route = probe.port("to route", kOut);
  const int back = probe.port("back", kIn);
  const std::string back_id = probe.id(back), route_src = probe.id(to_route);
  ForwarderProcess fwd;
  if (fwd.id().empty()) {
    std::printf("forwarder did not start\n");
    return r;
  }
  sh("aconnect " + probe.id(to_forwarder) + " " + fwd.id());
  sh("aconnect " + fwd.id() + " " + back_id);
  if (!e.ok(QVR_OP_CONNECT_INPUT, str_request(route_src)))
    std::printf("connect_input %s failed\n", route_src.c_str());
  const std::string route = e.add_route(route_src, back_id);
  if (route.empty()) std::printf("add_route failed\n");
  std::vector<double> us[2];
  int lost[2] = {0, 0};
  const int ports[2] = {to_forwarder, to_route};
  unsigned counter = 0x2000;
  // Three times the samples, to match the three rounds of latency(): with 300 that is 900 counted
  // messages for each path.
  for (int i = 0; i < 20 + 3 * samples; ++i) {  // 20 to warm up
    for (int k = 0; k < 2; ++k) {
      // Pass 0 takes the forwarder and then the route, pass 1 the route and then the forwarder,
      // and so on. Neither path profits from always going second.
      const int path = (i + k) % 2;  // which path goes first alternates too
      const unsigned n = counter++ & 0x3FFF;
      probe.discard_pending();
      const auto t0 = Clock::now();
      probe.send_subs(ports[path], 0, n);
      if (!wait_number(probe, n)) {
        if (i >= 20) ++lost[path];
        continue;
      }
      if (i >= 20)
        us[path].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  e.ok(QVR_OP_REMOVE_ROUTE, str_request(route));
  e.ok(QVR_OP_DISCONNECT_INPUT, str_request(route_src));
  e.ok(QVR_OP_DISCONNECT_OUTPUT, str_request(back_id));
  // The same order as in `ports`: index 0 is the forwarder and index 1 the route.
  Percentiles* out[2] = {&r.forwarder, &r.route};
  for (int path = 0; path < 2; ++path) {
    out[path]->p50 = pct(us[path], 0.5);
    out[path]->p99 = pct(us[path], 0.99);
    out[path]->n = us[path].size();
    out[path]->lost = lost[path];
  }
  std::printf("  interleaved (us, p50/p99): forwarder %.1f/%.1f  route %.1f/%.1f\n", r.forwarder.p50,
              r.forwarder.p99, r.route.p50, r.route.p99);
  return r;
}

// ---- 2. Per-event time.

struct TimeFigures {
  double err_p50 = 0, err_p99 = 0;  // |recorded delta - send interval|, us
  double out_p50 = 0, out_p99 = 0;  // how far outside the send calls' windows, us
  double delta_p50 = 0;             // recorded delta, us
  size_t zero_deltas = 0, pairs = 0;
};

TimeFigures event_times(Engine& e) {
  TimeFigures t;
  Seq tx("qvr-bench-timer");
  const int out = tx.port("timed out", kOut);
  if (!e.ok(QVR_OP_CONNECT_INPUT, str_request("14:0"))) return t;
  std::this_thread::sleep_for(100ms);
  // Taken after the connection has settled and before the first send, so that older history is not
  // read as part of this run.
  const uint64_t since = e.newest();
  constexpr int kCount = 200;
  std::vector<int64_t> before(kCount), after(kCount);
  for (int i = 0; i < kCount; ++i) {
    // At least 1 ms after the previous send (a late wake-up makes it more).
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The two clock readings enclose the send call. The moment at which the message was stamped is
    // not known more closely than this window.
    before[i] = mono_ns();
    tx.send(out, 2, static_cast<unsigned>(i));
    after[i] = mono_ns();
  }
  std::vector<qvr::EventDto> got;
  const auto deadline = Clock::now() + 10s;
  uint64_t s = since;
  // Gives up after 10 s, so lost messages shorten the result instead of hanging the run.
  while (got.size() < kCount && Clock::now() < deadline) {
    for (auto& ev : e.events(s, 1000)) {
      // Moves on for every event, also for those not counted, so that no event is read twice.
      s = ev.seq;
      // Channel index 2 marks this section's messages; other traffic through 14:0 is ignored.
      if (ev.source == "14:0" && ev.raw.size() == 3 && (ev.raw[0] & 0x0F) == 2) got.push_back(ev);
    }
    std::this_thread::sleep_for(20ms);
  }
  e.ok(QVR_OP_DISCONNECT_INPUT, str_request("14:0"));
  std::vector<double> err, delta, outside;
  for (size_t k = 1; k < got.size(); ++k) {
    const unsigned n = got[k].raw[1] | got[k].raw[2] << 7;
    const unsigned p = got[k - 1].raw[1] | got[k - 1].raw[2] << 7;
    // Only direct neighbours form a pair. If message 57 is missing, 58 follows 56 and is skipped,
    // as that delta spans two sends.
    if (n != p + 1 || n >= kCount) continue;
    // The send call of each message lies between before and after; the
    // middle of both windows is the interval the sender produced.
    const double sent_us =
        static_cast<double>((before[n] + after[n]) - (before[p] + after[p])) / 2000.0;
    // Times from the sender are in nanoseconds, and the sum of two ends is twice the middle, hence
    // the division by 2000. With windows of 0 to 20 000 and 1 100 000 to 1 140 000 ns the interval
    // is (2 240 000 - 20 000) / 2000 = 1110 us.
    const double rec_us = got[k].delta_ms * 1000.0;
    err.push_back(std::abs(rec_us - sent_us));
    // Each message was stamped somewhere inside its send call: the interval
    // lies between these two bounds.
    const double low = static_cast<double>(before[n] - after[p]) / 1000.0;
    const double high = static_cast<double>(after[n] - before[p]) / 1000.0;
    // For the same windows the bounds are 1080 and 1140 us. A recorded 1150 is 10 us outside, and
    // a recorded 1100 counts as 0 although it differs from the middle by 10.
    outside.push_back(rec_us < low ? low - rec_us : rec_us > high ? rec_us - high : 0.0);
    delta.push_back(rec_us);
    // A delta of 0 means that two messages sent at least 1 ms apart got the same time. They are
    // counted apart because a few of them would not show in the percentiles.
    if (got[k].delta_ms == 0) ++t.zero_deltas;
  }
  t.pairs = err.size();
  t.err_p50 = pct(err, 0.5);
  t.err_p99 = pct(err, 0.99);
  t.delta_p50 = pct(delta, 0.5);
  t.out_p50 = pct(outside, 0.5);
  t.out_p99 = pct(outside, 0.99);
  return t;
}

// ---- 3. Flood through a route.

struct FloodFigures {
  uint64_t sent = 0, recorded = 0, dropped = 0, forwarded = 0;
  uint64_t seen_by_poll = 0, out_of_order = 0, forward_out_of_order = 0;
  double achieved = 0;
};

// Sends `total` controller messages at `rate` per second; returns seconds taken.
double paced_send(Seq& tx, int out, int channel, uint64_t total, double rate) {
  // The schedule is reckoned from the start and not from the last wake-up, so a late wake-up is
  // made good instead of adding to the next ones.
  const auto start = Clock::now();
  for (uint64_t i = 0; i < total; ++i) {
    // Sleeping for each message would take longer than the gap at high rates, so 16 go out in one
    // burst. At 10 000/s that is a burst every 1.6 ms, and message 160 is due at 16 ms.
    if (i % 16 == 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i / rate)));
    }
    tx.send(out, channel, static_cast<unsigned>(i));
  }
  // The true duration, which exceeds the plan when the sender cannot keep up. Callers divide by it
  // to get the rate achieved.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

FloodFigures flood(Engine& e, double rate, int seconds) {
  FloodFigures f;
  Seq tx("qvr-bench-flood");
  const int out = tx.port("flood out", kOut);
  // The larger pool keeps the receiver's own delays from showing up as messages the route lost.
  Seq rx("qvr-bench-receiver", 2000);
  const int in = rx.port("flood in", kIn);
  e.ok(QVR_OP_CONNECT_INPUT, str_request("14:0"));
  const std::string route = e.add_route("14:0", rx.id(in));
  e.c.call(QVR_OP_CLEAR_EVENTS);
  // Opens the route's output connection before the clock starts.
  tx.send(out, 3, 0);
  std::this_thread::sleep_for(300ms);
  // The opening message is removed on both sides, from the receiver's input here and from the
  // history and its counts by the second clear. Both threads expect their numbers to begin at 0.
  rx.discard_pending();
  e.c.call(QVR_OP_CLEAR_EVENTS);
  const uint64_t since0 = e.newest();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> forwarded{0}, fwd_bad{0};
  // Both threads use local variables by reference, so they must be joined before this function
  // returns. Until then rx is read by this thread alone.
  std::thread receiver([&] {
    unsigned expect = 0;
    pollfd fds[8];
    const int n = snd_seq_poll_descriptors(rx.seq, fds, 8, POLLIN);
    // Lets the inner loop end when the input is empty. The poll above it waits 50 ms at most, so
    // that `stop` is noticed without traffic.
    snd_seq_nonblock(rx.seq, 1);
    while (!stop) {
      if (::poll(fds, static_cast<nfds_t>(n), 50) <= 0) continue;
      snd_seq_event_t* ev = nullptr;
      while (snd_seq_event_input(rx.seq, &ev) >= 0) {
        if (ev->type != SND_SEQ_EVENT_CONTROLLER) continue;
        // After a mismatch counting goes on from the number that arrived, so one gap counts once:
        // 5, 6, 9, 10 gives 1. The mask is needed because 100 000 messages run through the 16 384
        // numbers several times.
        if (number_of(ev) != (expect & 0x3FFF)) ++fwd_bad;
        expect = number_of(ev) + 1;
        ++forwarded;
      }
    }
  });
  std::atomic<uint64_t> seen{0}, bad{0};
  std::thread poller([&] {
    uint64_t s = since0;
    unsigned expect = 0;
    while (!stop) {
      for (const auto& ev : e.events(s, 1024)) {
        // The first event is exempt because it has no predecessor from this run. A gap in the
        // sequence numbers and a wrong message number are counted separately, so one gap can add 2
        // to `bad`.
        if (seen > 0 && ev.seq != s + 1) ++bad;  // a gap in the history: the poll fell behind
        s = ev.seq;
        if (ev.raw.size() != 3) continue;
        const unsigned n = ev.raw[1] | ev.raw[2] << 7;
        if (n != (expect & 0x3FFF)) ++bad;
        expect = n + 1;
        ++seen;
      }
      // At 10 000/s about 100 events gather in this time, well below the limit of 1024 per call.
      std::this_thread::sleep_for(10ms);
    }
  });
  f.sent = static_cast<uint64_t>(rate * seconds);
  const double took = paced_send(tx, out, 0, f.sent, rate);
  f.achieved = static_cast<double>(f.sent) / took;
  // The poller is still calling the engine while this thread asks for the statistics, so the
  // engine gets calls from two threads here.
  const qvr::StatsDto s = e.settle(f.sent);
  // Time for the receiver and the poller to take in the last messages before they are told to
  // stop.
  std::this_thread::sleep_for(300ms);
  stop = true;
  receiver.join();
  poller.join();
  f.recorded = s.total;
  f.dropped = s.dropped;
  f.forwarded = forwarded;
  f.forward_out_of_order = fwd_bad;
  f.seen_by_poll = seen;
  f.out_of_order = bad;
  e.ok(QVR_OP_REMOVE_ROUTE, str_request(route));
  e.ok(QVR_OP_DISCONNECT_INPUT, str_request("14:0"));
  e.ok(QVR_OP_DISCONNECT_OUTPUT, str_request(rx.id(in)));
  return f;
}

// ---- 4. Highest lossless rate, engine and aseqdump.

size_t count_substr(const std::string& text, const std::string& needle) {
  // Matches do not overlap, as the search goes on behind the last one. With the text of an
  // aseqdump line as the needle this counts printed messages.
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

struct Ladder {
  // Both ladders return this type. The one for aseqdump fills only the best rate and the CPU
  // figure; the rest stays 0.
  double best = 0;             // highest achieved rate with nothing lost
  double cpu_per_message = 0;  // ns of CPU per message at 5000/s
  uint64_t kept_at_best = 0;   // recorded at that rate
  // Above it: the step that kept least (rate, recorded, offered).
  double worst_rate = 0;
  uint64_t worst_kept = 0, worst_total = 0;
  uint64_t kept_40k = 0, dropped_40k = 0;  // 80 000 offered at 40 000/s
};

// A Standard MIDI File of `total` controller messages (channel 7), one every
// 25 us: 40 000 a second (20 000 ticks a quarter note at 120 beats a minute).
std::string flood_midi_file(unsigned total) {
  std::vector<uint8_t> track;
  for (unsigned i = 0; i < total; ++i) {
    // Four bytes per message: the delta time in ticks, the status byte, the controller number and
    // the value. The first delta is 0, so playing starts at once.
    track.insert(track.end(), {i == 0 ? uint8_t{0} : uint8_t{1}, 0xB7,
                               static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)});
  }
  // The end-of-track event, which the format requires. For 80 000 messages the track is 80 000 * 4
  // + 4 = 320 004 bytes long.
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  const unsigned ppq = 20000;
  // Format 0 with one track. There is no tempo event, so the default of 500 000 us per quarter
  // note holds, and 20 000 ticks make 25 us each. The division must stay below 32 768, since its
  // top bit selects another time format.
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                               static_cast<uint8_t>(ppq >> 8), static_cast<uint8_t>(ppq & 0xFF),
                               'M', 'T', 'r', 'k'};
  const uint32_t len = static_cast<uint32_t>(track.size());
  // The length is written with the highest byte first and covers the track's data only, which is
  // why the track is built before the header.
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(len >> shift));
  file.insert(file.end(), track.begin(), track.end());
  const std::string path = "/tmp/qvr-bench-flood.mid";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  return path;
}

struct Played {
  uint64_t kept = 0, dropped = 0, dump = 0;
};

// 80 000 messages at 40 000/s played by aplaymidi into 14:0: what the engine
// keeps, then what aseqdump prints of the same file.
Played aplaymidi_flood(Engine& e) {
  Played p;
  constexpr unsigned kTotal = 80000;
  const std::string file = flood_midi_file(kTotal);
  e.ok(QVR_OP_CONNECT_INPUT, str_request("14:0"));
  std::this_thread::sleep_for(100ms);
  e.c.call(QVR_OP_CLEAR_EVENTS);
  // Returns when aplaymidi has finished, so settle() only has to wait for the engine's backlog.
  sh("aplaymidi -p 14:0 " + file);
  const qvr::StatsDto s = e.settle(kTotal);
  p.kept = s.total;
  p.dropped = s.dropped;
  // The engine is disconnected before aseqdump starts, so that the two do not compete for the same
  // traffic.
  e.ok(QVR_OP_DISCONNECT_INPUT, str_request("14:0"));
  {
    Child dump({"aseqdump", "-p", "14:0"});
    std::this_thread::sleep_for(500ms);
    sh("aplaymidi -p 14:0 " + file);
    size_t got = 0;
    auto still = Clock::now();
    // Follows the rule of settle(), with printed lines instead of statistics and 500 ms without
    // change as the end.
    while (got < kTotal && Clock::now() - still < 500ms) {
      std::this_thread::sleep_for(50ms);
      const size_t now = count_substr(dump.output(), "Control change");
      if (now != got) still = Clock::now();
      got = now;
    }
    p.dump = got;
  }
  std::printf("  aplaymidi 80000 at 40000/s: engine kept %llu (dropped %llu), aseqdump printed %llu\n",
              static_cast<unsigned long long>(p.kept), static_cast<unsigned long long>(p.dropped),
              static_cast<unsigned long long>(p.dump));
  unlink(file.c_str());
  return p;
}

Ladder engine_ladder(Engine& e, Seq& tx, int out) {
  Ladder l;
  e.ok(QVR_OP_CONNECT_INPUT, str_request("14:0"));
  std::this_thread::sleep_for(100ms);
  bool lost = false;
  // Every step, also past the first loss: above the lossless rate capture
  // keeps what it can instead of collapsing.
  for (double rate : {5000.0, 10000.0, 20000.0, 40000.0, 80000.0, 160000.0}) {
    e.c.call(QVR_OP_CLEAR_EVENTS);
    const uint64_t total = static_cast<uint64_t>(rate * 2);
    // The two snapshots enclose both the sending and the settling, so work done on the backlog is
    // included. The sender's own cost is not, as it runs on this thread.
    const auto cpu0 = engine_threads();
    const double took = paced_send(tx, out, 4, total, rate);
    const qvr::StatsDto s = e.settle(total);
    const uint64_t cpu = since(cpu0, engine_threads()).cpu_ns;
    // Equality in both counts is required: one message missing or dropped makes the step a loss.
    const bool lossless = s.total == total && s.dropped == 0;
    std::printf(
        "  engine   %7.0f/s (achieved %7.0f/s): recorded %llu of %llu, dropped %llu, %.0f ns CPU "
        "per message%s\n",
        rate, total / took, static_cast<unsigned long long>(s.total),
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(s.dropped),
        s.total ? static_cast<double>(cpu) / static_cast<double>(s.total) : 0.0,
        lossless ? "" : "  <- loss");
    if (rate == 5000) l.cpu_per_message = s.total ? static_cast<double>(cpu) / s.total : 0;
    if (rate == 40000) {
      l.kept_40k = s.total;
      l.dropped_40k = s.dropped;
    }
    std::fflush(stdout);
    // Stays true after the first loss, so a later step that happens to lose nothing cannot raise
    // the best rate.
    lost = lost || !lossless;
    if (!lost) {
      l.best = total / took;
      l.kept_at_best = s.total;
    } else if (l.worst_total == 0 || s.total < l.worst_kept) {
      // Replaced only by a step that kept fewer messages. If 80 000/s keeps 90 000 and 160 000/s
      // keeps 70 000, the second is reported; worst_total is 0 while there is no such step yet.
      l.worst_rate = rate;
      l.worst_kept = s.total;
      l.worst_total = total;
    }
  }
  e.ok(QVR_OP_DISCONNECT_INPUT, str_request("14:0"));
  return l;
}

Ladder aseqdump_ladder(Seq& tx, int out) {
  Ladder l;
  for (double rate : {5000.0, 10000.0, 20000.0, 40000.0, 80000.0, 160000.0}) {
    // A new aseqdump for each step, so that its output starts empty and no backlog carries over.
    Child dump({"aseqdump", "-p", "14:0"});
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const std::string clients = read_file("/proc/asound/seq/clients");
      const size_t at = clients.find("\"aseqdump\"");
      // Searches from aseqdump's own entry onwards, so a connection listed earlier for another
      // client does not count. After 10 s the step runs anyway.
      if (at != std::string::npos && clients.find("Connected From: 14:0", at) != std::string::npos)
        break;
      std::this_thread::sleep_for(10ms);
    }
    const uint64_t total = static_cast<uint64_t>(rate * 2);
    const std::string dir = "/proc/" + std::to_string(dump.pid());
    const uint64_t cpu0 = task_cost(dir).cpu_ns;
    const double took = paced_send(tx, out, 5, total, rate);
    size_t got = 0;
    auto still = Clock::now();
    while (got < total && Clock::now() - still < 500ms) {
      std::this_thread::sleep_for(50ms);
      const size_t now = count_substr(dump.output(), "Control change");
      if (now != got) still = Clock::now();
      got = now;
    }
    // Must be read before stop(), since the process's directory in /proc disappears with it.
    const uint64_t cpu = task_cost(dir).cpu_ns - cpu0;
    dump.stop();
    const bool lossless = got == total;
    std::printf("  aseqdump %7.0f/s (achieved %7.0f/s): printed %zu of %llu, %.0f ns CPU per message%s\n",
                rate, total / took, got, static_cast<unsigned long long>(total),
                got ? static_cast<double>(cpu) / static_cast<double>(got) : 0.0,
                lossless ? "" : "  <- loss");
    if (rate == 5000) l.cpu_per_message = got ? static_cast<double>(cpu) / got : 0;
    std::fflush(stdout);
    // Ends at the first loss, unlike the engine's ladder, so `best` is the last step at which
    // everything was printed.
    if (!lossless) break;
    l.best = total / took;
  }
  return l;
}

// ---- 5. Idle.

struct IdleFigures {
  TaskCost engine, dump;
  double seconds = 0;
  size_t threads = 0;  // threads of the engine during the window
};

IdleFigures idle_window(const std::vector<std::string>& ports, std::chrono::seconds window) {
  std::string list;
  // aseqdump takes several ports as one argument separated by commas, such as 14:0,20:1. The
  // caller has already connected the engine to the same ports.
  for (const auto& p : ports) list += (list.empty() ? "" : ",") + p;
  Child dump({"aseqdump", "-p", list});
  const std::string dump_dir = "/proc/" + std::to_string(dump.pid());
  // Both settle: aseqdump has started when it stops switching for 300 ms
  // (on a loaded machine its start alone takes a while).
  std::this_thread::sleep_for(1s);
  // Tries at most 20 times, about 6 s, and then measures in any case.
  for (int i = 0; i < 20; ++i) {
    const uint64_t a = task_cost(dump_dir).switches;
    std::this_thread::sleep_for(300ms);
    if (task_cost(dump_dir).switches == a) break;
  }
  const auto e0 = engine_threads();
  const TaskCost d0 = task_cost(dump_dir);
  const auto t0 = Clock::now();
  // Nothing calls the engine during the window, so the switches counted are those of its threads
  // on their own.
  std::this_thread::sleep_for(window);
  IdleFigures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto e1 = engine_threads();
  f.engine = since(e0, e1);
  f.threads = e1.size();
  const TaskCost d1 = task_cost(dump_dir);
  f.dump.switches = d1.switches - d0.switches;
  f.dump.cpu_ns = d1.cpu_ns - d0.cpu_ns;
  return f;
}

// ---- 6. Churn while idle.

size_t announcements(Engine& e, std::chrono::seconds window) {
  e.ok(QVR_OP_CONNECT_INPUT, str_request("14:0"));
  // Ports once tried are not tried again, even if the connection failed, so repeated passes add no
  // connections for an unchanged list. The same set says what to disconnect at the end.
  std::set<std::string> tried = {"14:0"};
  auto pass = [&] {
    for (const auto& p : e.ports(QVR_OP_LIST_INPUT_PORTS)) {
      if (p.name == "MIDI Velmora" || tried.contains(p.id)) continue;
      tried.insert(p.id);
      e.ok(QVR_OP_CONNECT_INPUT, str_request(p.id));
    }
    (void)e.ports(QVR_OP_LIST_OUTPUT_PORTS);
  };
  // The first pass makes the connections and runs before aseqdump listens, so its announcements
  // are not counted.
  pass();
  std::this_thread::sleep_for(500ms);
  Child dump({"aseqdump", "-p", "0:1"});
  std::this_thread::sleep_for(1s);
  const size_t mark = dump.output().size();  // after its own subscription's notice
  const auto end = Clock::now() + window;
  while (Clock::now() < end) {
    pass();
    // Passes start about every 2 s, five or so in a window of 10 s. The minimum keeps the last
    // sleep from running past the end.
    std::this_thread::sleep_until(std::min(end, Clock::now() + 2s));
  }
  std::this_thread::sleep_for(200ms);
  dump.stop();
  size_t n = 0;
  std::istringstream in(dump.output().substr(mark));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find_first_not_of(' ');
    // The trailing space belongs to the comparison: it makes sure that the address is 0:1 in full
    // and not the start of 0:10. Headings and other lines are left out.
    if (at != std::string::npos && line.compare(at, 4, "0:1 ") == 0) ++n;
  }
  for (const auto& id : tried) e.ok(QVR_OP_DISCONNECT_INPUT, str_request(id));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string core = QVR_CORE_SO;
  int samples = 300;
  std::string only;  // section numbers to run, all when empty
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns before the engine is loaded, so the forwarder child remains a single thread with one
    // sequencer client.
    if (a == "--forwarder") return forwarder_main();
    // The value is consumed with the option. An option that stands last without its value, or an
    // unknown argument, is ignored.
    if (a == "--core" && i + 1 < argc) core = argv[++i];
    if (a == "--samples" && i + 1 < argc) samples = std::atoi(argv[++i]);
    if (a == "--only" && i + 1 < argc) only = argv[++i];
  }
  // Looks for the digit in the text, so --only 14 runs sections 1 and 4. The table is printed in
  // full regardless, with zeros for sections that did not run.
  auto want = [&](char section) { return only.empty() || only.find(section) != std::string::npos; };
  // Whole lines appear at once even when the output goes to a file or a pipe, so progress can be
  // followed during a long run.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("XDG_STATE_HOME", "/tmp/qvr-bench-state", 1);
  if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "bench: no /dev/snd/seq: run inside tools/vm/seqvm.sh\n");
    return 1;
  }
  std::printf("qvr_engine_bench on %s\n", core.c_str());
  // Comes after the state directory has been redirected to /tmp, since the environment has to be
  // in place before the engine is loaded.
  Engine e(core.c_str());

  LatencyFigures lat;
  PairFigures pair;
  if (want('1')) {
    std::printf("1. latency, %d samples per path and round:\n", samples);
    lat = latency(e, samples);
    pair = interleaved(e, samples);
  }
  TimeFigures tf;
  if (want('2')) {
    std::printf("2. per-event time, 200 messages 1 ms apart\n");
    tf = event_times(e);
  }
  FloodFigures fl;
  if (want('3')) {
    std::printf("3. flood 10000/s for 10 s through a route\n");
    fl = flood(e, 10000, 10);
  }
  Ladder mine, dumps;
  Played played;
  if (want('4')) {
    std::printf("4. highest lossless rate (2 s per step)\n");
    // Both ladders send from this one port, so the engine and aseqdump get traffic made in the
    // same way.
    Seq tx("qvr-bench-ladder");
    const int out = tx.port("ladder out", kOut);
    mine = engine_ladder(e, tx, out);
    dumps = aseqdump_ladder(tx, out);
    played = aplaymidi_flood(e);
  }

  IdleFigures idle16, idle_loops;
  if (want('5')) {
    std::printf("5. idle, 10 s windows\n");
    // Its 16 ports never send anything. The client has to outlive the window, because closing it
    // would remove the ports being listened to.
    Seq idle("qvr-bench-idle");
    std::vector<std::string> ports;
    for (int k = 0; k < 16; ++k) {
      ports.push_back(idle.id(idle.port(("idle " + std::to_string(k)).c_str(), kOut)));
      if (!e.ok(QVR_OP_CONNECT_INPUT, str_request(ports.back())))
        std::printf("connect_input %s failed\n", ports.back().c_str());
    }
    idle16 = idle_window(ports, 10s);
    for (const auto& p : ports) e.ok(QVR_OP_DISCONNECT_INPUT, str_request(p));
  }
  if (want('5')) {
    std::vector<std::string> ports = {"14:0"}, loop_inputs;
    for (int k = 0; k < 8; ++k) {
      const Bytes r = e.c.call(QVR_OP_CREATE_LOOPBACK, str_request("QVR Loop B" + std::to_string(k)));
      if (r.empty() || r[0] != QVR_STATUS_OK) {
        std::printf("create_loopback failed\n");
        // A loopback that could not be created is left out, and the window then runs with fewer
        // sources.
        continue;
      }
      Reader rd{std::span<const uint8_t>(r).subspan(1)};
      ports.push_back(qvr::wire::get<qvr::LoopbackDto>(rd).input);
      loop_inputs.push_back(ports.back());
    }
    for (const auto& p : ports) e.ok(QVR_OP_CONNECT_INPUT, str_request(p));
    idle_loops = idle_window(ports, 10s);
    // Inputs are disconnected first and the loopbacks removed after that, so no connected port is
    // taken away underneath the engine.
    for (const auto& p : ports) e.ok(QVR_OP_DISCONNECT_INPUT, str_request(p));
    for (const auto& p : loop_inputs) e.ok(QVR_OP_REMOVE_LOOPBACK, str_request(p));
  }

  size_t churn = 0;
  if (want('6')) {
    std::printf("6. announcements while idle, 10 s\n");
    churn = announcements(e, 10s);
  }

  // Gives 0 when the divisor is zero or negative. That happens for sections that did not run, and
  // also when the forwarder's round trip came out no slower than the plain subscription's.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  // Subtracting the plain subscription removes the cost of the probe and of 14:0 that all paths
  // share. Round trips of 60, 65 and 40 us for route, forwarder and aconnect give 20 and 25 us
  // added, a ratio of 0.80.
  const double add_route50 = lat.route.p50 - lat.aconnect.p50;
  const double add_route99 = lat.route.p99 - lat.aconnect.p99;
  const double add_fwd50 = lat.forwarder.p50 - lat.aconnect.p50;
  const double add_fwd99 = lat.forwarder.p99 - lat.aconnect.p99;
  std::printf("\n| Measured in this boot | engine | yardstick in the same boot |\n|---|---|---|\n");
  std::printf(
      "| round trip 14:0 -> probe, p50 / p99 | route %.1f / %.1f us | forwarder %.1f / %.1f us; "
      "aconnect %.1f / %.1f us |\n",
      lat.route.p50, lat.route.p99, lat.forwarder.p50, lat.forwarder.p99, lat.aconnect.p50,
      lat.aconnect.p99);
  std::printf(
      "| latency added over aconnect, p50 / p99 | route %.1f / %.1f us | forwarder %.1f / %.1f us "
      "(route/forwarder %.2fx / %.2fx; round trips %.2fx / %.2fx) |\n",
      add_route50, add_route99, add_fwd50, add_fwd99, ratio(add_route50, add_fwd50),
      ratio(add_route99, add_fwd99), ratio(lat.route.p50, lat.forwarder.p50),
      ratio(lat.route.p99, lat.forwarder.p99));
  std::printf(
      "| interleaved round trips probe -> X -> probe, p50 / p99 | route %.1f / %.1f us | "
      "forwarder %.1f / %.1f us (route/forwarder %.2fx / %.2fx; lost %d / %d) |\n",
      pair.route.p50, pair.route.p99, pair.forwarder.p50, pair.forwarder.p99,
      ratio(pair.route.p50, pair.forwarder.p50), ratio(pair.route.p99, pair.forwarder.p99),
      pair.route.lost, pair.forwarder.lost);
  // n holds only the samples that arrived, so the number sent is n plus the lost ones.
  std::printf("| lost round trips | route %d of %zu | forwarder %d, aconnect %d |\n", lat.route.lost,
              lat.route.n + lat.route.lost, lat.forwarder.lost, lat.aconnect.lost);
  std::printf(
      "| per-event time, 1 ms spacing: |recorded delta - send interval| p50 / p99 | %.1f / %.1f "
      "us (outside the send calls' windows p50 / p99 %.1f / %.1f us; recorded delta p50 %.1f us; "
      "%zu of %zu deltas 0) | send interval >= 1000 us |\n",
      tf.err_p50, tf.err_p99, tf.out_p50, tf.out_p99, tf.delta_p50, tf.zero_deltas, tf.pairs);
  std::printf(
      "| flood 10000/s for 10 s (achieved %.0f/s), routed | recorded %llu of %llu, dropped %llu, "
      "forwarded %llu (out of order %llu); history poll saw %llu, out of order/gaps %llu | all "
      "%llu |\n",
      fl.achieved, static_cast<unsigned long long>(fl.recorded),
      static_cast<unsigned long long>(fl.sent), static_cast<unsigned long long>(fl.dropped),
      static_cast<unsigned long long>(fl.forwarded),
      static_cast<unsigned long long>(fl.forward_out_of_order),
      static_cast<unsigned long long>(fl.seen_by_poll),
      static_cast<unsigned long long>(fl.out_of_order), static_cast<unsigned long long>(fl.sent));
  std::printf("| highest lossless rate | %.0f/s | aseqdump %.0f/s (ratio %.2f) |\n", mine.best,
              dumps.best, ratio(mine.best, dumps.best));
  std::printf(
      "| above it: the step that kept least | %llu of %llu at %.0f/s (%llu kept at the lossless "
      "rate) | aseqdump: all |\n",
      static_cast<unsigned long long>(mine.worst_kept),
      static_cast<unsigned long long>(mine.worst_total), mine.worst_rate,
      static_cast<unsigned long long>(mine.kept_at_best));
  std::printf("| 80 000 offered at 40 000/s by the bench's sender | %llu kept (%llu dropped) | "
              "aseqdump: see its ladder |\n",
              static_cast<unsigned long long>(mine.kept_40k),
              static_cast<unsigned long long>(mine.dropped_40k));
  std::printf("| 80 000 at 40 000/s played by aplaymidi | %llu kept (%llu dropped) | aseqdump %llu |\n",
              static_cast<unsigned long long>(played.kept),
              static_cast<unsigned long long>(played.dropped),
              static_cast<unsigned long long>(played.dump));
  std::printf("| CPU per message at 5000/s | %.0f ns | aseqdump %.0f ns (ratio %.2f) |\n",
              mine.cpu_per_message, dumps.cpu_per_message,
              ratio(mine.cpu_per_message, dumps.cpu_per_message));
  std::printf(
      "| 16 idle inputs, %.1f s | %llu context switches, %.3f s CPU (%zu threads) | aseqdump on "
      "the same ports: %llu, %.3f s |\n",
      idle16.seconds, static_cast<unsigned long long>(idle16.engine.switches),
      idle16.engine.cpu_ns / 1e9, idle16.threads, static_cast<unsigned long long>(idle16.dump.switches),
      idle16.dump.cpu_ns / 1e9);
  std::printf(
      "| 14:0 + 8 loopback sources idle, %.1f s | %llu context switches, %.3f s CPU (%zu threads) "
      "| aseqdump on the same ports: %llu, %.3f s |\n",
      idle_loops.seconds, static_cast<unsigned long long>(idle_loops.engine.switches),
      idle_loops.engine.cpu_ns / 1e9, idle_loops.threads,
      static_cast<unsigned long long>(idle_loops.dump.switches),
      idle_loops.dump.cpu_ns / 1e9);
  std::printf(
      "| announcements on 0:1 in 10 s idle, 14:0 connected, 2 s pass | %zu | 0 (nothing created "
      "while idle) |\n",
      churn);
  return 0;
}
