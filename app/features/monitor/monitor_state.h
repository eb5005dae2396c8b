// Everything the Monitor panel knows, without any widget: the list of events
// (newest first, at most 5000) and the buffer that fills while the list is
// frozen, the last sequence number seen and the events missed, port names and
// route targets, statistics, held notes, controller values and clock
// intervals, and the texts of a row. The panel feeds it the results of its
// poll; the list model, the status line and the live views read it.
//
// All of it lives on the UI thread.
#pragma once

#include <sigc++/signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/features/monitor/monitor_row.h"

namespace qvr::ui {

class AppLog;

class MonitorState {
 public:
  static constexpr std::size_t kLiveLimit = 5000;
  static constexpr std::size_t kPendingLimit = 5000;
  static constexpr std::size_t kClockWindow = 48;

  // What one poll brought back. A call that failed leaves its part empty;
  // the others are applied all the same.
  struct PollResult {
    // generation() when the poll started: a Clear since then makes the
    // batch stale.
    std::uint64_t generation = 0;
    std::optional<std::vector<RouteInfo>> routes;
    std::vector<RecordedEvent> events;  // ascending seq
    std::optional<EngineStats> stats;
    std::optional<std::vector<ActiveNote>> notes;
  };

  // Writes its log lines (missed events) to `log`, or to the process-wide
  // log when none is given.
  explicit MonitorState(AppLog* log = nullptr);
  MonitorState(const MonitorState&) = delete;
  MonitorState& operator=(const MonitorState&) = delete;

  // ---- The list -----------------------------------------------------------

  // The displayed events, newest first.
  const std::deque<MonitorRow>& events() const { return events_; }
  // Events that arrived while frozen, newest first.
  const std::deque<MonitorRow>& pending() const { return pending_; }
  // The highest sequence number received; never goes back.
  std::int64_t lastSeq() const { return lastSeq_; }
  // Events the engine numbered but the list never received (their numbers
  // were skipped), since the start or the last Clear.
  std::int64_t missed() const { return missed_; }

  bool frozen() const { return frozen_; }
  // Turning the freeze off puts the buffered events on top of the list.
  void setFrozen(bool frozen);
  void flushPending();
  // Drops the events beyond 5000 (the oldest).
  void trimEvents();
  // Replaces the displayed list as a whole (newest first; kept as it is,
  // without trimming): for files opened for viewing. The rows get new ids,
  // and rows that repeat a seq of a row above them their repeat count.
  // Returns the rows it replaced.
  std::deque<MonitorRow> replaceEvents(std::deque<MonitorRow> rows);

  // Rows made away from the state (an opened file read off the main
  // thread): their texts in a pool of their own, their repeat counts set.
  struct ForeignRows {
    std::deque<MonitorRow> rows;
    TextPool pool;
    // The pool began as a copy of textPool() of that size: while the
    // state's own pool has not grown since, the rows' ids hold in it as
    // they are and the pool is taken over whole.
    std::size_t poolBase = 0;
    // The rows carry ids 1…n from the bottom up (numberFromBottom).
    bool numbered = false;
    // The rows carry their meanings (readMeanings over them).
    bool meaningsRead = false;
    // A pointer to each row, in order (pointAtRows): the list of a view
    // that shows every row, made away from the main thread. The rows are
    // taken over without moving, so the pointers hold in the state.
    std::deque<const MonitorRow*> pointers;
  };
  // Fills rows.pointers.
  static void pointAtRows(ForeignRows& rows);
  // While the state signals a reset after adopting rows that came with their
  // pointers (and only then), hands those pointers over once; else nothing.
  std::deque<const MonitorRow*> takeRowPointers();
  // Gives rows made elsewhere the ids 1…n from the bottom up, as the list
  // would, away from the main thread.
  static void numberFromBottom(ForeignRows& rows);
  // A copy of the texts the rows point into, for rows made elsewhere.
  TextPool textPool() const { return pool_; }
  // Sets the repeat count of every row (rows that repeat a seq of a row
  // above them).
  static void countRepeats(std::deque<MonitorRow>& rows);
  // Gives every control change, program change and quarter frame of the
  // list the meaning it has after the rows before it (a list read anew).
  void readMeanings() { readMeanings(events_); }
  // The same for rows of a list, newest first, on any thread: the rows'
  // sources are told apart by their text ids, whichever pool holds them.
  static void readMeanings(std::deque<MonitorRow>& rows);
  // A row for an event whose texts go into `pool`. Any thread.
  static MonitorRow rowOf(const RecordedEvent& event, std::optional<LocalDateTime> arrivedAt,
                          TextPool& pool);
  // replaceEvents for foreign rows: their texts move into the state's pool.
  std::deque<MonitorRow> adoptEvents(ForeignRows rows);

