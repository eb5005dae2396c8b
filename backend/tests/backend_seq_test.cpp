// AlsaBackend against a real kernel sequencer (run inside tools/vm/seqvm.sh):
// "Midi Through" 14:0 from snd-seq-dummy, alsa-utils as peers.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "backend/src/alsa_backend.h"
#include "backend/tests/seq_support.h"

namespace qvr {
namespace {

using test::Background;
using test::clients_named;
using test::collect;
using test::hex;
using test::Peer;
using test::run;

constexpr const char* kThrough = "14:0";

class Seq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_sequencer())
        << "no /dev/snd/seq: the seq tests run inside tools/vm/seqvm.sh";
  }
};

// Copies: the listings are temporaries.
std::optional<PortInfo> find_by_name(const std::vector<PortInfo>& ports, const std::string& name) {
  for (const auto& p : ports) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}
std::optional<PortInfo> find_by_id(const std::vector<PortInfo>& ports, const std::string& id) {
  for (const auto& p : ports) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::vector<std::string> hexes(const std::vector<Bytes>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(hex(m));
  return out;
}

std::string collapse_spaces(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '\n')) continue;
    out += c;
  }
  return out;
}

Bytes sysex_of(size_t total, uint8_t seed) {
  Bytes b(total);
  b.front() = 0xF0;
  for (size_t i = 1; i + 1 < total; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
  b.back() = 0xF7;
  return b;
}

TEST_F(Seq, ListingsShowThroughPortAndOwnPortsWhileConnected) {
  AlsaBackend b;
  const auto in = b.input_ports();
  const auto out = b.output_ports();
  for (const auto* list : {&in, &out}) {
    const std::optional<PortInfo> through = find_by_id(*list, kThrough);
    ASSERT_TRUE(through);
    EXPECT_EQ(through->name, "Midi Through Port-0");
    EXPECT_FALSE(through->is_virtual);
    EXPECT_EQ(find_by_name(*list, "MIDI Velmora: qvr-capture"), std::nullopt);
    EXPECT_EQ(find_by_name(*list, "MIDI Velmora: qvr-send"), std::nullopt);
  }

  IngestChannel ch(64);
  auto hin = b.connect_input(kThrough, ch);
  ASSERT_TRUE(hin.ok()) << hin.error().display();
  // The capture port is nobody's destination: not even our own outputs list it.
  EXPECT_EQ(find_by_name(b.output_ports(), "MIDI Velmora: qvr-capture"), std::nullopt);
  const std::vector<PortId> capture = b.capture_ports();
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(find_by_id(b.output_ports(), capture[0]), std::nullopt);
  EXPECT_EQ(b.connect_output(capture[0]).error().display(), "port not found: " + capture[0]);

  auto hout = b.connect_output(kThrough);
  ASSERT_TRUE(hout.ok()) << hout.error().display();
  // The output's own port is no source either: neither our inputs nor other
  // programs' list of readable ports offer it, so nothing captures it.
  EXPECT_EQ(find_by_name(b.input_ports(), "MIDI Velmora: qvr-send"), std::nullopt);
  EXPECT_EQ(run("aconnect -i").find("qvr-send"), std::string::npos) << run("aconnect -i");
  // The control client (listings), the capture client (every input) and the
  // output's client.
  EXPECT_EQ(clients_named("MIDI Velmora"), 3);
  // Other programs see the ports and subscriptions.
  const std::string aconnect = run("aconnect -l");
  EXPECT_NE(aconnect.find("'MIDI Velmora'"), std::string::npos) << aconnect;
  EXPECT_NE(aconnect.find("'qvr-capture"), std::string::npos) << aconnect;
  const size_t send_at = aconnect.find("'qvr-send");
  ASSERT_NE(send_at, std::string::npos) << aconnect;
  EXPECT_NE(aconnect.find("Connecting To: 14:0", send_at), std::string::npos) << aconnect;

  ASSERT_TRUE(b.disconnect_input(hin.value()).ok());
  ASSERT_TRUE(b.disconnect_output(hout.value()).ok());
  EXPECT_EQ(find_by_name(b.input_ports(), "MIDI Velmora: qvr-send"), std::nullopt);
  EXPECT_EQ(run("aconnect -l").find("Connected From: 14:0"), std::string::npos);
  EXPECT_EQ(clients_named("MIDI Velmora"), 2);  // the control and capture clients stay
}

TEST_F(Seq, FilePlayedToThroughArrivesInOrderWithLongSysExWhole) {
  const std::vector<Bytes> messages =
      {
          {0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x64}, {0xC5, 0x0A},      {0xE0, 0x00, 0x40},
          {0xD3, 0x40},       {0xA0, 0x3C, 0x40}, sysex_of(4000, 3), {0x80, 0x3C, 0x00},
          {0x91, 0x40, 0x00},  // note-on with velocity 0 stays as it was sent
      };
  const std::string file = test::write_midi_file(messages);
  AlsaBackend b;
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();

  const std::string out = run("aplaymidi -p 14:0 " + file + " 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  const auto got = collect(ch, messages.size());
  EXPECT_EQ(hexes(got), hexes(messages));
  EXPECT_EQ(ch.overflow_count(), 0u);
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
  unlink(file.c_str());
}

// A file's F7 events arrive as SysEx-type events that do not begin with F0:
// each message in them is handed on when its last byte arrives, with that
// event's own time, the file's last one too, with nothing after it. A SysEx
// message sent in two events is one message with the time of the second.
TEST_F(Seq, PacketsOfSysExTypeAreMessagesAtTheirOwnTime) {
  AlsaBackend b;
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();

  // 24 ticks apart: 125 ms at the file's tempo.
  const std::vector<Bytes> events = {
      {0xF7, 0x03, 0xF2, 0x00, 0x10},        // song position
      {0xF7, 0x01, 0xF6},                    // tune request
      {0xF0, 0x43, 0x12, 0x00},              // SysEx, continued in the next event
      {0xF7, 0x02, 0x07, 0xF7},
      {0xF7, 0x02, 0xF1, 0x25},              // time code quarter frame
      {0xF7, 0x01, 0xF8},                    // clock
      {0xF7, 0x02, 0xF3, 0x05},              // song select, the file's last event
  };
  const std::vector<Bytes> want = {{0xF2, 0x00, 0x10}, {0xF6},       {0xF0, 0x43, 0x12, 0x00, 0x07, 0xF7},
                                   {0xF1, 0x25},       {0xF8},       {0xF3, 0x05}};
  const std::string file = test::write_midi_file(events, 24);
  const std::string out = run("aplaymidi -p 14:0 " + file + " 2>&1; echo rc=$?");
  const Nanos played = epoch_now_ns();
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  unlink(file.c_str());

  std::vector<RawMessage> got;
  test::wait_for(
      [&] {
        for (auto& m : ch.drain()) got.push_back(std::move(m));
        return got.size() >= want.size();
      },
      std::chrono::seconds(2));
  std::vector<Bytes> bytes;
  for (const auto& m : got) bytes.push_back(m.bytes);
  ASSERT_EQ(hexes(bytes), hexes(want));
  for (size_t i = 1; i < got.size(); ++i) {
    const double gap_ms = static_cast<double>(got[i].time_ns - got[i - 1].time_ns) / 1e6;
    // 125 ms by the file (250 ms before the joined SysEx message's last part).
    EXPECT_GT(gap_ms, 60.0) << "message " << i << ": " << hex(got[i].bytes);
    EXPECT_LT(gap_ms, 1000.0) << "message " << i << ": " << hex(got[i].bytes);
  }
  // The last one carries its own time, not the moment a later event came.
  EXPECT_LE(got.back().time_ns, played);

  Peer peer;
  const Nanos first = epoch_now_ns();
  peer.send_sysex_chunk(kThrough, {0xF0, 0x7E, 0x7F});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  peer.send_sysex_chunk(kThrough, {0x06, 0x01, 0xF7});
  got.clear();
  test::wait_for(
      [&] {
        for (auto& m : ch.drain()) got.push_back(std::move(m));
        return !got.empty();
      },
      std::chrono::seconds(2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex(got[0].bytes), "f0 7e 7f 06 01 f7");
  EXPECT_GE(got[0].time_ns, first + 90'000'000) << "the time of its first part";
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
}

TEST_F(Seq, SysExChunksAreJoinedAroundRealtimeBytes) {
  AlsaBackend b;
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();
  Peer peer;

  // A 6000-byte message in chunks of 256, as drivers deliver long SysEx, with
  // a clock tick between two chunks.
  const Bytes whole = sysex_of(6000, 9);
  for (size_t off = 0; off < whole.size(); off += 256) {
    const size_t n = std::min<size_t>(256, whole.size() - off);
    peer.send_sysex_chunk(kThrough, Bytes(whole.begin() + off, whole.begin() + off + n));
    if (off == 512) peer.send(kThrough, {0xF8});
  }
  peer.send(kThrough, {0x90, 0x3C, 0x64});
  // A message cut off by a new one, and one cut off by a channel message: both
  // are handed on as they arrived rather than lost.
  peer.send_sysex_chunk(kThrough, {0xF0, 0x01, 0x02});
  peer.send_sysex_chunk(kThrough, {0xF0, 0x03, 0xF7});
  peer.send_sysex_chunk(kThrough, {0xF0, 0x04});
  peer.send(kThrough, {0xB0, 0x01, 0x02});

  const std::vector<Bytes> expected = {{0xF8},
                                       whole,
                                       {0x90, 0x3C, 0x64},
                                       {0xF0, 0x01, 0x02},
                                       {0xF0, 0x03, 0xF7},
                                       {0xF0, 0x04},
                                       {0xB0, 0x01, 0x02}};
  EXPECT_EQ(hexes(collect(ch, expected.size())), hexes(expected));
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
}

TEST_F(Seq, BurstArrivesCompleteAndInOrder) {
  AlsaBackend b;
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();
  Peer peer;
  std::vector<Bytes> sent;
  for (int i = 0; i < 1500; ++i) {
    sent.push_back({0xB0, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)});
    peer.send(kThrough, sent.back());
  }
  const auto got = collect(ch, sent.size());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent)
      << "first difference at "
      << std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin();
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
}

// With nothing forwarding them, captured messages gather for some
// milliseconds before they are read: none is lost, the order stays, and each
// keeps the time it arrived (two read together are still 3 ms apart).
TEST_F(Seq, GatheredMessagesKeepTheirOrderAndArrivalTimes) {
  AlsaBackend b;
  b.set_forwarding(false);
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();
  Peer peer;
  std::vector<Bytes> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back({0x90, static_cast<uint8_t>(i), 0x40});
    peer.send(kThrough, sent.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    sent.push_back({0x80, static_cast<uint8_t>(i), 0x00});
    peer.send(kThrough, sent.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<RawMessage> got;
  test::wait_for(
      [&] {
        for (auto& m : ch.drain()) got.push_back(std::move(m));
        return got.size() >= sent.size();
      },
      std::chrono::seconds(20));
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(hex(got[i].bytes), hex(sent[i])) << "message " << i;
    if (i % 2 == 1) {
      EXPECT_GE(got[i].time_ns, got[i - 1].time_ns + 2'000'000) << "pair " << i / 2;
    }
  }
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
}

// Held up, the reader finds 1900 messages at once: one read from the kernel
// takes them all, more than one batch hands on; the rest, waiting in the
// library's buffer where poll() cannot see them, follow without new input.
TEST_F(Seq, AReadLargerThanOneBatchIsHandedOnWhole) {
  AlsaBackend b;
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();
  Peer peer;
  std::vector<Bytes> sent;
  {
    auto paused = b.pause_reading();
    for (int i = 0; i < 1900; ++i) {
      sent.push_back({0xB1, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)});
      peer.send(kThrough, sent.back());
    }
  }
  const auto got = collect(ch, sent.size(), std::chrono::seconds(20));
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(b.input_overruns(), 0u);
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
}

TEST_F(Seq, SendReachesAseqdumpOverOneConnection) {
  Background dump({"stdbuf", "-oL", "aseqdump", "-p", kThrough});
  ASSERT_TRUE(dump.wait_output("Source")) << dump.output();

  AlsaBackend b;
  const std::vector<Bytes> messages = {{0x90, 0x3C, 0x64},
                                       {0xB2, 0x07, 0x65},
                                       {0xC5, 0x0A},
                                       {0xE0, 0x00, 0x50},
                                       {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                                       sysex_of(100, 1)};
  for (const auto& m : messages) {
    auto r = b.send(kThrough, m);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // Bad bytes give the encoder's error and leave the connection as it was.
  auto bad = b.send(kThrough, {0x3C, 0x64});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "backend error: ALSA encoder reported invalid data");
  auto empty = b.send(kThrough, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "backend error: ALSA encoder reported invalid data");
  // A cut-off message before a good one must not corrupt the good one.
  EXPECT_FALSE(b.send(kThrough, {0x90, 0x3C}).ok());
  ASSERT_TRUE(b.send(kThrough, {0x81, 0x3C, 0x00}).ok());

  // aseqdump's lines, compared with runs of spaces collapsed.
  std::string long_sysex = "System exclusive";
  for (uint8_t x : sysex_of(100, 1)) {
    char buf[4];
    std::snprintf(buf, sizeof buf, " %02X", x);
    long_sysex += buf;
  }
  const std::vector<std::string> lines = {
      "14:0 Note on 0, note 60, velocity 100",
      "14:0 Control change 2, controller 7, value 101",
      "14:0 Program change 5, program 10",
      "14:0 Pitch bend 0, value 2048",
      "14:0 System exclusive F0 7E 7F 06 01 F7",
      "14:0 " + long_sysex,
      "14:0 Note off 1, note 60",
  };
  ASSERT_TRUE(dump.wait_output("Note off")) << dump.output();
  const std::string text = collapse_spaces(dump.output());
  size_t pos = 0;
  for (const auto& line : lines) {
    const size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << text;
    pos = at + line.size();
  }
  // Exactly what was sent: 7 events, nothing else.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 7) << text;

  // Connect-on-first-use opened exactly one connection and reused it.
  const std::string aconnect = run("aconnect -l");
  size_t send_ports = 0;
  for (size_t at = aconnect.find("'qvr-send"); at != std::string::npos;
       at = aconnect.find("'qvr-send", at + 1))
    ++send_ports;
  EXPECT_EQ(send_ports, 1u) << aconnect;
  EXPECT_EQ(clients_named("MIDI Velmora"), 2);  // with the control client
}

TEST_F(Seq, PublishedSourceIsVisibleAndCarriesWhatIsSent) {
  AlsaBackend b;
  auto id = b.publish_source("Out A");
  ASSERT_TRUE(id.ok()) << id.error().display();
  const std::string aconnect = run("aconnect -l");
  EXPECT_NE(aconnect.find("'MIDI Velmora'"), std::string::npos) << aconnect;
  EXPECT_NE(aconnect.find("'Out A"), std::string::npos) << aconnect;

  const std::optional<PortInfo> listed_in = find_by_id(b.input_ports(), id.value());
  ASSERT_TRUE(listed_in);
  EXPECT_EQ(listed_in->name, "MIDI Velmora: Out A");
  EXPECT_TRUE(listed_in->is_virtual);
  EXPECT_EQ(b.output_ports().back(), (PortInfo{id.value(), "Out A", true}));

  {
    Background dump({"stdbuf", "-oL", "aseqdump", "-p", id.value()});
    ASSERT_TRUE(dump.wait_output("Source")) << dump.output();
    ASSERT_TRUE(b.send(id.value(), {0x92, 0x40, 0x7F}).ok());
    ASSERT_TRUE(dump.wait_output("Note on")) << dump.output();
    EXPECT_NE(collapse_spaces(dump.output()).find(id.value() + " Note on 2, note 64, velocity 127"),
              std::string::npos)
        << dump.output();
  }
  // Sending to the source opened no extra connection (the other client is
  // the control client).
  EXPECT_EQ(clients_named("MIDI Velmora"), 2);

  // The same name twice: two ports, two ids.
  auto again = b.publish_source("Out A");
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_NE(again.value(), id.value());
  ASSERT_TRUE(b.unpublish_source(again.value()).ok());

  ASSERT_TRUE(b.unpublish_source(id.value()).ok());
  EXPECT_EQ(run("aconnect -l").find("'Out A"), std::string::npos);
  EXPECT_EQ(find_by_id(b.input_ports(), id.value()), std::nullopt);
  EXPECT_EQ(find_by_id(b.output_ports(), id.value()), std::nullopt);
  auto twice = b.unpublish_source(id.value());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().display(), "port not found: " + id.value());
  EXPECT_EQ(clients_named("MIDI Velmora"), 1);
}

TEST_F(Seq, LoopbackForwardsDestToSrcUnchanged) {
  AlsaBackend b;
  auto ids = b.create_loopback("QVR Loop 1");
  ASSERT_TRUE(ids.ok()) << ids.error().display();
  const auto [src, dest] = ids.value();
  const std::optional<PortInfo> s = find_by_id(b.input_ports(), src);
  const std::optional<PortInfo> d = find_by_id(b.output_ports(), dest);
  ASSERT_TRUE(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(s->name, "MIDI Velmora: QVR Loop 1 (src)");
  EXPECT_EQ(d->name, "MIDI Velmora: QVR Loop 1 (dest)");
  EXPECT_TRUE(s->is_virtual);
  EXPECT_TRUE(d->is_virtual);

  // Another program writes to dest; what comes out of src is captured.
  IngestChannel ch(4096);
  auto h = b.connect_input(src, ch);
  ASSERT_TRUE(h.ok()) << h.error().display();
  Peer peer;
  const std::vector<Bytes> messages = {{0x90, 0x3C, 0x64}, {0xF8},       sysex_of(3000, 5),
                                       {0xE3, 0x7F, 0x7F}, {0xC1, 0x00}, {0xF2, 0x00, 0x10}};
  for (const auto& m : messages) peer.send(dest, m);
  EXPECT_EQ(hexes(collect(ch, messages.size())), hexes(messages));

  ASSERT_TRUE(b.remove_loopback(src).ok());
  EXPECT_EQ(find_by_id(b.input_ports(), src), std::nullopt);
  EXPECT_EQ(find_by_id(b.output_ports(), dest), std::nullopt);
  auto twice = b.remove_loopback(src);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().display(), "port not found: " + src);
  ASSERT_TRUE(b.disconnect_input(h.value()).ok());
  EXPECT_EQ(clients_named("MIDI Velmora"), 2);  // control and capture
}

TEST_F(Seq, UnknownPortsAndHandlesGiveExactTexts) {
  AlsaBackend b;
  IngestChannel ch(16);
  EXPECT_EQ(b.connect_input("99:0", ch).error().display(), "port not found: 99:0");
  EXPECT_EQ(b.connect_output("99:0").error().display(), "port not found: 99:0");
  EXPECT_EQ(b.send("99:0", {0x90, 0x3C, 0x64}).error().display(), "port not found: 99:0");
  EXPECT_EQ(b.disconnect_output(77).error().display(), "port not found: 77");
  EXPECT_EQ(b.disconnect_input(77).error().display(), "port not found: 77");
  // Ids are compared as text, never parsed.
  EXPECT_EQ(b.connect_input("14:00", ch).error().display(), "port not found: 14:00");
  // A readable-only port cannot be written to, a writable-only one not read.
  auto src = b.publish_source("Only Readable");
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(b.connect_output(src.value()).error().display(), "port not found: " + src.value());
  auto loop = b.create_loopback("QVR Loop W");
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(b.connect_input(loop.value().second, ch).error().display(),
            "port not found: " + loop.value().second);
  const std::string nul("A\0B", 3);
  EXPECT_EQ(b.publish_source(nul).error().display(),
            "backend error: port_name must not contain null bytes");
  EXPECT_EQ(b.create_loopback(nul).error().display(),
            "backend error: port_name must not contain null bytes");
  // The failures opened nothing that stays.
  // The source, the loopback's source side, the control client (which holds
  // the loopback's destination side) and the capture client.
  EXPECT_EQ(clients_named("MIDI Velmora"), 4);
}

// A port that could not be connected for sending is not looked up again for
// every message: the same error comes back until a second has passed or the
// sequencer has announced a new port.
TEST_F(Seq, FailedSendTargetWaitsForANewPort) {
  AlsaBackend b;
  IngestChannel ch(16);
  ASSERT_TRUE(b.connect_input(kThrough, ch).ok());  // the reader hears announcements
  std::string target;
  constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  {
    const uint64_t before = b.port_announcements();
    Peer gone("qvr-test-target", kWritable);
    target = std::to_string(gone.client()) + ":0";
    // Its own announcement is heard before it goes.
    ASSERT_TRUE(test::wait_for([&] { return b.port_announcements() > before; }));
  }
  const uint64_t lookups = b.target_lookups();
  EXPECT_EQ(b.send(target, {0x90, 0x3C, 0x64}).error().display(), "port not found: " + target);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(b.send(target, {0x90, 0x3C, 0x64}).error().display(), "port not found: " + target);
  }
  EXPECT_EQ(b.target_lookups(), lookups + 1);
  // The sequencer gives the next client the lowest free number: the port
  // comes back under the same id, and its announcement opens the way at once.
  const uint64_t seen = b.port_announcements();
  Peer back("qvr-test-target", kWritable);
  ASSERT_EQ(std::to_string(back.client()) + ":0", target);
  ASSERT_TRUE(test::wait_for([&] { return b.port_announcements() > seen; }));
  EXPECT_TRUE(b.send(target, {0x90, 0x3C, 0x64}).ok());
  EXPECT_EQ(b.target_lookups(), lookups + 2);
  // It arrives (after the notice of our subscription).
  snd_seq_nonblock(back.seq(), 1);
  EXPECT_TRUE(test::wait_for([&] {
    snd_seq_event_t* ev = nullptr;
    while (snd_seq_event_input(back.seq(), &ev) >= 0) {
      if (ev->type == SND_SEQ_EVENT_NOTEON) return true;
    }
    return false;
  }));
}

