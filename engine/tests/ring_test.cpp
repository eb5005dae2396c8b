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
      EXPECT_LT(ring.head(), c.capacity);
      EXPECT_LT(ring.tail(), c.capacity);
    }
    EXPECT_EQ(ring.overflow(), c.overflow);
  }
}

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
  const uint8_t* data = big.data();
  ring.push(std::move(big));
  auto out = ring.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), data);  // the same buffer: moved, not copied
}

TEST(IngestChannel, SingleThreadTable) {
  IngestChannel ch(3);
  EXPECT_TRUE(ch.drain().empty());
  for (uint8_t i = 1; i <= 4; ++i) ch.push(Bytes{0x90, i, 0x40});
  EXPECT_EQ(ch.drain(), (std::vector<Bytes>{{0x90, 2, 0x40}, {0x90, 3, 0x40}, {0x90, 4, 0x40}}));
  EXPECT_EQ(ch.overflow_count(), 1u);
  EXPECT_TRUE(ch.drain().empty());
  EXPECT_EQ(ch.overflow_count(), 1u);
}

TEST(IngestChannel, CopiesShareOneRing) {
  IngestChannel a(4);
  IngestChannel b = a;
  IngestChannel c(4);
  c = a;
  b.push({0xF8});
  c.push({0xFA});
  EXPECT_TRUE(a.same_channel(b));
  EXPECT_FALSE(a.same_channel(IngestChannel(4)));
  EXPECT_EQ(a.drain(), (std::vector<Bytes>{{0xF8}, {0xFA}}));
  EXPECT_TRUE(b.drain().empty());
}

TEST(IngestChannel, RingOutlivesTheFirstHandle) {
  auto first = std::make_unique<IngestChannel>(2);
  IngestChannel second = *first;
  first->push({0xFE});
  first.reset();
  EXPECT_EQ(second.drain(), std::vector<Bytes>{{0xFE}});
}

using RingDeathTest = ::testing::Test;

TEST(RingDeathTest, RingCapacityZeroStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ RingBuffer<int> ring(0); }, "capacity must be > 0");
}

TEST(RingDeathTest, ChannelCapacityZeroStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ IngestChannel channel(0); }, "capacity must be > 0");
}

}  // namespace
}  // namespace qvr
