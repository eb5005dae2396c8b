// Opening capture files in the Monitor under Xvfb: a large file read while
// the window keeps answering, with its progress and Cancel; the error of a
// bad file shown over a shown file; a file above the size limit refused
// before it is read. Its own program: the peak memory it measures is its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/app_log.h"
#include "app/core/midi_params.h"
#include "app/features/monitor/capture_loader.h"
#include "app/features/monitor/event_list_model.h"
#include "app/features/monitor/monitor_panel.h"
#include "app/features/monitor/tests/big_log.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The process's peak resident size since the last reset, in bytes.
std::size_t peakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
std::size_t resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The longest time the main loop went without running a 10 ms timer.
class LoopWatch {
 public:
  LoopWatch() {
    last_ = Clock::now();
    timer_ = Glib::signal_timeout().connect(
        [this] {
          const auto now = Clock::now();
          longest_ = std::max(longest_, now - last_);
          last_ = now;
          return true;
        },
        10);
  }
  ~LoopWatch() { timer_.disconnect(); }
  std::chrono::milliseconds longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  Clock::time_point last_;
  Clock::duration longest_{};
  sigc::connection timer_;
};

// Runs the main loop for a while (ut::runFor waits for an idle loop
// afterwards, which a running LoopWatch never gives).
void pump(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    if (g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
    else
      g_usleep(2000);
  }
}

class MonitorOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", (fs::temp_directory_path() / ("qvr-open-ui-" + std::to_string(::getpid()))).c_str(), 1);
    ut::initGtk();
    AppLog::instance().init();
  }
  MonitorPanel& mount() {
    window_ = &f_.mount(createMonitorPanel, 1200, 800);
    return dynamic_cast<MonitorPanel&>(f_.panel());
  }
  std::string status() {
    return dynamic_cast<MonitorPanel&>(f_.panel()).statusLine().text();
  }

  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
};

constexpr int kEvents = 500000;

// The list reads its newest rows at the top, as it does live: the first
// rows of the file, "row-500000" first.
TEST_F(MonitorOpenTest, ABigFileOpensWhileTheWindowAnswers) {
  const fs::path file = f_.directory() / "big.midilog";
  const std::uintmax_t size = qvr::ui::testing::writeBigLog(file, kEvents);
  MonitorPanel& p = mount();
  ut::runUntilIdle();

  f_.files.nextOpenPath = file;
  const std::size_t before = resident();
  resetPeakResident();
  const auto start = Clock::now();
  std::chrono::milliseconds longest{};
  bool sawProgress = false;
  {
    LoopWatch watch;
    ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
    // While it reads: its progress, Cancel and what it reads in the status
    // line; the live list stays.
    ASSERT_TRUE(ut::runUntil([&] { return p.opening(); }));
    EXPECT_TRUE(ut::find(*window_, "open-progress"));
    EXPECT_TRUE(ut::find(*window_, "open-cancel"));
    EXPECT_EQ(status(), "Opening big.midilog…");
    ASSERT_TRUE(ut::runUntil(
        [&] {
          sawProgress = sawProgress || (p.openProgress() > 0 && p.openProgress() < 1);
          return p.loadedFile().has_value();
        },
        300s));
    // The view takes the rows below the first screens from idle time.
    EXPECT_TRUE(ut::runUntil([&] { return !p.listModel().announcing(); }, 60s));
    pump(300ms);
    longest = watch.longest();
  }
  const auto openTime = Clock::now() - start;
  const std::size_t peak = peakResident() - before;
  ASSERT_EQ(p.state().events().size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(sawProgress);
  EXPECT_FALSE(ut::find(*window_, "open-progress"));
  EXPECT_EQ(ut::textOf(*window_, "loaded-file"), "File: big.midilog · 500000 events");
  EXPECT_TRUE(ut::find(*window_, "row-500000"));
  EXPECT_TRUE(ut::find(*window_, "row-499990"));
  const MonitorRow& top = p.state().events().front();
  EXPECT_EQ(p.state().sourceName(top), "Drum Pad");
  EXPECT_EQ(p.state().destination(top), "Synth");
  // ... and, once it knows them all, scrolls to the oldest.
  auto adjustment = p.list().get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(*window_, "row-1"));
  adjustment->set_value(0);
  ut::runUntilIdle();
  std::printf("open: %.1f MB file, %lld ms, longest main-loop gap %lld ms, peak +%.1f MB (%.2fx)\n",
              size / 1e6,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(openTime).count()),
              static_cast<long long>(longest.count()), peak / 1e6, double(peak) / double(size));

  // Back to live.
  std::chrono::milliseconds backGap{};
  const auto back = Clock::now();
  {
    LoopWatch watch;
    // (ut::press waits for an idle main loop, which the watch never
    // gives: the button's own signal instead.)
    dynamic_cast<Gtk::Button*>(ut::find(*window_, "close-file").widget)->clicked();
    pump(100ms);
    backGap = watch.longest();
  }
  const auto backTime = Clock::now() - back;
  EXPECT_TRUE(p.state().events().empty());
  std::printf("back to live: %lld ms, longest main-loop gap %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(backTime).count()),
              static_cast<long long>(backGap.count()));
  // Bounds far above what it takes (a tenth of them, natively), far below
  // what a read on the main thread took: the main loop answered throughout.
  const auto bound = kSanitized ? 3000ms : 1000ms;
  EXPECT_LT(longest, bound);
  EXPECT_LT(backGap, bound);
  if (!kSanitized) {
    EXPECT_LT(peak, 4 * size);
  }
}

