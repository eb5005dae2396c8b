// The engine's capture path on the real sequencer (VM rig, label seq): the
// facade with the ALSA backend in this process, "Midi Through" 14:0 as the
// input, test clients and alsa-utils as peers. Each case is a fault this path
// once had: losses reported as none, a reader stopped by its own diagnostics,
// a client per message for a route to a missing port, loops through loopback
// pairs, batches lost at a disconnect, one time for a whole batch, wake-ups
// while idle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/src/alsa_backend.h"
#include "backend/tests/seq_support.h"
#include "service/src/api.h"
#include "service/tests/test_support.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Peer;
using test::wait_for;

constexpr const char* kThrough = "14:0";

int64_t mono_ns() {
  // The steady clock is the monotonic clock the sequencer's queue follows.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A controller message whose controller number and value carry a 14-bit
// counter.
Bytes numbered(unsigned n) {
  return {0xB0, static_cast<uint8_t>(n & 0x7F), static_cast<uint8_t>((n >> 7) & 0x7F)};
}
unsigned number_of(const Bytes& raw) {
  return static_cast<unsigned>(raw[1]) | static_cast<unsigned>(raw[2]) << 7;
}

class SeqCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_sequencer())
        << "no /dev/snd/seq: the seq tests run inside tools/vm/seqvm.sh";
    auto b = std::make_unique<AlsaBackend>();
    alsa = b.get();
    svc = std::make_unique<EngineService>(std::move(b));
  }
  uint64_t settled_total(uint64_t want, std::chrono::milliseconds timeout = 20s) {
    wait_for(
        [&] {
          const StatsDto s = svc->stats();
          return s.total + s.dropped >= want;
        },
        timeout);
    return svc->stats().total;
  }

  testing::LogCapture log;
  AlsaBackend* alsa = nullptr;
  std::unique_ptr<EngineService> svc;
};

// The kernel drops what does not fit its input queue while the reader is held
// up; every message lost there is in `dropped`, so recorded and dropped
// account for everything sent.
TEST_F(SeqCapture, InputOverrunIsCountedInDropped) {
  ASSERT_TRUE(svc->connect_input(kThrough));
  Peer peer;
  constexpr unsigned kSent = 3000;  // beyond the kernel's 2000 events
  {
    auto paused = alsa->pause_reading();
    for (unsigned i = 0; i < kSent; ++i) peer.send(kThrough, numbered(i));
  }
  const uint64_t total = settled_total(kSent);
  const StatsDto s = svc->stats();
  EXPECT_EQ(s.total + s.dropped, kSent) << "recorded " << s.total << ", dropped " << s.dropped;
  EXPECT_GE(s.dropped, kSent - 2000);
  EXPECT_EQ(total, s.total);
  // Capture goes on afterwards.
  for (unsigned i = 0; i < 10; ++i) peer.send(kThrough, numbered(i));
  EXPECT_EQ(settled_total(kSent + 10), s.total + 10);
}

// With the per-message diagnostic switched on and standard error a pipe that
// is full and never read, capture records everything and a disconnect
// returns. Runs in a child with its own standard error; a hang is a failure.
TEST_F(SeqCapture, FullStandardErrorPipeStopsNeitherCaptureNorDisconnect) {
  svc.reset();  // nothing of ours runs beside the child
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QVR_TRACE_MIDI", "1", 1);
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);  // as a terminal or pipe normally is: blocking
    if (dup2(fds[1], STDERR_FILENO) < 0) _exit(11);
    {
      EngineService engine(std::make_unique<AlsaBackend>());
      if (!engine.connect_input(kThrough)) _exit(12);
      Peer peer("qvr-test-stderr");
      // In steps the reader keeps up with, so that the kernel drops nothing.
      for (unsigned i = 0; i < 2000; ++i) {
        peer.send(kThrough, numbered(i));
        if (i % 100 == 99 && !wait_for([&] { return engine.stats().total == i + 1; }, 60s)) {
          _exit(13);
        }
      }
      if (!engine.disconnect_input(kThrough)) _exit(14);
      // With room in the pipe again the lines are written.
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      char buf[4096];
      while (read(fds[0], buf, sizeof buf) > 0) {
      }
      if (!engine.connect_input(kThrough)) _exit(15);
      peer.send(kThrough, numbered(1));
      if (!wait_for([&] { return engine.stats().total == 2001; }, 20s)) _exit(16);
      std::string text;
      wait_for(
          [&] {
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            return text.find("midivelmora: input from 14:0: 3 bytes\n") != std::string::npos;
          },
          10s);
      if (text.find("midivelmora: input from 14:0: 3 bytes\n") == std::string::npos) _exit(17);
    }
    _exit(0);
  }
  int status = 0;
  const auto deadline = Clock::now() + 120s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "capture or disconnect hung on the full pipe";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "child step failed (12 connect, 13 capture incomplete, 14 disconnect, 15-16 reconnect, "
         "17 no diagnostic line with room in the pipe)";
}

