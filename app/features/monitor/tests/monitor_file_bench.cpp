// Main-thread cost of a large opened log in the Monitor (run under Xvfb;
// prints figures, never fails on timing):
//   - parsing a log of 100 000 events (the file format alone);
//   - opening it in the panel, from the file dialog's answer to the list
//     laid out and drawn (parse included);
//   - one scroll step of a page and the redraw that follows, at the top, in
//     the middle and at the end of the list; the same in a full live list
//     of 5000 events (the yardstick);
//   - opening a log of 10 000 events (a tenth: linear work takes a tenth of
//     the time);
//   - a filter switched on and off over the whole file.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/app/features/monitor/tests/qvr_monitor_file_bench
#include <benchmark/benchmark.h>

#include <cairomm/cairomm.h>

#include "app/core/midi_log.h"
#include "app/features/monitor/monitor_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
constexpr int kEvents = 100000;

// A log of `n` events, newest first, as the Monitor saves one: mixed kinds
// on all channels from three ports, one arrival time per 50 events, and
// every 1000th number repeated (files may repeat numbers).
std::string bigLog(int n) {
  MidiLog log;
  log.savedAt = LocalDateTime::now();
  log.appVersion = "2.0.1";
  log.events.reserve(static_cast<std::size_t>(n));
  LocalDateTime t{2025, 3, 14, 9, 5, 0, 0};
  for (int i = n; i-- > 0;) {
    LoggedEvent logged;
    RecordedEvent& e = logged.event;
    e.seq = i % 1000 == 999 ? i - 1 : i + 1;
    const int ch = i % 16;
    switch (i % 5) {
      case 0:
        e.kind = "note_on";
        e.raw = {Byte(0x90 | ch), Byte(36 + i % 60), Byte(1 + i % 126)};
        e.note = e.raw[1];
        e.velocity = e.raw[2];
        break;
      case 1:
        e.kind = "note_off";
        e.raw = {Byte(0x80 | ch), Byte(36 + i % 60), 0};
        e.note = e.raw[1];
        e.velocity = 0;
        break;
      case 2:
        e.kind = "control_change";
        e.raw = {Byte(0xB0 | ch), Byte(i % 128), Byte((i * 7) % 128)};
        break;
      case 3:
        e.kind = "pitch_bend";
        e.raw = {Byte(0xE0 | ch), Byte(i % 128), 64};
        break;
      default:
        e.kind = "sysex";
        e.raw = {0xF0, 0x41, 0x10, 0x42, 0x12, Byte(i % 128), 0xF7};
        break;
    }
    if (e.kind != "sysex") e.channel = ch;
    e.source = i % 3 == 0 ? "Keyboard" : i % 3 == 1 ? "Drum Pad" : "24:0";
    e.destination = i % 2 ? "Synth" : "";
    e.deltaMs = 1.5;
    t.second = (i / 50) % 60;
    t.minute = (i / 3000) % 60;
    t.microsecond = (i % 50) * 1000;
    logged.time = t;
    log.events.push_back(std::move(logged));
  }
  return log.toJsonString();
}

struct Setup {
  ut::PanelFixture fixture;
  MonitorPanel* panel = nullptr;
  std::string content = bigLog(kEvents);
  std::string tenth = bigLog(kEvents / 10);

