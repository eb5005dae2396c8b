// The Monitor panel showing a steady stream of traffic, as it runs in the
// application: a client that makes RATE events per second (default 1000)
// answers the panel's own polls, the main loop runs for SECONDS seconds
// (default 12), and the main thread's CPU time is printed per 10 000 events,
// beside how many events reached the list. Prints figures, never fails.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24"
//       build/app/features/monitor/tests/qvr_monitor_steady_bench [RATE] [SECONDS] [--app]
// With --app the whole main window (shell, rail, the Monitor selected) is
// built around the client instead of the panel alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

#include <filesystem>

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
      e.raw = {0xB0 | ch, 7, i % 128};
    } else if ((i / 2) % 2 == 0) {
      e.kind = "note_on";
      e.raw = {0x90 | ch, note, 1 + i % 126};
      e.note = note;
      e.velocity = e.raw[2];
      held_[ch * 128 + note] = e.raw[2];
    } else {
      e.kind = "note_off";
      e.raw = {0x80 | ch, note, 0};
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
  Clock::time_point start_;
  std::int64_t made_ = 0;
  std::deque<RecordedEvent> history_;
  std::map<std::string, std::int64_t> kinds_;
  std::map<int, int> held_;
};

int run(int rate, int seconds, bool wholeApp) {
  ut::PanelFixture fixture;
  fixture.prefs.monitor.showHex = true;
  fixture.client.addInput("20:0", "Keyboard");
  fixture.client.addOutput("30:0", "Synth");
  SteadyClient client(rate);
  client.inputs = fixture.client.inputs;
  client.outputs = fixture.client.outputs;
  client.routes = {{"r1", PortId{"20:0"}, PortId{"30:0"}, true, 0, {}}};
  fixture.engine = &client;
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
    ut::window(app->build(), 1280, 900);
    ut::runUntilIdle();
    shown = dynamic_cast<MonitorPanel*>(app->shell()->panel(1));
  } else {
    fixture.mount(createMonitorPanel, 1280, 900);
    shown = dynamic_cast<MonitorPanel*>(&fixture.panel());
  }
  if (!shown) {
    std::printf("monitor steady: no Monitor panel\n");
    return 1;
  }
  MonitorPanel& panel = *shown;
  // Warm up: the first frames, fonts and a full list.
  ut::runUntil([] { return false; }, std::chrono::seconds(3));
  const std::int64_t made0 = client.made();
  const double cpu0 = threadCpuSeconds();
  // A main loop that sleeps while nothing is due, as in the application.
  auto loop = Glib::MainLoop::create();
  Glib::signal_timeout().connect_seconds_once([&] { loop->quit(); }, static_cast<unsigned>(seconds));
  loop->run();
  const double cpu = threadCpuSeconds() - cpu0;
  const std::int64_t made = client.made() - made0;
  std::printf("monitor steady (%s): %d events/s for %d s: %lld events, %zu rows shown\n",
              wholeApp ? "main window" : "panel", rate, seconds,
              static_cast<long long>(made), panel.listModel().size());
  std::printf("monitor steady: main thread %.3f s CPU (%.1f %% of a core), %.3f s per 10 000 events\n",
              cpu, 100.0 * cpu / seconds, made > 0 ? cpu * 10000.0 / static_cast<double>(made) : 0.0);
  return 0;
}

}  // namespace
}  // namespace qvr::ui

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 12;
  const bool wholeApp = argc > 3 && std::string(argv[3]) == "--app";
  return qvr::ui::run(rate > 0 ? rate : 1000, seconds > 0 ? seconds : 12, wholeApp);
}