// What GTK complains about while a test runs (criticals and warnings of its
// own domain): the view and its model disagreeing about the rows shows here.
class GtkComplaints {
 public:
  GtkComplaints() {
    handler_ = g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
          static_cast<GtkComplaints*>(self)->seen_ += std::string(message) + "\n";
        },
        this);
  }
  ~GtkComplaints() { g_log_remove_handler("Gtk", handler_); }
  const std::string& seen() const { return seen_; }

 private:
  guint handler_;
  std::string seen_;
};

// The view takes the rows of a large file in steps; a filter, a second file
// and Back to live in the middle of it leave the view and the list agreeing.
TEST_F(MonitorOpenTest, ChangesWhileTheViewTakesTheRowsInSteps) {
  const fs::path file = f_.directory() / "big.midilog";
  qvr::ui::testing::writeBigLog(file, 100000);
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  GtkComplaints complaints;
  auto openNow = [&] {
    f_.files.nextOpenPath = file;
    ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
    ASSERT_TRUE(ut::runUntil([&] { return p.listModel().announcing(); }, 60s));
  };
  openNow();
  p.filter().setChannelShown(1, false);  // the list filtered while it is taken in
  EXPECT_TRUE(ut::runUntil([&] { return !p.listModel().announcing(); }, 60s));
  // Channel 2 (index 1) is carried by every 16th event.
  EXPECT_EQ(p.listModel().size(), 100000u - 100000u / 16);
  p.filter().clearAllFilters();
  openNow();
  openNow();  // a second file over the first one while it is taken in
  p.closeFile();
  ut::runUntilIdle();
  EXPECT_FALSE(p.listModel().announcing());
  EXPECT_EQ(p.listModel().size(), 0u);
  EXPECT_EQ(complaints.seen(), "");
}

