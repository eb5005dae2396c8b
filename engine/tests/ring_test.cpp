// RingBuffer and IngestChannel without threads, and the
// capacity-0 death tests.
#include "engine/src/ring.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/src/ingest_channel.h"

namespace qvr {
namespace {

using Strings = std::vector<std::string>;

struct RingCase {
  const char* name;
  size_t capacity;
  // Each step pushes these elements, then drains (if `drain` is set).
  struct Step {
    Strings push;
    bool drain;
    Strings expected;
  };
  std::vector<Step> steps;
  // The total after the last step, not per step: with capacity 2, three pushes drop 1 and the next
  // four drop 2, giving 3.
  uint64_t overflow;
};

TEST(RingBuffer, Table) {
  const RingCase cases[] = {
      {"capacity 3, four pushes drop the oldest",
       3,
       {{{"m1", "m2", "m3", "m4"}, true, {"m2", "m3", "m4"}}},
       1},
      {"capacity 1, two pushes", 1, {{{"m1", "m2"}, true, {"m2"}}}, 1},
      {"wrap past the end of the slots",
       3,
       {{{"m1", "m2"}, true, {"m1", "m2"}}, {{"m3", "m4", "m5"}, true, {"m3", "m4", "m5"}}},
       0},
      {"empty drain", 4, {{{}, true, {}}, {{"a"}, true, {"a"}}, {{}, true, {}}}, 0},
      {"overflow grows across drains",
       2,
       {{{"a", "b", "c"}, true, {"b", "c"}}, {{"d", "e", "f", "g"}, true, {"f", "g"}}},
       3},
      {"many laps",
       3,
       {{{"1", "2", "3", "4", "5", "6", "7", "8"}, true, {"6", "7", "8"}}, {{"9"}, true, {"9"}}},
       5},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer<std::string> ring(c.capacity);
    EXPECT_EQ(ring.capacity(), c.capacity);
    for (const auto& step : c.steps) {
      for (const auto& m : step.push) ring.push(m);
      if (step.drain) {
        EXPECT_EQ(ring.drain(), step.expected);
        EXPECT_TRUE(ring.empty());
      }
      // Both are slot indices that wrap, not running counters, so they stay below the capacity
      // even after many laps.
      EXPECT_LT(ring.head(), c.capacity);
      EXPECT_LT(ring.tail(), c.capacity);
    }
    EXPECT_EQ(ring.overflow(), c.overflow);
  }
}

// Equal indices alone cannot mean an empty ring, since here they mark a full one; the length tells
// the two apart. Five pushes into three slots drop 0 and 1.
TEST(RingBuffer, FullRingHasHeadEqualTail) {
  RingBuffer<int> ring(3);
  for (int i = 0; i < 5; ++i) ring.push(i);
  EXPECT_EQ(ring.len(), 3u);
  EXPECT_EQ(ring.head(), ring.tail());
  EXPECT_EQ(ring.drain(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ring.len(), 0u);
}

TEST(RingBuffer, MovesElementsIn) {
  RingBuffer<Bytes> ring(2);
  Bytes big(1000, 0x42);
  // Taken before the move, since the vector gives up its buffer then. An unchanged address after
  // the drain shows that neither push nor drain copied the bytes.
  const uint8_t* data = big.data();
  ring.push(std::move(big));
  auto out = ring.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), data);  // the same buffer: moved, not copied
}

// Drops the arrival times, because a push of bare bytes is stamped with the clock and its time
// cannot be predicted.
std::vector<Bytes> bytes_of(const std::vector<RawMessage>& messages) {
  std::vector<Bytes> out;
  for (const RawMessage& m : messages) out.push_back(m.bytes);
  return out;
}

TEST(IngestChannel, SingleThreadTable) {
  IngestChannel ch(3);
  EXPECT_TRUE(ch.drain().empty());
  for (uint8_t i = 1; i <= 4; ++i) ch.push(Bytes{0x90, i, 0x40});
  EXPECT_EQ(bytes_of(ch.drain()),
            (std::vector<Bytes>{{0x90, 2, 0x40}, {0x90, 3, 0x40}, {0x90, 4, 0x40}}));
  EXPECT_EQ(ch.overflow_count(), 1u);
  EXPECT_TRUE(ch.drain().empty());
  // Draining empties the ring but does not reset the count of lost messages.
  EXPECT_EQ(ch.overflow_count(), 1u);
}

TEST(IngestChannel, CopiesShareOneRing) {
  IngestChannel a(4);
  IngestChannel b = a;
  IngestChannel c(4);
  // This handle had a ring of its own; the assignment must make it share the ring of `a`, or the
  // push through it below would not show up there.
  c = a;
  b.push({0xF8});
  c.push({0xFA});
  EXPECT_TRUE(a.same_channel(b));
  // An equal capacity does not make two channels the same; they must share one ring.
  EXPECT_FALSE(a.same_channel(IngestChannel(4)));
  EXPECT_EQ(bytes_of(a.drain()), (std::vector<Bytes>{{0xF8}, {0xFA}}));
  EXPECT_TRUE(b.drain().empty());
}

TEST(IngestChannel, RingOutlivesTheFirstHandle) {
  auto first = std::make_unique<IngestChannel>(2);
  IngestChannel second = *first;
  first->push({0xFE});
  first.reset();
  // The message was pushed through a handle that no longer exists, so the ring must belong to all
  // its handles together and not to the first.
  EXPECT_EQ(bytes_of(second.drain()), std::vector<Bytes>{{0xFE}});
}

TEST(IngestChannel, MessagesKeepTheirOwnTimes) {
  IngestChannel ch(4);
  ch.push(RawMessage{{0x90, 1, 1}, 5000});
  ch.push_all({{{0x90, 2, 1}, 7000}, {{0x90, 3, 1}, 6000}});
  // Arrival order wins over time: 7000 stays ahead of 6000, and the channel does not sort.
  EXPECT_EQ(ch.drain(), (std::vector<RawMessage>{
                            {{0x90, 1, 1}, 5000}, {{0x90, 2, 1}, 7000}, {{0x90, 3, 1}, 6000}}));
  // A push of bare bytes is stamped with the wall clock.
  const Nanos before = epoch_now_ns();
  ch.push(Bytes{0xF8});
  const auto stamped = ch.drain();
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_GE(stamped[0].time_ns, before);
  EXPECT_LE(stamped[0].time_ns, epoch_now_ns());
}

TEST(IngestChannel, CloseKeepsWhatWasTakenAndRefusesTheRest) {
  IngestChannel ch(4);
  ch.push(Bytes{0xF8});
  ch.close();
  ch.push(Bytes{0xFA});
  ch.push_all({{{0xFB}, 1}});
  ch.offer({{{0xFC}, 1}});
  EXPECT_TRUE(ch.closed());
  // Only the push before the close counts. The refused messages are neither accepted nor stored,
  // whichever of the three calls brought them.
  EXPECT_EQ(ch.accepted_count(), 1u);
  EXPECT_EQ(bytes_of(ch.drain()), std::vector<Bytes>{{0xF8}});
  // A closed channel does not wait.
  EXPECT_FALSE(ch.wait());
  // An empty batch from recv, which has no timeout, is how a consumer learns that the channel is
  // closed and drained.
  EXPECT_TRUE(ch.recv().empty());
}

// offer() gives a run to the direct consumer first; what it declines goes
// into the ring, and when it takes a run it gets the ring's older messages
// first.
TEST(IngestChannel, OfferGoesToTheDirectConsumerInArrivalOrder) {
  IngestChannel ch(8);
  bool busy = true;
  std::vector<Bytes> taken;
  ch.set_direct_consumer([&](IngestChannel& self, std::vector<RawMessage>& run) {
    // Declines before touching the run, so the channel can still put all of it into the ring.
    if (busy) return false;
    std::vector<RawMessage> batch;
    EXPECT_TRUE(self.take_with(run, batch));
    for (auto& m : batch) taken.push_back(m.bytes);
    return true;
  });
  ch.offer({{{0x90, 1, 1}, 1}, {{0x90, 2, 1}, 2}});
  // Both messages now wait in the ring, and nothing takes them until the next offer.
  EXPECT_TRUE(taken.empty());
  busy = false;
  ch.offer({{{0x90, 3, 1}, 3}});
  // The third message arrives with the run, but take_with puts the two waiting in the ring ahead
  // of it.
  EXPECT_EQ(taken, (std::vector<Bytes>{{0x90, 1, 1}, {0x90, 2, 1}, {0x90, 3, 1}}));
  // What the direct consumer took must be gone from the ring, or a waiting thread would record it
  // a second time.
  EXPECT_TRUE(ch.drain().empty());
  EXPECT_EQ(ch.accepted_count(), 3u);
  // Once closed, take_with takes nothing.
  ch.close();
  std::vector<RawMessage> run = {{{0xF8}, 4}}, batch;
  // The refusal leaves the batch empty and the accepted count at 3, so the consumer has nothing to
  // record.
  EXPECT_FALSE(ch.take_with(run, batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(ch.accepted_count(), 3u);
}

using RingDeathTest = ::testing::Test;

TEST(RingDeathTest, RingCapacityZeroStopsTheProgram) {
  // This style runs the test program again for the death test instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ RingBuffer<int> ring(0); }, "capacity must be > 0");
}

TEST(RingDeathTest, ChannelCapacityZeroStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The channel must stop with the same message as the ring; the text is matched against what the
  // dying process writes to stderr.
  EXPECT_DEATH({ IngestChannel channel(0); }, "capacity must be > 0");
}

}  // namespace
}  // namespace qvr
