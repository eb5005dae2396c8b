// The Monitor's state without widgets: how polls fill the list and the
// freeze buffer, what counts as missed, what a Clear does to a poll in
// flight, destinations through channel-filtered routes, clock and
// controller values, port-name reloads and the columns that fit a width.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <tuple>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/app_log.h"
#include "app/features/monitor/monitor_columns.h"
#include "app/features/monitor/monitor_state.h"
#include "app/features/monitor/show_pace.h"

namespace qvr::ui {
namespace {

namespace fs = std::filesystem;

RecordedEvent cc(std::int64_t seq, int controller = 7, int value = 100, int channel = 0,
                 std::string source = "20:0") {
  RecordedEvent e;
  e.seq = seq;
  e.kind = "control_change";
  e.type = EventKind::controlChange;
  e.channel = channel;
  e.raw = {Byte(0xB0 | channel), Byte(controller), Byte(value)};
  e.source = std::move(source);
  return e;
}

// deltaMs is the time since the port's previous event of whatever kind, not since its previous
// clock; the tempo test depends on that difference.
RecordedEvent clock(std::int64_t seq, double deltaMs, std::string source = "20:0") {
  RecordedEvent e;
  e.seq = seq;
  e.kind = "system_realtime";
  e.type = EventKind::systemRealtime;
  e.raw = {0xF8};
  e.deltaMs = deltaMs;
  e.source = std::move(source);
  return e;
}

// Both ends are included, so (1, 50) makes 50 events, and a last below first makes none. The
// modulo keeps the controller value within the 7 bits of a MIDI data byte: 127 stays 127 and 128
// becomes 0.
std::vector<RecordedEvent> ccRange(std::int64_t first, std::int64_t last) {
  std::vector<RecordedEvent> out;
  for (std::int64_t s = first; s <= last; ++s) out.push_back(cc(s, 7, static_cast<int>(s % 128)));
  return out;
}

// Gives each test its own directory, log and state. The state gets a plain pointer to the log,
// which the fixture owns, so the log has to exist for as long as the state uses it.
class MonitorStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart tests that run at the same time in separate
    // processes; a shared directory would mix their logs, and one TearDown would delete the
    // other's files.
    dir_ = fs::temp_directory_path() / ("qvr-monitor-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    log_ = std::make_unique<AppLog>(dir_);
    state_ = std::make_unique<MonitorState>(log_.get());
  }
  void TearDown() override {
    // The state goes before the log it points to, and the directory goes last, once the log object
    // in it is gone.
    state_.reset();
    log_.reset();
    fs::remove_all(dir_);
  }