// A note-on with `note` arrives at the peer.
bool note_arrives(Peer& peer, uint8_t note) {
  snd_seq_nonblock(peer.seq(), 1);
  return test::wait_for([&] {
    snd_seq_event_t* ev = nullptr;
    while (snd_seq_event_input(peer.seq(), &ev) >= 0 && ev) {
      if (ev->type == SND_SEQ_EVENT_NOTEON && ev->data.note.note == note) return true;
    }
    return false;
  });
}

TEST_F(Seq, SendFollowsANewProgramUnderAnExitedTargetsNumber) {
  AlsaBackend b;  // no input: the output connection alone hears the exit
  constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  std::string target;
  uint64_t exits = 0;
  {
    Peer first("qvr-test-target", kWritable);
    target = std::to_string(first.client()) + ":0";
    ASSERT_TRUE(b.send(target, {0x90, 60, 100}).ok());
    EXPECT_TRUE(note_arrives(first, 60));
    exits = b.exits_heard();
  }
  ASSERT_TRUE(test::wait_for([&] { return b.exits_heard() > exits; }));
  // Gone and nobody in its place: an error, looked up once, not per message.
  const uint64_t lookups = b.target_lookups();
  for (int i = 0; i < 20; ++i) {
    auto r = b.send(target, {0x90, 61, 100});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "port not found: " + target);
  }
  EXPECT_EQ(b.target_lookups(), lookups + 1);
  // The next client gets the lowest free number, the exited one's: what is
  // sent to that id reaches the new program.
  const uint64_t seen = b.port_announcements();
  Peer second("qvr-test-target", kWritable);
  ASSERT_EQ(std::to_string(second.client()) + ":0", target);
  ASSERT_TRUE(test::wait_for([&] { return b.port_announcements() > seen; }));
  ASSERT_TRUE(b.send(target, {0x90, 62, 100}).ok());
  EXPECT_TRUE(note_arrives(second, 62));
  EXPECT_EQ(clients_named("MIDI Velmora"), 2);  // the control client and the one sender
}

