// The Monitor panel's live list with real widgets under Xvfb and the fake
// engine client: what the poll puts on screen and in what order, the caps,
// the catch-up loop and the missed count, a Clear racing a poll, failing
// calls, destinations through routes, the columns and their handles, rows
// and their keys, selection, copy and the context menu, the hints, the top
// block's share of the height, preferences applied in place, screenshots
// and what a screen reader reads.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <functional>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/midi_log.h"
#include "app/features/monitor/cached_text_cell.h"
#include "app/features/monitor/dot_cell_renderer.h"
#include "app/features/monitor/monitor_panel.h"
#include "app/features/monitor/views/tests/atk_read.h"
#include "app/theme/theme.h"
#include "tests/harness/panel_fixture.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

fs::path scratchRoot() {
  static const fs::path root = [] {
    auto p = fs::temp_directory_path() / ("qvr-monitor-ui-" + std::to_string(::getpid()));
    // A process of an earlier run may have had the same number: its log
    // must not count here.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

RecordedEvent event(std::vector<int> raw, std::string source = "20:0") {
  RecordedEvent e;
  e.raw.assign(raw.begin(), raw.end());
  const int status = e.raw.empty() ? 0 : e.raw.front();
  e.source = std::move(source);
  if (status >= 0x80 && status < 0xF0) e.channel = status & 0x0F;
  switch (status & 0xF0) {
    case 0x90:
      e.kind = e.raw.size() > 2 && e.raw[2] == 0 ? "note_off" : "note_on";
      e.note = e.raw[1];
      e.velocity = e.raw[2];
      break;
    case 0x80:
      e.kind = "note_off";
      e.note = e.raw[1];
      e.velocity = e.raw[2];
      break;
    case 0xA0:
      e.kind = "poly_aftertouch";
      break;
    case 0xB0:
      e.kind = "control_change";
      break;
    case 0xC0:
      e.kind = "program_change";
      break;
    case 0xD0:
      e.kind = "channel_pressure";
      break;
    case 0xE0:
      e.kind = "pitch_bend";
      break;
    default:
      e.kind = status == 0xF0 ? "sysex" : status >= 0xF8 ? "system_realtime" : "system_common";
  }
  e.type = parseEventKind(e.kind);
  return e;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

class MonitorPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", (scratchRoot() / "state").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ut::initGtk();
    AppLog::instance().init();
  }
  void TearDown() override {
    f_.client.held.clear();
    ut::applyTheme(false, 1.0);
  }

  MonitorPanel& mount(int width = 1000, int height = 700) {
    window_ = &f_.mount(createMonitorPanel, width, height);
    return panel();
  }
  MonitorPanel& panel() { return dynamic_cast<MonitorPanel&>(f_.panel()); }
  void add(std::vector<int> raw, std::string source = "20:0") {
    f_.client.addEvent(event(std::move(raw), std::move(source)));
  }
  void addNotes(int n, std::string source = "20:0") {
    for (int i = 0; i < n; ++i) add({0x90, 36 + i % 60, 1 + i % 127}, source);
  }
  bool waitRows(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return ut::runUntil([&] { return panel().listModel().size() == n; }, timeout);
  }
  // The top of a keyed row in the panel's coordinates (-1 when not shown).
  int rowTop(const std::string& key) {
    ut::Element e = ut::find(*window_, key);
    if (!e) return -1;
    int x = 0, y = 0;
    e.widget->translate_coordinates(panel(), e.area.get_x(), e.area.get_y(), x, y);
    return y;
  }
  int leftIn(Gtk::Widget& widget, int x) {
    int px = 0, py = 0;
    widget.translate_coordinates(panel(), x, 0, px, py);
    return px;
  }
  std::string status() { return panel().statusLine().text(); }
  // The seq of the selected row, if one is selected.
  std::optional<std::int64_t> selectedSeq() {
    const MonitorRow* row = panel().state().selectedEvent();
    return row ? std::optional<std::int64_t>(row->seq) : std::nullopt;
  }

  ut::PanelFixture f_;
  Gtk::Window* window_ = nullptr;
};

TEST_F(MonitorPanelTest, RowsAppearNewestFirstWithTheSourcesName) {
  f_.client.addInput("20:0", "Keys");
  add({0x90, 60, 100});
  add({0xB0, 7, 90});
  add({0x80, 60, 0});
  mount();
  ASSERT_TRUE(waitRows(3));
  ut::runUntilIdle();
  const int top3 = rowTop("row-3"), top2 = rowTop("row-2"), top1 = rowTop("row-1");
  ASSERT_GE(top3, 0);
  EXPECT_LT(top3, top2);
  EXPECT_LT(top2, top1);
  EXPECT_NE(ut::textOf(*window_, "row-1").find("\tKeys\t"), std::string::npos)
      << ut::textOf(*window_, "row-1");
  EXPECT_EQ(ut::textOf(*window_, "event-2"), "Control Change CC 7 Volume = 90");
  EXPECT_EQ(status(), "received 3 · dropped 0 · notes 0");
}

// A client that exits leaves its number to the next one: the rows of each
// keep the name their source had when they arrived, the newcomer's too, as
// the port list is read again when the engine says ports changed.
TEST_F(MonitorPanelTest, ANewcomerOnAnOldNumberHasItsOwnNameFromItsFirstRow) {
  f_.client.addInput("20:0", "Keys");
  add({0x90, 60, 100});
  mount();
  ASSERT_TRUE(waitRows(1));
  ut::runUntilIdle();
  f_.client.inputs.clear();
  f_.client.addInput("20:0", "Newcomer");  // announces the change of ports
  ut::runUntilIdle();
  add({0x90, 62, 100});
  ASSERT_TRUE(waitRows(2));
  ut::runUntilIdle();
  EXPECT_NE(ut::textOf(*window_, "row-1").find("\tKeys\t"), std::string::npos)
      << ut::textOf(*window_, "row-1");
  EXPECT_NE(ut::textOf(*window_, "row-2").find("\tNewcomer\t"), std::string::npos)
      << ut::textOf(*window_, "row-2");
}

TEST_F(MonitorPanelTest, OnePollReadsAWholeBacklogFiftyAtATime) {
  addNotes(120);
  mount();
  ASSERT_TRUE(waitRows(120));
  // The first poll read all of it before its statistics: windows of 50
  // numbers, the ones after a full batch asked for ahead (in flight
  // together), one after another.
  std::vector<std::string> firstPoll;
  for (const auto& call : f_.client.calls) {
    if (call.rfind("list", 0) == 0) continue;
    if (call == "stats") break;
    firstPoll.push_back(call);
  }
  ASSERT_GE(firstPoll.size(), 3u);
  ASSERT_LE(firstPoll.size(), 1u + 2u + 4u) << "ahead: 2 after the first full batch, then 4";
  for (std::size_t i = 0; i < firstPoll.size(); ++i)
    EXPECT_EQ(firstPoll[i], "lastEvents " + std::to_string(50 * i));
  EXPECT_EQ(panel().state().events().front().seq, 120);
  EXPECT_EQ(panel().state().events().back().seq, 1);
  EXPECT_EQ(panel().state().missed(), 0);
}

// The windows asked for ahead meet holes and failures: every event that
// exists arrives once and in order, and only numbers that are really gone
// count as missed.
TEST_F(MonitorPanelTest, WindowsAskedForAheadMeetHolesAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> evicted;  // seq ranges gone from the store
    std::string failingCall;                    // fails once
    std::int64_t missed;
  };
  const std::vector<Case> cases = {
      {"a hole inside a window", {{120, 129}}, "", 10},
      {"a hole across windows", {{95, 160}}, "", 66},
      {"two holes", {{61, 70}, {170, 180}}, "", 21},
      {"a window ahead fails", {}, "lastEvents 100", 0},
      {"the first window fails", {}, "lastEvents 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ut::PanelFixture f;
    for (int i = 0; i < 300; ++i) f.client.addEvent(event({0x90, 36 + i % 60, 1 + i % 127}));
    for (auto [from, to] : c.evicted)
      std::erase_if(f.client.events,
                    [&](const RecordedEvent& e) { return e.seq >= from && e.seq <= to; });
    if (!c.failingCall.empty()) {
      f.client.failures[c.failingCall] = "bridge error";
      f.client.failTimes[c.failingCall] = 1;
    }
    const std::size_t expected = f.client.events.size();
    f.mount(createMonitorPanel, 900, 600);
    auto& p = dynamic_cast<MonitorPanel&>(f.panel());
    ASSERT_TRUE(ut::runUntil([&] { return p.listModel().size() == expected; }));
    ut::runFor(300ms);
    const auto& rows = p.state().events();
    ASSERT_EQ(rows.size(), expected);
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(rows[i].seq, f.client.events[expected - 1 - i].seq) << "row " << i;
    EXPECT_EQ(p.state().missed(), c.missed);
    EXPECT_EQ(p.state().lastSeq(), 300);
  }
}

// The status line changes and the list grows with every poll while events
// arrive; neither lays the window out: the line is only drawn again, and the
// list's scrolled window lays out only what is inside it. The line shows its
// text whole while it has the room.
TEST_F(MonitorPanelTest, TheStatusLineAndTheGrowingListChangeWithoutLayingOutTheWindow) {
  // Three rounds that fill the list, two that move a full list.
  addNotes(4400);
  mount();
  ASSERT_TRUE(waitRows(4400, 30s));
  ut::runUntilIdle();
  int allocations = 0;
  const gulong id = g_signal_connect_swapped(window_->gobj(), "size-allocate",
                                             G_CALLBACK(+[](int* n) { ++*n; }), &allocations);
  GtkAdjustment* rows = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(panel().list().gobj()));
  double length = gtk_adjustment_get_upper(rows);
  for (int round = 1; round <= 5; ++round) {
    addNotes(200);
    const int received = 4400 + 200 * round;
    const std::string expected = "received " + std::to_string(received) + " · dropped 0 · notes 0";
    ASSERT_TRUE(ut::runUntil([&] { return status() == expected; }, 20s)) << status();
    ut::runUntilIdle();
    StatusLine& line = panel().statusLine();
    EXPECT_FALSE(line.ellipsized()) << expected;
    EXPECT_GE(line.get_allocated_width(), line.textWidth()) << expected;
    // The list was laid out all the same: its scroll range follows its
    // length, and the newest row is on screen.
    const double now = gtk_adjustment_get_upper(rows);
    if (round <= 3)
      EXPECT_GT(now, length) << "round " << round;
    else
      EXPECT_EQ(now, length) << "round " << round;
    length = now;
    EXPECT_GE(rowTop("row-" + std::to_string(received)), 0) << "round " << round;
  }
  EXPECT_EQ(allocations, 0);
  g_signal_handler_disconnect(window_->gobj(), id);
}

TEST_F(MonitorPanelTest, SkippedNumbersShowAsMissedAndAreLoggedOncePerGap) {
  addNotes(40);
  mount();
  ASSERT_TRUE(waitRows(40));
  // 30 more arrive, but the engine's store evicted ten before the poll.
  addNotes(30);
  std::erase_if(f_.client.events, [](const RecordedEvent& e) { return e.seq >= 41 && e.seq <= 50; });
  ASSERT_TRUE(waitRows(60));
  ASSERT_TRUE(ut::runUntil([&] { return status().find("missed") != std::string::npos; }));
  EXPECT_EQ(status(), "received 60 · dropped 0 · notes 0 · missed 10");
  ut::runFor(500ms);  // more polls: the gap is reported once
  const std::string log = readFile(AppLog::instance().path());
  EXPECT_EQ(occurrences(log, "[monitor] missed 10 events: #41 to #50 never arrived"), 1) << log;
}

TEST_F(MonitorPanelTest, TheListKeeps5000AndTheFreezeBufferAnother5000) {
  addNotes(5001);
  mount();
  ASSERT_TRUE(waitRows(5000, 30s));
  EXPECT_EQ(panel().state().events().front().seq, 5001);
  EXPECT_EQ(panel().state().findEvent(1), nullptr);
  EXPECT_GE(rowTop("row-5001"), 0);

  panel().state().setFrozen(true);
  addNotes(5100);
  ASSERT_TRUE(
      ut::runUntil([&] { return panel().state().pending().size() == 5000u; }, 30s));
  EXPECT_EQ(panel().listModel().size(), 5000u);
  EXPECT_EQ(panel().listModel().rowAt(std::size_t{0})->seq, 5001) << "frozen: the list stays";
  EXPECT_EQ(panel().state().pending().front().seq, 10101);

  panel().state().setFrozen(false);
  ut::runUntilIdle();
  EXPECT_EQ(panel().listModel().size(), 5000u);
  EXPECT_EQ(panel().listModel().rowAt(std::size_t{0})->seq, 10101);
  EXPECT_EQ(panel().listModel().rowAt(std::size_t{4999})->seq, 5102);
  EXPECT_GE(rowTop("row-10101"), 0);
}

