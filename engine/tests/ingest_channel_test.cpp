// The ingest channel with real threads (labels unit and tsan).
#include "backend/src/ingest_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qvr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes numbered(uint32_t i) {
  return Bytes{0xF0, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F),
               static_cast<uint8_t>((i >> 14) & 0x7F), 0xF7};
}
uint32_t number_of(const Bytes& b) {
  return static_cast<uint32_t>(b[1]) | static_cast<uint32_t>(b[2]) << 7 |
         static_cast<uint32_t>(b[3]) << 14;
}

TEST(IngestChannelThreads, TimeoutWithoutInputIsHonoured) {
  IngestChannel ch(16);
  for (auto timeout : {0ms, 1ms, 5ms, 12ms}) {
    const auto start = Clock::now();
    const auto batch = ch.recv_timeout(timeout);
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(batch.empty());
    EXPECT_GE(elapsed, timeout);
    EXPECT_LT(elapsed, timeout + 500ms);
  }
}

TEST(IngestChannelThreads, MessagePushedWhileWaitingIsReturnedWithTheBurst) {
  // The two pushes follow each other at once, so the second one lands before
  // the second drain 0.5 ms after the first. A heavily loaded machine may
  // preempt the producer between them; one clean attempt of five is enough.
  int together = 0;
  for (int attempt = 0; attempt < 5 && together == 0; ++attempt) {
    IngestChannel ch(16);
    IngestChannel producer_handle = ch;
    const auto start = Clock::now();  // before the producer starts its 20 ms sleep
    std::thread producer([producer_handle]() mutable {
      std::this_thread::sleep_for(20ms);
      producer_handle.push(Bytes{0x90, 0x3C, 0x64});
      producer_handle.push(Bytes{0x80, 0x3C, 0x00});
    });
    const auto batch = ch.recv_timeout(5s);
    const auto elapsed = Clock::now() - start;
    producer.join();
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(batch[0], (Bytes{0x90, 0x3C, 0x64}));
    EXPECT_GE(elapsed, 20ms);
    EXPECT_LT(elapsed, 2s);  // returned when the input came, not at the timeout
    if (batch.size() == 2) {
      EXPECT_EQ(batch[1], (Bytes{0x80, 0x3C, 0x00}));
      ++together;
    } else {
      EXPECT_EQ(ch.drain(), (std::vector<Bytes>{{0x80, 0x3C, 0x00}}));
    }
  }
  EXPECT_EQ(together, 1);
}

TEST(IngestChannelThreads, ProducerAndConsumerLoseOnlyWhatIsCounted) {
  constexpr uint32_t kTotal = 200000;
  IngestChannel ch(4096);
  std::atomic<bool> done{false};
  std::thread producer([ch, &done]() mutable {
    for (uint32_t i = 0; i < kTotal; ++i) {
      ch.push(numbered(i));
      if (i % 5000 == 0) std::this_thread::sleep_for(200us);
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t received = 0;
  int64_t last = -1;
  bool ordered = true;
  uint64_t last_overflow = 0;
  bool overflow_monotonic = true;
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    auto batch = ch.recv_timeout(5ms);
    for (const Bytes& m : batch) {
      const int64_t n = number_of(m);
      if (n <= last) ordered = false;
      last = n;
    }
    received += batch.size();
    const uint64_t overflow = ch.overflow_count();
    if (overflow < last_overflow) overflow_monotonic = false;
    last_overflow = overflow;
    if (finished && batch.empty()) break;
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(overflow_monotonic);
  EXPECT_EQ(received + ch.overflow_count(), kTotal);
  EXPECT_EQ(last, static_cast<int64_t>(kTotal - 1));  // the newest is never dropped
}

TEST(IngestChannelThreads, OverflowCountGrowsAcrossDrains) {
  IngestChannel ch(4);
  IngestChannel producer_handle = ch;
  uint64_t expected_overflow = 0;
  for (int round = 1; round <= 3; ++round) {
    std::thread producer([producer_handle, round]() mutable {
      for (int i = 0; i < 4 + round; ++i) producer_handle.push(numbered(static_cast<uint32_t>(i)));
    });
    producer.join();
    expected_overflow += static_cast<uint64_t>(round);
    const auto batch = ch.drain();
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(number_of(batch.back()), static_cast<uint32_t>(3 + round));
    EXPECT_EQ(ch.overflow_count(), expected_overflow);
  }
}

TEST(IngestChannelThreads, OverflowCountReadWhileProducing) {
  IngestChannel ch(8);
  std::thread producer([ch]() mutable {
    for (uint32_t i = 0; i < 20000; ++i) ch.push(numbered(i));
  });
  uint64_t last = 0;
  while (last < 20000 - 8) {
    const uint64_t now = ch.overflow_count();
    ASSERT_GE(now, last);
    last = now;
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(ch.overflow_count(), 20000u - 8u);
  EXPECT_EQ(ch.drain().size(), 8u);
}

TEST(IngestChannelThreads, LastHandleInAnotherThreadFreesTheRing) {
  auto ch = std::make_unique<IngestChannel>(4);
  IngestChannel other = *ch;
  std::thread t([other = std::move(other)]() mutable { other.push({0xF8}); });
  ch.reset();
  t.join();
}

}  // namespace
}  // namespace qvr