// A source that exits takes the subscription of its input connection with
// it; the next program under its number (a device plugged in again) is heard
// on the same connection.
TEST_F(Seq, AnInputFollowsANewProgramUnderAnExitedSourcesNumber) {
  AlsaBackend b;
  IngestChannel ch(64);
  std::string source;
  std::optional<Handle> h;
  uint64_t exits = 0;
  {
    Peer first("qvr-test-source");
    source = std::to_string(first.client()) + ":0";
    auto connected = b.connect_input(source, ch);
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    h = connected.value();
    first.send_to_subscribers({0x90, 60, 100});
    EXPECT_EQ(collect(ch, 1), (std::vector<Bytes>{{0x90, 60, 100}}));
    exits = b.exits_heard();
  }
  ASSERT_TRUE(test::wait_for([&] { return b.exits_heard() > exits; }));
  Peer second("qvr-test-source");
  ASSERT_EQ(std::to_string(second.client()) + ":0", source);
  // Sent until one arrives: the subscription follows the port's start
  // announcement, which the backend reads on its own thread.
  std::vector<Bytes> got;
  EXPECT_TRUE(test::wait_for([&] {
    second.send_to_subscribers({0x90, 62, 100});
    for (auto& m : ch.drain()) got.push_back(std::move(m.bytes));
    return !got.empty();
  })) << "nothing of the new program under " << source << " arrived";
  if (!got.empty()) {
    EXPECT_EQ(got.front(), (Bytes{0x90, 62, 100}));
  }
  ASSERT_TRUE(b.disconnect_input(*h).ok());
  // Disconnected, the new program's messages no longer arrive.
  ch.drain();
  second.send_to_subscribers({0x90, 63, 100});
  const auto after = collect(ch, 1, std::chrono::milliseconds(300));
  EXPECT_EQ(std::count(after.begin(), after.end(), Bytes{0x90, 63, 100}), 0);
}

