// Benchmarks of the engine core, side by side with ALSA's own MIDI event coder
// (snd_midi_event_encode: bytes -> sequencer event, snd_midi_event_decode:
// sequencer event -> bytes) on the same messages, and the throughput of
// CapturePipeline::process with 0, 1 and 4 routes (two of them matching).
//
// Every benchmark runs with repetitions; the summary at the end prints the
// medians and the ratios (ALSA time / our time: above 1 means we are faster).
// Benchmarks print figures; nothing here fails on timing.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/src/event.h"
#include "engine/src/pipeline.h"

namespace {

using qvr::Bytes;
using qvr::MIDIEvent;

// Feeds both the registrations and the heading of the summary, so the printed count matches what
// ran.
constexpr int kRepetitions = 5;
constexpr double kMinSeconds = 0.2;  // per repetition

// A note-on of three bytes, the short case. The benchmarks take the address of this constant, so
// it must outlive the whole run.
const Bytes kNote{0x90, 0x3C, 0x64};

// Builds a SysEx message of exactly 64 bytes: 3 leading bytes, then the values 3 to 62 (each the
// size so far) until the size is 63, then the closing 0xF7. Data bytes inside a SysEx must stay
// below 0x80, which the mask guarantees even if the length is raised.
Bytes sysex64() {
  Bytes b{0xF0, 0x43, 0x10};
  while (b.size() < 63) b.push_back(static_cast<uint8_t>(b.size() & 0x7F));
  b.push_back(0xF7);
  return b;
}
const Bytes kSysex = sysex64();

// Ends the whole program with status 1 on a wrong result, so that no summary is printed for a
// coder that did not do the work.
void fail(const char* what) {
  std::fprintf(stderr, "core_bench: %s\n", what);
  std::exit(1);
}

// Owns one ALSA coder for the length of a benchmark. Its 256-byte buffer must hold the longest
// message used here, 64 bytes.
struct AlsaCoder {
  snd_midi_event_t* dev = nullptr;
  AlsaCoder() {
    if (snd_midi_event_new(256, &dev) < 0) fail("snd_midi_event_new failed");
    // The coder otherwise leaves out a status byte equal to the previous one. Decoding the same
    // note again would then give 2 bytes instead of 3, and the length check in BM_Encode_Alsa
    // would fail.
    snd_midi_event_no_status(dev, 1);  // always write the status byte
  }
  ~AlsaCoder() { snd_midi_event_free(dev); }
};

// ---- Decode: bytes -> event.

void BM_Decode_Qvr(benchmark::State& state, const Bytes* msg) {
  std::vector<MIDIEvent> out;
  // The list is reused, and clear() keeps its capacity, so the loop does not pay for growing it on
  // each pass.
  out.reserve(4);
  for (auto _ : state) {
    out.clear();
    MIDIEvent::decode_into(*msg, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Checked after the loop, outside the timing, and therefore on the result of the last pass.
  if (out.size() != 1) fail("decode produced no single event");
  state.SetItemsProcessed(state.iterations());
}

// The allocating form (a new list per call), for comparison.
void BM_DecodeAlloc_Qvr(benchmark::State& state, const Bytes* msg) {
  for (auto _ : state) {
    auto out = MIDIEvent::decode(*msg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Counterpart of BM_Decode_Qvr: what ALSA calls encode is the direction from bytes to event.
void BM_Decode_Alsa(benchmark::State& state, const Bytes* msg) {
  AlsaCoder coder;
  snd_seq_event_t ev;
  long used = 0;
  for (auto _ : state) {
    snd_seq_ev_clear(&ev);
    used = snd_midi_event_encode(coder.dev, msg->data(), static_cast<long>(msg->size()), &ev);
    benchmark::DoNotOptimize(ev);
    benchmark::ClobberMemory();
  }
  // The call returns the number of bytes it consumed. A smaller count than the message, or an
  // event still of type NONE, means that the message did not become one complete event.
  if (used != static_cast<long>(msg->size()) || ev.type == SND_SEQ_EVENT_NONE) {
    fail("ALSA did not produce one event");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Encode: event -> bytes.

void BM_Encode_Qvr(benchmark::State& state, const Bytes* msg) {
  // Decoded once before the timing starts, so the loop measures encoding alone; at(0) throws if
  // decoding gave no event.
  const MIDIEvent event = MIDIEvent::decode(*msg).at(0);
  Bytes out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    MIDIEvent::encode_into(event, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The bytes must survive the round trip from message to event and back.
  if (out != *msg) fail("encode differs from the message");
  state.SetItemsProcessed(state.iterations());
}

// The allocating form (a new byte vector per call), for comparison.
void BM_EncodeAlloc_Qvr(benchmark::State& state, const Bytes* msg) {
  const MIDIEvent event = MIDIEvent::decode(*msg).at(0);
  for (auto _ : state) {
    Bytes out = MIDIEvent::encode(event);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Encode_Alsa(benchmark::State& state, const Bytes* msg) {
  AlsaCoder coder;
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  // Prepares the event with the same coder that the loop uses afterwards.
  if (snd_midi_event_encode(coder.dev, msg->data(), static_cast<long>(msg->size()), &ev) !=
      static_cast<long>(msg->size())) {
    fail("ALSA could not encode the message");
  }
  // For SysEx the event points into the coder's buffer: keep our own copy.
  Bytes ext;
  if (ev.type == SND_SEQ_EVENT_SYSEX) {
    const auto* p = static_cast<const uint8_t*>(ev.data.ext.ptr);
    ext.assign(p, p + ev.data.ext.len);
    // From here on the event refers to ext, which must stay alive and unchanged until the loop is
    // done.
    ev.data.ext.ptr = ext.data();
  }
  unsigned char out[256];
  long written = 0;
  for (auto _ : state) {
    written = snd_midi_event_decode(coder.dev, out, sizeof out, &ev);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  // The length is compared first: a negative error code stops the condition there, before it could
  // be used as the end of a range.
  if (written != static_cast<long>(msg->size()) || Bytes(out, out + written) != *msg) {
    fail("ALSA's bytes differ from the message");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- CapturePipeline::process throughput.

constexpr size_t kBatch = 64;

// Sixteen each of note-on, controller, note-off and the one-byte clock 0xF8, in turn. Notes start
// at 36 and repeat after 48 messages: i = 4 gives 40, and i = 48 gives 36 again.
std::vector<Bytes> pipeline_batch() {
  std::vector<Bytes> batch;
  for (size_t i = 0; i < kBatch; ++i) {
    const uint8_t n = static_cast<uint8_t>(36 + i % 48);
    switch (i % 4) {
      case 0:
        batch.push_back({0x90, n, 0x64});
        break;
      case 1:
        batch.push_back({0xB0, 0x07, static_cast<uint8_t>(i & 0x7F)});
        break;
      case 2:
        batch.push_back({0x80, n, 0x00});
        break;
      default:
        batch.push_back({0xF8});
        break;
    }
  }
  return batch;
}

// Knows the sizes 0, 1 and 4 only; a request for 2 or 3 would still give one route. BM_Process
// relies on exactly two of the four routes having its source, 20:0.
qvr::Router router_with(int routes) {
  qvr::Router r;
  auto add = [&](const char* id, const char* src, const char* dst, int16_t transpose) {
    if (!r.add(qvr::Route{id, src, dst, {}, transpose, true}).ok()) fail("route refused");
  };
  if (routes >= 1) add("route-1", "20:0", "128:0", 0);
  if (routes >= 4) {
    add("route-2", "24:0", "128:0", 0);  // other source: does not match
    add("route-3", "20:0", "130:0", 12);
    add("route-4", "28:0", "130:0", 0);  // other source: does not match
  }
  return r;
}

void BM_Process(benchmark::State& state) {
  const int routes = static_cast<int>(state.range(0));
  qvr::CapturePipeline pipeline(router_with(routes));
  const std::vector<Bytes> batch = pipeline_batch();
  const qvr::PortId port = "20:0";
  qvr::DrainResult result;
  // The cast comes before the multiplication because two 32-bit operands would wrap long before
  // 1.7e18. Each pass then moves the clock on by 1 ms.
  qvr::Nanos ts = qvr::Nanos(1'700'000'000) * 1'000'000'000u;
  for (auto _ : state) {
    result.clear();
    pipeline.process_into(port, batch, ts, result);
    ts += 1'000'000;
    benchmark::DoNotOptimize(result.events.data());
    benchmark::DoNotOptimize(result.routed.data());
  }
  if (result.events.size() != kBatch) fail("pipeline lost events");
  // Expected copies for a batch of 64: none without routes, 64 with one route, 128 with four, of
  // which two match. Adding a route to router_with means changing this too.
  if (result.routed.size() != kBatch * (routes == 0 ? 0 : routes == 1 ? 1 : 2)) {
    fail("pipeline routed the wrong number of copies");
  }
  // Counts incoming messages, not routed copies, so the rates for different route counts can be
  // compared.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

// The owning form as the capture thread calls it: a fresh batch of owned
// messages (built inside the timed loop) moved into process().
void BM_ProcessOwned(benchmark::State& state) {
  const int routes = static_cast<int>(state.range(0));
  qvr::CapturePipeline pipeline(router_with(routes));
  const std::vector<Bytes> batch = pipeline_batch();
  const qvr::PortId port = "20:0";
  qvr::Nanos ts = qvr::Nanos(1'700'000'000) * 1'000'000'000u;
  for (auto _ : state) {
    // process() is given the batch by move, so every pass needs a new copy. Its cost is part of
    // the figure, as is that of the new result.
    std::vector<Bytes> owned = batch;
    qvr::DrainResult result = pipeline.process(port, std::move(owned), ts);
    ts += 1'000'000;
    benchmark::DoNotOptimize(result.events.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

// The name becomes function/label, as in BM_Decode_Qvr/note3. Finalize looks medians up by these
// names, so a renamed function or label must be changed there as well, or its row disappears.
#define QVR_BENCH_PAIR(fn, label, msg) \
  BENCHMARK_CAPTURE(fn, label, msg)    \
      ->MinTime(kMinSeconds)           \
      ->Repetitions(kRepetitions)      \
      ->ReportAggregatesOnly(true)

QVR_BENCH_PAIR(BM_Decode_Qvr, note3, &kNote);
QVR_BENCH_PAIR(BM_Decode_Alsa, note3, &kNote);
QVR_BENCH_PAIR(BM_DecodeAlloc_Qvr, note3, &kNote);
QVR_BENCH_PAIR(BM_Encode_Qvr, note3, &kNote);
QVR_BENCH_PAIR(BM_Encode_Alsa, note3, &kNote);
QVR_BENCH_PAIR(BM_EncodeAlloc_Qvr, note3, &kNote);
QVR_BENCH_PAIR(BM_Decode_Qvr, sysex64, &kSysex);
QVR_BENCH_PAIR(BM_Decode_Alsa, sysex64, &kSysex);
QVR_BENCH_PAIR(BM_DecodeAlloc_Qvr, sysex64, &kSysex);
QVR_BENCH_PAIR(BM_Encode_Qvr, sysex64, &kSysex);
QVR_BENCH_PAIR(BM_Encode_Alsa, sysex64, &kSysex);
QVR_BENCH_PAIR(BM_EncodeAlloc_Qvr, sysex64, &kSysex);
BENCHMARK(BM_Process)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->MinTime(kMinSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessOwned)
    ->MinTime(kMinSeconds)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Console output as usual, plus the medians collected for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Drops the other aggregates, such as mean and standard deviation, which would overwrite the
      // median under the same name.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // Put together from function and arguments, as in BM_Process/4, because the full name also
      // carries the minimum time and repetition settings.
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Median& m = medians_[name];
      // CPU time of the benchmark thread (unit ns, the default): on a shared
      // machine wall time also counts the time other processes held the core.
      m.ns = r.GetAdjustedCPUTime();
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) m.items_per_second = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n==== Summary: medians of %d repetitions, CPU time per message\n", kRepetitions);
    std::printf("%-34s %12s %12s %10s\n", "message", "qvr ns", "ALSA ns", "ALSA/qvr");
    for (const char* what : {"Decode", "Encode"}) {
      for (const char* msg : {"note3", "sysex64"}) {
        const Median* q = find(std::string("BM_") + what + "_Qvr/" + msg);
        const Median* a = find(std::string("BM_") + what + "_Alsa/" + msg);
        // A benchmark that did not run, for instance because of a filter on the command line, has
        // no median; its row is left out.
        if (q == nullptr || a == nullptr) continue;
        // With 60 ns for ALSA and 20 ns for ours this gives 3.00x.
        const double ratio = a->ns / q->ns;
        std::printf("%-34s %12.2f %12.2f %9.2fx %s\n", (std::string(what) + " " + msg).c_str(),
                    q->ns, a->ns, ratio,
                    ratio >= 1.0 ? "(goal met: at least as fast as ALSA)"
                                 : "(goal missed: slower than ALSA)");
      }
    }
    std::printf("\n%-34s %16s\n", "CapturePipeline::process_into", "events/s");
    for (const char* arg : {"0", "1", "4"}) {
      const Median* m = find(std::string("BM_Process/") + arg);
      if (m == nullptr) continue;
      // Only the row with four routes is held against the goal. 3 million messages a second leave
      // about 333 ns for each, or 21 microseconds for a batch of 64.
      std::printf("%-34s %16.0f%s\n", (std::string("  routes ") + arg).c_str(), m->items_per_second,
                  std::string(arg) == "4"
                      ? (m->items_per_second >= 3e6 ? "  (goal >= 3 million/s met)"
                                                    : "  (goal >= 3 million/s missed)")
                      : "");
    }
    std::printf("%-34s %16s\n", "CapturePipeline::process (owned)", "events/s");
    for (const char* arg : {"0", "1", "4"}) {
      const Median* m = find(std::string("BM_ProcessOwned/") + arg);
      if (m == nullptr) continue;
      std::printf("%-34s %16.0f\n", (std::string("  routes ") + arg).c_str(), m->items_per_second);
    }
    std::fflush(stdout);
  }

 private:
  struct Median {
    double ns = 0;
    double items_per_second = 0;
  };
  // Returns null for an unknown name instead of adding an empty entry, as operator[] would.
  const Median* find(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? nullptr : &it->second;
  }
  std::map<std::string, Median> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistake and ends
  // the program before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  // The reporter takes the place of the default console output, and the library calls its Finalize
  // after the last benchmark, which prints the summary.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
