// The ingest channel with real threads (labels unit and tsan): its wake-up
// on push and on close, and the hand-over between a direct consumer and a
// waiting thread.
#include "backend/src/ingest_channel.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// Closes the channel if the test is still running after `limit`, so that a
// consumer that was never woken fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(IngestChannel ch, std::chrono::seconds limit)
      : thread_([this, ch, limit]() mutable {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            fired_ = true;
            ch.close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

TEST(IngestChannelThreads, PushWakesTheSleepingConsumer) {
  IngestChannel ch(16);
  Watchdog dog(ch, 20s);
  std::atomic<bool> pushed{false};
  std::thread producer([ch, &pushed]() mutable {
    std::this_thread::sleep_for(20ms);  // the consumer is asleep by then
    pushed = true;
    ch.push(RawMessage{{0x90, 0x3C, 0x64}, 42});
  });
  const auto batch = ch.recv();  // no timeout: only the push can end this
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(batch, (std::vector<RawMessage>{{{0x90, 0x3C, 0x64}, 42}}));
}

TEST(IngestChannelThreads, CloseWakesTheSleepingConsumer) {
  IngestChannel ch(16);
  Watchdog dog(ch, 20s);
  std::atomic<bool> woke_with{true};
  std::thread consumer([ch, &woke_with]() mutable { woke_with = ch.wait(); });
  std::this_thread::sleep_for(20ms);
  ch.close();
  consumer.join();
  EXPECT_FALSE(woke_with.load());  // woken by the stop, with nothing to take
  EXPECT_FALSE(dog.fired());
}

// Each producer waits for the consumer to see every message it pushed before
// pushing the next: a single lost wake-up leaves the consumer asleep with a
// message in the ring, and the producer's wait runs out.
TEST(IngestChannelThreads, NoWakeUpIsLostUnderAStormOfProducers) {
  constexpr int kProducers = 4;
  constexpr uint32_t kRounds = 3000;
  IngestChannel ch(4096);
  std::array<std::atomic<uint32_t>, kProducers> seen{};
  std::atomic<int> stalls{0};
  std::atomic<int> disorder{0};
  std::thread consumer([ch, &seen, &disorder]() mutable {
    for (;;) {
      const auto batch = ch.recv();
      if (batch.empty()) return;  // closed
      for (const RawMessage& m : batch) {
        const size_t p = m.bytes[4];
        const uint32_t n = number_of(m.bytes);
        if (n != seen[p].load()) ++disorder;
        seen[p].store(n + 1);
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([ch, p, &seen, &stalls]() mutable {
      for (uint32_t i = 0; i < kRounds; ++i) {
        Bytes b = numbered(i);
        b.insert(b.end() - 1, static_cast<uint8_t>(p));  // F0 n n n p F7
        if (i % 3 == 0) {
          ch.push(RawMessage{std::move(b), i});
        } else {
          ch.push_all({RawMessage{std::move(b), i}});
        }
        const auto deadline = Clock::now() + 10s;
        while (seen[p].load() <= i) {
          if (Clock::now() > deadline) {
            ++stalls;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.close();
  consumer.join();
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(disorder.load(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p].load(), kRounds) << p;
  EXPECT_EQ(ch.overflow_count(), 0u);
}

// The capture path of the engine in small: a producer offers runs to a
// direct consumer that records them when it gets the (engine) lock at once and
// otherwise leaves them to a thread asleep on the channel. Three phases: the
// lock held throughout (everything waits for the thread), the lock free with
// the thread idle (everything is recorded directly), and the lock taken and
// released by another thread all along. Every message is recorded exactly
// once, in order.
TEST(IngestChannelThreads, DirectConsumerAndWaitingThreadShareTheWork) {
  constexpr uint32_t kPhase = 6000;
  constexpr uint32_t kTotal = 3 * kPhase;
  IngestChannel ch(kTotal);
  std::mutex engine;
  std::vector<uint32_t> recorded;  // under `engine`
  std::atomic<uint32_t> direct{0};
  std::atomic<uint32_t> by_thread{0};
  ch.set_direct_consumer([&](IngestChannel& self, std::vector<RawMessage>& run) {
    std::unique_lock<std::mutex> lock(engine, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::vector<RawMessage> batch;
    if (self.take_with(run, batch)) {
      for (const RawMessage& m : batch) recorded.push_back(number_of(m.bytes));
      direct += static_cast<uint32_t>(batch.size());
    }
    return true;
  });
  Watchdog dog(ch, 60s);
  std::thread capture([&, ch]() mutable {
    while (ch.wait()) {
      std::lock_guard<std::mutex> lock(engine);
      for (const RawMessage& m : ch.drain()) {
        recorded.push_back(number_of(m.bytes));
        ++by_thread;
      }
    }
  });
  auto offer = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; i += 3) {
      std::vector<RawMessage> run;
      for (uint32_t k = i; k < std::min(i + 3, to); ++k) run.push_back({numbered(k), k});
      ch.offer(std::move(run));
    }
  };
  auto recorded_count = [&] {
    std::lock_guard<std::mutex> lock(engine);
    return recorded.size();
  };
  auto wait_recorded = [&](size_t n) {
    const auto deadline = Clock::now() + 20s;
    while (recorded_count() < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return recorded_count();
  };

  {
    std::lock_guard<std::mutex> held(engine);
    offer(0, kPhase);
  }
  EXPECT_EQ(wait_recorded(kPhase), kPhase);
  EXPECT_EQ(by_thread.load(), kPhase);

  offer(kPhase, 2 * kPhase);
  EXPECT_EQ(recorded_count(), 2 * kPhase);  // taken at once, on this thread
  EXPECT_EQ(direct.load(), kPhase);

  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done) {
      std::lock_guard<std::mutex> lock(engine);
      std::this_thread::sleep_for(20us);
    }
  });
  offer(2 * kPhase, kTotal);
  done = true;
  busy.join();
  EXPECT_EQ(wait_recorded(kTotal), kTotal);
  ch.close();
  capture.join();
  EXPECT_FALSE(dog.fired());
  ASSERT_EQ(recorded.size(), kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(recorded[i], i);
  EXPECT_EQ(direct.load() + by_thread.load(), kTotal);
  EXPECT_EQ(ch.accepted_count(), kTotal);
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
    for (const RawMessage& m : batch) {
      const int64_t n = number_of(m.bytes);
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
    EXPECT_EQ(number_of(batch.back().bytes), static_cast<uint32_t>(3 + round));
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