  // Applies one poll as if it had started just now: without a given generation it takes the
  // state's current one. Statistics are filled in each time, so a poll that is accepted makes
  // stats() hold a value; routes and notes are not set here.
  void apply(std::vector<RecordedEvent> events, std::optional<std::uint64_t> generation = {}) {
    MonitorState::PollResult r;
    r.generation = generation.value_or(state_->generation());
    r.events = std::move(events);
    r.stats = EngineStats{};
    state_->applyPoll(std::move(r), LocalDateTime::now());
  }
  std::vector<std::int64_t> seqs(const std::deque<MonitorRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
  }
  // Reads the file again on each call, so it sees just what the log has written to disk by then.
  std::string logText() {
    std::ifstream in(log_->path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts occurrences of the text, not lines. The two are equal as long as the needle appears at
  // most once in a line, as a message prefix does.
  int logLines(const std::string& needle) {
    const std::string text = logText();
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<AppLog> log_;
  std::unique_ptr<MonitorState> state_;
};

TEST_F(MonitorStateTest, BatchesGoOnTopNewestFirst) {
  apply(ccRange(1, 50));
  apply(ccRange(51, 100));
  apply(ccRange(101, 120));
  ASSERT_EQ(state_->events().size(), 120u);
  EXPECT_EQ(state_->events().front().seq, 120);
  EXPECT_EQ(state_->events().back().seq, 1);
  const auto s = seqs(state_->events());
  // Walking the list backwards goes from oldest to newest, so ascending order here means that
  // neither the batches nor the events inside one batch were put in the wrong way round.
  EXPECT_TRUE(std::is_sorted(s.rbegin(), s.rend()));
  EXPECT_EQ(state_->lastSeq(), 120);
  EXPECT_EQ(state_->missed(), 0);
  // Bytes are kept as bytes, the kind as parsed once.
  EXPECT_EQ(state_->events().front().bytes, (std::vector<std::uint8_t>{0xB0, 7, 120 % 128}));
  EXPECT_EQ(state_->events().front().type, EventKind::controlChange);
}

TEST_F(MonitorStateTest, TheListKeepsTheNewest5000AndTheFreezeBufferAnother5000) {
  // One event over the limit in a single batch: number 1 falls off the old end, and looking it up
  // then gives null instead of a row.
  apply(ccRange(1, 5001));
  ASSERT_EQ(state_->events().size(), 5000u);
  EXPECT_EQ(state_->events().front().seq, 5001);
  EXPECT_EQ(state_->events().back().seq, 2);
  EXPECT_EQ(state_->findEvent(1), nullptr);

  state_->setFrozen(true);
  // 120 polls of 50 make 6000 events, 1000 more than the buffer holds. The oldest, 5002 to 6001,
  // are dropped, which leaves 6002 to 11001.
  for (std::int64_t first = 5002; first <= 11001; first += 50) apply(ccRange(first, first + 49));
  EXPECT_EQ(state_->events().front().seq, 5001) << "the frozen list does not move";
  ASSERT_EQ(state_->pending().size(), 5000u);
  EXPECT_EQ(state_->pending().front().seq, 11001);
  EXPECT_EQ(state_->pending().back().seq, 6002);

  // Unfreezing moves the buffer on top of the list and trims to 5000 again. A full buffer
  // therefore pushes out all the rows that stood in the frozen list.
  state_->setFrozen(false);
  EXPECT_TRUE(state_->pending().empty());
  ASSERT_EQ(state_->events().size(), 5000u);
  EXPECT_EQ(state_->events().front().seq, 11001);
  EXPECT_EQ(state_->events().back().seq, 6002);
  // Events dropped because the buffer was full did arrive, so they do not count as missed; only
  // skipped sequence numbers do.
  EXPECT_EQ(state_->missed(), 0);
}

TEST_F(MonitorStateTest, SkippedNumbersCountAsMissedWithOneLogLinePerGap) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> polls;  // first/last pairs per poll
    std::int64_t missed;
    int lines;
  };
  // A gap is the next number minus the last one minus 1: 10 then 21 gives 10. In the last case 11
  // is missing, then 21 to 30, so 1 + 10 = 11 events in two log lines.
  const Case cases[] = {
      {"continuous", {{1, 50}, {51, 60}}, 0, 0},
      {"first poll starts late: no baseline yet", {{977, 1026}}, 0, 0},
      {"gap between polls", {{1, 10}, {21, 30}}, 10, 1},
      {"gap inside one poll (between two fetches)", {{1, 10, 16, 20}}, 5, 1},
      {"two gaps, two lines", {{1, 10}, {12, 20}, {31, 40}}, 11, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up and torn down by hand for each case, so that missed() starts from 0
    // and the log holds no lines of the case before.
    SetUp();
    for (const auto& poll : c.polls) {
      std::vector<RecordedEvent> events;
      // Takes the numbers two at a time as first and last. {1, 10, 16, 20} becomes one poll with 1
      // to 10 and 16 to 20, which puts the gap inside the batch.
      for (std::size_t i = 0; i + 1 < poll.size(); i += 2)
        for (auto e : ccRange(poll[i], poll[i + 1])) events.push_back(e);
      apply(std::move(events));
    }
    EXPECT_EQ(state_->missed(), c.missed);
    EXPECT_EQ(logLines("[monitor] missed "), c.lines) << logText();
    TearDown();
  }
  // The loop ended with a TearDown, so this builds the log and state again for the TearDown that
  // the test framework runs after the body.
  SetUp();
}

TEST_F(MonitorStateTest, APollFetchedBeforeAClearOnlyMovesThePositionOn) {
  apply(ccRange(1, 10));
  EngineStats before;
  before.total = 10;

  // The generation has to be read before clearAll(): a poll carries the one from its start, and
  // the difference on return is what marks it as stale.
  const std::uint64_t inFlight = state_->generation();  // a poll starts
  state_->clearAll();                                    // the user clears
  EXPECT_TRUE(state_->events().empty());
  EXPECT_FALSE(state_->stats().has_value());

  // The poll comes back with what it fetched before the Clear.
  MonitorState::PollResult stale;
  stale.generation = inFlight;
  stale.events = ccRange(11, 15);
  stale.stats = before;
  // Notes are filled in as well, so that the checks below cover each kind of data a stale poll
  // could bring back after the Clear.
  stale.notes = std::vector<ActiveNote>{{0, 60}};
  state_->applyPoll(std::move(stale), LocalDateTime::now());
  EXPECT_TRUE(state_->events().empty());
  EXPECT_FALSE(state_->stats().has_value());
  EXPECT_TRUE(state_->activeNotes().empty());
  EXPECT_TRUE(state_->ccValues().empty());
  EXPECT_EQ(state_->lastSeq(), 15) << "a stale batch still advances the position";

  // A poll started while the engine's clear is still running is stale too.
  apply(ccRange(16, 17));
  // This poll carries the current generation and is still refused: between clearAll() and
  // clearFinished() matching generations are not enough.
  EXPECT_TRUE(state_->events().empty());
  state_->clearFinished();

  // After the Clear: the engine numbered on; the jump is not a loss.
  apply(ccRange(40, 42));
  // The numbers 18 to 39 never reached the state, yet they are not counted, because the first poll
  // accepted after a Clear sets a new baseline.
  EXPECT_EQ(seqs(state_->events()), (std::vector<std::int64_t>{42, 41, 40}));
  EXPECT_EQ(state_->missed(), 0);
  EXPECT_TRUE(state_->stats().has_value());
  // …but the next one is checked again.
  apply(ccRange(45, 45));
  // 43 and 44 are missing between 42 and 45.
  EXPECT_EQ(state_->missed(), 2);
}

// Polls shown together in one step: in order, each with its own routes and
// fetch time, one signal for the list and one for the live data; a poll of
// the group fetched before a Clear only moves the position on.
TEST_F(MonitorStateTest, PollsShownTogetherKeepTheirOwnTimesRoutesAndStaleness) {
  state_->setPortNames({{PortId{"20:0"}, "Keys", false}},
                       {{PortId{"30:0"}, "Synth A", false}, {PortId{"31:0"}, "Synth B", false}});
  apply(ccRange(1, 2));
  int prepended = 0, live = 0;
  // Connected after the first apply(), so that batch is not counted. The live counter is set back
  // to 0 after the Clear; the list counter is not, so its expected total of 1 also covers the
  // Clear.
  state_->signalPrepended().connect([&](std::size_t) { ++prepended; });
  state_->signalLiveData().connect([&] { ++live; });
  const std::uint64_t beforeClear = state_->generation();
  state_->clearAll();
  state_->clearFinished();
  live = 0;

  // The second serves both as fetch time and as the statistics' total, so the checks can tell
  // which poll of the group a value came from.
  const auto poll = [&](std::uint64_t generation, std::vector<RecordedEvent> events,
                        std::string routeTo, int second) {
    MonitorState::FetchedPoll f;
    f.result.generation = generation;
    f.result.events = std::move(events);
    f.result.routes = std::vector<RouteInfo>{{"r", PortId{"20:0"}, PortId{routeTo}, true, 0, {}}};
    f.result.stats = EngineStats{};
    f.result.stats->total = static_cast<std::uint64_t>(second);
    f.fetchedAt = LocalDateTime{2026, 12, 16, 10, 0, second, 0};
    return f;
  };
  std::vector<MonitorState::FetchedPoll> polls;
  // Stale, because its generation was read before the Clear: 3 to 5 are not shown, but the
  // position passes them, so 6 follows without a gap.
  polls.push_back(poll(beforeClear, ccRange(3, 5), "30:0", 1));
  polls.push_back(poll(state_->generation(), ccRange(6, 7), "30:0", 2));
  polls.push_back(poll(state_->generation(), ccRange(8, 8), "31:0", 3));
  state_->applyPolls(std::move(polls));

  EXPECT_EQ(seqs(state_->events()), (std::vector<std::int64_t>{8, 7, 6}));
  EXPECT_EQ(prepended, 1);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(state_->lastSeq(), 8);
  EXPECT_EQ(state_->missed(), 0);
  EXPECT_EQ(state_->findEvent(6)->arrivedAt->second, 2);
  EXPECT_EQ(state_->findEvent(8)->arrivedAt->second, 3);
  // Events 7 and 8 come from the same source, but the route changed between their polls. Each row
  // keeps the destination that applied when it was fetched; resolving with the latest routes would
  // show Synth B for both.
  EXPECT_EQ(state_->destination(*state_->findEvent(7)), "Synth A");
  EXPECT_EQ(state_->destination(*state_->findEvent(8)), "Synth B");
  EXPECT_EQ(state_->stats()->total, 3u) << "the newest statistics of the group";
}

TEST(ShowPaceTest, HeavyTrafficIsShownAtMostTwiceASecond) {
  using namespace std::chrono_literals;
  using Clock = ShowPace::Clock;
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::size_t>> fetches;  // {ms after t0, events}
    std::optional<int> shownAt;                         // ms after t0
    int nowUs;
    int waitMs;  // expected
  };
  const std::vector<Case> cases = {
      {"nothing fetched", {}, 0, 100000, 0},
      {"2 000 a second is light", {{0, 400}, {200, 400}, {400, 400}, {600, 400}, {800, 400}}, 800,
       900000, 0},
      {"2 001 a second is heavy", {{0, 400}, {200, 400}, {400, 400}, {600, 400}, {800, 401}}, 800,
       900000, 400},
      {"heavy, never shown yet", {{0, 3000}}, std::nullopt, 100000, 0},
      {"heavy, shown 500 ms ago", {{0, 3000}}, 0, 500000, 0},
      {"heavy, shown 499.5 ms ago: rounded up", {{0, 3000}}, 0, 499500, 1},
      {"what is a second old no longer counts", {{0, 3000}, {900, 10}}, 900, 1000000, 0},
      {"a second old less a millisecond still counts", {{0, 3000}, {900, 10}}, 900, 999000, 401},
  };
  for (const Case& c : cases) {
    ShowPace pace;
    for (const auto& [ms, n] : c.fetches) pace.fetched(n, t0 + std::chrono::milliseconds(ms));
    if (c.shownAt) pace.shown(t0 + std::chrono::milliseconds(*c.shownAt));
    EXPECT_EQ(pace.wait(t0 + std::chrono::microseconds(c.nowUs)).count(), c.waitMs) << c.name;
  }
}

TEST_F(MonitorStateTest, ClearResetsTheMissedCountAndTheLiveData) {
  apply(ccRange(1, 5));
  apply(ccRange(9, 9));
  apply({clock(10, 20.0), clock(11, 20.0)});
  // 6, 7 and 8 are missing; the clocks at 10 and 11 follow 9 directly and add nothing.
  ASSERT_EQ(state_->missed(), 3);
  ASSERT_FALSE(state_->ccValues().empty());
  ASSERT_FALSE(state_->clockIntervals().empty());
  // Selection goes by the row's id, which is not the sequence number that findEvent() takes.
  state_->select(state_->findEvent(9)->id);
  state_->clearAll();
  state_->clearFinished();
  EXPECT_EQ(state_->missed(), 0);
  EXPECT_TRUE(state_->ccValues().empty());
  EXPECT_TRUE(state_->clockIntervals().empty());
  EXPECT_FALSE(state_->lastClockAt().has_value());
  EXPECT_FALSE(state_->selectedRow().has_value());
  // The position survives the Clear, unlike the counters and live data.
  EXPECT_EQ(state_->lastSeq(), 11);
}

TEST_F(MonitorStateTest, DestinationsFollowEachRoutesChannelsAndSkipDisabledRoutes) {
  state_->setPortNames({{PortId{"20:0"}, "Keys", false}},
                       {{PortId{"30:0"}, "Synth A", false}, {PortId{"31:0"}, "Synth B", false},
                        {PortId{"32:0"}, "Drums", false}});
  // Built by hand because apply() sets no routes. The last field of a route lists its zero-based
  // channels, and an empty list lets every channel through.
  MonitorState::PollResult r;
  r.generation = state_->generation();
  r.routes = std::vector<RouteInfo>{
      {"r1", PortId{"20:0"}, PortId{"30:0"}, true, 0, {0}},      // channel 1 only
      {"r2", PortId{"20:0"}, PortId{"31:0"}, true, 0, {}},       // every channel
      {"r3", PortId{"20:0"}, PortId{"32:0"}, false, 0, {}},      // disabled
      {"r4", PortId{"21:0"}, PortId{"32:0"}, true, 0, {9, 10}},  // another source
  };
  RecordedEvent sysex;
  sysex.seq = 4;
  sysex.kind = "sysex";
  sysex.raw = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  sysex.source = "20:0";
  // An event with its own destination is not matched against the routes: 31:0 resolves to its port
  // name, and 99:0, which has none, is shown as the id.
  RecordedEvent sent = cc(5, 7, 1, 3, "MIDI Velmora");
  sent.destination = "31:0";
  RecordedEvent unknownTarget = cc(6, 7, 1, 3, "MIDI Velmora");
  unknownTarget.destination = "99:0";
  r.events = {cc(1, 7, 1, 0), cc(2, 7, 1, 1), cc(3, 7, 1, 9, "21:0"), sysex, sent, unknownTarget,
              cc(7, 7, 1, 0, "22:0")};
  state_->applyPoll(std::move(r), LocalDateTime::now());

  auto destOf = [&](std::int64_t seq) { return state_->destination(*state_->findEvent(seq)); };
  EXPECT_EQ(destOf(1), "Synth A, Synth B");
  EXPECT_EQ(destOf(2), "Synth B") << "channel 2 does not pass r1's filter";
  EXPECT_EQ(destOf(3), "Drums");
  EXPECT_EQ(destOf(4), "Synth A, Synth B") << "messages without a channel pass every filter";
  EXPECT_EQ(destOf(5), "Synth B") << "a sent message names its own destination";
  EXPECT_EQ(destOf(6), "99:0");
  // No route starts at 22:0, so the text is empty rather than a placeholder.
  EXPECT_EQ(destOf(7), "");
  EXPECT_EQ(state_->sourceName(*state_->findEvent(1)), "Keys");
  EXPECT_EQ(state_->sourceName(*state_->findEvent(3)), "21:0");
}

TEST_F(MonitorStateTest, ACapturedRowThatNamesADestinationCameThroughATapAndSaysSo) {
  state_->setPortNames({{PortId{"20:0"}, "Keys", false}}, {{PortId{"31:0"}, "Synth B", false}});
  state_->setTapLabel([](const std::string& source, const std::string& target) {
    return "tap of " + source + " \u2192 " + target;
  });
  RecordedEvent tapped = cc(1, 7, 1, 0);
  tapped.destination = "31:0";
  RecordedEvent sent = cc(2, 7, 1, 0, "MIDI Velmora");
  sent.destination = "31:0";
  RecordedEvent unknown = cc(3, 7, 1, 0, "22:0");
  unknown.destination = "99:0";
  apply({tapped, sent, unknown, cc(4, 7, 1, 0)});
  auto sourceOf = [&](std::int64_t seq) { return state_->sourceName(*state_->findEvent(seq)); };
  EXPECT_EQ(sourceOf(1), "tap of Keys \u2192 Synth B");
  EXPECT_EQ(state_->destination(*state_->findEvent(1)), "Synth B");
  EXPECT_EQ(sourceOf(2), "MIDI Velmora") << "what the program sent is no tap";
  EXPECT_EQ(sourceOf(3), "tap of 22:0 \u2192 99:0");
  EXPECT_EQ(sourceOf(4), "Keys");
}

TEST_F(MonitorStateTest, ClockIntervalsKeepTheLast48AndControllersTheirLastValue) {
  std::vector<RecordedEvent> events;
  std::int64_t seq = 1;
  events.push_back(clock(seq++, 0.0));  // the first clock of a port has no interval
  // Intervals of 10 to 69 ms, oldest first. Keeping the last 48 of the 60 drops 10 to 21, so the
  // front is 22.
  for (int i = 0; i < 60; ++i) events.push_back(clock(seq++, 10.0 + i));
  // Values are kept by controller number alone, without the channel: controller 7 on channel 5
  // replaces the 100 from channel 0 with 64.
  events.push_back(cc(seq++, 7, 100, 0));
  events.push_back(cc(seq++, 7, 64, 5));
  events.push_back(cc(seq++, 1, 3, 2));
  apply(std::move(events));
  ASSERT_EQ(state_->clockIntervals().size(), 48u);
  EXPECT_EQ(state_->clockIntervals().front(), 22.0);
  EXPECT_EQ(state_->clockIntervals().back(), 69.0);
  EXPECT_TRUE(state_->lastClockAt().has_value());
  EXPECT_EQ(state_->ccValues(), (std::map<int, int>{{1, 3}, {7, 64}}));
}

TEST_F(MonitorStateTest, TheTempoIsMeasuredPerPortFromItsPreviousClock) {
  // 120 BPM is a Timing Clock every 20.833 ms; 90 BPM every 27.778 ms.
  constexpr double k120 = 60000.0 / (120 * 24), k90 = 60000.0 / (90 * 24);
  struct Case {
    const char* name;
    // (port, deltaMs, is a clock) in arrival order
    std::vector<std::tuple<std::string, double, bool>> traffic;
    double bpm;
  };
  std::vector<Case> cases;
  {
    // A note between every two clocks: deltaMs halves, the tempo must not double.
    Case c{"notes interleaved", {}, 120.0};
    c.traffic.push_back({"20:0", 0.0, true});
    for (int i = 0; i < 30; ++i) {
      c.traffic.push_back({"20:0", k120 / 2, false});
      c.traffic.push_back({"20:0", k120 / 2, true});
    }
    cases.push_back(c);
  }
  {
    // Two ports' clocks interleave; the last clock came from the 90 BPM port.
    Case c{"two ports", {}, 90.0};
    for (int i = 0; i < 30; ++i) {
      c.traffic.push_back({"20:0", i ? k120 : 0.0, true});
      c.traffic.push_back({"21:0", i ? k90 : 0.0, true});
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->clearAll();
    state_->clearFinished();
    std::vector<RecordedEvent> events;
    std::int64_t seq = state_->lastSeq() + 1;
    for (const auto& [port, delta, isClock] : c.traffic) {
      if (isClock) {
        events.push_back(clock(seq++, delta, port));
      } else {
        RecordedEvent note = cc(seq++, 7, 1, 0, port);
        note.deltaMs = delta;
        events.push_back(note);
      }
    }
    apply(std::move(events));
    const auto bpm = state_->tempo(std::chrono::steady_clock::now());
    ASSERT_TRUE(bpm.has_value());
    EXPECT_NEAR(*bpm, c.bpm, 0.1);
    // The tempo leaves 2 s after the last clock.
    EXPECT_FALSE(state_->tempo(std::chrono::steady_clock::now() + std::chrono::milliseconds(2100)));
  }

  // Clocks the engine timed are measured by their own times, whatever their
  // deltaMs say (a file of an older version may carry 0 for a whole batch).
  state_->clearAll();
  state_->clearFinished();
  std::vector<RecordedEvent> timed;
  std::int64_t seq = state_->lastSeq() + 1;
  const std::int64_t t0 = 1767225600000000000;
  for (int i = 0; i < 30; ++i) {
    RecordedEvent c = clock(seq++, 0.0);
    c.timeNs = t0 + static_cast<std::int64_t>(i * k90 * 1e6);
    timed.push_back(c);
  }
  apply(std::move(timed));
  const auto bpm = state_->tempo(std::chrono::steady_clock::now());
  ASSERT_TRUE(bpm.has_value());
  EXPECT_NEAR(*bpm, 90.0, 0.1);
}

// Each row shows the time the engine received its event, not when the poll
// fetched it: two events of one poll 1 ms apart stay 1 ms apart.
TEST_F(MonitorStateTest, RowsKeepTheEnginesTimeOfEachEvent) {
  // 2026-01-01T00:00:00.123456789Z and 1.000 ms later.
  const std::int64_t t0 = 1767225600123456789;
  std::vector<RecordedEvent> events = ccRange(1, 3);
  events[0].timeNs = t0;
  events[1].timeNs = t0 + 1000000;  // events[2] has none: it takes the poll's time
  MonitorState::PollResult r;
  r.generation = state_->generation();
  r.events = events;
  const LocalDateTime fetched{2026, 12, 16, 10, 0, 5, 0};
  state_->applyPoll(std::move(r), fetched);

  const MonitorRow& first = *state_->findEvent(1);
  const MonitorRow& second = *state_->findEvent(2);
  EXPECT_EQ(first.arrivedAt, LocalDateTime::fromUnixMicros(1767225600123456));
  EXPECT_EQ(second.arrivedAt, LocalDateTime::fromUnixMicros(1767225600124456));
  EXPECT_EQ(state_->findEvent(3)->arrivedAt, fetched);
  EXPECT_FALSE(state_->findEvent(3)->timeNs);
  // What is saved is the engine's time.
  EXPECT_EQ(state_->toRecordedEvent(second).timeNs, t0 + 1000000);

  // The Time column: milliseconds, or microseconds when chosen; the detail
  // pane always shows the date and the microseconds.
  const std::string ms = state_->time(second);
  ASSERT_EQ(ms.size(), 12u);
  EXPECT_EQ(ms.substr(8), ".124");
  state_->setTimeMicros(true);
  EXPECT_EQ(state_->time(second).substr(8), ".124456");
  EXPECT_EQ(state_->time(first).substr(8), ".123456");
  const LocalDateTime& local = *second.arrivedAt;
  EXPECT_EQ(MonitorState::fullTime(second),
            fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.124456", local.year, local.month,
                        local.day, local.hour, local.minute, local.second));
}

TEST_F(MonitorStateTest, AnUnknownPortIdTriggersOneReloadOnly) {
  // Taking the ids also marks them as tried, which is why the same question right after returns
  // nothing. Empty ids are skipped and the order is kept.
  EXPECT_EQ(state_->takeUntriedPortIds({"40:0", "", "MIDI Velmora"}),
            (std::vector<std::string>{"40:0", "MIDI Velmora"}));
  EXPECT_TRUE(state_->takeUntriedPortIds({"40:0", "MIDI Velmora"}).empty());
  // The reload names 40:0: it may be asked about again; the application's
  // own name never gets a port name and stays tried.
  state_->setPortNames({{PortId{"40:0"}, "New Client", false}}, {});
  state_->forgetNamedTriedIds();
  // Empty for two different reasons: 40:0 now has a name and needs no reload, while the other id
  // is still marked as tried.
  EXPECT_TRUE(state_->takeUntriedPortIds({"40:0", "MIDI Velmora"}).empty());
  EXPECT_EQ(state_->resolveName(std::string_view("40:0")), "New Client");
  EXPECT_EQ(state_->resolveName(std::string_view("MIDI Velmora")), "MIDI Velmora");
}

// A client exits and another takes its number: the rows it sent keep its
// name; a row whose port had no name yet takes the first one loaded; a
// file's rows show what the file says.
TEST_F(MonitorStateTest, RowsKeepTheNameTheirSourceHadWhenTheyArrived) {
  state_->setPortNames({{PortId{"20:0"}, "Keys", false}}, {});
  apply({cc(1), cc(2, 7, 1, 0, "21:0")});
  std::deque<MonitorRow> file;
  file.push_back(state_->makeRow(cc(9, 7, 1, 0, "20:0"), std::nullopt));
  state_->setFrozen(true);
  apply({cc(3, 7, 1, 0, "21:0")});

  state_->setPortNames({{PortId{"20:0"}, "aseqdump", false}, {PortId{"21:0"}, "Pads", false}}, {});
  apply({cc(4)});
  state_->setFrozen(false);
  auto names = [&] {
    std::vector<std::string> out;
    for (const MonitorRow& row : state_->events()) out.push_back(state_->sourceName(row));
    return out;
  };
  // Rows 4 (the newcomer's), 3 (held back while frozen) and 2 (both named
  // late), and 1.
  ASSERT_EQ(seqs(state_->events()), (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(names(), (std::vector<std::string>{"aseqdump", "Pads", "Pads", "Keys"}));
  EXPECT_NE(state_->eventLine(*state_->findEvent(1)).find("\tKeys\t"), std::string::npos);
  // The id stays the row's own: filters and routes go by it.
  EXPECT_EQ(state_->toRecordedEvent(*state_->findEvent(1)).source, "20:0");

  state_->replaceEvents(std::move(file));
  state_->setPortNames({{PortId{"20:0"}, "Synth", false}}, {});
  EXPECT_EQ(names(), std::vector<std::string>{"20:0"});
}

TEST_F(MonitorStateTest, RowTextsFollowTheDisplayPreferences) {
  RecordedEvent note;
  note.seq = 1;
  note.kind = "note_on";
  note.channel = 0;
  note.note = 60;
  note.velocity = 100;
  note.raw = {0x90, 60, 100};
  note.source = "20:0";
  apply({note});
  // The reference is used to the end of the test, which works because no later poll changes the
  // list.
  const MonitorRow& row = state_->events().front();
  EXPECT_EQ(state_->label(row), "Note On");
  EXPECT_EQ(state_->details(row), "C4 (60) · vel 100");
  EXPECT_EQ(state_->hex(row), "90 3c 64");
  state_->setDisplayPreferences(true, true);
  // The same row gives a new text, so note names are formed when asked for, not stored on arrival:
  // note 60 is C4 or C3 depending on the octave convention.
  EXPECT_EQ(state_->details(row), "C3 (60) · vel 100");
  // time, source, destination, channel, label, details, hex
  const std::string line = state_->eventLine(row);
  // The time differs from run to run, so the comparison starts at the first tab. The two tabs in a
  // row are the empty destination, and channel 0 is written as 1.
  EXPECT_EQ(line.substr(line.find('\t')), "\t20:0\t\t1\tNote On\tC3 (60) · vel 100\t90 3c 64");
  EXPECT_EQ(state_->toRecordedEvent(row), note);
}

TEST(MonitorColumnsTest, OptionalColumnsComeInPriorityOrderAsTheWidthGrows) {
  MonitorPrefs all;
  all.showHex = all.showSeq = all.showTime = true;
  const ColumnWidths widths;
  // Channel 38 + padding 20 + handle 6 + kind 128 + handle 6 + details 160 = 358.
  struct Case {
    double width;
    std::vector<MonitorColumn> shown;
  };
  using C = MonitorColumn;
  // Each optional column costs its width plus a 6 handle: seq 50, time 98, source 136, hex 156,
  // dest 136. They are tried as source, hex, time, dest, seq, and one that does not fit is
  // skipped. At 649 source, time and seq take 358 + 136 + 98 + 50 = 642; at 650 hex fits exactly
  // behind source (494 + 156) and leaves no room for the other two.
  const Case cases[] = {
      {300, {}},
      {407, {}},
      // A later candidate that fits is shown although an earlier one does not.
      {408, {C::seq}},
      {456, {C::time}},
      {494, {C::source}},
      {550, {C::source, C::seq}},
      {649, {C::source, C::time, C::seq}},
      {650, {C::source, C::hex}},
      {748, {C::source, C::hex, C::time}},
      {883, {C::source, C::hex, C::time, C::seq}},
      {884, {C::source, C::hex, C::time, C::dest}},
      {934, {C::source, C::hex, C::time, C::dest, C::seq}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ColumnSet expected;
    for (auto col : c.shown) expected.add(col);
    EXPECT_EQ(visibleColumns(c.width, all, widths), expected);
  }
  // A column its preference turns off never shows; the others move up.
  MonitorPrefs defaults;  // no hex
  ColumnSet expected;
  for (auto col : {C::source, C::time, C::dest, C::seq}) expected.add(col);
  // 2000 has room for all of them, so only the preference decides here.
  EXPECT_EQ(visibleColumns(2000, defaults, widths), expected);
  EXPECT_EQ(channelColumnWidth(1.0), 38);
  // The width is 22 times the text size plus 16: 22 * 2.0 + 16 = 60. The line below checks the
  // lower limit of 0.8.
  EXPECT_EQ(channelColumnWidth(5.0), 60) << "text size clamped to 2.0";
  EXPECT_EQ(channelColumnWidth(0.1), 0.8 * 22 + 16);
}

TEST(MonitorColumnsTest, WidthsAreClampedTo50To400) {
  ColumnWidths w;
  EXPECT_EQ(w.get(MonitorColumn::time), 92);
  EXPECT_EQ(w.get(MonitorColumn::hex), 150);
  // set() returns whether the stored width changed, not whether the value was in range: 10 is
  // stored as 50 and still gives true, while 400 on top of 400 gives false.
  EXPECT_TRUE(w.set(MonitorColumn::source, 10));
  EXPECT_EQ(w.get(MonitorColumn::source), 50);
  EXPECT_TRUE(w.set(MonitorColumn::source, 1000));
  EXPECT_EQ(w.get(MonitorColumn::source), 400);
  EXPECT_FALSE(w.set(MonitorColumn::source, 400));
  EXPECT_FALSE(w.set(MonitorColumn::details, 200)) << "details takes the rest";
}

}  // namespace
}  // namespace qvr::ui