  // A row for an event, with its source and destination interned as they
  // are and shown as they are (no name resolution): a file's rows carry
  // names already. Its time is the event's own when it has one, else
  // `arrivedAt`.
  MonitorRow makeRow(const RecordedEvent& event, std::optional<LocalDateTime> arrivedAt);
  // The event of a row as the UI records carry it (source as the port id,
  // destination as shown).
  RecordedEvent toRecordedEvent(const MonitorRow& row) const;
  // The displayed event with that number (the topmost one), if any.
  const MonitorRow* findEvent(std::int64_t seq) const;
  // The displayed row with that id, if any.
  const MonitorRow* findRow(std::uint64_t id) const;

  // ---- The poll -------------------------------------------------------------

  std::uint64_t generation() const { return generation_; }
  // Applies one poll: route targets, then (unless the batch is stale) the
  // events, statistics and held notes. A stale batch only advances
  // lastSeq(). Every event keeps the time the engine received it; `now`
  // stands in only for an event that carries no time.
  void applyPoll(PollResult result, const LocalDateTime& now);
  // Polls fetched one after another, applied in order as one step: the list
  // and the live data change (and signal) once. `fetchedAt` is the time of
  // a batch's events that carry none of their own.
  struct FetchedPoll {
    PollResult result;
    LocalDateTime fetchedAt;
  };
  void applyPolls(std::vector<FetchedPoll> polls);
  // Whether a batch of that generation would be shown.
  bool isStale(std::uint64_t generation) const {
    return generation != generation_ || clearPending_;
  }

  // Clear: empties the list, the buffer, the live data, the selection and
  // the missed count, and starts a new generation; polls started before it
  // are stale. Until clearFinished() (the engine's clearEvents returned, with
  // or without success) every poll result counts as stale.
  void clearAll();
  void clearFinished();

  // ---- Port names -------------------------------------------------------------

  // Stores the names of the listed ports: every input, then every output (a
  // later entry wins). Rows whose source had no name yet take theirs now;
  // rows that have one keep it.
  void setPortNames(const std::vector<PortInfo>& inputs, const std::vector<PortInfo>& outputs);
  // The display name of a port id, else the id itself.
  std::string resolveName(std::string_view id) const;
  // The source text of a captured row that names a destination: the engine
  // read it through a tap of the connection source → target. Given the two
  // names; rows that arrive later are labelled with it.
  void setTapLabel(std::function<std::string(const std::string&, const std::string&)> label) {
    tapLabel_ = std::move(label);
  }
  // Of `ids`, those that are not empty, have no name and were not tried yet;
  // they count as tried from now on.
  std::vector<std::string> takeUntriedPortIds(const std::set<std::string>& ids);
  // After a reload: ids that now have a name are no longer "tried".
  void forgetNamedTriedIds();
  bool reloadingNames() const { return reloadingNames_; }
  void setReloadingNames(bool on) { reloadingNames_ = on; }

  // Source port id → the targets of its enabled routes, per channel
  // (index 0-15) and for messages without a channel (index 16): display
  // names joined by ", ".
  using Targets = std::array<std::string, 17>;
  const std::map<std::string, Targets>& routeTargets() const { return routeTargets_; }
  // The destination an event of that source and channel is shown with when
  // it names none itself.
  std::string routeTargetFor(std::string_view source, std::optional<int> channel) const;