// A full list at its top with nothing selected takes new rows on top and
// loses as many at the bottom without a signal per row; once the view holds
// a row (a selection), every row moves with its own signals again, and the
// selection stays on its event.
TEST_F(MonitorPanelTest, AFullListMovesItsRowsDownWithoutARowSignalUnlessARowIsHeld) {
  addNotes(5000);
  mount();
  ASSERT_TRUE(waitRows(5000, 30s));
  ut::runUntilIdle();
  GtkTreeModel* model = panel().listModel().gobj();
  int inserted = 0, deleted = 0;
  const gulong ins = g_signal_connect_swapped(model, "row-inserted",
                                              G_CALLBACK(+[](int* n) { ++*n; }), &inserted);
  const gulong del = g_signal_connect_swapped(model, "row-deleted",
                                              G_CALLBACK(+[](int* n) { ++*n; }), &deleted);
  const auto topSeq = [&] { return panel().listModel().rowAt(std::size_t{0})->seq; };

  addNotes(200);
  ASSERT_TRUE(ut::runUntil([&] { return topSeq() == 5200; }));
  ut::runUntilIdle();
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(panel().listModel().size(), 5000u);
  EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 5000);
  EXPECT_EQ(panel().listModel().rowAt(std::size_t{4999})->seq, 201);
  EXPECT_GE(rowTop("row-5200"), 0) << "the newest row is shown at the top";
  EXPECT_LT(rowTop("row-5000"), 0) << "the rows it pushed down left the screen";

  // A step of more than a thousand rows (heavy traffic) moves them the same
  // way: the view does not take the whole list anew.
  int detached = 0;
  sigc::connection detaching = panel().listModel().signalDetach().connect([&] { ++detached; });
  addNotes(1500);
  ASSERT_TRUE(ut::runUntil([&] { return topSeq() == 6700; }));
  ut::runUntilIdle();
  detaching.disconnect();
  EXPECT_EQ(detached, 0);
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(panel().listModel().rowAt(std::size_t{4999})->seq, 1701);
  EXPECT_GE(rowTop("row-6700"), 0);

  // A row selected: the rows move with their signals, the selection with its event.
  panel().state().select(panel().listModel().rowAt(std::size_t{2})->id);
  ut::runUntilIdle();
  ASSERT_EQ(selectedSeq(), std::optional<std::int64_t>(6698));
  addNotes(100);
  ASSERT_TRUE(ut::runUntil([&] { return topSeq() == 6800; }));
  ut::runUntilIdle();
  EXPECT_EQ(inserted, 100);
  EXPECT_EQ(deleted, 100);
  EXPECT_EQ(selectedSeq(), std::optional<std::int64_t>(6698));
  GtkTreeIter iter;
  ASSERT_TRUE(gtk_tree_selection_get_selected(
      gtk_tree_view_get_selection(panel().list().gobj()), nullptr, &iter));
  EXPECT_EQ(panel().listModel().rowAt(&iter)->seq, 6698) << "the view's selection moved with it";
  g_signal_handler_disconnect(model, ins);
  g_signal_handler_disconnect(model, del);
}

// Rows arriving poll by poll: a list shown from its top keeps showing the
// newest rows there while it fills, and then moves its rows without a signal
// per row; a list scrolled down keeps showing the events it showed.
TEST_F(MonitorPanelTest, AListShownFromItsTopKeepsTheNewestRowsInViewAsItFills) {
  mount();
  ut::runUntilIdle();
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(panel().list().gobj()));
  const auto topSeq = [&] { return panel().listModel().rowAt(std::size_t{0})->seq; };
  const auto firstShown = [&]() -> std::int64_t {
    Gtk::TreeModel::Path start, end;
    if (!panel().list().get_visible_range(start, end) || start.empty()) return -1;
    return panel().listModel().rowAt(static_cast<std::size_t>(start[0]))->seq;
  };
  std::int64_t added = 0;
  for (int round = 0; round < 26; ++round) {
    addNotes(200);
    added += 200;
    ASSERT_TRUE(ut::runUntil([&] { return panel().listModel().size() > 0 && topSeq() == added; }));
    ut::runUntilIdle();
    ASSERT_EQ(gtk_adjustment_get_value(v), 0.0) << "after " << added << " events";
    ASSERT_EQ(firstShown(), added) << "after " << added << " events";
  }
  EXPECT_EQ(panel().listModel().size(), 5000u);
  int inserted = 0;
  GtkTreeModel* model = panel().listModel().gobj();
  const gulong ins = g_signal_connect_swapped(model, "row-inserted",
                                              G_CALLBACK(+[](int* n) { ++*n; }), &inserted);
  addNotes(100);
  added += 100;
  ASSERT_TRUE(ut::runUntil([&] { return topSeq() == added; }));
  ut::runUntilIdle();
  EXPECT_EQ(inserted, 0) << "a full list at its top moves its rows without signals";
  EXPECT_EQ(firstShown(), added);

  // Scrolled down by the user: the events on screen stay there.
  const int rowHeight = panel().list().rowHeight();
  ASSERT_GT(rowHeight, 0);
  gtk_adjustment_set_value(v, 100.0 * rowHeight);
  ut::runUntilIdle();
  const std::int64_t shown = firstShown();
  ASSERT_EQ(shown, added - 100);
  addNotes(50);
  added += 50;
  ASSERT_TRUE(ut::runUntil([&] { return topSeq() == added; }));
  ut::runUntilIdle();
  EXPECT_EQ(firstShown(), shown);
  EXPECT_EQ(inserted, 50);

  // Back at the top with a row selected: the view stays with the selected
  // event while rows come.
  gtk_adjustment_set_value(v, 0);
  ut::runUntilIdle();
  panel().state().select(panel().listModel().rowAt(std::size_t{1})->id);
  ut::runUntilIdle();
  const std::int64_t top = firstShown();
  ASSERT_EQ(top, added);
  addNotes(30);
  added += 30;
  ASSERT_TRUE(ut::runUntil([&] { return topSeq() == added; }));
  ut::runUntilIdle();
  EXPECT_EQ(firstShown(), top);
  EXPECT_EQ(selectedSeq(), std::optional<std::int64_t>(top - 1));
  g_signal_handler_disconnect(model, ins);
}

TEST_F(MonitorPanelTest, AClearRacingAPollDropsWhatThePollFetchedBeforeIt) {
  addNotes(10);
  mount();
  ASSERT_TRUE(waitRows(10));
  // The engine keeps its events (its clear fails), so a batch fetched before
  // the Clear could come back.
  f_.client.failures["clearEvents"] = "busy";
  f_.client.held.insert("lastEvents");
  const int calls = f_.client.count("lastEvents");
  addNotes(5);
  ASSERT_TRUE(ut::runUntil([&] { return f_.client.count("lastEvents") > calls; }));
  ASSERT_TRUE(f_.actions().activate("monitor.clear"));
  EXPECT_EQ(panel().listModel().size(), 0u);
  EXPECT_EQ(f_.reveals, 1);
  f_.client.held.clear();
  ut::runFor(700ms);
  EXPECT_EQ(panel().listModel().size(), 0u) << "events fetched before the Clear stay away";
  EXPECT_EQ(panel().state().lastSeq(), 15);
  EXPECT_EQ(panel().state().missed(), 0);
  add({0x90, 64, 1});
  ASSERT_TRUE(waitRows(1));
  EXPECT_EQ(panel().listModel().rowAt(std::size_t{0})->seq, 16);
  EXPECT_EQ(f_.client.count("clearEvents"), 1);
}

TEST_F(MonitorPanelTest, AFailingCallLeavesTheEventsOfItsPollShown) {
  for (const char* op : {"listRoutes", "stats", "activeNotes"}) {
    SCOPED_TRACE(op);
    ut::PanelFixture f;
    f.client.failures[op] = "engine not initialised";
    for (int i = 0; i < 3; ++i) f.client.addEvent(event({0x90, 60 + i, 100}));
    auto& w = f.mount(createMonitorPanel, 900, 600);
    auto& p = dynamic_cast<MonitorPanel&>(f.panel());
    EXPECT_TRUE(ut::runUntil([&] { return p.listModel().size() == 3; }));
    EXPECT_GE(ut::find(w, "row-3").area.get_height(), 1);
    if (std::string(op) == "stats") {
      EXPECT_EQ(p.statusLine().text(), "waiting for engine…");
    }
  }
  const std::string log = readFile(AppLog::instance().path());
  EXPECT_EQ(occurrences(log, "[monitor] listRoutes failed: engine not initialised"), 1) << log;
}

TEST_F(MonitorPanelTest, ShownDestinationsFollowTheRoutesChannelFilters) {
  f_.client.addInput("20:0", "Keys");
  f_.client.addOutput("30:0", "Synth A");
  f_.client.addOutput("31:0", "Synth B");
  f_.client.routes = {{"r1", PortId{"20:0"}, PortId{"30:0"}, true, 0, {0}},
                      {"r2", PortId{"20:0"}, PortId{"31:0"}, true, 0, {1}},
                      {"r3", PortId{"20:0"}, PortId{"31:0"}, false, 0, {}}};
  add({0x90, 60, 100});  // channel 1
  add({0x91, 60, 100});  // channel 2
  add({0x92, 60, 100});  // channel 3: no route takes it
  add({0xF8});           // no channel: both filters pass it
  mount(1200);
  ASSERT_TRUE(waitRows(4));
  auto dest = [&](std::int64_t seq) {
    return panel().state().destination(*panel().state().findEvent(seq));
  };
  EXPECT_EQ(dest(1), "Synth A");
  EXPECT_EQ(dest(2), "Synth B");
  EXPECT_EQ(dest(3), "");
  EXPECT_EQ(dest(4), "Synth A, Synth B");
  EXPECT_NE(ut::textOf(*window_, "row-2").find("\tSynth B\t"), std::string::npos);
}

TEST_F(MonitorPanelTest, ColumnsHaveTheirWidthsLineUpWithTheHeaderAndResizeByTheirHandles) {
  f_.prefs.monitor.showHex = true;
  addNotes(3);
  mount(1200);
  ASSERT_TRUE(waitRows(3));
  ut::runUntilIdle();
  MonitorPanel& p = panel();
  const ColumnSet shown = p.shownColumns();
  for (auto c : {MonitorColumn::time, MonitorColumn::seq, MonitorColumn::source,
                 MonitorColumn::dest, MonitorColumn::hex})
    EXPECT_TRUE(shown.has(c)) << columnName(c);
  struct Width {
    MonitorColumn column;
    double logical;
  };
  for (const Width& w : {Width{MonitorColumn::time, 92}, Width{MonitorColumn::seq, 44},
                         Width{MonitorColumn::channel, 38}, Width{MonitorColumn::kind, 128},
                         Width{MonitorColumn::source, 130}, Width{MonitorColumn::dest, 130},
                         Width{MonitorColumn::hex, 150}}) {
    SCOPED_TRACE(columnName(w.column));
    EXPECT_EQ(p.list().column(w.column).get_width(), Theme::get().px(w.logical));
    // The header cell starts where the column does.
    auto& cell = p.columnHeader().cell(w.column);
    EXPECT_EQ(cell.get_allocated_width(), Theme::get().px(w.logical));
    EXPECT_EQ(leftIn(cell, 0), leftIn(p.list(), p.list().column(w.column).get_x_offset()));
  }
  EXPECT_EQ(leftIn(p.columnHeader().cell(MonitorColumn::time), 0), 12) << "row padding";

  // Handles: drag distance in logical pixels, clamped to 50…400; the hex
  // handle is the hex column's left edge.
  // The pointer moves over the header, which stays where it is while the
  // handle follows the column's new width.
  auto dragHandle = [&](MonitorColumn c, int dx) {
    Gtk::EventBox& h = p.columnHeader().handle(c);
    int x = 0, y = 0;
    h.translate_coordinates(p.columnHeader(), h.get_allocated_width() / 2,
                            h.get_allocated_height() / 2, x, y);
    ut::drag(p.columnHeader(), x, y, x + dx, y);
    ut::runUntilIdle();
  };
  dragHandle(MonitorColumn::source, 60);
  EXPECT_EQ(p.columnWidths().get(MonitorColumn::source), 190);
  EXPECT_EQ(p.list().column(MonitorColumn::source).get_width(), Theme::get().px(190));
  dragHandle(MonitorColumn::source, -400);
  EXPECT_EQ(p.columnWidths().get(MonitorColumn::source), 50);
  dragHandle(MonitorColumn::time, 500);
  EXPECT_EQ(p.columnWidths().get(MonitorColumn::time), 400);
  dragHandle(MonitorColumn::hex, -40);
  EXPECT_EQ(p.columnWidths().get(MonitorColumn::hex), 190);

  EXPECT_EQ(leftIn(p.columnHeader().cell(MonitorColumn::hex), 0),
            leftIn(p.list(), p.list().column(MonitorColumn::hex).get_x_offset()));
}

