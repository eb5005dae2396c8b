// qvr_core.so against the real ALSA sequencer (VM rig, label seq), driven
// through its C entry points like the UI: capture of 500 notes played by
// aplaymidi into "Midi Through" 14:0, a transposing route to a published
// source read by aseqdump, and panic reaching an output read by aseqdump.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/core_client.h"
#include "service/tests/subprocess.h"
#include "service/tests/test_support.h"

namespace qvr {
namespace {

using testing::CoreClient;
using testing::make_smf;
using testing::str_request;
using testing::Subprocess;
using testing::TempDir;
using wire::Reader;
using wire::Writer;
using Bytes = std::vector<uint8_t>;

// Created on the first call and never deleted, so its destructor does not run at exit. The tests
// share this one instance, and connections, routes or sources left behind by one are still there
// for the next.
CoreClient& client() {
  static CoreClient* c = new CoreClient(QVR_CORE_SO);
  return *c;
}

// Skips the status byte at index 0. The reply must not be empty, since subspan(1) needs at least
// one byte, and the span borrows the reply's storage instead of copying it.
Reader payload(const Bytes& reply) {
  return Reader{std::span<const uint8_t>(reply).subspan(1)};
}

std::string text_of(const Bytes& reply) {
  // A bare one-byte status also lands here, so a reply without text gives the placeholder instead
  // of being parsed.
  if (reply.size() < 5) return "<no reply>";
  Reader r = payload(reply);
  return r.str("text");
}

std::string write_file(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = (dir.path() / name).string();
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file before a player is given its path.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Polls last_events like the Monitor: at most 50 newer than the last seen.
std::vector<EventDto> poll_events(CoreClient& c, uint64_t since, size_t want,
                                  std::chrono::seconds timeout) {
  std::vector<EventDto> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Whole batches are appended, so the result can exceed `want`; after a timeout or an error
  // status it is shorter. Callers therefore check the size.
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    Writer w;
    w.u64(since).u32(50);
    const Bytes reply = c.call(QVR_OP_LAST_EVENTS, w.data());
    if (reply.empty() || reply[0] != QVR_STATUS_OK) break;
    Reader r = payload(reply);
    const auto batch = wire::get_list(r, "events", wire::get<EventDto>);
    for (const EventDto& e : batch) {
      out.push_back(e);
      // The next request starts after the last event taken, which relies on each batch being in
      // ascending seq order.
      since = e.seq;
    }
    // Sleeps only when nothing new came, so a backlog is drained without pauses: 1000 events need
    // at least 20 calls of 50.
    if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

// The port of an aseqdump started without -p: "Waiting for data at port 129:0."
std::string aseqdump_port(Subprocess& dump) {
  std::string port;
  // The predicate runs on this thread and stores the port as a side effect. On a timeout `port`
  // stays empty, which the caller has to test.
  dump.wait_for(
      [&](const std::vector<std::string>& lines) {
        static const std::regex re("Waiting for data at port ([0-9]+:[0-9]+)");
        for (const auto& l : lines) {
          std::smatch m;
          if (std::regex_search(l, m, re)) {
            port = m[1];
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10));
  return port;
}

// (channel, controller or note, value) of aseqdump's lines of one kind.
std::vector<std::array<int, 3>> dumped(const std::vector<std::string>& lines, const char* kind) {
  // `kind` goes into the pattern unescaped, so it must be plain text. With "Note on", a line
  // holding "Note on 0, note 72, velocity 100" gives {0, 72, 100}.
  const std::regex re(std::string(kind) +
                      R"(\s+([0-9]+), (?:note|controller) ([0-9]+), (?:velocity|value) ([0-9]+))");
  std::vector<std::array<int, 3>> out;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) {
      out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    }
  }
  return out;
}

TEST(SeqCore, CapturesFiveHundredNotesInOrder) {
  CoreClient& c = client();
  ASSERT_EQ(c.call(QVR_OP_CONNECT_INPUT, str_request("14:0")), Bytes{0});
  // The final statistics must show exactly 1000 events, so anything recorded earlier has to go
  // first.
  c.call(QVR_OP_CLEAR_EVENTS);

  std::vector<std::pair<uint32_t, Bytes>> smf;
  for (int i = 0; i < 500; ++i) {
    // Channel, note and velocity cycle with different periods, so a swapped or lost event shows
    // up: i = 127 gives channel 15, note 47, velocity 1. Velocity stays in 1..127 because a
    // note-on with velocity 0 means note-off in MIDI.
    const uint8_t ch = static_cast<uint8_t>(i % 16), note = static_cast<uint8_t>(20 + i % 100);
    smf.push_back({1, {static_cast<uint8_t>(0x90 | ch), note, static_cast<uint8_t>(1 + i % 127)}});
    smf.push_back({1, {static_cast<uint8_t>(0x80 | ch), note, 0x40}});
  }
  TempDir tmp;
  const std::string file = write_file(tmp, "notes.mid", make_smf(smf));
  Subprocess play({"aplaymidi", "-p", "14:0", file});
  ASSERT_EQ(play.wait_exit(std::chrono::seconds(60)), 0)
      << (play.lines().empty() ? "" : play.lines().front());

  const auto events = poll_events(c, 0, 1000, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 1000u);
  // Even k is the note-on and odd k the note-off of note k / 2: k = 255 is the off of i = 127.
  for (size_t k = 0; k < events.size(); ++k) {
    const int i = static_cast<int>(k / 2);
    const bool on = k % 2 == 0;
    const EventDto& e = events[k];
    ASSERT_EQ(e.source, "14:0");
    ASSERT_EQ(eventKindName(e.kind), on ? "note_on" : "note_off") << k;
    ASSERT_EQ(e.channel, i % 16) << k;
    ASSERT_EQ(e.note, 20 + i % 100) << k;
    if (on) {
      ASSERT_EQ(e.velocity, 1 + i % 127) << k;
    }
    if (k > 0) {
      // Consecutive numbers show that no event was lost or slipped in between; the starting number
      // is left open.
      ASSERT_EQ(e.seq, events[k - 1].seq + 1);
    }
  }
  const Bytes stats = c.call(QVR_OP_STATS);
  Reader r = payload(stats);
  const StatsDto s = wire::get<StatsDto>(r);
  EXPECT_EQ(s.total, 1000u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.active_notes, 0u);
  // Vector equality compares order too, so the kinds must come sorted by name, note_off first.
  EXPECT_EQ(s.kinds, (std::vector<KindCountDto>{{"note_off", 500}, {"note_on", 500}}));
}

TEST(SeqCore, TransposingRouteReachesAPublishedSource) {
  CoreClient& c = client();
  ASSERT_EQ(c.call(QVR_OP_CONNECT_INPUT, str_request("14:0")), Bytes{0});
  const Bytes pub = c.call(QVR_OP_PUBLISH_SOURCE, str_request("QVR Seq Out"));
  ASSERT_EQ(pub.empty() ? -1 : pub[0], QVR_STATUS_OK) << text_of(pub);
  const std::string source = text_of(pub);

  Subprocess dump({"stdbuf", "-oL", "aseqdump", "-p", source});
  // Playing before aseqdump listens would lose notes. stdbuf makes it write line by line; into a
  // pipe its output would otherwise be held back in blocks.
  ASSERT_TRUE(dump.wait_for(
      [](const auto& lines) {
        for (const auto& l : lines) {
          if (l.find("Waiting for data") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(10)));

  Writer add;
  // The 12 is the transposition, so notes 60..69 must arrive as 72..81 on the same channel.
  add.str("14:0").str(source).i32(12).bytes(Bytes{});
  const Bytes route = c.call(QVR_OP_ADD_ROUTE, add.data());
  ASSERT_EQ(route[0], QVR_STATUS_OK) << text_of(route);

  std::vector<std::pair<uint32_t, Bytes>> smf;
  for (uint8_t n = 60; n < 70; ++n) {
    smf.push_back({10, {0x90, n, 100}});
    smf.push_back({10, {0x80, n, 0}});
  }
  TempDir tmp;
  Subprocess play({"aplaymidi", "-p", "14:0", write_file(tmp, "route.mid", make_smf(smf))});
  ASSERT_EQ(play.wait_exit(std::chrono::seconds(30)), 0);
  // Each note-off follows its note-on, so once ten offs are read, the ten ons are in the lines as
  // well.
  ASSERT_TRUE(
      dump.wait_for([](const auto& lines) { return dumped(lines, "Note off").size() >= 10; },
                    std::chrono::seconds(10)));
  const auto ons = dumped(dump.lines(), "Note on");
  ASSERT_EQ(ons.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ons[i], (std::array<int, 3>{0, 72 + i, 100}));

  ASSERT_EQ(c.call(QVR_OP_REMOVE_ROUTE, str_request(text_of(route))), Bytes{0});
  ASSERT_EQ(c.call(QVR_OP_UNPUBLISH_SOURCE, str_request(source)), Bytes{0});
}

TEST(SeqCore, PanicReachesAConnectedOutput) {
  CoreClient& c = client();
  Subprocess dump({"stdbuf", "-oL", "aseqdump"});
  const std::string port = aseqdump_port(dump);
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(c.call(QVR_OP_CONNECT_OUTPUT, str_request(port)), Bytes{0});
  // A note sent there and still held is released first.
  Writer send;
  // Note-on for channel 3 (counted from 0), note 64, velocity 80, with no note-off sent.
  send.str(port).bytes(Bytes{0x93, 0x40, 0x50});
  ASSERT_EQ(c.call(QVR_OP_SEND, send.data()), Bytes{0});

  const Bytes reply = c.call(QVR_OP_PANIC, {0});
  ASSERT_EQ(reply.size(), 5u);
  Reader r = payload(reply);
  // One note-off for the held note plus two controllers on each of 16 channels: 1 + 2 * 16 = 33.
  EXPECT_EQ(r.u32("count"), 33u);
  ASSERT_TRUE(
      dump.wait_for([](const auto& lines) { return dumped(lines, "Control change").size() >= 32; },
                    std::chrono::seconds(10)));
  const auto lines = dump.lines();
  const auto offs = dumped(lines, "Note off");
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0], (std::array<int, 3>{3, 64, 0}));
  const auto ccs = dumped(lines, "Control change");
  ASSERT_EQ(ccs.size(), 32u);
  // Controller 123 (all notes off) goes to all 16 channels before 120 (all sound off) starts:
  // channel 3 is at index 3 and again at index 19.
  for (int ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(ccs[ch], (std::array<int, 3>{ch, 123, 0}));
    EXPECT_EQ(ccs[16 + ch], (std::array<int, 3>{ch, 120, 0}));
  }
  ASSERT_EQ(c.call(QVR_OP_DISCONNECT_OUTPUT, str_request(port)), Bytes{0});
}

}  // namespace
}  // namespace qvr
