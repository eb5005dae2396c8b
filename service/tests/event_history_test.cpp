// The engine's event history: order across the ring's wrap, the search for
// the first event after a number, Clear, and no allocation once it is full.
#include "service/src/event_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Every operator new of this program is counted, so a test can see whether a
// step allocated.
std::atomic<size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement pair allocates with malloc and releases with free; the
// compiler cannot tell that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qvr {
namespace {

EngineEvent event(uint64_t seq) {
  EngineEvent ev;
  ev.seq = seq;
  // Longer than a string keeps inline, so the source has storage of its own.
  ev.source = "Midi Through:Midi Through Port-0 (client 14)";
  if (seq % 2 == 0) {
    ev.event = Note{.channel = 1, .note = static_cast<uint8_t>(seq % 128), .velocity = 9, .on = true};
  } else {
    ev.event = ControlChange{.channel = 2, .controller = 7, .value = static_cast<uint8_t>(seq % 128)};
  }
  ev.timestamp_ns = static_cast<Nanos>(seq) * 1000;
  return ev;
}

TEST(EventHistoryTest, KeepsTheNewestInOrderAcrossTheWrap) {
  EventHistory history(5);
  for (uint64_t seq = 1; seq <= 12; ++seq) history.push_back(event(seq));
  ASSERT_EQ(history.size(), 5u);
  for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].seq, 8 + i) << i;

  // {since, index of the first event after it}
  const std::pair<uint64_t, size_t> cases[] = {{0, 0}, {7, 0}, {8, 1}, {10, 3}, {11, 4}, {12, 5}, {99, 5}};
  for (const auto& [since, index] : cases) EXPECT_EQ(history.first_after(since), index) << since;

  history.clear();
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(history.first_after(0), 0u);
  for (uint64_t seq = 13; seq <= 15; ++seq) history.push_back(event(seq));
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].seq, 13u);
  EXPECT_EQ(history[2].seq, 15u);
  EXPECT_EQ(history.first_after(13), 1u);
}

TEST(EventHistoryTest, AFullHistoryRecordsWithoutAllocating) {
  // Events of the kinds a stream of notes and controllers brings, recorded
  // the way the engine does (copied from its reused scratch list). A history
  // that allocated as it went would grow the heap of whichever thread
  // records, for as long as traffic runs.
  EventHistory history(64);
  std::vector<EngineEvent> scratch;
  for (uint64_t seq = 1; seq <= 200; ++seq) scratch.push_back(event(seq));
  for (const EngineEvent& ev : scratch) history.push_back(ev);
  ASSERT_EQ(history.size(), 64u);

  const size_t before = g_allocations.load();
  for (int round = 0; round < 50; ++round) {
    for (EngineEvent& ev : scratch) {
      ev.seq += scratch.size();
      history.push_back(ev);
    }
  }
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_EQ(history[63].seq, 200u + 50 * 200);
  EXPECT_EQ(history[0].seq, history[63].seq - 63);
}

}  // namespace
}  // namespace qvr
