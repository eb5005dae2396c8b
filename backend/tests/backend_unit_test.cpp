// AlsaBackend without a sequencer: name rules, error texts, and what every
// operation does when no sequencer client can be opened.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "backend/src/alsa_backend.h"
#include "backend/src/packet_framer.h"

namespace qvr {
namespace {

TEST(DisplayName, Table) {
  struct Case {
    const char* raw;
    const char* shown;
  };
  const Case cases[] = {
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through Port-0"},
      {"USB Keys:USB Keys MIDI 1 20:0", "USB Keys MIDI 1"},
      {"Synth:Out 1 128:0", "Synth: Out 1"},
      {"MIDI Velmora:qvr-capture 129:0", "MIDI Velmora: qvr-capture"},
      {"MIDI Velmora:QVR Loop 1 (src) 130:0", "MIDI Velmora: QVR Loop 1 (src)"},
      {"Client:Port:with:colons 20:1", "Client: Port:with:colons"},
      {":Anon 20:0", "Anon"},
      // Not of the form "client:port c:p": unchanged.
      {"Synth:Out 1 128:x", "Synth:Out 1 128:x"},
      {"NoColon 20:0", "NoColon 20:0"},
      {"A:B 1:", "A:B 1:"},
      {"A:B :1", "A:B :1"},
      {"A:B 1:2:3", "A:B 1:2:3"},
      {"A:B 1-2", "A:B 1-2"},
      {"no suffix here", "no suffix here"},
      {"nospace", "nospace"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.raw), c.shown) << "raw: " << c.raw;
}

TEST(LooksVirtual, Table) {
  for (const char* name : {"MIDI Velmora: qvr-send", "QVR Loop 1 (src)", "IAC Bus 1",
                           "loopMIDI Port", "MIDI Velmora: Out A"}) {
    EXPECT_TRUE(looks_virtual(name)) << name;
  }
  for (const char* name : {"Midi Through Port-0", "Synth: Out 1", "My IAC", " MIDI Velmora", ""}) {
    EXPECT_FALSE(looks_virtual(name)) << name;
  }
}

// The reader gathers for a frame while the kernel's input pool (2000 cells)
// fills slowly, and shortens the wait as the rate climbs.
TEST(CaptureGather, FollowsTheRate) {
  struct Case {
    uint64_t cells;
    int64_t span_ns;
    int ms;
  };
  const Case cases[] = {
      {0, 0, 0},                   // nothing read yet: the rate is not known
      {1, 0, 0},                   // the first read
      {1, 3'600'000'000'000, 0},   // one message after an hour: a pause, not a rate
      {1, 150'000'000, 0},         // after a pause of 150 ms
      {50, 50'000'000, 16},        // 1 000 a second: one frame
      {250, 50'000'000, 16},       // 5 000 a second
      {500, 50'000'000, 16},       // 10 000 a second
      {750, 50'000'000, 16},       // 15 000 a second: an eighth of the pool in 16.7 ms
      {800, 50'000'000, 0},        // 16 000 a second: 15.6 ms, no waiting
      {1000, 50'000'000, 0},       // 20 000 a second: no waiting
      {4000, 50'000'000, 0},       // 80 000 a second
      {1024, 1'000'000, 0},        // a burst of a million a second
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_gather_ms(c.cells, c.span_ns), c.ms)
        << c.cells << " cells in " << c.span_ns << " ns";
  }
}

// Bytes of SysEx-type events, as senders split a SysEx message and as a
// player of Standard MIDI Files sends the file's F7 events: each message is
// handed on when its last byte arrives, with that event's time.
TEST(PacketFramer, EachMessageAtItsLastByte) {
  struct Packet {
    Bytes bytes;
    Nanos time;
  };
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    std::vector<RawMessage> want;
    bool left_open;
  };
  const Case cases[] = {
      {"SysEx in three events",
       {{{0xF0, 0x7E, 0x7F}, 1}, {{0x06, 0x01}, 2}, {{0xF7}, 3}},
       {{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, 3}},
       false},
      {"F7 events of a file: song position, tune request, clock, time code",
       {{{0xF2, 0x00, 0x10}, 1}, {{0xF6}, 2}, {{0xF8}, 3}, {{0xF1, 0x25}, 4}},
       {{{0xF2, 0x00, 0x10}, 1}, {{0xF6}, 2}, {{0xF8}, 3}, {{0xF1, 0x25}, 4}},
       false},
      {"several messages in one event",
       {{{0xFA, 0xF3, 0x05, 0x90, 0x3C, 0x64, 0xC0, 0x05}, 7}},
       {{{0xFA}, 7}, {{0xF3, 0x05}, 7}, {{0x90, 0x3C, 0x64}, 7}, {{0xC0, 0x05}, 7}},
       false},
      {"system common split over two events",
       {{{0xF2, 0x00}, 1}, {{0x10}, 2}},
       {{{0xF2, 0x00, 0x10}, 2}},
       false},
      {"real-time byte inside a SysEx message comes at once",
       {{{0xF0, 0x01, 0xF8}, 1}, {{0x02, 0xF7}, 2}},
       {{{0xF8}, 1}, {{0xF0, 0x01, 0x02, 0xF7}, 2}},
       false},
      {"a new F0 cuts off an unfinished SysEx message",
       {{{0xF0, 0x01, 0x02}, 1}, {{0xF0, 0x03, 0xF7}, 2}},
       {{{0xF0, 0x01, 0x02}, 1}, {{0xF0, 0x03, 0xF7}, 2}},
       false},
      {"data bytes with no status are skipped",
       {{{0x01, 0x02}, 1}, {{0xF8}, 2}},
       {{{0xF8}, 2}},
       false},
      {"an unfinished SysEx message waits",
       {{{0xF0, 0x43}, 1}},
       {},
       true},
  };
  for (const Case& c : cases) {
    PacketFramer framer;
    std::vector<RawMessage> out;
    for (const Packet& p : c.packets) framer.feed(p.bytes.data(), p.bytes.size(), p.time, out);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_EQ(framer.pending(), c.left_open) << c.what;
  }
  // Another event cuts an open message off: it is handed on as it is, with
  // the time of its last byte.
  PacketFramer framer;
  std::vector<RawMessage> out;
  const Bytes part{0xF0, 0x43, 0x10};
  framer.feed(part.data(), part.size(), 5, out);
  framer.cut(out);
  EXPECT_EQ(out, (std::vector<RawMessage>{{part, 5}}));
  EXPECT_FALSE(framer.pending());
}