// Live rows from a port the list has not seen arrive while a file is read:
// the file's rows still name their own sources and destinations.
TEST_F(MonitorOpenTest, LiveRowsFromANewPortWhileAFileIsRead) {
  const fs::path file = f_.directory() / "big.midilog";
  qvr::ui::testing::writeBigLog(file, kEvents);
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  f_.files.nextOpenPath = file;
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.opening(); }));
  RecordedEvent e;
  e.kind = "note_on";
  e.type = EventKind::noteOn;
  e.raw = {0x90, 60, 100};
  e.source = "99:0";
  e.destination = "Elsewhere";
  f_.client.addEvent(e);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() == 1; }));
  EXPECT_TRUE(p.opening()) << "the live row came after the file was read";
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }, 60s));
  const auto& rows = p.state().events();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(p.state().sourceName(rows[0]), "Drum Pad");
  EXPECT_EQ(p.state().destination(rows[0]), "Synth");
  EXPECT_EQ(p.state().sourceName(rows[1]), "Keyboard");
  EXPECT_EQ(p.state().destination(rows[1]), "");
  EXPECT_EQ(p.state().sourceName(rows[2]), "24:0");
  // The meanings were read before the texts moved into the list's pool:
  // they name the same ports as their rows.
  std::size_t meant = 0;
  for (const MonitorRow& row : rows) {
    if (!row.param) continue;
    ++meant;
    ASSERT_EQ(p.state().sourceId(row.param->id.port), p.state().sourceId(row.source))
        << "row " << row.seq;
  }
  EXPECT_GT(meant, 0u);
  p.closeFile();
  ASSERT_EQ(p.state().events().size(), 1u);
  // A captured row that names a destination was read through a tap.
  EXPECT_EQ(p.state().sourceName(p.state().events()[0]), "tap of 99:0 \u2192 Elsewhere");
  EXPECT_EQ(p.state().destination(p.state().events()[0]), "Elsewhere");
}

TEST_F(MonitorOpenTest, CancelStopsTheReadAndKeepsTheList) {
  const fs::path file = f_.directory() / "big.midilog";
  qvr::ui::testing::writeBigLog(file, kEvents);
  f_.client.addEvent([] {
    RecordedEvent e;
    e.kind = "note_on";
    e.type = EventKind::noteOn;
    e.raw = {0x90, 60, 100};
    e.source = "20:0";
    return e;
  }());
  MonitorPanel& p = mount();
  ASSERT_TRUE(ut::runUntil([&] { return p.state().events().size() == 1; }));
  f_.files.nextOpenPath = file;
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.opening(); }));
  ut::press(*window_, "open-cancel");
  EXPECT_FALSE(p.opening());
  EXPECT_FALSE(ut::find(*window_, "open-progress"));
  ut::runFor(1500ms);
  EXPECT_FALSE(p.loadedFile().has_value());
  EXPECT_EQ(p.state().events().size(), 1u);
  EXPECT_FALSE(p.frozen());
  EXPECT_TRUE(status().starts_with("received")) << status();
}

// Rows read from a file (newest first, as the list saves them) mean what
// their controllers set, as they did live.
TEST_F(MonitorOpenTest, AFilesControllerRowsReadAsTheParametersTheySet) {
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  f_.files.nextOpen = OpenedFile{"rpn.midilog", R"({"format": "midivelmora-log", "version": 1,
    "events": [
      {"seq": 3, "kind": "control_change", "channel": 0, "raw": [176, 6, 12], "source": "20:0"},
      {"seq": 2, "kind": "control_change", "channel": 0, "raw": [176, 100, 0], "source": "20:0"},
      {"seq": 1, "kind": "control_change", "channel": 0, "raw": [176, 101, 0], "source": "20:0"}]})"};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  ut::runUntilIdle();
  ASSERT_EQ(p.state().events().size(), 3u);
  // The newest row, the data entry that completes the selection.
  EXPECT_TRUE(p.state().events().front().param.has_value());
  EXPECT_EQ(ut::textOf(*window_, "event-3"),
            "Control Change RPN 0 Pitch bend sensitivity = 12 semitones 0 cents");
}

