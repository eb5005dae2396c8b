// qvr_core.so as the UI meets it: loaded with dlopen, driven only through its
// C entry points, with many calls in flight from several threads.
//
// Without a sequencer (unit, tsan) connections fail with the backend's text;
// with QVR_EXPECT_SEQUENCER=1 (the seq run in the VM rig) input 14:0 is
// connected and the engine's own sends to 14:0 come back through the kernel's
// "Midi Through" port, so capture threads work while the calls run.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/core_client.h"

namespace qvr {
namespace {

using testing::CoreClient;
using testing::str_request;
using wire::Reader;
using wire::Writer;
using Bytes = std::vector<uint8_t>;

bool expect_sequencer() {
  const char* v = std::getenv("QVR_EXPECT_SEQUENCER");
  return v && std::string(v) == "1";
}

CoreClient& client() {
  static CoreClient* c = new CoreClient(QVR_CORE_SO);
  return *c;
}

std::string reply_text(const Bytes& reply) {
  Reader r{std::span<const uint8_t>(reply).subspan(1)};
  return r.str("text");
}

TEST(CoreLibrary, ExportsExactlyTheEightEntryPoints) {
  const std::string cmd = std::string("nm -D --defined-only ") + QVR_CORE_SO;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    names.insert(s.substr(s.rfind(' ') + 1));
  }
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(names,
            (std::set<std::string>{"engine_api_hash", "engine_buffer_free", "engine_buffer_new",
                                   "engine_buffer_resize", "engine_dispatch", "engine_init_runtime",
                                   "engine_notice_fd", "engine_shutdown_callback",
                                   "engine_store_post"}));
  EXPECT_NE(std::string(QVR_CORE_SO).rfind("/qvr_core.so"), std::string::npos);
}

TEST(CoreLibrary, HandshakeAndSimpleCalls) {
  CoreClient& c = client();
  EXPECT_EQ(c.api().api_hash(), QVR_ENGINE_API_HASH);
  EXPECT_EQ(c.call(QVR_OP_ECHO, {0, 0, 0, 0}), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(c.call(QVR_OP_SUPPORTS_LOOPBACK), (Bytes{0, 1}));
  const Bytes stats = c.call(QVR_OP_STATS);
  ASSERT_GE(stats.size(), 25u);
  EXPECT_EQ(stats[0], QVR_STATUS_OK);
  const Bytes unknown = c.call(77, {1, 2});
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(unknown[0], QVR_STATUS_FAULT);
  EXPECT_EQ(reply_text(unknown), "unknown operation id 77");
  const Bytes short_req = c.call(QVR_OP_LAST_EVENTS, {1, 2, 3});
  EXPECT_EQ(short_req[0], QVR_STATUS_FAULT);
}

TEST(CoreLibrary, ConnectInputOfThroughPort) {
  CoreClient& c = client();
  const Bytes reply = c.call(QVR_OP_CONNECT_INPUT, str_request("14:0"));
  ASSERT_FALSE(reply.empty());
  if (expect_sequencer()) {
    EXPECT_EQ(reply, Bytes{0}) << reply_text(reply);
  } else {
    EXPECT_EQ(reply[0], QVR_STATUS_ERROR);
    const std::string text = reply_text(reply);
    EXPECT_TRUE(text == "backend error: MIDI support could not be initialized" ||
                text == "port not found: 14:0")
        << text;
  }
}

// Many calls from several threads at once, while (with a sequencer) the
// capture thread of 14:0 records what the engine sends there.
TEST(CoreLibrary, ParallelCallsFromSeveralThreads) {
  CoreClient& c = client();
  if (expect_sequencer()) {
    ASSERT_EQ(c.call(QVR_OP_CONNECT_INPUT, str_request("14:0")), Bytes{0});
  }
  constexpr int kThreads = 6;
  const int kRounds = expect_sequencer() ? 30 : 60;  // the rig emulates its processors
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Several calls in flight at once from this thread.
        const int64_t echo = c.send(QVR_OP_ECHO, str_request(text));
        Writer since;
        since.u64(0).u32(50);
        const int64_t events = c.send(QVR_OP_LAST_EVENTS, since.data());
        const int64_t stats = c.send(QVR_OP_STATS, {});
        Writer snd;
        snd.str("14:0").bytes(Bytes{0x90, static_cast<uint8_t>(i % 128), 0x40});
        const int64_t sent = c.send(QVR_OP_SEND, snd.data());
        Writer add;
        add.str("20:" + std::to_string(t)).str("30:" + std::to_string(i)).i32(1).bytes(Bytes{});
        const int64_t route = c.send(QVR_OP_ADD_ROUTE, add.data());
        const int64_t bad = c.send(QVR_OP_ECHO, {0xFF, 0xFF, 0xFF, 0xFF});

        const Bytes e = c.wait(echo);
        if (e != [&] {
              Bytes b{0};
              const Bytes s = str_request(text);
              b.insert(b.end(), s.begin(), s.end());
              return b;
            }()) {
          ++failures;
        }
        const Bytes ev = c.wait(events);
        if (ev.empty() || ev[0] != QVR_STATUS_OK) ++failures;
        const Bytes st = c.wait(stats);
        if (st.size() < 25 || st[0] != QVR_STATUS_OK) ++failures;
        const Bytes se = c.wait(sent);
        if (se.empty() || (expect_sequencer() ? se != Bytes{0} : se[0] != QVR_STATUS_ERROR)) {
          ++failures;
        }
        const Bytes ro = c.wait(route);
        if (ro.empty() || ro[0] != QVR_STATUS_OK) {
          ++failures;
        } else {
          Writer rm;
          rm.str(reply_text(ro));
          if (c.call(QVR_OP_REMOVE_ROUTE, rm.data()) != Bytes{0}) ++failures;
        }
        const Bytes b = c.wait(bad);
        if (b.empty() || b[0] != QVR_STATUS_FAULT) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c.call(QVR_OP_LIST_ROUTES), (Bytes{0, 0, 0, 0, 0}));

  if (expect_sequencer()) {
    // Every note the engine sent to 14:0 is recorded twice: once as sent, once
    // as captured from the through port.
    Bytes stats;
    for (int i = 0; i < 400; ++i) {
      stats = c.call(QVR_OP_STATS);
      Reader r{std::span<const uint8_t>(stats).subspan(1)};
      if (r.u64("total") >= static_cast<uint64_t>(kThreads * kRounds)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Reader r{std::span<const uint8_t>(stats).subspan(1)};
    EXPECT_EQ(r.u64("total"), static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(r.u64("dropped"), 0u);
    ASSERT_EQ(c.call(QVR_OP_DISCONNECT_INPUT, str_request("14:0")), Bytes{0});
  }
}

// Threads of this process named `prefix...`.
int threads_named(const std::string& prefix) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(prefix, 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// Runs last: once every context has shut down, the engine's capture and reader
// threads are joined (before static destruction) and replies are discarded.
TEST(CoreLibrary, ZZRepliesAreDiscardedAfterTheLastContextEnds) {
  CoreClient& c = client();
  ASSERT_EQ(c.call(QVR_OP_CONNECT_INPUT, str_request("14:0")).empty(), false);
  if (expect_sequencer()) {
    EXPECT_EQ(threads_named("qvr-capture"), 1);
    EXPECT_EQ(threads_named("qvr-seq-reader"), 1);
  }
  c.shutdown()();
  EXPECT_EQ(threads_named("qvr-capture"), 0);
  EXPECT_EQ(threads_named("qvr-seq-reader"), 0);
  const int before = c.posts();
  const int64_t port = c.send(QVR_OP_ECHO, str_request("lost"));
  EXPECT_TRUE(c.wait(port, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(c.posts(), before);
  // A runtime that stores its post function again gets replies again.
  c.restore_post();
  EXPECT_EQ(c.call(QVR_OP_SUPPORTS_LOOPBACK), (Bytes{0, 1}));
}

}  // namespace
}  // namespace qvr