  Setup() {
    fixture.prefs.monitor.showHex = true;
    ut::initGtk();
    fixture.mount(createMonitorPanel, 1280, 900);
    panel = &dynamic_cast<MonitorPanel&>(fixture.panel());
    // A full live list, fed as the poll feeds it.
    const MidiLog live =
        MidiLog::fromJsonString(bigLog(static_cast<int>(MonitorState::kLiveLimit)));
    std::int64_t seq = 1;
    for (auto it = live.events.rbegin(); it != live.events.rend();) {
      MonitorState::PollResult r;
      r.generation = panel->state().generation();
      for (int i = 0; i < 50 && it != live.events.rend(); ++i, ++it) {
        r.events.push_back(it->event);
        r.events.back().seq = seq++;
      }
      panel->state().applyPoll(std::move(r), LocalDateTime::now());
    }
    ut::runUntilIdle();
  }
  // Opens a log through the panel's action and waits until it is shown.
  void open(const std::string& text, std::size_t events) {
    fixture.files.nextOpen = OpenedFile{"big.midilog", text};
    fixture.actions().activate("monitor.open-log");
    ut::runUntil(
        [&] { return panel->state().events().size() == events && !fixture.files.nextOpen; },
        std::chrono::seconds(120));
    ut::runUntilIdle();
  }
  void open() { open(content, kEvents); }
  void showFile(bool file) {
    if (file && panel->state().events().size() != kEvents) open();
    if (!file && panel->loadedFile()) {
      panel->closeFile();
      ut::runUntilIdle();
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Parse100kLog(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(MidiLog::fromJsonString(s.content));
  state.counters["MB"] = static_cast<double>(s.content.size()) / 1e6;
}
BENCHMARK(BM_Parse100kLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Open10kLogInThePanel(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.open(s.tenth, kEvents / 10);
  state.counters["rows"] = static_cast<double>(s.panel->listModel().size());
}
BENCHMARK(BM_Open10kLogInThePanel)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Open100kLogInThePanel(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.open();
  state.counters["rows"] = static_cast<double>(s.panel->listModel().size());
}
BENCHMARK(BM_Open100kLogInThePanel)->Unit(benchmark::kMillisecond)->Iterations(3);

// One page down (or back to the top at the end) and the redraw of the list.
void scrollSteps(benchmark::State& state, double startShare, bool file = true) {
  Setup& s = setup();
  s.showFile(file);
  EventListView& list = s.panel->list();
  auto adj = list.get_vadjustment();
  const int w = list.get_allocated_width(), h = list.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  const double range = adj->get_upper() - adj->get_page_size();
  adj->set_value(range * startShare);
  ut::runUntilIdle();
  for (auto _ : state) {
    double next = adj->get_value() + adj->get_page_size();
    if (next > range) next = range * startShare;
    adj->set_value(next);
    ut::runUntilIdle();
    gtk_widget_draw(GTK_WIDGET(list.gobj()), cr->cobj());
  }
  state.counters["rows_on_screen"] = list.rowHeight() > 0 ? h / list.rowHeight() : 0;
  state.counters["rows"] = static_cast<double>(s.panel->listModel().size());
}
void BM_ScrollAPageInTheLiveList(benchmark::State& state) {
  scrollSteps(state, 0.0, false);
}
void BM_ScrollAPageNearTheTop(benchmark::State& state) {
  scrollSteps(state, 0.0);
}
void BM_ScrollAPageInTheMiddle(benchmark::State& state) {
  scrollSteps(state, 0.5);
}
void BM_ScrollAPageNearTheEnd(benchmark::State& state) {
  scrollSteps(state, 0.99);
}
BENCHMARK(BM_ScrollAPageInTheLiveList)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ScrollAPageNearTheTop)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ScrollAPageInTheMiddle)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ScrollAPageNearTheEnd)->Unit(benchmark::kMillisecond)->Iterations(100);

// A jump from the top to the end of the list and back, each drawn.
void BM_JumpTopToEnd(benchmark::State& state) {
  Setup& s = setup();
  s.showFile(true);
  EventListView& list = s.panel->list();
  auto adj = list.get_vadjustment();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, list.get_allocated_width(),
                                             list.get_allocated_height());
  auto cr = Cairo::Context::create(surface);
  bool atEnd = false;
  for (auto _ : state) {
    atEnd = !atEnd;
    adj->set_value(atEnd ? adj->get_upper() - adj->get_page_size() : 0.0);
    ut::runUntilIdle();
    gtk_widget_draw(GTK_WIDGET(list.gobj()), cr->cobj());
  }
}
BENCHMARK(BM_JumpTopToEnd)->Unit(benchmark::kMillisecond)->Iterations(20);

// Channel 1 hidden, then shown again: the whole file is filtered twice.
void BM_FilterA100kLog(benchmark::State& state) {
  Setup& s = setup();
  s.showFile(true);
  for (auto _ : state) {
    s.panel->filter().setChannelShown(1, false);
    ut::runUntilIdle();
    s.panel->filter().setChannelShown(1, true);
    ut::runUntilIdle();
  }
}
BENCHMARK(BM_FilterA100kLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qvr::ui

BENCHMARK_MAIN();
