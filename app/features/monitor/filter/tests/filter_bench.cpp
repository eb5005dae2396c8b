// Figures for the Monitor's filter over a full list of 5000 events (not a
// test: nothing here fails on time). Each "filter" benchmark is one change of
// the settings, i.e. one pass that works out what passes over all 5000.
//
//   build/app/features/monitor/filter/tests/qvr_monitor_filter_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "app/features/monitor/filter/event_filter.h"
#include "app/features/monitor/filter/tests/filter_test_events.h"

namespace qvr::ui {
namespace {

using testing::event;

// Live traffic as a keyboard and a clock source give it: mostly notes,
// controllers and clock, some pitch bend, program changes and SysEx, from
// four ports.
std::vector<RecordedEvent> traffic(std::size_t count, std::int64_t firstSeq = 1) {
  std::mt19937 rng(42);
  const char* sources[] = {"14:0", "20:0", "24:0", "MIDI Velmora"};
  std::vector<RecordedEvent> out;  // newest first
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t seq = firstSeq + static_cast<std::int64_t>(count - 1 - i);
    const int ch = static_cast<int>(rng() % 16);
    const int a = static_cast<int>(rng() % 128), b = static_cast<int>(rng() % 128);
    const std::string source = sources[rng() % 4];
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        out.push_back(event(seq, "note_on", {0x90 | ch, a, b}, ch, source));
        break;
      case 3:
      case 4:
        out.push_back(event(seq, "note_off", {0x80 | ch, a, 0}, ch, source));
        break;
      case 5:
      case 6:
        out.push_back(event(seq, "control_change", {0xB0 | ch, a % 12, b}, ch, source));
        break;
      case 7:
        out.push_back(event(seq, "system_realtime", {0xF8}, std::nullopt, source));
        break;
      case 8:
        out.push_back(event(seq, "pitch_bend", {0xE0 | ch, a, b}, ch, source));
        break;
      default:
        if (rng() % 2)
          out.push_back(event(seq, "program_change", {0xC0 | ch, a}, ch, source));
        else
          out.push_back(event(seq, "sysex", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7},
                              std::nullopt, source));
        break;
    }
  }
  return out;
}

std::string resolve(const std::string& id) {
  if (id == "14:0") return "Midi Through Port-0";
  if (id == "20:0") return "Keystation 49";
  if (id == "24:0") return "TR-8S";
  return id;
}

struct Full {
  EventFilter filter;
  Full() {
    filter.setResolveName(resolve);
    auto events = traffic(5000);
    filter.prepend(events);
  }
};

void BM_FilterTextSearch5000(benchmark::State& state) {
  Full f;
  bool flip = false;
  for (auto _ : state) {
    f.filter.setSearchText(flip ? "volume" : "note on");
    flip = !flip;
    benchmark::DoNotOptimize(f.filter.visibleCount());
  }
}
BENCHMARK(BM_FilterTextSearch5000)->Unit(benchmark::kMicrosecond);

void BM_FilterHexSearch5000(benchmark::State& state) {
  Full f;
  bool flip = false;
  for (auto _ : state) {
    f.filter.setSearchText(flip ? "90 3c" : "b0 07");
    flip = !flip;
    benchmark::DoNotOptimize(f.filter.visibleCount());
  }
}
BENCHMARK(BM_FilterHexSearch5000)->Unit(benchmark::kMicrosecond);

void BM_FilterChannelSet5000(benchmark::State& state) {
  Full f;
  // Channels 1, 2 and 10 shown, then channel 5 toggled in and out.
  f.filter.setAllChannels(false);
  for (int ch : {1, 2, 10}) f.filter.setChannelShown(ch, true);
  bool flip = false;
  for (auto _ : state) {
    f.filter.setChannelShown(5, flip);
    flip = !flip;
    benchmark::DoNotOptimize(f.filter.visibleCount());
  }
}
BENCHMARK(BM_FilterChannelSet5000)->Unit(benchmark::kMicrosecond);

// The first search after every search text went stale (a port renamed to
// something every row carries, or a display setting changed): all 5000 texts
// are made again.
void BM_FilterSearchAfterStaleTexts5000(benchmark::State& state) {
  Full f;
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    f.filter.setSearchText("");
    f.filter.setDisplayOptions(flip, false);
    flip = !flip;
    state.ResumeTiming();
    f.filter.setSearchText("volume");
    benchmark::DoNotOptimize(f.filter.visibleCount());
  }
}
BENCHMARK(BM_FilterSearchAfterStaleTexts5000)->Unit(benchmark::kMicrosecond);

// One poll's worth: 50 new events at the front of a full list (the oldest 50
// dropped), with a search set.
void BM_Prepend50ToFullListWithSearch(benchmark::State& state) {
  Full f;
  f.filter.setSearchText("volume");
  std::int64_t next = 5001;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = traffic(50, next);
    next += 50;
    state.ResumeTiming();
    f.filter.prepend(batch, 5000);
    benchmark::DoNotOptimize(f.filter.visibleCount());
  }
}
BENCHMARK(BM_Prepend50ToFullListWithSearch)->Unit(benchmark::kMicrosecond);

// Replacing the whole list (an opened file of 5000 events).
void BM_Assign5000(benchmark::State& state) {
  EventFilter filter;
  filter.setResolveName(resolve);
  auto events = traffic(5000);
  for (auto _ : state) {
    filter.assign(events);
    benchmark::DoNotOptimize(filter.visibleCount());
  }
}
BENCHMARK(BM_Assign5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvr::ui

BENCHMARK_MAIN();