// What the main thread would otherwise do over every row of a file is done
// by the reading thread: the meanings, and the list of every row the view
// is given.
TEST(CaptureLoaderTest, RowsComeWithTheirMeaningsAndTheListOfThem) {
  const fs::path file = fs::temp_directory_path() / ("qvr-rpn-" + std::to_string(::getpid()) + ".midilog");
  std::ofstream(file) << R"({"format": "midivelmora-log", "version": 1,
    "events": [
      {"seq": 4, "kind": "note_on", "channel": 0, "raw": [144, 60, 100], "source": "20:0"},
      {"seq": 3, "kind": "control_change", "channel": 0, "raw": [176, 6, 12], "source": "20:0"},
      {"seq": 2, "kind": "control_change", "channel": 0, "raw": [176, 100, 0], "source": "20:0"},
      {"seq": 1, "kind": "control_change", "channel": 0, "raw": [176, 101, 0], "source": "20:0"}]})";
  CaptureLoad load;
  auto read = readCaptureRows(file.string(), load, TextPool{});
  fs::remove(file);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->rows.size(), 4u);
  EXPECT_TRUE(read->meaningsRead);
  ASSERT_TRUE(read->rows[1].param.has_value());
  EXPECT_EQ(paramText(*read->rows[1].param),
            "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents");
  EXPECT_FALSE(read->rows[0].param.has_value());
  ASSERT_EQ(read->pointers.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read->pointers[i], &read->rows[i]);

  // Taken over by the state, the rows stay where they are: an unfiltered
  // list model shows them through those pointers; a filtered one builds
  // its own list.
  MonitorState state;
  EventListModel all(state);
  EventListModel notes(state);
  notes.setFilter([](const MonitorRow& row, std::size_t) { return row.type == EventKind::noteOn; });
  const MonitorRow* second = read->pointers[1];
  (void)state.adoptEvents(std::move(*read));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.rowAt(std::size_t{1}), second);
  EXPECT_EQ(&state.events()[1], second);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.rowAt(std::size_t{0}), &state.events()[0]);
  EXPECT_EQ(paramText(*state.events()[1].param),
            "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents");
}

TEST_F(MonitorOpenTest, BadAndOversizedFilesAreRefusedWhateverIsShown) {
  MonitorPanel& p = mount();
  ut::runUntilIdle();
  f_.files.nextOpen = OpenedFile{"first.midilog", R"({"format": "midivelmora-log", "version": 1,
    "events": [{"seq": 3, "kind": "note_on", "raw": [144, 60, 100], "source": "x"}]})"};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  ut::runUntilIdle();

  // Over the shown file: the error in the status line, the file stays.
  f_.files.nextOpen = OpenedFile{"notes.midilog", "these are not JSON"};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.feedback().has_value(); }));
  ut::runUntilIdle();
  EXPECT_EQ(status(), "Could not open the file (FormatException: not a MIDI Velmora log (invalid JSON))");
  EXPECT_TRUE(ut::isShown(*ut::find(*window_, "monitor-status").widget));
  EXPECT_FALSE(ut::find(*window_, "loaded-file"));
  EXPECT_EQ(p.loadedFile(), "first.midilog");
  EXPECT_EQ(p.state().events().size(), 1u);

  // Above the limit: refused by its size before a byte is read (the file
  // is a hole of zeros, which read would fail as invalid JSON).
  const fs::path huge = f_.directory() / "huge.midilog";
  { std::ofstream(huge).put('{'); }
  fs::resize_file(huge, 1500000000);
  f_.files.nextOpenPath = huge;
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return status().starts_with("Could not open the file (huge"); }));
  EXPECT_EQ(status(),
            "Could not open the file (huge.midilog is 1.5 GB; files larger than 1 GB are not opened)");
  EXPECT_EQ(p.loadedFile(), "first.midilog");
  // The error goes, the file's line comes back.
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(*window_, "loaded-file")); }, 8s));
  EXPECT_EQ(ut::textOf(*window_, "loaded-file"), "File: first.midilog · 1 events");
}

}  // namespace
}  // namespace qvr::ui