TEST_F(MonitorPanelTest, ANarrowPanelKeepsChannelKindAndDetailsAndWideningBringsTheRestBack) {
  addNotes(1);
  mount(400);
  ASSERT_TRUE(waitRows(1));
  ut::runUntilIdle();
  EXPECT_EQ(panel().shownColumns(), ColumnSet{});
  EXPECT_FALSE(ut::find(*window_, "time-1"));
  EXPECT_FALSE(ut::find(*window_, "seq-1"));
  EXPECT_TRUE(ut::find(*window_, "chan-1"));
  EXPECT_FALSE(panel().list().column(MonitorColumn::source).get_visible());
  ut::resize(*window_, 1000, 700);
  EXPECT_TRUE(panel().shownColumns().has(MonitorColumn::source));
  EXPECT_TRUE(panel().shownColumns().has(MonitorColumn::seq));
  EXPECT_TRUE(ut::find(*window_, "time-1"));
  EXPECT_TRUE(ut::find(*window_, "seq-1"));
}

TEST_F(MonitorPanelTest, RowsAndCellsCarryTheirElementKeys) {
  f_.prefs.monitor.showHex = true;
  add({0x90, 60, 100});
  add({0xF0, 0x41, 0x10, 0x42, 0xF7});
  mount(1400);
  ASSERT_TRUE(waitRows(2));
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(*window_, "live-section", true));
  for (const char* key : {"row-1", "event-1", "time-1", "seq-1", "chan-1", "hex-1", "row-2"})
    EXPECT_TRUE(ut::find(*window_, key)) << key;
  EXPECT_EQ(ut::textOf(*window_, "seq-1"), "1");
  EXPECT_EQ(ut::textOf(*window_, "chan-1"), "1");
  EXPECT_EQ(ut::tooltipOf(*window_, "chan-1"), "Channel 1");
  EXPECT_EQ(ut::textOf(*window_, "hex-1"), "90 3c 64");
  EXPECT_EQ(ut::textOf(*window_, "chan-2"), "") << "SysEx has no channel";
  EXPECT_EQ(ut::textOf(*window_, "time-1").size(), 12u);  // HH:MM:SS.mmm
  // The cells lie inside their row.
  ut::Element row = ut::find(*window_, "row-1"), hex = ut::find(*window_, "hex-1");
  EXPECT_EQ(row.area.get_y(), hex.area.get_y());
  EXPECT_GT(hex.area.get_x(), row.area.get_x());
}

TEST_F(MonitorPanelTest, ATapSelectsOrDeselectsCopyWorksOnTheSelectionAndTheMenuOpens) {
  add({0x90, 60, 100});
  add({0xF0, 0x41, 0x10, 0x42, 0xF7});
  mount();
  ASSERT_TRUE(waitRows(2));
  ut::runUntilIdle();
  MonitorPanel& p = panel();
  EXPECT_FALSE(f_.actions().activate("monitor.copy")) << "nothing selected";
  ut::press(*window_, "row-1");
  EXPECT_EQ(selectedSeq(), 1);
  EXPECT_EQ(p.list().get_selection()->count_selected_rows(), 1);
  ASSERT_TRUE(f_.actions().activate("monitor.copy"));
  ut::runUntilIdle();
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(),
            p.state().eventLine(*p.state().findEvent(1)));
  EXPECT_EQ(status(), "Copied to the clipboard");

  // The shortcut the panel declares with its actions.
  ut::runUntilIdle();  // the window takes new accelerators when idle
  Gtk::Clipboard::get()->set_text("something else");
  // A tap gave the list the keyboard focus.
  ASSERT_EQ(window_->get_focus(), &p.list());
  ut::pressKey(*window_, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(),
            p.state().eventLine(*p.state().findEvent(1)));

  ut::press(*window_, "row-1");
  EXPECT_FALSE(selectedSeq().has_value());
  EXPECT_EQ(p.list().get_selection()->count_selected_rows(), 0);
  EXPECT_FALSE(f_.actions().activate("monitor.copy"));

  // Secondary tap: selects and opens the menu; SysEx offers saving.
  ut::secondaryTap(ut::find(*window_, "row-2"));
  EXPECT_EQ(selectedSeq(), 2);
  ASSERT_TRUE(ut::runUntil([&] { return p.contextMenu().get_visible(); }));
  Gtk::Menu& menu = p.contextMenu();
  EXPECT_EQ(ut::textOf(menu, "menu-copy"), "Copy");
  EXPECT_EQ(ut::textOf(menu, "menu-copy-hex"), "Copy hex");
  EXPECT_EQ(ut::textOf(menu, "menu-save-syx"), "Save SysEx…");
  f_.files.nextSaveName = "Roland-2.syx";
  ut::press(menu, "menu-save-syx");
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }));
  EXPECT_EQ(f_.files.saved[0].suggestedName, "Roland-2.syx");
  EXPECT_EQ(f_.files.saved[0].content, std::string("\xF0\x41\x10\x42\xF7"));
  EXPECT_TRUE(ut::runUntil([&] { return status() == "Saved: Roland-2.syx"; }));
  p.contextMenu().popdown();

  ut::secondaryTap(ut::find(*window_, "row-1"));
  ASSERT_TRUE(ut::runUntil([&] { return p.contextMenu().get_visible(); }));
  EXPECT_FALSE(ut::find(menu, "menu-save-syx")) << "only SysEx can be saved as such";
  ut::press(menu, "menu-copy-hex");
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), "90 3c 64");

  // Hidden (another panel shown): copy leaves the key to others.
  p.hide();
  ut::runUntilIdle();
  EXPECT_FALSE(f_.actions().activate("monitor.copy"));
}

TEST_F(MonitorPanelTest, TheHintsTellAnEmptyListFromAnEmptyFilterResult) {
  mount();
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "monitor-empty"), "No events yet");
  addNotes(3);
  ASSERT_TRUE(waitRows(3));
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "monitor-empty"));
  panel().filter().setTypeShown(EventType::note, false);
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "monitor-empty"), "No events for the active filter (3 total)");
  panel().filter().clearAllFilters();
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "monitor-empty"));
  EXPECT_GE(rowTop("row-3"), 0);
}

TEST_F(MonitorPanelTest, FiltersSearchAndLiveViewsWorkInThePanel) {
  f_.client.addInput("20:0", "Keys");
  f_.client.addInput("24:0", "Pads");
  add({0x90, 60, 100});          // 1: Keys, channel 1
  add({0xB0, 7, 100});           // 2: Keys, channel 1, Volume
  add({0x99, 36, 90}, "24:0");   // 3: Pads, channel 10
  add({0xF8});                   // 4: Keys, no channel
  f_.client.notes = {{9, 36}, {0, 64}, {0, 60}};
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(4));
  ut::runUntilIdle();
  auto shown = [&] {
    std::vector<std::int64_t> seqs;
    for (const MonitorRow* row : p.listModel().rows()) seqs.push_back(row->seq);
    return seqs;
  };
  using Seqs = std::vector<std::int64_t>;

  // The bar is above the list, its section opens below it.
  const int barTop = rowTop("hex-filter");
  ASSERT_GE(barTop, 0);
  EXPECT_LT(barTop, rowTop("row-4"));
  ut::press(*window_, "filter-toggle");
  ut::runUntilIdle();
  ASSERT_TRUE(ut::find(*window_, "channel-1"));

  // A channel toggle hides that channel's rows; the clock has no channel.
  ut::press(*window_, "channel-1");
  ut::runUntilIdle();
  EXPECT_EQ(shown(), (Seqs{4, 3}));
  EXPECT_FALSE(ut::find(*window_, "row-1"));
  EXPECT_GE(rowTop("row-3"), 0);
  EXPECT_NE(status().find(" · filtered: 2/4"), std::string::npos) << status();
  // Rows that arrive meanwhile pass the same filter as they come.
  add({0x90, 62, 80});           // 5: channel 1
  add({0x91, 62, 80});           // 6: channel 2
  ASSERT_TRUE(waitRows(3));
  EXPECT_EQ(shown(), (Seqs{6, 4, 3}));
  ut::press(*window_, "filter-reset");
  ut::runUntilIdle();
  EXPECT_EQ(shown().size(), 6u);
  EXPECT_EQ(status().find("filtered"), std::string::npos) << status();
  // A row that arrives while no filter is on is there for the next one.
  add({0x90, 60, 1});            // 7: Keys, channel 1
  ASSERT_TRUE(waitRows(7));

  // Find puts the keyboard focus into the search field; hex and text search.
  ASSERT_TRUE(f_.actions().activate("monitor.find"));
  ut::runUntilIdle();
  EXPECT_TRUE(ut::findAs<Gtk::Entry>(*window_, "hex-filter")->is_focus());
  ut::typeText(*window_, "hex-filter", "90 3C");
  ut::runUntilIdle();
  EXPECT_EQ(shown(), (Seqs{7, 1}));
  ut::typeText(*window_, "hex-filter", "volume");
  ut::runUntilIdle();
  EXPECT_EQ(shown(), (Seqs{2}));
  ut::typeText(*window_, "hex-filter", "");
  ut::runUntilIdle();
  EXPECT_EQ(shown().size(), 7u);

  // The source column's value menu lists the display names; a choice
  // filters and colours the column title.
  p.sourceFilter().open();
  EXPECT_EQ(p.sourceFilter().entries(), (std::vector<std::string>{"All", "Keys", "Pads"}));
  p.sourceFilter().choose(2);
  ut::runUntilIdle();
  EXPECT_EQ(shown(), (Seqs{3}));
  EXPECT_EQ(p.sourceFilter().shownValue(), "Pads");
  EXPECT_TRUE(p.columnHeader().title(MonitorColumn::source).get_style_context()->has_class(
      "qvr-accent-text"));
  p.sourceFilter().open();
  p.sourceFilter().choose(0);
  ut::runUntilIdle();
  EXPECT_EQ(shown().size(), 7u);
  EXPECT_FALSE(p.columnHeader().title(MonitorColumn::source).get_style_context()->has_class(
      "qvr-accent-text"));

  // Held notes are LiveKeys tiles, in channel and note order; the meters
  // and the histogram follow the poll too.
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(*window_, "livekey-9-36")); }));
  const int c4 = ut::find(*window_, "livekey-0-60").area.get_x();
  const int e4 = ut::find(*window_, "livekey-0-64").area.get_x();
  const int c2 = ut::find(*window_, "livekey-9-36").area.get_x();
  EXPECT_LT(c4, e4);
  EXPECT_LT(e4, c2);
  EXPECT_EQ(ut::find(*window_, "livekey-0-60").tooltip, "ch1");
  EXPECT_TRUE(ut::find(*window_, "cc-7"));
  EXPECT_TRUE(ut::find(*window_, "kind-note_on"));
  EXPECT_EQ(p.filterBar().activeNotesLabel().get_text(), "3 active notes");
  f_.client.notes.clear();
  f_.client.notify(notice::notes);
  EXPECT_TRUE(ut::runUntil([&] { return !ut::find(*window_, "livekey-0-60"); }));

  // The live toggle hides the section and shows it again.
  ut::press(*window_, "live-toggle");
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "live-section"));
  ut::press(*window_, "live-toggle");
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(*window_, "live-section"));
}