TEST_F(Seq, HandlesOfEveryKindComeFromOneCounter) {
  AlsaBackend b;
  IngestChannel ch(16);
  EXPECT_EQ(b.connect_input(kThrough, ch).value(), 1u);
  EXPECT_EQ(b.connect_output(kThrough).value(), 2u);
  ASSERT_TRUE(b.publish_source("Counter").ok());      // 3
  ASSERT_TRUE(b.create_loopback("QVR Loop C").ok());  // 4
  EXPECT_EQ(b.connect_output(kThrough).value(), 5u);
  ASSERT_TRUE(b.disconnect_output(5).ok());
  EXPECT_EQ(b.connect_output(kThrough).value(), 6u);  // never reused
}

TEST_F(Seq, NothingIsLeftBehind) {
  test::warm_diagnostics();
  const size_t threads = test::thread_count();
  const size_t fds = test::fd_count();
  {
    AlsaBackend b;
    IngestChannel ch(4096);
    // The control and capture clients and the reader thread come with the
    // first input and stay; connections come and go without leaving anything.
    auto first = b.connect_input(kThrough, ch);
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_TRUE(b.disconnect_input(first.value()).ok());
    const size_t running = test::thread_count();
    const size_t open = test::fd_count();
    EXPECT_EQ(running, threads + 1);
    for (int i = 0; i < 200; ++i) {
      auto in = b.connect_input(kThrough, ch);
      ASSERT_TRUE(in.ok()) << i << ": " << in.error().display();
      auto out = b.connect_output(kThrough);
      ASSERT_TRUE(out.ok()) << i << ": " << out.error().display();
      ASSERT_TRUE(b.send(kThrough, {0x90, 0x3C, static_cast<uint8_t>(i & 0x7F)}).ok());
      ASSERT_TRUE(b.disconnect_output(out.value()).ok());
      ASSERT_TRUE(b.disconnect_input(in.value()).ok());
    }
    EXPECT_EQ(test::thread_count_settled(running), running);
    EXPECT_EQ(test::fd_count(), open);
    EXPECT_EQ(clients_named("MIDI Velmora"), 2);

    // Destroying the backend closes whatever is still open.
    ASSERT_TRUE(b.connect_input(kThrough, ch).ok());
    ASSERT_TRUE(b.connect_output(kThrough).ok());
    ASSERT_TRUE(b.publish_source("Left Open").ok());
    ASSERT_TRUE(b.create_loopback("QVR Loop Left").ok());
    EXPECT_EQ(test::thread_count(), threads + 1);  // loopbacks need no thread of their own
  }
  EXPECT_EQ(test::thread_count_settled(threads), threads);
  EXPECT_EQ(test::fd_count(), fds);
  EXPECT_EQ(clients_named("MIDI Velmora"), 0);
}

