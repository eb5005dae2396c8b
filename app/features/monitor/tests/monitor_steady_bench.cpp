// The Monitor panel showing a steady stream of traffic, as it runs in the
// application: a client that makes RATE events per second (default 1000)
// answers the panel's own polls, the main loop runs for SECONDS seconds
// (default 12), and the main thread's CPU time is printed per 10 000 events,
// beside how many events reached the list (RATE 0: what the panel costs
// while nothing arrives). Prints figures, never fails.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24"
//       build/app/features/monitor/tests/qvr_monitor_steady_bench [RATE] [SECONDS] [--app]
// With --app the whole main window (shell, rail, the Monitor selected) is
// built around the client instead of the panel alone. With --engine FILE the
// whole main window runs on the real engine library (through LD_LIBRARY_PATH)
// capturing 14:0, and `aplaymidi -p 14:0 FILE` plays the traffic (VM rig);
// FILE should hold RATE events a second for SECONDS seconds.
// Besides the CPU it prints the frames drawn, by what they did, and how often
// the list's scroll position moved. Environment:
//   QVR_BENCH_HELD=1       note-ons that are never released (as in the CPU
//                          bench's file) instead of note-on/off pairs
//   QVR_BENCH_SIZE=WxH     the window's size (default 1280x900)
//   QVR_BENCH_NO_LIVE=1    the live views hidden
//   QVR_BENCH_WIDGETS=1    draws and allocations of every widget
//   QVR_BENCH_NO_ANIMATIONS=1  animations off
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

#include <filesystem>

#include "app/core/midi_client.h"
#include "app/core/preferences.h"
#include "app/core/preferences_controller.h"
#include "app/features/monitor/monitor_panel.h"
#include "app/main/app_root.h"
#include "app/main/shell.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Traffic made on demand: every call first adds the events due by now.
class SteadyClient : public uitest::FakeMIDIClient {
 public:
  explicit SteadyClient(int rate) : rate_(rate), start_(Clock::now()) {}

  Task<std::vector<RecordedEvent>> lastEvents(std::int64_t since) override {
    catchUp();
    std::vector<RecordedEvent> out;
    const std::int64_t first = history_.empty() ? 1 : history_.front().seq;
    for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(0, since + 1 - first));
         i < history_.size() && out.size() < 50; ++i) {
      out.push_back(history_[i]);
    }
    co_return out;
  }
  Task<EngineStats> stats() override {
    catchUp();
    EngineStats s;
    s.total = made_;
    for (const auto& [kind, n] : kinds_) s.kinds.push_back(KindCount{kind, n});
    co_return s;
  }
  Task<std::vector<ActiveNote>> activeNotes() override {
    std::vector<ActiveNote> out;
    for (const auto& [key, velocity] : held_) out.push_back(ActiveNote{key / 128, key % 128});
    co_return out;
  }

  std::int64_t made() const { return made_; }

 private:
  void catchUp() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const auto due = static_cast<std::int64_t>(elapsed * rate_);
    while (made_ < due) make(++made_);
  }
  void make(std::int64_t seq) {
    RecordedEvent e;
    e.seq = seq;
    const int i = static_cast<int>(seq);
    const int ch = i % 16, note = 36 + (i / 2) % 48;
    if (i % 2 == 0) {
      e.kind = "control_change";
      e.raw = {Byte(0xB0 | ch), 7, Byte(i % 128)};
    } else if (heldOnly_) {
      // The CPU bench's file: note-ons that are never released.
      e.kind = "note_on";
      e.raw = {Byte(0x90 | ch), Byte(i % 128), Byte(1 + i % 126)};
      e.note = i % 128;
      e.velocity = e.raw[2];
      held_[ch * 128 + i % 128] = e.raw[2];
    } else if ((i / 2) % 2 == 0) {
      e.kind = "note_on";
      e.raw = {Byte(0x90 | ch), Byte(note), Byte(1 + i % 126)};
      e.note = note;
      e.velocity = e.raw[2];
      held_[ch * 128 + note] = e.raw[2];
    } else {
      e.kind = "note_off";
      e.raw = {Byte(0x80 | ch), Byte(note), 0};
      e.note = note;
      e.velocity = 0;
      held_.erase(ch * 128 + note);
    }
    e.type = parseEventKind(e.kind);
    e.channel = ch;
    e.source = "20:0";
    e.deltaMs = 1000.0 / rate_;
    ++kinds_[e.kind];
    history_.push_back(std::move(e));
    if (history_.size() > 131072) history_.pop_front();
  }

  int rate_;
  bool heldOnly_ = std::getenv("QVR_BENCH_HELD") != nullptr;
  Clock::time_point start_;
  std::int64_t made_ = 0;
  std::deque<RecordedEvent> history_;
  std::map<std::string, std::int64_t> kinds_;
  std::map<int, int> held_;
};