// A route to a port that is gone: the copies are dropped without opening a
// client (the System Announce port sees no client come and go) and the port is
// looked up at most once a second.
TEST_F(SeqCapture, RouteToAVanishedPortCostsNoClientPerMessage) {
  ASSERT_TRUE(svc->connect_input(kThrough));
  Peer peer;
  test::Background announce({"stdbuf", "-oL", "aseqdump", "-p", "0:1"});
  ASSERT_TRUE(announce.wait_output("Waiting for data")) << announce.output();
  // A port that existed and is gone (its client number stays free: every
  // client this test needs exists already).
  std::string vanished;
  {
    Peer gone("qvr-test-gone", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    vanished = std::to_string(gone.client()) + ":0";
  }
  ASSERT_TRUE(svc->add_route(kThrough, vanished, 0, {}));
  ASSERT_TRUE(announce.wait_output("Client exit")) << announce.output();
  std::this_thread::sleep_for(200ms);
  const size_t mark = announce.output().size();
  const uint64_t lookups = alsa->target_lookups();
  const auto start = Clock::now();
  for (unsigned i = 0; i < 300; ++i) {
    peer.send(kThrough, numbered(i));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(settled_total(300), 300u);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  announce.stop();
  const std::string text = announce.output().substr(mark);
  for (const char* what : {"Client start", "Client exit", "Port start", "Port exit"}) {
    EXPECT_EQ(text.find(what), std::string::npos) << what << " seen:\n" << text;
  }
  EXPECT_LE(alsa->target_lookups() - lookups, 1 + static_cast<uint64_t>(seconds)) << seconds;
}

// A loopback pair carries what reaches its destination side out of its source
// side: src -> 14:0 plus 14:0 -> dest would circle at full rate. The engine's
// own capture port is no route target and no output either.
TEST_F(SeqCapture, LoopsThroughLoopbacksAndIntoTheCapturePortAreRefused) {
  const auto lb = svc->create_loopback("QVR Loop T");
  ASSERT_TRUE(lb) << lb.error();
  const std::string src = lb.value().input, dest = lb.value().output;
  ASSERT_TRUE(svc->add_route(src, kThrough, 0, {}));
  const auto loop = svc->add_route(kThrough, dest, 0, {});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().rfind("loop detected: ", 0), 0u) << loop.error();
  EXPECT_NE(loop.error().find(dest), std::string::npos) << loop.error();
  EXPECT_EQ(svc->list_routes().size(), 1u);

  ASSERT_TRUE(svc->connect_input(kThrough));  // the capture port exists from here on
  const std::vector<PortId> own = alsa->capture_ports();
  ASSERT_EQ(own.size(), 1u);
  const auto into = svc->add_route(kThrough, own[0], 0, {});
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error(), "loop detected: 14:0 -> " + own[0] + " (capture port)");
  for (const PortInfoDto& p : svc->list_output_ports()) EXPECT_NE(p.id, own[0]) << p.name;
  EXPECT_FALSE(svc->connect_output(own[0]));
  ASSERT_TRUE(svc->remove_loopback(src));
}

