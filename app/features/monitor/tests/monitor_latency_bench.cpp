// Event -> row latency of the whole main window on the real engine library
// over the real sequencer (VM rig, under Xvfb): a thread of this program
// sends RATE events a second into 14:0 for SECONDS seconds, noting when it
// sent each; the engine captures 14:0, and the time each event's row is put
// on the Monitor's list is noted as the list takes it. Prints the p50, p90,
// p99 and worst latency (milliseconds) and how many rows arrived; never fails.
// Delivery through 14:0 inside the kernel takes microseconds, so the time from
// sending is the time from the engine receiving, to within that.
//
//   bash tools/vm/seqvm.sh xvfb-run -a -s "-screen 0 1920x1200x24"
//       build/app/features/monitor/tests/qvr_monitor_latency_bench [RATE] [SECONDS]
// (LD_LIBRARY_PATH must name the directory of qvr_core.so.)
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/core/midi_client.h"
#include "app/core/preferences_controller.h"
#include "app/features/monitor/monitor_panel.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using Clock = std::chrono::steady_clock;

int run(int rate, int seconds) {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) {
    std::printf("latency bench: no ALSA sequencer (run in the VM rig)\n");
    return 0;
  }
  EngineClient::initBridge();
  EngineClient engine;
  ut::initGtk();
  ut::PanelFixture fixture;
  fixture.engine = &engine;
  fixture.prefs.language = "en";
  blockOn(engine.connectInput(PortId{"14:0"}));
  Gtk::Window& window = fixture.mount(createMonitorPanel, 1280, 900);
  (void)window;
  auto& panel = dynamic_cast<MonitorPanel&>(fixture.panel());
  ut::runFor(std::chrono::milliseconds(1500));

  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
    std::printf("latency bench: cannot open the sequencer\n");
    return 0;
  }
  snd_seq_set_client_name(seq, "Latency Sender");
  const int port = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC);
  ut::runFor(std::chrono::milliseconds(500));

  const std::int64_t base = panel.state().lastSeq();
  const int total = rate * seconds;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(total));
  std::vector<Clock::time_point> shown(static_cast<std::size_t>(total));
  std::vector<char> seen(static_cast<std::size_t>(total), 0);
  std::int64_t upTo = base;
  sigc::connection watch = panel.state().signalLiveData().connect([&] {
    const auto now = Clock::now();
    const auto& rows = panel.state().events();
    for (const MonitorRow& row : rows) {
      if (row.seq <= upTo) break;
      const std::int64_t i = row.seq - base - 1;
      if (i >= 0 && i < total && !seen[static_cast<std::size_t>(i)]) {
        seen[static_cast<std::size_t>(i)] = 1;
        shown[static_cast<std::size_t>(i)] = now;
      }
    }
    if (!rows.empty()) upTo = std::max(upTo, rows.front().seq);
  });

  std::atomic<bool> done{false};
  std::thread sender([&] {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + period * i);
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
      snd_seq_ev_set_dest(&ev, 14, 0);
      snd_seq_ev_set_direct(&ev);
      snd_seq_ev_set_controller(&ev, i % 16, 7, i % 128);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      snd_seq_event_output_direct(seq, &ev);
    }
    done.store(true);
  });
  ut::runUntil([&] { return done.load(); }, std::chrono::seconds(seconds + 30));
  ut::runFor(std::chrono::milliseconds(1500));
  sender.join();
  watch.disconnect();
  snd_seq_close(seq);

  std::vector<double> ms;
  for (int i = 0; i < total; ++i)
    if (seen[static_cast<std::size_t>(i)])
      ms.push_back(std::chrono::duration<double, std::milli>(shown[static_cast<std::size_t>(i)] -
                                                              sent[static_cast<std::size_t>(i)])
                       .count());
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  std::printf("event -> row at %d/s for %d s: %zu of %d rows; p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, "
              "worst %.1f ms\n",
              rate, seconds, ms.size(), total, at(0.5), at(0.9), at(0.99), ms.empty() ? 0 : ms.back());
  return 0;
}

}  // namespace
}  // namespace qvr::ui

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  return qvr::ui::run(rate, seconds);
}
