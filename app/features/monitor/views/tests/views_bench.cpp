// Figures for the live views (not a test: nothing here fails on time): a
// redraw of LiveKeys holding 2048 notes, the cost of handing it a new list
// of 2048 notes, and the same with a screen reader's tree to keep up.
// Needs a display:
//
//   xvfb-run -a build/app/features/monitor/views/tests/qvr_monitor_views_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "app/features/monitor/views/live_keys.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;

std::vector<ActiveNote> allNotes() {
  std::vector<ActiveNote> notes;
  for (int ch = 15; ch >= 0; --ch)
    for (int n = 127; n >= 0; --n) notes.push_back({ch, n});
  return notes;
}

struct Shown {
  LiveKeys* keys;
  Gtk::Window* window;
  Shown(int width) {
    ut::initGtk();
    keys = Gtk::manage(new LiveKeys());
    window = &ut::window(keys, width, 28);
    keys->setNotes(allNotes(), false);
    ut::runUntilIdle();
  }
  ~Shown() { ut::closeWindow(*window); }
};

// One redraw of a 1200-pixel-wide row of tiles (the tiles on screen).
void BM_LiveKeysRedraw2048Screen(benchmark::State& state) {
  Shown s(1200);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 1200, 28);
  auto cr = Cairo::Context::create(surface);
  for (auto _ : state) {
    s.keys->paint(cr, 1200, 28);
    surface->flush();
  }
}
BENCHMARK(BM_LiveKeysRedraw2048Screen)->Unit(benchmark::kMicrosecond);

// Every one of the 2048 tiles drawn once (the row scrolled screen by screen).
void BM_LiveKeysDrawAll2048Tiles(benchmark::State& state) {
  Shown s(1200);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 1200, 28);
  auto cr = Cairo::Context::create(surface);
  for (auto _ : state) {
    for (double x = 0; x <= s.keys->maxScrollOffset() + 1199; x += 1200) {
      s.keys->scrollTo(x);
      s.keys->paint(cr, 1200, 28);
    }
    surface->flush();
  }
}
BENCHMARK(BM_LiveKeysDrawAll2048Tiles)->Unit(benchmark::kMicrosecond);

// A poll handing over 2048 notes in another order with another name setting
// (everything re-sorted and renamed), without and with a screen reader's
// tree of 2048 children to update.
void setNotesBench(benchmark::State& state, bool withTree) {
  Shown s(1200);
  if (withTree) {
    AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(s.keys->gobj()));
    benchmark::DoNotOptimize(atk_object_get_n_accessible_children(acc));
  }
  auto notes = allNotes();
  bool flip = false;
  for (auto _ : state) {
    s.keys->setNotes(notes, flip);
    flip = !flip;
  }
}
void BM_LiveKeysSet2048(benchmark::State& state) {
  setNotesBench(state, false);
}
void BM_LiveKeysSet2048WithScreenReaderTree(benchmark::State& state) {
  setNotesBench(state, true);
}
BENCHMARK(BM_LiveKeysSet2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveKeysSet2048WithScreenReaderTree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvr::ui

BENCHMARK_MAIN();