TEST(BackendErrorText, Display) {
  EXPECT_EQ(BackendError::PortNotFound("99:0").display(), "port not found: 99:0");
  EXPECT_EQ(to_string(BackendError::Backend("invalid port")), "backend error: invalid port");
  EXPECT_EQ(BackendError::PortNotFound("x").kind(), BackendError::Kind::PortNotFound);
  EXPECT_NE(BackendError::PortNotFound("x"), BackendError::Backend("x"));
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A sequencer name that ALSA cannot open, so these cases behave alike on a
// machine with and without a sequencer.
constexpr const char* kNoSuchSequencer = "qvr_no_such_sequencer";

TEST(NoSequencer, ListingsAreEmptyAndOperationsFail) {
  // The first diagnostic opens the process's own non-blocking way to
  // standard error, once; it is not a backend's to close.
  (void)AlsaBackend(kNoSuchSequencer).input_ports();
  const size_t tasks = count_entries("/proc/self/task");
  const size_t fds = count_entries("/proc/self/fd");
  {
    AlsaBackend b(kNoSuchSequencer);
    EXPECT_TRUE(b.input_ports().empty());
    EXPECT_TRUE(b.output_ports().empty());
    EXPECT_NE(alsa_last_failure().find("snd_seq_open: "), std::string::npos) << alsa_last_failure();

    const std::string no_midi = "backend error: MIDI support could not be initialized";
    auto in = b.connect_input("14:0", IngestChannel(16));
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().display(), no_midi);
    auto out = b.connect_output("14:0");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), no_midi);
    auto sent = b.send("14:0", Bytes{0x90, 0x3C, 0x64});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().display(), no_midi);
    auto pub = b.publish_source("Out A");
    ASSERT_FALSE(pub.ok());
    EXPECT_EQ(pub.error().display(), no_midi);
    auto loop = b.create_loopback("QVR Loop 1");
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().display(), no_midi);

    // Unknown handles and ids are reported as such, sequencer or not.
    EXPECT_EQ(b.disconnect_input(77).error().display(), "port not found: 77");
    EXPECT_EQ(b.disconnect_output(77).error().display(), "port not found: 77");
    EXPECT_EQ(b.unpublish_source("128:0").error().display(), "port not found: 128:0");
    EXPECT_EQ(b.remove_loopback("128:0").error().display(), "port not found: 128:0");

    // A NUL in a port name is refused before anything is opened.
    const std::string nul_name("Out\0A", 5);
    EXPECT_EQ(b.publish_source(nul_name).error().display(),
              "backend error: port_name must not contain null bytes");
    EXPECT_EQ(b.create_loopback(nul_name).error().display(),
              "backend error: port_name must not contain null bytes");
  }
  EXPECT_EQ(count_entries("/proc/self/task"), tasks);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace qvr