TEST_F(MonitorPanelTest, SaveOpenFreezeAndBackToLive) {
  f_.client.addInput("20:0", "Keys");
  add({0x90, 60, 100});
  add({0xB0, 7, 100});
  add({0x80, 60, 0});
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(3));
  ut::runUntilIdle();
  auto seqs = [&] {
    std::vector<std::int64_t> out;
    for (const MonitorRow& row : p.state().events()) out.push_back(row.seq);
    return out;
  };
  using Seqs = std::vector<std::int64_t>;
  const std::string time1 = ut::textOf(*window_, "time-1");
  ASSERT_FALSE(time1.empty());

  // Save as a log and as CSV, with display names and the suggested name.
  f_.files.nextSaveName = "capture.midilog";
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }));
  ut::runUntilIdle();
  EXPECT_EQ(status(), "Saved: capture.midilog");
  const auto saved = f_.files.saved.front();
  EXPECT_EQ(saved.extension, "midilog");
  EXPECT_TRUE(saved.suggestedName.starts_with("MIDI Velmora ") &&
              saved.suggestedName.ends_with(".midilog") && saved.suggestedName.size() == 37)
      << saved.suggestedName;
  const MidiLog log = MidiLog::fromJsonString(saved.content);
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events.front().event.seq, 3);
  EXPECT_EQ(log.events.front().event.source, "Keys");
  EXPECT_TRUE(log.events.front().time.has_value());
  f_.files.nextSaveName = "capture.csv";
  ut::press(*window_, "save-button");
  ASSERT_TRUE(ut::runUntil([&] { return p.saveMenu().get_visible(); }));
  ut::press(p.saveMenu(), "save-csv");
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 2; }));
  EXPECT_TRUE(f_.files.saved.back().content.starts_with(
      "seq,time,kind,channel,note,velocity,source,destination,hex\r\n"));

  // Freeze: the list stays, new events wait.
  ut::press(*window_, "freeze-button");
  EXPECT_TRUE(p.frozen());
  EXPECT_EQ(p.freezeButton().labelText(), "Unfreeze");
  add({0x90, 62, 90});
  ut::runFor(500ms);
  EXPECT_EQ(seqs(), (Seqs{3, 2, 1}));

  // Open the saved log: the same events, order and times; File mode.
  f_.files.nextOpen = OpenedFile{"capture.midilog", saved.content};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  ut::runUntilIdle();
  EXPECT_EQ(f_.files.openRequests.back(), (std::vector<std::string>{"midilog"}));
  EXPECT_EQ(f_.files.titles,
            (std::vector<std::string>{"Save capture", "Save capture", "Open capture"}));
  EXPECT_EQ(ut::textOf(*window_, "loaded-file"), "File: capture.midilog · 3 events");
  EXPECT_EQ(seqs(), (Seqs{3, 2, 1}));
  EXPECT_EQ(ut::textOf(*window_, "time-1"), time1);
  EXPECT_TRUE(ut::find(*window_, "close-file"));
  EXPECT_FALSE(ut::find(*window_, "freeze-button"));
  add({0x90, 64, 90});
  ut::runFor(500ms);
  EXPECT_EQ(seqs(), (Seqs{3, 2, 1}));

  // Back to live: the live list with what arrived meanwhile on top.
  ut::press(*window_, "close-file");
  ut::runUntilIdle();
  EXPECT_FALSE(p.loadedFile().has_value());
  EXPECT_FALSE(p.frozen());
  EXPECT_EQ(seqs(), (Seqs{5, 4, 3, 2, 1}));
  EXPECT_TRUE(ut::find(*window_, "freeze-button"));
  EXPECT_EQ(p.freezeButton().labelText(), "Freeze");
}

// Record to file: every event the polls fetch goes to the file, whether the
// list is frozen, filtered or full; stopping closes it; CSV by its name; a
// cancelled chooser starts nothing and a place that cannot be written says so.
TEST_F(MonitorPanelTest, RecordToFileWritesEveryFetchedEventWhateverTheListShows) {
  f_.client.addInput("20:0", "Keys");
  MonitorPanel& p = mount(1200);
  ut::runUntilIdle();
  EXPECT_EQ(p.recordItem().get_label(), "Record to file");
  EXPECT_FALSE(p.recordItem().get_active());
  EXPECT_FALSE(p.recordStatus().get_visible());

  // Cancelled from the Save menu: nothing starts, the item stays unchecked.
  ut::press(*window_, "save-button");
  ASSERT_TRUE(ut::runUntil([&] { return p.saveMenu().get_visible(); }));
  ut::press(p.saveMenu(), "save-record");
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.savePathRequests.size() == 1; }));
  ut::runUntilIdle();
  EXPECT_FALSE(p.recording().active());
  EXPECT_FALSE(p.recordItem().get_active());
  EXPECT_EQ(f_.files.savePathRequests[0].first, (std::vector<std::string>{"jsonl", "csv"}));
  EXPECT_TRUE(f_.files.savePathRequests[0].second.ends_with(".jsonl"));
  EXPECT_EQ(f_.files.titles.back(), "Record to file");

  // Started through the action, on a name without extension (.jsonl added).
  const fs::path file = scratchRoot() / "recorded";
  f_.files.nextSavePath = file.string();
  ASSERT_TRUE(f_.actions().activate("monitor.record"));
  ASSERT_TRUE(ut::runUntil([&] { return p.recording().active(); }));
  EXPECT_EQ(p.recording().path(), file.string() + ".jsonl");
  EXPECT_TRUE(p.recordItem().get_active());

  // Frozen and with a search that hides everything: recorded all the same,
  // and more than the list's 5000.
  ut::press(*window_, "freeze-button");
  p.filter().setSearchText("nothing matches this");
  addNotes(5200);
  ASSERT_TRUE(ut::runUntil([&] { return p.recording().events() == 5200; }, 20s))
      << p.recording().events();
  ut::runUntilIdle();
  EXPECT_EQ(p.listModel().size(), 0u);
  const std::string shown = ut::textOf(*window_, "record-status");
  EXPECT_TRUE(shown.starts_with("Recording recorded.jsonl · ") && shown.ends_with(" · 5200 events"))
      << shown;
  // Every complete line is on disk while it records.
  std::ifstream partial(file.string() + ".jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(partial, line)) ++lines;
  EXPECT_EQ(lines, 5200);

  ut::press(*window_, "save-button");
  ASSERT_TRUE(ut::runUntil([&] { return p.saveMenu().get_visible(); }));
  ut::press(p.saveMenu(), "save-record");
  ut::runUntilIdle();
  EXPECT_FALSE(p.recording().active());
  EXPECT_FALSE(p.recordItem().get_active());
  EXPECT_FALSE(p.recordStatus().get_visible());
  EXPECT_EQ(status(), "Recorded 5200 events to recorded.jsonl");
  std::ifstream in(file.string() + ".jsonl");
  std::int64_t seq = 0;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("seq").get<std::int64_t>(), ++seq);
    EXPECT_EQ(j.at("source"), "Keys");
    EXPECT_TRUE(j.contains("time"));
  }
  EXPECT_EQ(seq, 5200);
  // Unfrozen and unfiltered the list holds the newest 5000 only.
  p.filter().setSearchText("");
  ut::press(*window_, "freeze-button");
  ASSERT_TRUE(waitRows(5000));
  EXPECT_EQ(p.state().events().back().seq, 201);

  // CSV, chosen by the name; events after the stop are not in it.
  f_.files.nextSavePath = (scratchRoot() / "recorded.CSV").string();
  ASSERT_TRUE(f_.actions().activate("monitor.record"));
  ASSERT_TRUE(ut::runUntil([&] { return p.recording().active(); }));
  addNotes(3);
  ASSERT_TRUE(ut::runUntil([&] { return p.recording().events() == 3; }));
  ASSERT_TRUE(f_.actions().activate("monitor.record"));
  ut::runUntilIdle();
  addNotes(2);
  ut::runFor(500ms);
  const std::string csv = readFile(scratchRoot() / "recorded.CSV");
  EXPECT_TRUE(csv.starts_with("seq,time,kind,channel,note,velocity,source,destination,hex\r\n"));
  EXPECT_EQ(occurrences(csv, "\r\n"), 4) << csv;
  EXPECT_EQ(occurrences(csv, ",note_on,1,"), 3) << csv;
  EXPECT_EQ(occurrences(csv, ",Keys,"), 3) << csv;

  // A place that cannot be written.
  f_.files.nextSavePath = "/nonexistent-dir/x.csv";
  ASSERT_TRUE(f_.actions().activate("monitor.record"));
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.savePathRequests.size() == 4; }));
  ut::runUntilIdle();
  EXPECT_FALSE(p.recording().active());
  EXPECT_EQ(status(),
            "Could not record (cannot create /nonexistent-dir/x.csv: No such file or directory)");
}

TEST_F(MonitorPanelTest, SavingNothingOpeningBadFilesAndPanicTellWhatHappened) {
  f_.client.addOutput("30:0", "Synth");
  f_.client.connectedOutputs = {"30:0"};
  MonitorPanel& p = mount(1200);
  ut::runUntilIdle();
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ut::runUntilIdle();
  EXPECT_EQ(status(), "No events to save");
  EXPECT_EQ(f_.files.saveRequests, 0);

  ut::press(*window_, "panic-button");
  ASSERT_TRUE(ut::runUntil([&] { return status().starts_with("Panic sent"); }));
  EXPECT_EQ(status(), "Panic sent: 32 messages");

  f_.files.nextOpen = OpenedFile{"new.midilog",
                                 R"({"format": "midivelmora-log", "version": 2, "events": []})"};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return status().starts_with("Could not open"); }));
  EXPECT_EQ(status(),
            "Could not open the file (FormatException: log version 2 is newer than supported (1))");
  EXPECT_FALSE(p.loadedFile().has_value());

  // A file with values out of range and a repeated number opens; nothing
  // indexes a table with them and filters still work.
  f_.files.nextOpen = OpenedFile{"odd.midilog", R"({"format": "midivelmora-log", "version": 1,
    "events": [
      {"seq": 7, "kind": "note_on", "channel": 99, "note": 300, "velocity": -4,
       "raw": [144, 60, 100], "source": "x", "destination": ""},
      {"seq": 7, "kind": "control_change", "channel": 0, "raw": [176, 7, 5],
       "source": "x", "destination": ""},
      {"seq": 0, "kind": "sysex", "raw": [240, 1, 247], "source": "y", "destination": ""}]})"};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  ut::runUntilIdle();
  ASSERT_EQ(p.listModel().size(), 3u);
  const MonitorRow& odd = p.state().events().front();
  EXPECT_FALSE(odd.channel.has_value());
  EXPECT_FALSE(odd.note.has_value());
  EXPECT_FALSE(odd.velocity.has_value());
  EXPECT_EQ(p.state().details(odd), "C4 (60) · vel 100");
  p.filter().setChannelShown(1, false);
  ut::runUntilIdle();
  EXPECT_EQ(p.listModel().size(), 2u) << "the channel 1 row is hidden, the others pass";
  p.filter().clearAllFilters();
  ut::writePng(*window_, "monitor-odd-file");
}

TEST_F(MonitorPanelTest, TheDetailPaneShowsTheSelectedEvent) {
  f_.client.addInput("20:0", "Keys");
  // Received at 2026-01-01T00:00:00.123456789Z, 1.25 ms after the port's
  // previous event.
  RecordedEvent timed = event({0x90, 60, 100});
  timed.timeNs = 1767225600123456789;
  timed.deltaMs = 1.25;
  f_.client.addEvent(timed);
  add({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(2));
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "event-detail"));
  ut::press(*window_, "row-1");
  ut::runUntilIdle();
  ASSERT_TRUE(ut::find(*window_, "event-detail"));
  const std::string time = ut::textOf(*window_, "time-1");
  EXPECT_TRUE(time.ends_with(":00.123")) << time;
  const LocalDateTime local = LocalDateTime::fromUnixMicros(1767225600123456);
  const std::string full = fmt::format("{:04}-{:02}-{:02} {}", local.year, local.month, local.day,
                                       clockTime(local, true));
  EXPECT_TRUE(full.ends_with(":00.123456")) << full;
  EXPECT_NE(ut::textOf(*window_, "event-detail").find("Note On  C4 (60) · vel 100"),
            std::string::npos);
  EXPECT_NE(ut::textOf(*window_, "event-detail")
                .find(full + " · \u0394 1.250 ms · Keys · Channel 1 · #1"),
            std::string::npos)
      << ut::textOf(*window_, "event-detail");
  EXPECT_EQ(ut::textOf(*window_, "detail-hex"), "0000  90 3c 64" + std::string(39, ' ') + "  .<d");
  EXPECT_FALSE(ut::find(*window_, "detail-save-syx"));
  ut::press(*window_, "detail-copy");
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), p.state().eventLine(*p.state().findEvent(1)));

  // A SysEx can be saved from the pane as exactly its bytes.
  ut::press(*window_, "row-2");
  ut::runUntilIdle();
  ASSERT_TRUE(ut::find(*window_, "detail-save-syx"));
  f_.files.nextSaveName = "x.syx";
  ut::press(*window_, "detail-save-syx");
  ASSERT_TRUE(ut::runUntil([&] { return !f_.files.saved.empty(); }));
  EXPECT_EQ(f_.files.saved.back().suggestedName, "Universal_Non-Realtime-2.syx");
  EXPECT_EQ(f_.files.saved.back().content, std::string("\xF0\x7E\x7F\x06\x01\xF7", 6));
  EXPECT_EQ(f_.files.titles.back(), "Save SysEx");

  ut::press(*window_, "detail-close");
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "event-detail"));
  EXPECT_FALSE(selectedSeq().has_value());
}