  // ---- Texts of a row -----------------------------------------------------------

  // The preferences the label and detail texts are made with.
  // A Note On of velocity 0 reads as a Note Off unless zeroVelocityAsNoteOff
  // is false: then it reads as received.
  void setDisplayPreferences(bool middleC3, bool programFromOne,
                             bool zeroVelocityAsNoteOff = true);
  bool zeroVelocityAsNoteOff() const { return zeroVelocityAsNoteOff_; }
  // Whether time() shows microseconds.
  void setTimeMicros(bool micros) { timeMicros_ = micros; }
  bool timeMicros() const { return timeMicros_; }
  bool middleC3() const { return middleC3_; }
  bool programFromOne() const { return programFromOne_; }
  const std::string& label(const MonitorRow& row) const;
  const std::string& details(const MonitorRow& row) const;
  std::string hex(const MonitorRow& row) const;
  std::string time(const MonitorRow& row) const;
  // The row's time as the detail pane shows it: date and time to the
  // microsecond ("2025-03-14 09:05:12.345678"), empty when unknown.
  static std::string fullTime(const MonitorRow& row);
  // The name the row's source had when it arrived, else its id.
  const std::string& sourceName(const MonitorRow& row) const {
    return pool_.text(row.sourceName != 0 ? row.sourceName : row.source);
  }
  // The port id a row's source refers to.
  const std::string& sourceId(TextId source) const { return pool_.text(source); }
  const std::string& destination(const MonitorRow& row) const {
    return pool_.text(row.destination);
  }
  // The row as one line: time, source, destination, channel (1-16), label,
  // details, hex, joined by tabs.
  std::string eventLine(const MonitorRow& row) const;

  // ---- Live data (statistics, notes, controllers, clock) -------------------------

  const std::optional<EngineStats>& stats() const { return stats_; }
  const std::vector<ActiveNote>& activeNotes() const { return activeNotes_; }
  // Controller number → last value of every Control Change received.
  const std::map<int, int>& ccValues() const { return ccValues_; }
  // The last 48 clock intervals (ms) of the port that sent the last Timing
  // Clock: each from that port's previous Timing Clock, whatever else the
  // port sent in between: the difference of the two clocks' own times, or,
  // for events without times, the sum of the deltaMs since then.
  const std::deque<double>& clockIntervals() const;
  std::optional<std::chrono::steady_clock::time_point> lastClockAt() const {
    return lastClockAt_;
  }
  // The tempo of those intervals while the last Timing Clock is at most 2 s
  // old at `now`.
  std::optional<double> tempo(std::chrono::steady_clock::time_point now) const;

  // The parameters seen (RPN/NRPN, 14-bit controllers, bank and program)
  // per source port and channel: the latest value of each and its history,
  // latched until resetParameters() or Clear. Ports are the rows' source ids.
  const ParamTracker& parameters() const { return params_; }
  void resetParameters();
  // The history of the parameter a row's message set, oldest first (empty
  // for a row that sets none, whose parameter was reset, or whose value is
  // no longer in it).
  std::vector<ParamTracker::HistoryEntry> parameterHistory(const MonitorRow& row) const;

  // ---- Selection ----------------------------------------------------------------

  // The selected row's id (MonitorRow::id).
  std::optional<std::uint64_t> selectedRow() const { return selectedRow_; }
  void select(std::optional<std::uint64_t> rowId);
  // The selected event while it is in the list.
  const MonitorRow* selectedEvent() const;

  // ---- Notifications -------------------------------------------------------------

  // `n` rows were put at the front of events().
  sigc::signal<void(std::size_t)>& signalPrepended() { return prepended_; }
  // The rows of events() from this index on are about to be removed.
  sigc::signal<void(std::size_t)>& signalTrimming() { return trimming_; }
  // events() is about to be replaced as a whole / was replaced.
  sigc::signal<void()>& signalResetting() { return resetting_; }
  sigc::signal<void()>& signalReset() { return reset_; }
  // Rows already in the list (or the freeze buffer) read differently now:
  // a later message completed the value their details show. Gives their
  // seqs.
  sigc::signal<void(const std::vector<std::int64_t>&)>& signalRowsUpdated() {
    return rowsUpdated_;
  }
  // After every applied poll and after Clear: statistics, notes, controller
  // values or clock may have changed.
  sigc::signal<void()>& signalLiveData() { return liveData_; }
  // Port names were reloaded (rows whose source had no name yet may have
  // one now).
  sigc::signal<void()>& signalNames() { return names_; }
  sigc::signal<void()>& signalSelection() { return selection_; }