// Messages the input handed over before a disconnect are all recorded, in
// order; nothing after it. Disconnects land in the middle of a flood.
TEST_F(SeqCapture, DisconnectUnderTrafficLosesNothingTaken) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> sent{0};
  std::thread flood([&] {
    Peer peer("qvr-test-flood");
    while (!stop) {
      peer.send(kThrough, numbered(sent.load() & 0x3FFF));
      ++sent;
      if (sent % 4 == 0) std::this_thread::sleep_for(1ms);  // a few thousand a second
    }
  });
  for (int round = 0; round < 3; ++round) {
    svc->clear_events();  // nothing is connected: the count starts at 0
    ASSERT_TRUE(svc->connect_input(kThrough));
    const IngestChannel channel = svc->with_engine([](Engine& e) {
      return e.sessions.begin()->second.channel;
    });
    ASSERT_TRUE(wait_for([&] { return svc->stats().total > 500; }));
    ASSERT_TRUE(svc->disconnect_input(kThrough));
    const StatsDto after = svc->stats();
    EXPECT_EQ(after.total, channel.accepted_count() - channel.overflow_count())
        << "round " << round;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(svc->stats().total, after.total) << "recorded after the disconnect";
    // In order: the counter only moves forward (a message the kernel had to
    // drop under load would leave a gap, counted in `dropped`).
    const auto events = svc->last_events(0, 100000);
    ASSERT_GE(events.size(), 2u);
    for (size_t k = 1; k < events.size(); ++k) {
      const unsigned step = (number_of(events[k].raw) - number_of(events[k - 1].raw)) & 0x3FFF;
      ASSERT_TRUE(step >= 1 && step < 0x2000) << "round " << round << " at " << events[k].seq;
    }
  }
  stop = true;
  flood.join();
}

// Two messages sent 1 ms apart and read in one batch (the engine is busy
// while they arrive) are 1 ms apart in the record: each carries the time the
// sequencer stamped on it.
TEST_F(SeqCapture, MessagesSentOneMillisecondApartAreOneMillisecondApart) {
  ASSERT_TRUE(svc->connect_input(kThrough));
  Peer peer;
  int within = 0;
  for (int attempt = 0; attempt < 3 && within == 0; ++attempt) {
    svc->clear_events();
    int64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    svc->with_engine([&](Engine&) {
      a0 = mono_ns();
      peer.send(kThrough, {0x90, 0x3C, 0x64});
      a1 = mono_ns();
      std::this_thread::sleep_for(1ms);
      b0 = mono_ns();
      peer.send(kThrough, {0x80, 0x3C, 0x00});
      b1 = mono_ns();
      std::this_thread::sleep_for(30ms);  // both wait for the engine
      return 0;
    });
    ASSERT_TRUE(wait_for([&] { return svc->last_events(0, 10).size() >= 2; }));
    const auto events = svc->last_events(0, 10);
    ASSERT_EQ(events.size(), 2u);
    // The sequencer stamps each message inside its send call.
    const double low = static_cast<double>(b0 - a1) / 1e6;
    const double high = static_cast<double>(b1 - a0) / 1e6;
    EXPECT_GE(events[1].delta_ms, 0.5) << "one time for both";
    if (events[1].delta_ms >= low && events[1].delta_ms <= high) ++within;
    std::printf("attempt %d: recorded %.3f ms, sent between %.3f and %.3f ms apart\n", attempt,
                events[1].delta_ms, low, high);
  }
  EXPECT_EQ(within, 1);
}

