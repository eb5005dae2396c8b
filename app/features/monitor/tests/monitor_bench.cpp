// Main-thread cost of the Monitor's list (run under Xvfb; prints figures,
// never fails on timing):
//   - one poll that adds 200 events to a full list of 5000 (the state, the
//     list model and the tree view's own bookkeeping of the inserted and
//     trimmed rows);
//   - the same with controller traffic that sets parameters (NRPN
//     selections, data entries and 14-bit pairs on every channel);
//   - one redraw of a screen of rows (the list drawn into an image the size
//     of its window).
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/app/features/monitor/tests/qvr_monitor_bench
#include <benchmark/benchmark.h>

#include <cairomm/cairomm.h>

#include "app/features/monitor/monitor_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;

RecordedEvent makeEvent(std::int64_t seq) {
  RecordedEvent e;
  e.seq = seq;
  const int i = static_cast<int>(seq);
  switch (i % 4) {
    case 0:
      e.kind = "note_on";
      e.raw = {Byte(0x90 | (i % 16)), Byte(36 + i % 60), Byte(1 + i % 126)};
      e.note = e.raw[1];
      e.velocity = e.raw[2];
      break;
    case 1:
      e.kind = "note_off";
      e.raw = {Byte(0x80 | (i % 16)), Byte(36 + i % 60), 0};
      e.note = e.raw[1];
      e.velocity = 0;
      break;
    case 2:
      e.kind = "control_change";
      e.raw = {Byte(0xB0 | (i % 16)), 7, Byte(i % 128)};
      break;
    default:
      e.kind = "pitch_bend";
      e.raw = {Byte(0xE0 | (i % 16)), Byte(i % 128), 64};
      break;
  }
  e.type = parseEventKind(e.kind);
  e.channel = i % 16;
  e.source = i % 3 ? "20:0" : "24:0";
  e.deltaMs = 1.0;
  return e;
}

// Controller traffic that sets parameters: on each channel in turn an NRPN
// selection (99, 98), its data entry MSB and LSB (6, 38) and a 14-bit
// modulation pair (1, 33), from two ports.
RecordedEvent makeParameterEvent(std::int64_t seq) {
  static constexpr int kControllers[] = {99, 98, 6, 38, 1, 33};
  RecordedEvent e;
  e.seq = seq;
  const int i = static_cast<int>(seq);
  const int channel = (i / 6) % 16;
  e.kind = "control_change";
  e.raw = {Byte(0xB0 | channel), Byte(kControllers[i % 6]), Byte((i / 96) % 128)};
  e.type = parseEventKind(e.kind);
  e.channel = channel;
  e.source = (i / 96) % 2 ? "20:0" : "24:0";
  e.deltaMs = 1.0;
  return e;
}

// One mounted panel with a full list, shared by the benchmarks.
struct Setup {
  ut::PanelFixture fixture;
  MonitorPanel* panel = nullptr;
  std::int64_t nextSeq = 1;

  Setup() {
    fixture.prefs.monitor.showHex = true;
    fixture.client.addInput("20:0", "Keyboard");
    fixture.client.addInput("24:0", "Drum Pad");
    fixture.client.addOutput("30:0", "Synth");
    fixture.client.routes = {{"r1", PortId{"20:0"}, PortId{"30:0"}, true, 0, {}}};
    ut::initGtk();
    fixture.mount(createMonitorPanel, 1280, 900);
    panel = &dynamic_cast<MonitorPanel&>(fixture.panel());
    // Fill the list directly (the poll's own path), then settle.
    while (panel->state().events().size() < MonitorState::kLiveLimit) addBatch(200);
    ut::runUntilIdle();
  }

  std::vector<RecordedEvent> batch(int n, bool parameters = false) {
    std::vector<RecordedEvent> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      out.push_back(parameters ? makeParameterEvent(nextSeq++) : makeEvent(nextSeq++));
    return out;
  }
  void addBatch(int n) {
    MonitorState::PollResult r;
    r.generation = panel->state().generation();
    r.events = batch(n);
    r.stats = EngineStats{nextSeq - 1, 0, 0, {}};
    panel->state().applyPoll(std::move(r), LocalDateTime::now());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void pollAdds200(benchmark::State& state, bool parameters) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    MonitorState::PollResult r;
    r.generation = s.panel->state().generation();
    r.events = s.batch(200, parameters);
    r.stats = EngineStats{s.nextSeq - 1, 0, 0, {}};
    state.ResumeTiming();
    s.panel->state().applyPoll(std::move(r), LocalDateTime::now());
    state.PauseTiming();
    // The layout and drawing that follow are measured by the next benchmark.
    ut::runUntilIdle();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(s.panel->listModel().size());
}

void BM_PollAdds200ToAFullList(benchmark::State& state) {
  pollAdds200(state, false);
}
BENCHMARK(BM_PollAdds200ToAFullList)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PollAdds200ParameterMessagesToAFullList(benchmark::State& state) {
  pollAdds200(state, true);
}
BENCHMARK(BM_PollAdds200ParameterMessagesToAFullList)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_RedrawAScreenOfRows(benchmark::State& state) {
  Setup& s = setup();
  EventListView& list = s.panel->list();
  const int w = list.get_allocated_width(), h = list.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  for (auto _ : state) {
    // A new batch makes every visible row a new one, as in a live list.
    state.PauseTiming();
    s.addBatch(200);
    ut::runUntilIdle();
    state.ResumeTiming();
    gtk_widget_draw(GTK_WIDGET(list.gobj()), cr->cobj());
  }
  state.counters["rows_on_screen"] = list.rowHeight() > 0 ? h / list.rowHeight() : 0;
}
BENCHMARK(BM_RedrawAScreenOfRows)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace qvr::ui

BENCHMARK_MAIN();