 private:
  // Turns a batch's new events into rows (after `rows`, oldest first); a
  // stale batch only moves lastSeq() on.
  void collectRows(std::vector<RecordedEvent>& events, bool stale, const LocalDateTime& now,
                   std::vector<MonitorRow>& rows);
  // Puts collected rows on top of the list (or into the freeze buffer).
  void publishRows(std::vector<MonitorRow>& rows);
  void updateRouteTargets(const std::vector<RouteInfo>& routes);
  void noteMissed(std::int64_t after, std::int64_t next);
  // The name of the row's source port, if the port names know it.
  TextId knownSourceName(const MonitorRow& row);
  std::function<std::string(const std::string&, const std::string&)> tapLabel_;
  void clearSelectionIfGone();
  // Gives the rows events_[0, n) ids, bottom up, above every row below them.
  void numberTop(std::size_t n);

  AppLog* log_;
  TextPool pool_;

  std::deque<MonitorRow> events_;
  // The pointers of adopted rows, for the reset that follows the adoption.
  std::deque<const MonitorRow*> rowPointers_;
  std::deque<MonitorRow> pending_;
  std::int64_t lastSeq_ = 0;
  // Whether lastSeq_ is the number just before the engine's next one; not
  // so at the start and after a Clear (the engine's own store was emptied).
  bool seqBaseline_ = false;
  std::int64_t missed_ = 0;
  std::uint64_t generation_ = 0;
  bool clearPending_ = false;
  int clearsRunning_ = 0;
  bool frozen_ = false;

  std::unordered_map<std::string, std::string> portNames_;
  std::set<std::string> triedPortIds_;
  bool reloadingNames_ = false;
  std::map<std::string, Targets> routeTargets_;

  std::optional<EngineStats> stats_;
  std::vector<ActiveNote> activeNotes_;
  std::map<int, int> ccValues_;
  // Per source port: the time since its last Timing Clock and its intervals.
  struct PortClock {
    double sinceClock = 0;
    bool counting = false;  // a clock was seen and nothing was missed since
    // The engine's time of that clock, when it had one: the next interval is
    // the difference of the two clocks' own times.
    std::optional<std::int64_t> clockNs;
    std::deque<double> intervals;
  };
  void trackClock(TextId source, const RecordedEvent& event);
  std::unordered_map<TextId, PortClock> portClocks_;
  TextId clockPort_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastClockAt_;
  ParamTracker params_;
  // Gives the row with that seq (in `rows` of the batch being collected,
  // the list or the freeze buffer) the reading of the message that
  // completed its value; whether a row already published changed.
  bool completeRow(std::int64_t seq, const ParamReading& reading, std::vector<MonitorRow>& rows);
  std::vector<std::int64_t> updatedSeqs_;

  std::optional<std::uint64_t> selectedRow_;
  // The id the next row entering events_ gets.
  std::uint64_t nextRowId_ = 1;

  bool middleC3_ = false;
  bool programFromOne_ = true;
  bool timeMicros_ = false;
  bool zeroVelocityAsNoteOff_ = true;
  std::uint32_t textStamp_ = 1;

  sigc::signal<void(std::size_t)> prepended_;
  sigc::signal<void(std::size_t)> trimming_;
  sigc::signal<void()> resetting_;
  sigc::signal<void()> reset_;
  sigc::signal<void(const std::vector<std::int64_t>&)> rowsUpdated_;
  sigc::signal<void()> liveData_;
  sigc::signal<void()> names_;
  sigc::signal<void()> selection_;
};

}  // namespace qvr::ui