TEST_F(MonitorPanelTest, AStandardMidiFileHoldsTheEventsAtTheirTimes) {
  const std::vector<std::pair<std::vector<int>, double>> played = {
      {{0x90, 60, 100}, 0.0},
      {{0x80, 60, 0}, 500.0},
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, 250.0},
      {{0xF8}, 10.0}};
  // Each event at its own time; the deltaMs (0 here, as one poll's events
  // of an older version shared one time) play no part.
  std::int64_t at = 1767225600000000000;
  for (const auto& [raw, delta] : played) {
    RecordedEvent e = event(raw);
    at += static_cast<std::int64_t>(delta * 1e6);
    e.timeNs = at;
    f_.client.addEvent(e);
  }
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(4));
  f_.files.nextSaveName = "capture.mid";
  ut::press(*window_, "save-button");
  ASSERT_TRUE(ut::runUntil([&] { return p.saveMenu().get_visible(); }));
  EXPECT_EQ(ut::textOf(p.saveMenu(), "save-mid"), "Standard MIDI file (.mid)");
  ut::press(p.saveMenu(), "save-mid");
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }));
  EXPECT_EQ(f_.files.saved.back().extension, "mid");
  EXPECT_EQ(f_.files.titles, (std::vector<std::string>{"Export Standard MIDI file"}));
  EXPECT_TRUE(f_.files.saved.back().suggestedName.ends_with(".mid"));
  const std::string track =
      "\x00\xFF\x51\x03\x07\xA1\x20"          // 500 000 µs per quarter
      "\x00\x90\x3C\x64"                      // at 0
      "\x87\x40\x80\x3C\x00"                  // 500 ms = 960 ticks later
      "\x83\x60\xF0\x05\x7E\x7F\x06\x01\xF7"  // 250 ms = 480 ticks, SysEx with its length
      "\x13\xF7\x01\xF8"                      // 10 ms = 19 ticks, real-time byte kept
      "\x00\xFF\x2F\x00"s;                    // End of Track
  std::string expected = "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x03\xC0MTrk"s;
  expected += std::string{'\0', '\0', '\0', static_cast<char>(track.size())};
  expected += track;
  EXPECT_EQ(f_.files.saved.back().content, expected);
}

// A log whose rows share numbers (7 twice, 0 twice) and carry a channel
// out of range: every row keeps its own identity, time and keys.
const std::string kRepeatedNumbersLog = R"({"format": "midivelmora-log", "version": 1,
  "events": [
    {"seq": 7, "time": "2025-03-14T10:00:00.100", "kind": "note_on", "channel": 99,
     "raw": [144, 60, 100], "source": "Keys", "destination": ""},
    {"seq": 7, "time": "2025-03-14T10:00:00.200", "kind": "control_change", "channel": 0,
     "raw": [176, 7, 5], "source": "Keys", "destination": ""},
    {"seq": 0, "time": "2025-03-14T10:00:00.300", "kind": "note_off", "channel": 1,
     "raw": [129, 62, 0], "source": "Pads", "destination": ""},
    {"seq": 0, "kind": "program_change", "channel": 2, "raw": [194, 4],
     "source": "Pads", "destination": ""}]})";

TEST_F(MonitorPanelTest, RowsOfAFileThatShareANumberStayDistinct) {
  MonitorPanel& p = mount(1200);
  ut::runUntilIdle();
  f_.files.nextOpen = OpenedFile{"repeats.midilog", kRepeatedNumbersLog};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  ut::runUntilIdle();
  ASSERT_EQ(p.listModel().size(), 4u);

  // Keys: the topmost row of a number has the plain key, the ones below it
  // a repeat count; each row shows its own time.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"7", "10:00:00.100"}, {"7.1", "10:00:00.200"}, {"0", "10:00:00.300"}, {"0.1", ""}};
  std::set<int> tops;
  for (const auto& [key, time] : rows) {
    SCOPED_TRACE(key);
    ut::Element row = ut::find(*window_, "row-" + key);
    ASSERT_TRUE(row);
    tops.insert(rowTop("row-" + key));
    EXPECT_EQ(ut::textOf(*window_, "time-" + key), time);
    EXPECT_TRUE(ut::find(*window_, "event-" + key));
    EXPECT_TRUE(ut::find(*window_, "chan-" + key));
  }
  EXPECT_EQ(tops.size(), 4u) << "four rows, four places";
  EXPECT_EQ(ut::textOf(*window_, "seq-7.1"), "7");
  EXPECT_EQ(ut::textOf(*window_, "chan-7"), "") << "channel 99 is no channel";

  // A tap on the top row of a list without the focus selects it (the
  // focus coming in selects the cursor row on its own first).
  ASSERT_NE(window_->get_focus(), &p.list());
  ut::press(*window_, "row-7");
  EXPECT_EQ(p.state().selectedEvent(), &p.state().events()[0]);

  // The second of the two 7s: the detail pane shows it, not the first.
  ut::press(*window_, "row-7.1");
  ut::runUntilIdle();
  ASSERT_NE(p.state().selectedEvent(), nullptr);
  EXPECT_EQ(p.state().selectedEvent(), &p.state().events()[1]);
  ASSERT_TRUE(ut::find(*window_, "event-detail"));
  const std::string detail = ut::textOf(*window_, "event-detail");
  EXPECT_NE(detail.find("Control Change  CC 7 Volume = 5"), std::string::npos) << detail;
  EXPECT_NE(detail.find("2025-03-14 10:00:00.200000 · \u0394 0.000 ms · Keys · Channel 1 · #7"),
            std::string::npos)
      << detail;
  std::vector<Gtk::TreeModel::Path> selected = p.list().get_selection()->get_selected_rows();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected.front()[0], 1);
  ASSERT_TRUE(f_.actions().activate("monitor.copy"));
  EXPECT_TRUE(
      std::string(Gtk::Clipboard::get()->wait_for_text()).starts_with("10:00:00.200\tKeys\t"));

  // The first 7 and then the second 0 (no time: its meta line starts with
  // the source).
  ut::press(*window_, "row-7");
  ut::runUntilIdle();
  EXPECT_EQ(p.state().selectedEvent(), &p.state().events()[0]);
  EXPECT_NE(
      ut::textOf(*window_, "event-detail").find("10:00:00.100000 · \u0394 0.000 ms · Keys · #7"),
      std::string::npos)
      << ut::textOf(*window_, "event-detail");
  ut::press(*window_, "row-0.1");
  ut::runUntilIdle();
  EXPECT_EQ(p.state().selectedEvent(), &p.state().events()[3]);
  EXPECT_NE(ut::textOf(*window_, "event-detail").find("Pads · Channel 3 · #0"), std::string::npos);
  // A tap on the selected row clears the selection, and only that row's.
  ut::press(*window_, "row-0.1");
  EXPECT_FALSE(p.state().selectedEvent());
  ut::press(*window_, "row-0");
  EXPECT_EQ(p.state().selectedEvent(), &p.state().events()[2]);

  // Saved again, the rows keep their own numbers and times.
  f_.files.nextSaveName = "again.midilog";
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ASSERT_TRUE(ut::runUntil([&] { return f_.files.saved.size() == 1; }));
  const MidiLog again = MidiLog::fromJsonString(f_.files.saved.back().content);
  ASSERT_EQ(again.events.size(), 4u);
  const MidiLog original = MidiLog::fromJsonString(kRepeatedNumbersLog);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again.events[i].event.seq, original.events[i].event.seq);
    EXPECT_EQ(again.events[i].time, original.events[i].time);
    EXPECT_EQ(again.events[i].event.raw, original.events[i].event.raw);
  }
}

TEST_F(MonitorPanelTest, TwoFeedbackMessagesEachStayForTheirOwnFiveSeconds) {
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().stats().has_value(); }));
  const std::string idle = status();
  ASSERT_TRUE(idle.starts_with("received ")) << idle;
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(f_.actions().activate("monitor.save-log"));
  ut::runUntilIdle();
  EXPECT_EQ(status(), "No events to save");
  ut::runFor(1s);
  EXPECT_EQ(status(), "No events to save");
  ut::press(*window_, "panic-button");
  ASSERT_TRUE(ut::runUntil([&] { return status().starts_with("Panic sent"); }));
  const auto second = std::chrono::steady_clock::now();
  // Past the first message's five seconds the second one is still shown.
  ut::runFor(std::chrono::duration_cast<std::chrono::milliseconds>(
      first + 5500ms - std::chrono::steady_clock::now()));
  EXPECT_EQ(status(), "Panic sent: 0 messages");
  ASSERT_TRUE(ut::runUntil([&] { return !status().starts_with("Panic sent"); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 4900ms);
  EXPECT_EQ(status(), idle) << "the statistics come back";
}

TEST_F(MonitorPanelTest, ClearEmptiesWhatIsShownInEveryMode) {
  f_.client.addInput("20:0", "Keys");
  addNotes(3);
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(3));
  auto seqs = [&](const std::deque<MonitorRow>& rows) {
    std::vector<std::int64_t> out;
    for (const MonitorRow& row : rows) out.push_back(row.seq);
    return out;
  };
  using Seqs = std::vector<std::int64_t>;

  // Live: the list and the selection go, new events come after the old
  // numbers.
  ut::runUntilIdle();
  ut::press(*window_, "row-2");
  ASSERT_TRUE(p.state().selectedEvent());
  ut::press(*window_, "clear-button");
  ut::runUntilIdle();
  EXPECT_TRUE(p.state().events().empty());
  EXPECT_FALSE(p.state().selectedEvent());
  EXPECT_FALSE(ut::find(*window_, "event-detail"));
  EXPECT_EQ(ut::textOf(*window_, "monitor-empty"), "No events yet");
  addNotes(1);
  ASSERT_TRUE(waitRows(1));
  EXPECT_EQ(seqs(p.state().events()), (Seqs{4}));

  // Frozen: the list and the buffer go, the freeze stays (and reads
  // "Unfreeze" in amber bold).
  ut::press(*window_, "freeze-button");
  ASSERT_TRUE(p.frozen());
  auto style = p.freezeButton().get_style_context();
  EXPECT_EQ(style->get_font().get_weight(), Pango::WEIGHT_BOLD);
  const Gdk::RGBA amber = style->get_color();
  const Color warning = Theme::get().palette().warning;
  EXPECT_NEAR(amber.get_red(), warning.red(), 0.01);
  EXPECT_NEAR(amber.get_green(), warning.green(), 0.01);
  EXPECT_NEAR(amber.get_blue(), warning.blue(), 0.01);
  addNotes(2);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().pending().size() == 2; }));
  ut::press(*window_, "clear-button");
  ut::runUntilIdle();
  EXPECT_TRUE(p.state().events().empty());
  EXPECT_TRUE(p.state().pending().empty());
  EXPECT_TRUE(p.frozen());
  EXPECT_EQ(p.freezeButton().labelText(), "Unfreeze");
  addNotes(1);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().pending().size() == 1; }));
  ut::press(*window_, "freeze-button");
  ut::runUntilIdle();
  EXPECT_EQ(seqs(p.state().events()), (Seqs{7}));
  EXPECT_NE(p.freezeButton().get_style_context()->get_font().get_weight(), Pango::WEIGHT_BOLD);

  // File: the shown file and the buffer go; Back to live brings the live
  // list as it was when the file was opened.
  f_.files.nextOpen = OpenedFile{"repeats.midilog", kRepeatedNumbersLog};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  addNotes(1);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().pending().size() == 1; }));
  ut::press(*window_, "clear-button");
  ut::runUntilIdle();
  EXPECT_TRUE(p.state().events().empty());
  EXPECT_TRUE(p.state().pending().empty());
  EXPECT_EQ(ut::textOf(*window_, "loaded-file"), "File: repeats.midilog · 0 events");
  addNotes(1);
  ASSERT_TRUE(ut::runUntil([&] { return p.state().pending().size() == 1; }));
  ut::press(*window_, "close-file");
  ut::runUntilIdle();
  EXPECT_FALSE(p.loadedFile().has_value());
  EXPECT_FALSE(p.frozen());
  EXPECT_EQ(seqs(p.state().events()), (Seqs{9, 7}))
      << "the live list, and what came after the Clear";
}

TEST_F(MonitorPanelTest, ASecondFileKeepsTheBackupMadeFromTheLiveList) {
  addNotes(2);
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(2));
  const std::string time1 = p.state().time(*p.state().findEvent(1));
  ASSERT_FALSE(time1.empty());
  f_.files.nextOpen = OpenedFile{"repeats.midilog", kRepeatedNumbersLog};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile().has_value(); }));
  f_.files.nextOpen = OpenedFile{"second.midilog", R"({"format": "midivelmora-log", "version": 1,
    "events": [{"seq": 300, "kind": "note_on", "channel": 0, "raw": [144, 64, 1],
                "source": "x", "destination": ""}]})"};
  ASSERT_TRUE(f_.actions().activate("monitor.open-log"));
  ASSERT_TRUE(ut::runUntil([&] { return p.loadedFile() == "second.midilog"; }));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "loaded-file"), "File: second.midilog · 1 events");
  ASSERT_EQ(p.state().events().size(), 1u);
  EXPECT_EQ(p.state().events().front().seq, 300);
  ut::press(*window_, "close-file");
  ut::runUntilIdle();
  ASSERT_EQ(p.state().events().size(), 2u);
  EXPECT_EQ(p.state().events()[0].seq, 2);
  EXPECT_EQ(p.state().events()[1].seq, 1);
  EXPECT_EQ(p.state().time(p.state().events()[1]), time1) << "with its arrival time";
}