// Floods above what the reader keeps up with on this machine: every message
// sent is recorded or counted as dropped, and capture goes on afterwards. What
// the engine keeps is printed beside what aseqdump, listening to the same
// port at the same time, prints; a figure of this machine, not a check.
TEST_F(SeqCapture, FloodIsRecordedOrCountedBesideAseqdump) {
  ASSERT_TRUE(svc->connect_input(kThrough));
  Peer peer;
  for (const double rate : {40000.0, 160000.0}) {
    svc->clear_events();
    const StatsDto before = svc->stats();
    test::Background dump({"aseqdump", "-p", kThrough});
    // Its output is buffered: it listens once the sequencer shows it subscribed.
    ASSERT_TRUE(wait_for([] {
      const std::string clients = test::read_file("/proc/asound/seq/clients");
      const size_t at = clients.find("\"aseqdump\"");
      return at != std::string::npos && clients.find("Connected From: 14:0", at) != std::string::npos;
    }));
    const unsigned total = static_cast<unsigned>(rate);  // one second
    unsigned refused = 0;
    const auto start = Clock::now();
    for (unsigned i = 0; i < total; ++i) {
      const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate));
      while (Clock::now() < due) {
      }
      try {
        peer.send(kThrough, numbered(i));
      } catch (const std::runtime_error&) {
        // A full listener refuses it back to the sender; the engine counts
        // what its own pool could not take either way.
        ++refused;
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t want = before.total + before.dropped + total;
    wait_for(
        [&] {
          const StatsDto s = svc->stats();
          return s.total + s.dropped >= want;
        },
        20s);
    const StatsDto s = svc->stats();
    // What aseqdump printed, once it stops printing.
    size_t printed = 0;
    for (auto still = Clock::now(); Clock::now() - still < 500ms;) {
      std::this_thread::sleep_for(50ms);
      const std::string out = dump.output();
      size_t n = 0;
      for (size_t at = out.find("Control change"); at != std::string::npos;
           at = out.find("Control change", at + 1)) {
        ++n;
      }
      if (n != printed) still = Clock::now();
      printed = n;
    }
    dump.stop();
    const uint64_t kept = s.total - before.total, dropped = s.dropped - before.dropped;
    std::printf("%.0f/s offered (achieved %.0f/s), %u messages: engine kept %llu, dropped %llu; "
                "aseqdump printed %zu; %u sends refused\n",
                rate, total / took, total, static_cast<unsigned long long>(kept),
                static_cast<unsigned long long>(dropped), printed, refused);
    // Nothing goes uncounted; an overrun's loss is estimated from the
    // kernel's pool counters, at least one message for each report.
    EXPECT_LE(kept, total);
    EXPECT_GE(kept + dropped, total);
    EXPECT_LE(kept + dropped, total + total / 100);
  }
  const StatsDto s = svc->stats();
  for (unsigned i = 0; i < 10; ++i) peer.send(kThrough, numbered(i));
  EXPECT_EQ(settled_total(s.total + s.dropped + 10), s.total + 10);
}

// Polyphonic aftertouch keeps its note in the record, as a peer that reads
// the same port shows it.
TEST_F(SeqCapture, PolyphonicAftertouchKeepsItsNote) {
  ASSERT_TRUE(svc->connect_input(kThrough));
  test::Background dump({"stdbuf", "-oL", "aseqdump", "-p", kThrough});
  ASSERT_TRUE(dump.wait_output("Source"));
  Peer peer;
  peer.send(kThrough, {0xA2, 0x3C, 0x50});
  // "Polyphonic aftertouch    2, note 60, value 80", padded in columns.
  EXPECT_TRUE(dump.wait_output("2, note 60, value 80")) << dump.output();
  EXPECT_NE(dump.output().find("Polyphonic aftertouch"), std::string::npos) << dump.output();
  ASSERT_TRUE(wait_for([&] { return !svc->last_events(0, 10).empty(); }));
  const auto events = svc->last_events(0, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(eventKindName(events[0].kind), "poly_aftertouch");
  EXPECT_EQ(events[0].channel, 2);
  EXPECT_EQ(events[0].note, 60);
  EXPECT_EQ(events[0].raw, (Bytes{0xA2, 0x3C, 0x50}));
}

// Connected inputs with no traffic wake no thread of the engine.
TEST_F(SeqCapture, IdleInputsWakeNothing) {
  std::vector<std::unique_ptr<Peer>> sources;
  for (int k = 0; k < 4; ++k) {
    sources.push_back(std::make_unique<Peer>(("qvr-test-idle-" + std::to_string(k)).c_str()));
    ASSERT_TRUE(svc->connect_input(std::to_string(sources.back()->client()) + ":0"));
  }
  ASSERT_TRUE(svc->connect_input(kThrough));
  const auto lb = svc->create_loopback("QVR Loop I");
  ASSERT_TRUE(lb);
  std::this_thread::sleep_for(300ms);
  // The engine's threads: the reader and the capture threads (a sanitizer's
  // own background thread is not ours to judge).
  auto switches = [] {
    std::map<std::string, uint64_t> out;
    for (const std::string& tid : test::task_ids()) {
      const std::string dir = "/proc/self/task/" + tid;
      if (test::read_file(dir + "/comm").rfind("qvr-", 0) != 0) continue;
      out[tid] = test::context_switches(dir);
    }
    return out;
  };
  const auto before = switches();
  std::this_thread::sleep_for(2s);
  const auto after = switches();
  uint64_t woken = 0;
  for (const auto& [tid, n] : after) woken += n - (before.contains(tid) ? before.at(tid) : 0);
  EXPECT_EQ(after.size(), 6u);  // the reader and five capture threads
  EXPECT_EQ(woken, 0u) << after.size() << " threads";
}

}  // namespace
}  // namespace qvr