// A user without access to /dev/snd/seq (root only in the VM): listings are
// empty and every operation says MIDI is not available. The check runs in a
// child that drops root, since root may open anything.
TEST_F(Seq, WithoutAccessToTheSequencerNothingOpens) {
  struct stat st {};
  ASSERT_EQ(stat("/dev/snd/seq", &st), 0);
  ASSERT_EQ(st.st_mode & 0006, 0u) << "/dev/snd/seq is open to everyone; nothing to check";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) _exit(11);
    AlsaBackend b;
    if (!b.input_ports().empty() || !b.output_ports().empty()) _exit(12);
    IngestChannel ch(16);
    const std::string no_midi = "backend error: MIDI support could not be initialized";
    auto in = b.connect_input(kThrough, ch);
    if (in.ok() || in.error().display() != no_midi) _exit(13);
    auto sent = b.send(kThrough, {0x90, 0x3C, 0x64});
    if (sent.ok() || sent.error().display() != no_midi) _exit(14);
    auto pub = b.publish_source("Out A");
    if (pub.ok() || pub.error().display() != no_midi) _exit(15);
    if (alsa_last_failure().find("snd_seq_open: Permission denied") == std::string::npos) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step failed (10 = drop root, 11 = still has access, "
                                       "12 = listing, 13-15 = error text, 16 = failure detail)";
}

TEST_F(Seq, DisconnectDuringFloodReturns) {
  AlsaBackend b;
  IngestChannel ch(4096);
  auto h = b.connect_input(kThrough, ch);
  ASSERT_TRUE(h.ok());
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    Peer peer("qvr-test-flood");
    while (!stop) {
      try {
        peer.send(kThrough, {0xF8});
      } catch (...) {
      }
    }
  });
  ASSERT_TRUE(test::wait_for([&] { return !ch.drain().empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.disconnect_input(h.value()).ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  flood.join();
  // Without the stop check inside the read loop this never returns while the
  // flood goes on; the bound only turns that hang into a failure.
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qvr