TEST_F(MonitorPanelTest, TheTopBlockTakesAtMost60PercentOfTheHeight) {
  addNotes(50);
  // A narrow, low panel with the filter section open, the live views
  // stacked and a histogram of many kinds: more than 60 % of the height.
  for (const auto& raw : std::vector<std::vector<int>>{{0x80, 60, 0},
                                                       {0xB0, 7, 100},
                                                       {0xC0, 5},
                                                       {0xE0, 0, 0x40},
                                                       {0xA0, 60, 45},
                                                       {0xD0, 70},
                                                       {0xF0, 0x7E, 0xF7},
                                                       {0xF2, 0x10, 0x00},
                                                       {0xF8}})
    add(raw);
  mount(560, 400);
  ASSERT_TRUE(waitRows(59));
  MonitorPanel& p = panel();
  ut::press(*window_, "filter-toggle");
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(*window_, "live-section"));
  const int h = p.get_allocated_height();
  const int top = p.list().get_parent()->get_parent()->get_allocation().get_y() -
                  p.get_allocation().get_y();
  EXPECT_LE(top, h * 6 / 10);
  EXPECT_GE(top, h * 6 / 10 - 1);
  // The live views can be switched off; the section goes, the list grows.
  p.setLiveVisible(false);
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "live-section"));
  EXPECT_LT(p.list().get_parent()->get_parent()->get_allocation().get_y() -
                p.get_allocation().get_y(),
            top);
}

TEST_F(MonitorPanelTest, RowPaddingTextSizeAndColumnsFollowThePreferencesInPlace) {
  addNotes(5);
  MonitorPanel& p = mount(1200);
  ASSERT_TRUE(waitRows(5));
  ut::runUntilIdle();
  const int normal = p.list().rowHeight();
  EXPECT_FALSE(ut::find(*window_, "hex-1"));

  auto setMonitor = [&](MonitorPrefs m) {
    detach(f_.preferences().setMonitor(m));
    ut::runUntilIdle();
  };
  MonitorPrefs m = f_.preferences().current().monitor;
  m.compact = true;
  setMonitor(m);
  const int compact = p.list().rowHeight();
  EXPECT_EQ(normal - compact, 2 * (Theme::get().px(3) - Theme::get().px(1)));
  m.compact = false;
  m.fontSize = 2.0;
  m.showHex = true;
  setMonitor(m);
  EXPECT_GT(p.list().rowHeight(), normal + 8);
  EXPECT_EQ(p.list().column(MonitorColumn::channel).get_width(), Theme::get().px(60));
  EXPECT_EQ(&panel(), &p) << "the panel was not rebuilt";
  EXPECT_EQ(p.listModel().size(), 5u);
  EXPECT_TRUE(ut::find(*window_, "hex-1"));
}

TEST_F(MonitorPanelTest, FourEventsFromAnUnknownPortReloadThePortNamesOnce) {
  mount();
  ut::runUntilIdle();
  ASSERT_EQ(f_.client.count("listInputs"), 1);
  // A client appears mid-run and sends four messages.
  f_.client.addInput("40:0", "New Client");
  addNotes(4, "40:0");
  ASSERT_TRUE(waitRows(4));
  ut::runFor(600ms);
  EXPECT_EQ(f_.client.count("listInputs"), 2);
  EXPECT_NE(ut::textOf(*window_, "row-4").find("\tNew Client\t"), std::string::npos);
}

// Nothing is asked for while nothing changes; notices that come while a poll
// waits for the engine make one more poll after it, not one each.
TEST_F(MonitorPanelTest, NoticesWhileAPollWaitsMakeOneMorePollAfterIt) {
  mount();
  ut::runUntilIdle();
  const int quiet = f_.client.count("listRoutes");
  ut::runFor(700ms);
  EXPECT_EQ(f_.client.count("listRoutes"), quiet) << "a poll without a notice";
  f_.client.held.insert("stats");
  const int asked = f_.client.count("stats");
  add({0x90, 60, 100});
  ASSERT_TRUE(ut::runUntil([&] { return f_.client.count("stats") > asked; }));
  const int routes = f_.client.count("listRoutes");
  for (int i = 0; i < 5; ++i) {
    add({0x90, 61 + i, 100});
    ut::runFor(60ms);
  }
  EXPECT_EQ(f_.client.count("listRoutes"), routes);
  f_.client.held.clear();
  ASSERT_TRUE(waitRows(6));
  ut::runFor(300ms);
  EXPECT_EQ(f_.client.count("listRoutes"), routes + 1);
}

// The calls of a poll that do not wait on each other are in flight together:
// the routes with the events, the held notes with the statistics; the
// statistics are asked for only once the events are read.
TEST_F(MonitorPanelTest, APollAsksForWhatDoesNotDependOnEachOtherAtOnce) {
  mount();
  ut::runUntilIdle();
  const int events = f_.client.count("lastEvents");
  const int stats = f_.client.count("stats");
  const int notes = f_.client.count("activeNotes");
  f_.client.held.insert("listRoutes");
  f_.client.held.insert("stats");
  add({0x90, 60, 100});
  ASSERT_TRUE(ut::runUntil([&] { return f_.client.count("lastEvents") > events; }));
  EXPECT_EQ(f_.client.count("stats"), stats) << "statistics asked for before the events were read";
  f_.client.held.erase("listRoutes");
  ASSERT_TRUE(ut::runUntil([&] { return f_.client.count("activeNotes") > notes; }));
  EXPECT_EQ(f_.client.count("stats"), stats + 1);
  EXPECT_EQ(panel().listModel().size(), 0u) << "applied before its statistics came";
  f_.client.held.clear();
  EXPECT_TRUE(waitRows(1));
}

// A poll follows the notices, at most once a frame. Under heavy traffic
// (5 000 events a second here) what it fetched is shown at most twice a
// second, several polls in one step, each row with the time its own poll
// fetched it; nothing is lost. Light traffic (100 a second) is shown poll by
// poll, as it comes.
// Under a steady stream the list takes new rows at every poll while the
// status line and the live views above it follow at most every kLivePeriod;
// the first events after a quiet spell and the last of a stream show there
// at once or within that period.
TEST_F(MonitorPanelTest, StatusAndLiveViewsFollowAStreamAtTheirOwnPaceWhileTheListTakesEveryPoll) {
  mount();
  ut::runUntilIdle();
  int steps = 0;
  sigc::connection watch = panel().state().signalLiveData().connect([&] { ++steps; });
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> texts{
      {std::chrono::steady_clock::now(), status()}};
  sigc::connection sample = Glib::signal_timeout().connect(
      [&] {
        if (status() != texts.back().second)
          texts.emplace_back(std::chrono::steady_clock::now(), status());
        return true;
      },
      2, Glib::PRIORITY_LOW);
  // 200 notes a second for 1.2 s, a few at a time.
  const auto end = std::chrono::steady_clock::now() + 1200ms;
  sigc::connection feed = Glib::signal_timeout().connect(
      [&] {
        addNotes(2);
        return true;
      },
      10);
  ut::runUntil([&] { return std::chrono::steady_clock::now() >= end; }, 3s);
  feed.disconnect();
  const std::int64_t fed = static_cast<std::int64_t>(f_.client.events.size());
  ASSERT_TRUE(ut::runUntil([&] { return panel().state().lastSeq() == fed; }));
  EXPECT_GE(steps, 20) << "the list no longer takes the rows at every poll";
  const std::string final = "received " + std::to_string(fed) + " ";
  ASSERT_TRUE(ut::runUntil([&] { return status().starts_with(final); }, 2s)) << status();
  const std::size_t changes = texts.size() - 1;
  EXPECT_GE(changes, 3u);
  EXPECT_LE(changes, 9u) << "the status line was drawn again at every poll";
  for (std::size_t i = 2; i < texts.size(); ++i)
    EXPECT_GE(texts[i].first - texts[i - 1].first, MonitorPanel::kLivePeriod - 20ms)
        << texts[i - 1].second << " -> " << texts[i].second;

  // After a quiet spell an event's count shows with its row.
  ut::runFor(MonitorPanel::kLivePeriod + 50ms);
  add({0xB0, 7, 90});
  ASSERT_TRUE(ut::runUntil([&] { return panel().state().lastSeq() == fed + 1; }));
  EXPECT_TRUE(status().starts_with("received " + std::to_string(fed + 1) + " ")) << status();
  sample.disconnect();
  watch.disconnect();
}

TEST_F(MonitorPanelTest, HeavyTrafficIsShownTwiceASecondAndLightTrafficAtEveryPoll) {
  // Events without times of their own: each row then carries the time its
  // poll fetched it, which tells the polls of a step apart.
  f_.client.timeEvents = false;
  mount();
  ut::runUntilIdle();
  struct Step {
    std::chrono::steady_clock::time_point at;
    std::set<std::string> fetchTimes;  // of the rows it put on top
  };
  std::vector<Step> steps;
  std::int64_t shownUpTo = 0;
  sigc::connection watch = panel().state().signalLiveData().connect([&] {
    const auto& rows = panel().state().events();
    if (rows.empty() || rows.front().seq == shownUpTo) return;
    Step step{std::chrono::steady_clock::now(), {}};
    for (const MonitorRow& row : rows) {
      if (row.seq <= shownUpTo) break;
      step.fetchTimes.insert(row.arrivedAt ? isoDateTime(*row.arrivedAt) : "none");
    }
    shownUpTo = rows.front().seq;
    steps.push_back(std::move(step));
  });
  // Events at a steady rate, however late the ticks that add them come.
  const auto feed = [&](int perSecond, std::chrono::milliseconds duration) {
    const auto start = std::chrono::steady_clock::now();
    int added = 0;
    sigc::connection ticks = Glib::signal_timeout().connect(
        [&] {
          const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          const int due = static_cast<int>(perSecond * std::min(elapsed, duration).count() / 1000);
          addNotes(due - added);
          added = due;
          return true;
        },
        20);
    const auto end = start + duration;
    ut::runUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
    ticks.disconnect();
  };
  const auto closeGaps = [](const std::vector<Step>& list) {
    int n = 0;
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i].at - list[i - 1].at < 450ms) ++n;
    return n;
  };

  // Heavy: 5 000 events a second for 3 s. Until 2 000 events came within a
  // second, each poll is shown at once; from the second second on, at most
  // twice a second.
  const int polls = f_.client.count("stats");
  const auto heavyStart = std::chrono::steady_clock::now();
  feed(5000, 3000ms);
  EXPECT_GE(f_.client.count("stats") - polls, 10) << "the poll slowed down with the screen";
  std::vector<Step> late;
  for (const Step& s : steps)
    if (s.at >= heavyStart + 1s) late.push_back(s);
  EXPECT_GE(late.size(), 2u);
  EXPECT_LE(late.size(), 6u);
  EXPECT_LE(closeGaps(late), 1);
  EXPECT_TRUE(std::any_of(late.begin(), late.end(),
                          [](const Step& s) { return s.fetchTimes.size() >= 2; }))
      << "no step held rows of more than one poll, each with its own time";
  const std::int64_t fed = static_cast<std::int64_t>(f_.client.events.size());
  ASSERT_TRUE(ut::runUntil([&] { return panel().state().lastSeq() == fed; }));
  EXPECT_EQ(panel().state().events().size(),
            std::min(static_cast<std::size_t>(fed), MonitorState::kLiveLimit));
  EXPECT_EQ(panel().state().events().front().seq, fed);
  EXPECT_EQ(panel().state().events().back().seq,
            fed - static_cast<std::int64_t>(panel().state().events().size()) + 1)
      << "a row between the newest and the oldest kept is missing";
  EXPECT_EQ(panel().state().missed(), 0);

  // A Clear while a poll's events wait for their step: they are never shown.
  feed(5000, 600ms);
  const int fetches = f_.client.count("activeNotes");
  addNotes(100);
  ASSERT_TRUE(ut::runUntil([&] {
    return f_.client.count("activeNotes") > fetches &&
           panel().state().lastSeq() < static_cast<std::int64_t>(f_.client.events.size());
  })) << "no poll's events waited for their step";
  panel().clearAll();
  ut::runFor(600ms);
  EXPECT_EQ(panel().state().events().size(), 0u);
  EXPECT_EQ(panel().state().missed(), 0);

  // Light: 100 events a second. Once the heavy second has passed, every
  // poll is a step of its own, each a tick of the feed (20 ms) after the last.
  ut::runFor(1000ms);
  steps.clear();
  feed(100, 2000ms);
  ASSERT_GE(steps.size(), 20u);
  EXPECT_GE(closeGaps(steps), static_cast<int>(steps.size()) - 2);
  for (const Step& s : steps) EXPECT_EQ(s.fetchTimes.size(), 1u);
  watch.disconnect();
}