int run(int rate, int seconds, bool wholeApp, const char* playFile) {
  ut::PanelFixture fixture;
  fixture.prefs.monitor.showHex = true;
  fixture.client.addInput("20:0", "Keyboard");
  fixture.client.addOutput("30:0", "Synth");
  SteadyClient steady(rate);
  steady.inputs = fixture.client.inputs;
  steady.outputs = fixture.client.outputs;
  steady.routes = {{"r1", PortId{"20:0"}, PortId{"30:0"}, true, 0, {}}};
  std::unique_ptr<EngineClient> engine;
  if (playFile != nullptr) {
    EngineClient::initBridge();
    engine = std::make_unique<EngineClient>();
    blockOn(engine->connectInput(PortId{"14:0"}));
    wholeApp = true;
  }
  MIDIClient& client = engine ? static_cast<MIDIClient&>(*engine) : steady;
  fixture.engine = &client;
  // The made-up traffic is announced like the engine announces captured
  // messages: once per read of the sequencer (at most once a frame). This
  // timer is the bench's stand-in for arriving traffic and runs only while
  // the bench makes some (RATE > 0).
  sigc::connection announce;
  if (!engine && rate > 0)
    announce = Glib::signal_timeout().connect(
        [&steady] {
          steady.notify(notice::events | notice::notes);
          return true;
        },
        16);
  // QVR_BENCH_SIZE=WxH: the window's size (default 1280x900).
  int width = 1280, height = 900;
  if (const char* size = std::getenv("QVR_BENCH_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
  ut::initGtk();
  // As on a desktop (the test harness turns them off): tiles fade in.
  if (std::getenv("QVR_BENCH_NO_ANIMATIONS") == nullptr)
    Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  std::unique_ptr<JsonFilePreferencesStore> store;
  std::unique_ptr<PreferencesController> prefs;
  std::unique_ptr<AppServices> services;
  std::unique_ptr<MainWindowApp> app;
  MonitorPanel* shown = nullptr;
  if (wholeApp) {
    AppPreferences p;
    p.language = "en";
    p.autoConnectInputs = false;
    p.selectedPanel = 1;
    p.monitor.showHex = true;
    store = std::make_unique<JsonFilePreferencesStore>(fixture.directory() / "app-prefs.json");
    prefs = std::make_unique<PreferencesController>(p, *store);
    services = std::make_unique<AppServices>(
        AppServices{client, *prefs, fixture.windows, fixture.files, fixture.urls});
    app = std::make_unique<MainWindowApp>(*services, ScreenshotKey(), false);
    ut::window(app->build(), width, height);
    ut::runUntilIdle();
    shown = dynamic_cast<MonitorPanel*>(app->shell()->panel(1));
  } else {
    fixture.mount(createMonitorPanel, width, height);
    shown = dynamic_cast<MonitorPanel*>(&fixture.panel());
  }
  if (!shown) {
    std::printf("monitor steady: no Monitor panel\n");
    return 1;
  }
  MonitorPanel& panel = *shown;
  // QVR_BENCH_NO_LIVE=1: the live views hidden.
  if (std::getenv("QVR_BENCH_NO_LIVE") != nullptr) panel.setLiveVisible(false);
  // Warm up: the first frames, fonts and a full list.
  ut::runUntil([] { return false; }, std::chrono::seconds(3));
  // Frames drawn while measuring, and the CPU they took (update, layout
  // and paint: from before-paint to after-paint).
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(panel.gobj()));
  // Each frame by what it did: laid the window out, drew it (and how much of
  // it), or neither.
  struct Frames {
    int count = 0;
    double started = 0, cpu = 0;
    bool laidOut = false;
    double drawnArea = -1;
    std::map<std::string, std::pair<int, double>> kinds;
  } frames;
  const gulong beforeId = g_signal_connect_swapped(clock, "before-paint", G_CALLBACK(+[](Frames* f) {
                                                     f->started = threadCpuSeconds();
                                                     f->laidOut = false;
                                                     f->drawnArea = -1;
                                                   }),
                                                   &frames);
  const gulong afterId = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](Frames* f) {
                                                    ++f->count;
                                                    const double used = threadCpuSeconds() - f->started;
                                                    f->cpu += used;
                                                    std::string kind = f->laidOut ? "layout" : "";
                                                    if (f->drawnArea >= 0) {
                                                      kind += f->drawnArea > 100000  ? " + big draw"
                                                              : f->drawnArea > 10000 ? " + draw"
                                                                                     : " + small draw";
                                                    }
                                                    if (kind.empty()) kind = "nothing";
                                                    auto& k = f->kinds[kind];
                                                    ++k.first;
                                                    k.second += used;
                                                  }),
                                                  &frames);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(panel.gobj()));
  g_signal_connect_swapped(top, "size-allocate", G_CALLBACK(+[](Frames* f) { f->laidOut = true; }), &frames);
  using DrawFn = gboolean (*)(GtkWidget*, cairo_t*, Frames*);
  DrawFn onTopDraw = [](GtkWidget*, cairo_t* cr, Frames* f) -> gboolean {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    f->drawnArea = std::max(f->drawnArea, 0.0) + (x2 - x1) * (y2 - y1);
    return FALSE;
  };
  g_signal_connect(top, "draw", G_CALLBACK(onTopDraw), &frames);
  // QVR_BENCH_WIDGETS=1: how often each widget draws and is allocated.
  std::map<std::string, std::pair<int, int>> widgetCounts;
  if (std::getenv("QVR_BENCH_WIDGETS") != nullptr) {
    struct Walk {
      static gboolean drawn(GtkWidget*, cairo_t*, std::pair<int, int>* c) {
        ++c->first;
        return FALSE;
      }
      static void visit(GtkWidget* w, gpointer data) {
        auto* counts = static_cast<std::map<std::string, std::pair<int, int>>*>(data);
        std::string key = G_OBJECT_TYPE_NAME(w);
        if (const char* name = gtk_widget_get_name(w); name && key != name) key += std::string(" ") + name;
        auto* slot = &(*counts)[key];
        g_signal_connect(w, "draw", G_CALLBACK(&Walk::drawn), slot);
        g_signal_connect_swapped(w, "size-allocate",
                                 G_CALLBACK(+[](std::pair<int, int>* c) { ++c->second; }), slot);
        if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), &Walk::visit, data);
      }
    };
    Walk::visit(gtk_widget_get_toplevel(GTK_WIDGET(panel.gobj())), &widgetCounts);
  }
  int valueChanges = 0, adjustmentChanges = 0;
  {
    std::vector<GtkWidget*> stack{gtk_widget_get_toplevel(GTK_WIDGET(panel.gobj()))};
    while (!stack.empty()) {
      GtkWidget* w = stack.back();
      stack.pop_back();
      if (GTK_IS_TREE_VIEW(w)) {
        GtkAdjustment* a = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(w));
        g_signal_connect_swapped(a, "value-changed", G_CALLBACK(+[](int* n) { ++*n; }), &valueChanges);
        g_signal_connect_swapped(a, "changed", G_CALLBACK(+[](int* n) { ++*n; }), &adjustmentChanges);
      }
      if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k; k = k->next) stack.push_back(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
    }
  }
  const std::int64_t made0 = steady.made();
  const double cpu0 = threadCpuSeconds();
  if (playFile != nullptr) {
    Glib::spawn_async("", std::vector<std::string>{"aplaymidi", "-p", "14:0", playFile},
                      Glib::SPAWN_SEARCH_PATH);
  }
  // A main loop that sleeps while nothing is due, as in the application.
  auto loop = Glib::MainLoop::create();
  Glib::signal_timeout().connect_seconds_once([&] { loop->quit(); }, static_cast<unsigned>(seconds));
  loop->run();
  const double cpu = threadCpuSeconds() - cpu0;
  const std::int64_t made =
      engine ? static_cast<std::int64_t>(rate) * seconds : steady.made() - made0;
  std::printf("monitor steady (%s): %d events/s for %d s: %lld events, %zu rows shown\n",
              engine ? "main window, engine" : wholeApp ? "main window" : "panel", rate, seconds,
              static_cast<long long>(made), panel.listModel().size());
  std::printf("monitor steady: main thread %.3f s CPU (%.1f %% of a core), %.3f s per 10 000 events\n",
              cpu, 100.0 * cpu / seconds, made > 0 ? cpu * 10000.0 / static_cast<double>(made) : 0.0);
  std::printf("monitor steady: %d frames (%.1f a second), %.3f s CPU in them (%.0f %% of the main thread)\n",
              frames.count, frames.count / static_cast<double>(seconds), frames.cpu,
              cpu > 0 ? 100.0 * frames.cpu / cpu : 0.0);
  std::printf("monitor steady: list adjustment: %d value changes, %d changes\n", valueChanges, adjustmentChanges);
  for (const auto& [key, c] : widgetCounts) {
    if (c.first > 0 || c.second > 0) std::printf("  %-60s draws %5d  allocations %5d\n", key.c_str(), c.first, c.second);
  }
  for (const auto& [kind, k] : frames.kinds)
    std::printf("  frames %-22s %4d, %.3f s CPU, %.2f ms each\n", kind.c_str(), k.first, k.second,
                1000.0 * k.second / k.first);
  g_signal_handler_disconnect(clock, beforeId);
  g_signal_handler_disconnect(clock, afterId);
  return 0;
}

}  // namespace
}  // namespace qvr::ui

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 12;
  const bool wholeApp = argc > 3 && std::string(argv[3]) == "--app";
  const char* playFile = argc > 4 && std::string(argv[3]) == "--engine" ? argv[4] : nullptr;
  return qvr::ui::run(rate >= 0 ? rate : 1000, seconds > 0 ? seconds : 12, wholeApp, playFile);
}
