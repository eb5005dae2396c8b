// EngineClient with a real ALSA sequencer (the VM rig): client 14:0 "Midi
// Through" echoes whatever is played into it to its subscribers, so
// aplaymidi playing 60 messages into it gives the engine 60 captured events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/midi_client.h"

namespace qvr::ui {
namespace {

using namespace std::chrono_literals;

// Runs the client end to end against the sequencer: each test blocks on the client's tasks with
// blockOn, gets MIDI moving through port 14:0 and compares it with what the engine recorded. The
// engine library is set up once and shared, while each test builds its own client object. The
// paging test counts on an engine that has numbered no event yet, so the order of the tests
// matters. The send test instead reads the newest number first and looks only at what follows it.
const PortId kThrough{"14:0"};

// A format-0 MIDI file whose one track holds `count` control changes
// (B0 07 i) at tick 0.
std::filesystem::path writeControlChanges(int count) {
  std::vector<std::uint8_t> track;
  for (int i = 0; i < count; ++i) {
    // Each message has its own value byte, so the test can check order as well as number. A MIDI
    // data byte ends at 127, which limits count to 128.
    track.insert(track.end(), {0x00, 0xB0, 0x07, static_cast<std::uint8_t>(i)});
  }
  // The end-of-track event must be added before the length is taken below, because the chunk
  // length includes it.
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  // Chunk header of 6 bytes: format 0, one track, 96 ticks per quarter note.
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0,  0,   0,   6,   0,
                                    0,   0,   1,   0,   96, 'M', 'T', 'r', 'k'};
  // Chunk lengths are big-endian. For 60 messages the track has 60 * 4 + 4 = 244 bytes, written as
  // 00 00 00 F4.
  const auto n = static_cast<std::uint32_t>(track.size());
  file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  file.insert(file.end(), track.begin(), track.end());
  auto path =
      std::filesystem::temp_directory_path() / ("qvr_cc_" + std::to_string(::getpid()) + ".mid");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // aplaymidi opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// Polls the engine until `total` messages were captured (at most 15 s).
Task<std::int64_t> waitForTotal(MIDIClient& client, std::int64_t total) {
  std::int64_t seen = 0;
  // On a timeout the last count is returned instead of an error, so the caller's assertion shows
  // how many messages did arrive.
  for (int i = 0; i < 300 && seen < total; ++i) {
    co_await sleepFor(50ms);
    seen = (co_await client.stats()).total;
  }
  co_return seen;
}

class EngineClientSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!EngineLibrary::instance().ready()) EngineClient::initBridge();
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. Both read and write access are
    // needed.
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer here";
  }
  EngineClient client;
};

TEST_F(EngineClientSeqTest, LastEventsPagesThroughSixtyCapturedMessagesFiftyAtATime) {
  // A fresh engine: the first event gets sequence number 1.
  auto inputs = blockOn(client.listInputs());
  bool throughListed = false;
  for (const auto& p : inputs) throughListed |= p.id == kThrough;
  ASSERT_TRUE(throughListed) << "14:0 is not among the inputs";

  blockOn(client.connectInput(kThrough));
  const auto midi = writeControlChanges(60);
  const std::string play = "aplaymidi -p 14:0 " + midi.string();
  ASSERT_EQ(std::system(play.c_str()), 0) << play;
  std::filesystem::remove(midi);
  ASSERT_EQ(blockOn(waitForTotal(client, 60)), 60);

  // The argument is the sequence number to continue after, and a page holds the oldest matching
  // events first: 0 gives 1 to 50, 50 gives 51 to 60, and 60 gives nothing.
  auto first = blockOn(client.lastEvents(0));
  ASSERT_EQ(first.size(), 50u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(first[i].source, "14:0");
    EXPECT_EQ(first[i].kind, "control_change");
    EXPECT_EQ(first[i].raw, (Bytes{0xB0, 0x07, static_cast<Byte>(i)}));
    EXPECT_EQ(first[i].destination, "");
  }
  auto rest = blockOn(client.lastEvents(50));
  ASSERT_EQ(rest.size(), 10u);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i].seq, static_cast<std::int64_t>(51 + i));
    // Values start at 0 but sequence numbers at 1, so event 51 carries value 50.
    EXPECT_EQ(rest[i].raw.at(2), static_cast<Byte>(50 + i));
  }
  EXPECT_TRUE(blockOn(client.lastEvents(60)).empty());

  EngineStats stats = blockOn(client.stats());
  ASSERT_EQ(stats.kinds.size(), 1u);
  EXPECT_EQ(stats.kinds[0], (KindCount{"control_change", 60}));
  blockOn(client.clearEvents());
  stats = blockOn(client.stats());
  EXPECT_EQ(stats.total, 0);
  EXPECT_TRUE(stats.kinds.empty());
  blockOn(client.disconnectInput(kThrough));
}

TEST_F(EngineClientSeqTest, SendMasksToEightBitsAndRecordsTheSentMessage) {
  blockOn(client.clearEvents());
  auto before = blockOn(client.lastEvents(0));
  const std::int64_t since = before.empty() ? 0 : before.back().seq;

  // 0x190 & 0xFF is 0x90, a note-on for channel 0; 60 and 100 are 0x3C and 0x64 in the raw bytes.
  blockOn(client.send(kThrough, {0x190, 60, 100}));
  // There is no polling here: the sent message has to be on record by the time send completes.
  auto events = blockOn(client.lastEvents(since));
  ASSERT_FALSE(events.empty());
  const RecordedEvent& sent = events.front();
  EXPECT_EQ(sent.source, "MIDI Velmora");
  EXPECT_EQ(sent.destination, "14:0");
  EXPECT_EQ(sent.kind, "note_on");
  EXPECT_EQ(sent.raw, (Bytes{0x90, 0x3C, 0x64}));
  EXPECT_EQ(sent.deltaMs, 0.0);
  EXPECT_EQ(sent.channel, 0);
  EXPECT_EQ(sent.note, 60);
  EXPECT_EQ(sent.velocity, 100);

  // The panic after a sent note-on reaches the output it went to.
  EXPECT_GT(blockOn(client.panic()), 0);
}

}  // namespace
}  // namespace qvr::ui