TEST_F(MonitorPanelTest, AScreenReaderReadsTheRowsCells) {
  f_.client.addInput("20:0", "Keys");
  add({0x90, 60, 100});
  mount();
  ASSERT_TRUE(waitRows(1));
  ut::runUntilIdle();
  auto accessible = panel().list().get_accessible();
  ASSERT_TRUE(accessible);
  std::vector<std::string> names;
  for (int i = 0; i < accessible->get_n_accessible_children(); ++i) {
    auto child = accessible->get_accessible_child(i);
    if (!child) continue;
    names.push_back(child->get_name());
    // Cells with several renderers read their texts through their parts.
    for (int j = 0; j < child->get_n_accessible_children(); ++j)
      if (auto part = child->get_accessible_child(j)) names.push_back(part->get_name());
  }
  for (const char* text : {"Note On", "C4 (60) · vel 100", "Keys", "1"})
    EXPECT_NE(std::find(names.begin(), names.end(), text), names.end()) << text;
}

TEST_F(MonitorPanelTest, AFullListInLightAndDark) {
  f_.prefs.monitor.showHex = true;
  f_.client.addInput("20:0", "Keys");
  f_.client.addInput("24:0", "Drum Pad");
  f_.client.addOutput("30:0", "Synth");
  f_.client.routes = {{"r1", PortId{"20:0"}, PortId{"30:0"}, true, 0, {}}};
  const std::vector<std::vector<int>> kinds = {
      {0x90, 60, 100}, {0x80, 60, 0},     {0xB0, 7, 100},    {0xB1, 64, 127},
      {0xC2, 5},       {0xE0, 0, 0x40},   {0xD3, 70},        {0xA0, 60, 45},
      {0xF8},          {0xF2, 0x10, 0x00}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}};
  for (int i = 0; i < 60; ++i) add(kinds[i % kinds.size()], i % 3 == 0 ? "24:0" : "20:0");
  mount(1280, 800);
  ASSERT_TRUE(waitRows(60));
  ut::runUntilIdle();
  // The list starts right under the column header and its divider: the
  // top block is as tall as its content at this width, with no empty band
  // (the live section's histogram would wrap to many lines if narrower).
  Gtk::Widget* header = ut::find(*window_, "monitor-column-header").widget;
  ASSERT_NE(header, nullptr);
  int hx = 0, hy = 0;
  header->translate_coordinates(panel().list(), 0, header->get_allocated_height(), hx, hy);
  EXPECT_LE(hy, 0);
  EXPECT_GE(hy, -2);
  for (bool dark : {false, true}) {
    ut::applyTheme(dark, 1.0);
    ut::runUntilIdle();
    const auto png = ut::writePng(*window_, dark ? "monitor-list-dark" : "monitor-list-light");
    EXPECT_GT(fs::file_size(png), 10000u);
    // The list's background follows the theme.
    const auto bg = ut::pixelAt(panel().list(), panel().list().get_allocated_width() - 3,
                                panel().list().get_allocated_height() - 3);
    if (dark) {
      EXPECT_LT(bg.r + bg.g + bg.b, 200);
    } else {
      EXPECT_GT(bg.r + bg.g + bg.b, 600);
    }
  }
}

// The list's cells draw texts from glyphs kept when they were first shaped,
// and the monospaced ones draw new texts as glyph runs: the pixels must be
// those Pango draws from the text's layout, and what only Pango can draw
// (a glyph the fonts lack) or a run cannot (other characters, a text too
// wide for its cell) is left to it.
// A port called otherwise now (renamed, or another client took its number)
// gives its new name to its Parameters lines without a new value: the lines
// are drawn again and a screen reader reads the new name.
TEST_F(MonitorPanelTest, ARenamedPortsParameterLinesTakeItsNewName) {
  f_.client.addInput("20:0", "Keys");
  f_.client.addInput("24:0", "Pads");
  add({0xB0, 101, 0});
  add({0xB0, 100, 0});
  add({0xB0, 6, 12});
  add({0xB1, 1, 70}, "24:0");
  add({0xB1, 33, 40}, "24:0");
  mount(1200, 1100);
  ASSERT_TRUE(waitRows(5));
  const std::string keys = "param-20:0-1-rpn-0", pads = "param-24:0-2-cc14-1";
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(*window_, pads)); }));
  ut::runUntilIdle();
  Gtk::Widget* lines = ut::find(*window_, keys).widget;
  ASSERT_TRUE(lines);
  const std::string rpn = "Channel 1 · RPN 0 Pitch bend sensitivity = 12 semitones 0 cents";
  const std::string cc14 = "Channel 2 · CC 1/33 Modulation = 9 000 (14-bit)";
  EXPECT_EQ(qvr::ui::testing::atkNames(*lines),
            (std::vector<std::string>{"Keys · " + rpn, "Pads · " + cc14}));

  // What is drawn from here on, by line.
  std::set<int> drawnLines;
  const int lineHeight = ut::find(*window_, keys).area.get_height();
  ASSERT_GT(lineHeight, 0);
  sigc::connection watch = lines->signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>& cr) {
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cr->get_clip_extents(x1, y1, x2, y2);
        for (int i = static_cast<int>(y1) / lineHeight; i * lineHeight < y2; ++i)
          drawnLines.insert(i);
        return false;
      },
      false);
  f_.client.inputs[0].name = "Stage Keys";
  f_.client.notify(notice::ports);
  ASSERT_TRUE(ut::runUntil([&] { return drawnLines.count(0) > 0; }))
      << "the renamed port's line was not drawn again";
  ut::runUntilIdle();
  watch.disconnect();
  EXPECT_EQ(ut::textOf(*window_, keys), "Stage Keys · " + rpn);
  EXPECT_EQ(qvr::ui::testing::atkNames(*lines),
            (std::vector<std::string>{"Stage Keys · " + rpn, "Pads · " + cc14}));
  // Only the line that reads otherwise: the other port's line stays as drawn.
  EXPECT_EQ(drawnLines, std::set<int>{0});
}

TEST_F(MonitorPanelTest, ControllerRowsReadAsTheParametersTheySetPerPortAndChannel) {
  f_.client.addInput("20:0", "Keys");
  f_.client.addInput("24:0", "Pads");
  add({0xB0, 101, 0});            // 1-3: Keys, channel 1: RPN 0 = 12 semitones
  add({0xB0, 100, 0});
  add({0xB0, 6, 12});
  add({0xB1, 99, 1}, "24:0");     // 4-6: Pads, channel 2: NRPN 1:20, MSB only so far
  add({0xB1, 98, 20}, "24:0");
  add({0xB1, 6, 64}, "24:0");
  add({0xB0, 1, 70});             // 7-8: Keys, channel 1: the mod wheel with its LSB
  add({0xB0, 33, 40});
  add({0xB1, 38, 5});             // 9: Keys channel 2 selected nothing
  MonitorPanel& p = mount(1200, 1100);
  ASSERT_TRUE(waitRows(9));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "event-3"),
            "Control Change RPN 0 Pitch bend sensitivity = 12 semitones 0 cents");
  EXPECT_EQ(ut::textOf(*window_, "event-6"), "Control Change NRPN 1:20 = 64 (7-bit)");
  EXPECT_EQ(ut::textOf(*window_, "event-8"), "Control Change CC 1/33 Modulation = 9 000 (14-bit)");
  EXPECT_EQ(ut::textOf(*window_, "event-7"), "Control Change CC 1 Modulation = 70");
  EXPECT_EQ(ut::textOf(*window_, "event-9"), "Control Change CC 38 Data Entry LSB = 5");

  auto shown = [&] {
    std::vector<std::int64_t> seqs;
    for (const MonitorRow* row : p.listModel().rows()) seqs.push_back(row->seq);
    return seqs;
  };
  using Seqs = std::vector<std::int64_t>;
  // A search for the completed value finds the data entry row once its LSB,
  // arriving with a later poll, completed it: one row updated, no second guess.
  ut::typeText(*window_, "hex-filter", "8 192");
  ut::runUntilIdle();
  EXPECT_EQ(shown(), Seqs{});
  add({0xB1, 38, 0}, "24:0");     // 10
  ASSERT_TRUE(ut::runUntil([&] { return shown() == Seqs{10, 6}; })) << shown().size();
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "event-6"), "Control Change NRPN 1:20 = 8 192");
  EXPECT_EQ(ut::textOf(*window_, "event-10"), "Control Change NRPN 1:20 = 8 192");
  for (const auto& [search, expected] : std::vector<std::pair<std::string, Seqs>>{
           {"rpn 0", {3}}, {"NRPN 1:20", {10, 6}}, {"14-bit", {8}}}) {
    ut::typeText(*window_, "hex-filter", search);
    ut::runUntilIdle();
    EXPECT_EQ(shown(), expected) << search;
  }
  ut::typeText(*window_, "hex-filter", "");
  ut::runUntilIdle();

  // The live view: the latest value per port, channel and parameter, in that
  // order, each line read by its text.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"param-20:0-1-rpn-0", "Keys · Channel 1 · RPN 0 Pitch bend sensitivity = 12 semitones 0 cents"},
      {"param-20:0-1-cc14-1", "Keys · Channel 1 · CC 1/33 Modulation = 9 000 (14-bit)"},
      {"param-24:0-2-nrpn-148", "Pads · Channel 2 · NRPN 1:20 = 8 192"},
  };
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(*window_, lines[2].first)); }));
  int previousTop = -1;
  std::vector<std::string> texts;
  for (const auto& [key, text] : lines) {
    ut::Element e = ut::find(*window_, key);
    ASSERT_TRUE(e) << key;
    EXPECT_EQ(ut::textOf(*window_, key), text);
    EXPECT_GT(rowTop(key), previousTop) << key;
    previousTop = rowTop(key);
    texts.push_back(text);
  }
  // A screen reader reads the same lines, in the same order.
  Gtk::Widget* drawn = ut::find(*window_, lines[0].first).widget;
  EXPECT_EQ(qvr::ui::testing::atkNames(*drawn), texts);

  // The detail pane lists the values the parameter took, the selected one marked.
  add({0xB1, 6, 65}, "24:0");     // 11
  ASSERT_TRUE(waitRows(11));
  ut::press(*window_, "row-11");
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "detail-history"), "History:\n  8 192 (#6)\n\u25b8 65 (7-bit) (#11)");
  ut::press(*window_, "row-6");
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "detail-history"), "History:\n\u25b8 8 192 (#6)\n  65 (7-bit) (#11)");
  ut::press(*window_, "row-7");
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "detail-history"));
  ut::press(*window_, "detail-close");

  // Reset empties the view until a parameter is set again; the selection
  // stays with the channel, as the device keeps it.
  ut::press(*window_, "param-reset");
  ut::runUntilIdle();
  EXPECT_FALSE(ut::find(*window_, "live-parameters"));
  EXPECT_FALSE(ut::find(*window_, lines[0].first));
  add({0xB0, 6, 2});              // 12
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(*window_, lines[0].first)); }));
  EXPECT_EQ(ut::textOf(*window_, lines[0].first),
            "Keys · Channel 1 · RPN 0 Pitch bend sensitivity = 2 semitones 0 cents");
  EXPECT_FALSE(ut::find(*window_, lines[2].first));
}

TEST_F(MonitorPanelTest, QuarterFramesShowThePortsTimeAndSongPositionItsBar) {
  f_.client.addInput("20:0", "Keys");
  for (int piece : {0x04, 0x10, 0x23, 0x30, 0x42, 0x50, 0x61, 0x72}) add({0xF1, piece});
  add({0xF2, 0x17, 0x00});
  mount(1200, 1000);
  ASSERT_TRUE(waitRows(9));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "event-8"), "MTC Quarter Frame MTC 01:02:03:04 @ 25 fps");
  EXPECT_EQ(ut::textOf(*window_, "event-7"), "MTC Quarter Frame ");
  EXPECT_EQ(ut::textOf(*window_, "event-9"), "Song Position 2:2:4");
  ASSERT_TRUE(ut::runUntil([&] { return static_cast<bool>(ut::find(*window_, "param-20:0-mtc")); }));
  EXPECT_EQ(ut::textOf(*window_, "param-20:0-mtc"), "Keys · MTC 01:02:03:04 @ 25 fps");
  // A full frame sets the time at once; its row keeps its own name.
  add({0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x57, 0x3B, 0x3B, 0x1D, 0xF7});
  ASSERT_TRUE(waitRows(10));
  ASSERT_TRUE(ut::runUntil([&] {
    return ut::textOf(*window_, "param-20:0-mtc") == "Keys · MTC 23:59:59:29 @ 29.97 fps";
  })) << ut::textOf(*window_, "param-20:0-mtc");
  EXPECT_EQ(ut::textOf(*window_, "event-10"),
            "SysEx MTC Full Frame 23:59:59:29 @ 29.97 fps · 10 bytes");
}

