// Opening a capture log of 500 000 events (about 62 MB) in the Monitor, as
// the user does (under Xvfb; prints figures, never fails on timing):
//   - how long until the file is shown, and the longest time the main loop
//     went without running a 10 ms timer meanwhile;
//   - the peak memory it took beyond what the process held before, beside
//     the file's size;
//   - "Back to live": how long the list takes to show the live list again,
//     and the longest main-loop gap then; the same once more after opening
//     the file a second time.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/app/features/monitor/tests/qvr_monitor_open_bench [events]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/core/app_log.h"
#include "app/features/monitor/monitor_panel.h"
#include "app/features/monitor/tests/big_log.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ut = qvr::uitest;

std::size_t statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  return 0;
}

struct Watch {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  sigc::connection timer = Glib::signal_timeout().connect(
      [this] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        return true;
      },
      10);
  ~Watch() { timer.disconnect(); }
};

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

template <class Pred>
void pumpUntil(Pred done, std::chrono::milliseconds after) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  const auto end = Clock::now() + after;
  while (Clock::now() < end) {
    if (g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
    else
      g_usleep(2000);
  }
}

// The dialog hands the file over as this version's file service does: by
// its path, or (where the service reads the file itself) its text.
struct Offer {
  std::filesystem::path file;
  std::string& content;
  template <class Files>
  void prepare(Files&) {
    if constexpr (!requires(Files f) { f.nextOpenPath; }) {
      std::ifstream in(file);
      std::stringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
  }
  template <class Files>
  void give(Files& files) {
    if constexpr (requires(Files f) { f.nextOpenPath; })
      files.nextOpenPath = file;
    else
      files.nextOpen = qvr::ui::OpenedFile{"big.midilog", content};
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qvr::ui;
  const int events = argc > 1 ? std::atoi(argv[1]) : 500000;
  ut::initGtk();
  ut::PanelFixture fixture;
  const auto file = fixture.directory() / "big.midilog";
  const auto size = qvr::ui::testing::writeBigLog(file, events);
  std::string content;
  Offer offer{file, content};
  offer.prepare(fixture.files);
  fixture.mount(createMonitorPanel, 1200, 800);
  auto& panel = dynamic_cast<MonitorPanel&>(fixture.panel());
  ut::runUntilIdle();

  offer.give(fixture.files);
  const std::size_t before = statusField("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = Clock::now();
  Clock::duration longest{}, shownAfter{};
  {
    Watch watch;
    fixture.actions().activate("monitor.open-log");
    pumpUntil([&] { return panel.loadedFile().has_value(); }, std::chrono::milliseconds(0));
    shownAfter = Clock::now() - start;
    pumpUntil([] { return true; }, std::chrono::milliseconds(300));
    longest = watch.longest;
  }
  const std::size_t peak = statusField("VmHWM") - before;
  const std::size_t rows = panel.state().events().size();

  // Back to live, timed as above; how long the closeFile call took, and the
  // longest gap.
  auto backToLive = [&] {
    const auto back = Clock::now();
    Watch watch;
    panel.closeFile();
    const Clock::duration after = Clock::now() - back;
    pumpUntil([] { return true; }, std::chrono::milliseconds(300));
    return std::pair{after, std::max(watch.longest, after)};
  };
  const auto [backAfter, backLongest] = backToLive();
  // The same file opened and left again: whatever the first time costs only
  // once (code and data not yet read from disk) is not in this figure.
  offer.give(fixture.files);
  fixture.actions().activate("monitor.open-log");
  pumpUntil([&] { return panel.loadedFile().has_value(); }, std::chrono::milliseconds(300));
  const auto [againAfter, againLongest] = backToLive();
  std::printf("events %d, file %.1f MB, rows shown %zu\n", events, size / 1e6, rows);
  std::printf("open: shown after %lld ms, longest main-loop gap %lld ms\n", ms(shownAfter),
              ms(longest));
  std::printf("peak memory: +%.1f MB = %.2f x the file\n", peak / 1e6,
              static_cast<double>(peak) / static_cast<double>(size));
  std::printf("back to live: %lld ms, longest main-loop gap %lld ms\n", ms(backAfter),
              ms(backLongest));
  std::printf("back to live again (same file, second time): %lld ms, longest main-loop gap %lld ms\n",
              ms(againAfter), ms(againLongest));
  return 0;
}