TEST_F(MonitorPanelTest, ANoteOnOfVelocityZeroShowsItsBytesAndReadsAsTheSettingSays) {
  f_.prefs.monitor.showHex = true;
  add({0x91, 60, 0});  // the engine calls it a Note Off and keeps its bytes
  add({0x81, 60, 0});
  MonitorPanel& p = mount(1400);
  ASSERT_TRUE(waitRows(2));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "hex-1"), "91 3c 00");
  EXPECT_EQ(ut::textOf(*window_, "event-1"), "Note Off C4 (60) · vel 0");
  // The list's menu holds the setting: off, the row reads as received.
  auto* item = ut::findAs<Gtk::CheckMenuItem>(p.contextMenu(), "menu-zero-velocity-off");
  ASSERT_NE(item, nullptr);
  item->set_active(false);
  ASSERT_TRUE(ut::runUntil([&] { return !p.state().zeroVelocityAsNoteOff(); }));
  EXPECT_FALSE(f_.preferences().current().monitor.zeroVelocityAsNoteOff);
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*window_, "event-1"), "Note On C4 (60) · vel 0");
  EXPECT_EQ(ut::textOf(*window_, "event-2"), "Note Off C4 (60) · vel 0");
  EXPECT_EQ(ut::textOf(*window_, "hex-1"), "91 3c 00");
}

TEST(CachedTextCellTest, CellsDrawWhatPangoDraws) {
  ut::initGtk();
  Gtk::Window window;
  Gtk::DrawingArea area;
  window.add(area);
  window.show_all();
  ut::runUntilIdle();
  Pango::FontDescription mono;
  mono.set_family("DejaVu Sans Mono, monospace");
  mono.set_size(11 * PANGO_SCALE);
  Pango::FontDescription sans;
  sans.set_family("Sans");
  sans.set_size(10 * PANGO_SCALE);
  const GdkRGBA ink{0.1, 0.2, 0.7, 1.0};
  const Gdk::Rectangle cellArea(3, 4, 0, 24);
  const auto image = [](const std::function<void(cairo_t*)>& paint) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 320, 32);
    auto cr = Cairo::Context::create(surface);
    cr->set_source_rgb(1, 1, 1);
    cr->paint();
    paint(cr->cobj());
    surface->flush();
    const unsigned char* data = surface->get_data();
    return std::vector<unsigned char>(data, data + surface->get_stride() * surface->get_height());
  };
  // Drawn at once, or (batched) through a batch flushed afterwards.
  const auto drawn = [&](CachedTextCell& cell, const std::string& text, int cellWidth,
                         bool batched = false) {
    return image([&](cairo_t* cr) {
      GlyphBatch batch;
      cell.draw(cr, area, Gdk::Rectangle(cellArea.get_x(), cellArea.get_y(), cellWidth,
                                         cellArea.get_height()),
                text, ink, batched ? &batch : nullptr);
      batch.flush(cr);
    });
  };
  // Pango's own drawing of the text's layout: ellipsized at the end to the
  // cell's inner width, centred vertically in whole pixels.
  const auto byPango = [&](const Pango::FontDescription& font, const std::string& text,
                           int cellWidth) {
    CachedTextCell padded;
    int xpad = 0, ypad = 0;
    padded.get_padding(xpad, ypad);
    return image([&](cairo_t* cr) {
      if (text.empty()) return;
      auto layout = Glib::wrap(pango_layout_new(gtk_widget_get_pango_context(GTK_WIDGET(area.gobj()))));
      Pango::AttrList attrs;
      auto attr = Pango::Attribute::create_attr_font_desc(font);
      attrs.insert(attr);
      layout->set_attributes(attrs);
      layout->set_text(text);
      layout->set_ellipsize(Pango::ELLIPSIZE_END);
      layout->set_single_paragraph_mode(true);
      layout->set_width(std::max(0, cellWidth - 2 * xpad) * PANGO_SCALE);
      Pango::Rectangle inked, logical;
      layout->get_pixel_extents(inked, logical);
      const int y = std::max(0, static_cast<int>(0.5f * static_cast<float>(
                                                            cellArea.get_height() -
                                                            (logical.get_height() + 2 * ypad))));
      cairo_rectangle(cr, cellArea.get_x(), cellArea.get_y(), cellWidth, cellArea.get_height());
      cairo_clip(cr);
      gdk_cairo_set_source_rgba(cr, &ink);
      cairo_move_to(cr, cellArea.get_x() + xpad, cellArea.get_y() + y + ypad);
      pango_cairo_show_layout(cr, layout->gobj());
    });
  };
  const struct {
    bool monospaced;
    std::string text;
    int width;
    bool asRun;  // drawn by a monospaced run (nothing added to the shaped texts)
  } cases[] = {{true, "21:45:14.524", 200, true},
               {true, "f0 7e 7f 06 01 f7", 200, true},
               {true, "16", 40, true},
               {true, "  #5000  ", 200, true},
               {true, "b0 07 64 \u2192 ok", 200, false},
               {true, "ff ff ff ff ff ff ff ff ff ff", 60, false},
               {true, "", 100, true},
               {false, "Midi Through Port-0", 200, false},
               {false, "Control Change  Volume 100", 300, false},
               {false, "Synth A, Synth B, Synth C, Synth D", 90, false},
               {false, "\u00dcberg\u00e4nge \u00e9t\u00e9 \u2192 \u00c5ngstr\u00f6m", 300, false},
               {false, "AV To Wa fi ffl", 200, false},
               {false, "\u97f3\u6e90 \u30dd\u30fc\u30c8 1", 200, false},
               {false, "\u0645\u0631\u062d\u0628\u0627 port", 200, false},
               {false, "private \ue000\U0010fffd", 200, false}};
  for (const auto& c : cases) {
    const Pango::FontDescription& font = c.monospaced ? mono : sans;
    CachedTextCell cell;
    cell.setFont(font);
    cell.setGlyphRuns(c.monospaced);
    const auto first = drawn(cell, c.text, c.width);
    EXPECT_EQ(cell.cached() == 0, c.asRun) << "'" << c.text << "'";
    const auto again = drawn(cell, c.text, c.width);  // from what it kept
    const auto batched = drawn(cell, c.text, c.width, true);
    const auto reference = byPango(font, c.text, c.width);
    EXPECT_TRUE(first == reference) << "'" << c.text << "' in " << c.width << " px";
    EXPECT_TRUE(again == reference) << "'" << c.text << "' drawn again in " << c.width << " px";
    EXPECT_TRUE(batched == reference) << "'" << c.text << "' batched in " << c.width << " px";
    if (!c.text.empty()) {
      EXPECT_FALSE(first == byPango(font, "", c.width)) << "'" << c.text << "' drew nothing";
    }
  }

  // A cell drawing from words: once its first texts matched their whole
  // shaping, a new text made of words it has seen is drawn from them (no
  // text shaped whole), and every text, whichever way it is drawn, gives
  // Pango's pixels.
  CachedTextCell words;
  words.setFont(sans);
  words.setWordRuns(true);
  for (int i = 0; i < 40; ++i) {
    const std::string text = fmt::format("C{} ({}) \u00b7 vel {}", i % 10, i, 100 - i);
    EXPECT_TRUE(drawn(words, text, 300) == byPango(sans, text, 300)) << "'" << text << "'";
  }
  const std::size_t shapedWhole = words.cached();
  for (const std::string text : {"C4 (6) \u00b7 vel 61", "C9 (39) \u00b7 vel 100",
                                 "  vel  C1  ", "(39) (39)"}) {
    EXPECT_TRUE(drawn(words, text, 300) == byPango(sans, text, 300)) << "'" << text << "'";
    EXPECT_TRUE(drawn(words, text, 300, true) == byPango(sans, text, 300)) << "'" << text << "'";
  }
  EXPECT_EQ(words.cached(), shapedWhole) << "texts of known words were shaped whole";
  // Too wide for its cell: Pango ellipsizes it.
  EXPECT_TRUE(drawn(words, "C9 (39) \u00b7 vel 100", 60) == byPango(sans, "C9 (39) \u00b7 vel 100", 60));
  for (const auto& c : cases) {
    if (c.monospaced) continue;
    EXPECT_TRUE(drawn(words, c.text, c.width) == byPango(sans, c.text, c.width))
        << "'" << c.text << "' from words";
    EXPECT_TRUE(drawn(words, c.text, c.width, true) == byPango(sans, c.text, c.width))
        << "'" << c.text << "' from words, batched";
  }
}

// The list draws its dots a column at a time: the pixels must be those of
// drawing each dot on its own, at any scale, whatever lies beneath, with
// dots off in between and rows close enough for their images (not their
// ink) to overlap.
TEST(DotCellRendererTest, DotsDrawnTogetherAreTheDotsDrawnOneByOne) {
  ut::initGtk();
  const Color colors[] = {Color::hex(0xE0203A), Color::hex(0x20A050).withAlpha(0.5),
                          Color::hex(0x3050F0), Color::hex(0x000000).withAlpha(0.8)};
  for (const double scale : {1.0, 1.5, 2.0}) {
    for (const int rowHeight : {17, 8}) {
      const auto image = [&](const std::function<void(DotCellRenderer&, cairo_t*)>& paint) {
        auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, static_cast<int>(60 * scale),
                                                   static_cast<int>(200 * scale));
        cairo_surface_set_device_scale(surface->cobj(), scale, scale);
        auto cr = Cairo::Context::create(surface);
        // Half the image opaque, half see-through.
        cr->set_source_rgba(0.95, 0.9, 0.6, 1);
        cr->rectangle(0, 0, 30, 200);
        cr->fill();
        cr->set_source_rgba(0.2, 0.2, 0.5, 0.4);
        cr->rectangle(30, 0, 30, 200);
        cr->fill();
        DotCellRenderer dots;
        paint(dots, cr->cobj());
        surface->flush();
        const unsigned char* data = surface->get_data();
        return std::vector<unsigned char>(data, data + surface->get_stride() * surface->get_height());
      };
      const auto each = [&](DotCellRenderer& dots, cairo_t* cr, bool together) {
        for (int i = 0; i * rowHeight + rowHeight <= 200; ++i) {
          dots.set(colors[i % 4], i % 5 != 3);
          const Gdk::Rectangle cell(i % 2 ? 24 : 27, i * rowHeight, i % 3 ? 9 : 8, rowHeight);
          if (together)
            dots.keep(cr, cell);
          else
            dots.paint(cr, cell);
        }
        if (together) dots.flush(cr);
      };
      const auto oneByOne = image([&](DotCellRenderer& d, cairo_t* cr) { each(d, cr, false); });
      const auto together = image([&](DotCellRenderer& d, cairo_t* cr) { each(d, cr, true); });
      const auto nothing = image([](DotCellRenderer&, cairo_t*) {});
      EXPECT_TRUE(together == oneByOne) << "scale " << scale << ", rows of " << rowHeight;
      EXPECT_FALSE(oneByOne == nothing) << "no dot drawn";
    }
  }
}

// Texts drawn again stay shaped while others pass through: the cache drops
// the texts not drawn since it last filled up, never the whole screen.
TEST(CachedTextCellTest, TextsInUseStayShapedWhileOthersPassThrough) {
  ut::initGtk();
  Gtk::Window window;
  Gtk::DrawingArea area;
  window.add(area);
  window.show_all();
  ut::runUntilIdle();
  CachedTextCell cell;
  Pango::FontDescription sans;
  sans.set_family("Sans");
  sans.set_size(10 * PANGO_SCALE);
  cell.setFont(sans);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 200, 30);
  auto cr = Cairo::Context::create(surface);
  const GdkRGBA ink{0, 0, 0, 1};
  const auto draw = [&](const std::string& text) {
    cell.draw(cr->cobj(), area, Gdk::Rectangle(0, 0, 200, 24), text, ink);
  };
  const std::vector<std::string> screen = {"Keyboard", "Note On", "Control Change"};
  for (const auto& text : screen) draw(text);
  for (int round = 0; round < 8; ++round) {
    // Texts seen once each, half as many as the cache holds.
    for (std::size_t i = 0; i < CachedTextCell::kCacheLimit / 2; ++i)
      draw("value " + std::to_string(round) + "." + std::to_string(i));
    const std::size_t before = cell.cached();
    for (const auto& text : screen) draw(text);
    EXPECT_EQ(cell.cached(), before) << "round " << round << ": a text on screen was shaped again";
    EXPECT_LE(cell.cached(), 2 * CachedTextCell::kCacheLimit);
  }
}

}  // namespace
}  // namespace qvr::ui
