// The Monitor's feed: what the engine reports, read into the state (polls,
// port names, Clear).
#include "app/features/monitor/monitor_panel.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "app/core/app_log.h"

namespace qvr::ui {

namespace {

// The lastEvents calls of one poll that are in flight, oldest window first.
// A window is the batch after one sequence number; the next window starts
// kBatchLimit numbers further on. After every full batch twice as many
// windows are kept in flight as before, up to kDepth: a slow stream costs
// one call per tick, a fast one keeps the engine's workers busy.
class EventWindows {
 public:
  static constexpr std::size_t kDepth = 8;

  explicit EventWindows(std::int64_t since) : next_(since) {}
  bool empty() const { return calls_.empty(); }
  std::int64_t frontBase() const { return calls_.front().base; }
  Task<std::vector<RecordedEvent>> take() {
    Task<std::vector<RecordedEvent>> call = std::move(calls_.front().call);
    calls_.pop_front();
    return call;
  }
  void issue(MIDIClient& client) { start(client); }
  // After a full batch that ended at `since`.
  void refill(MIDIClient& client, std::int64_t since) {
    // A jump (numbers evicted before they were read) moves the windows on.
    if (next_ < since) next_ = since;
    depth_ = std::min(depth_ * 2, kDepth);
    while (calls_.size() < depth_ && issued_ < MonitorPanel::kMaxRounds) start(client);
  }

 private:
  struct Window {
    std::int64_t base;
    Task<std::vector<RecordedEvent>> call;
  };
  void start(MIDIClient& client) {
    Task<std::vector<RecordedEvent>> call = client.lastEvents(next_);
    calls_.push_back(Window{next_, std::move(call)});
    next_ += static_cast<std::int64_t>(MonitorPanel::kBatchLimit);
    ++issued_;
  }

  std::deque<Window> calls_;
  std::int64_t next_;
  std::size_t depth_ = 1;
  int issued_ = 0;
};

}  // namespace

void MonitorPanel::clearAll() {
  feedbackTimer_.disconnect();
  feedback_.reset();
  state_.clearAll();
  // What was fetched before the Clear and not shown yet only moves the
  // position on.
  showFetched();
  // The emptied counts and views show at once, not at the next turn.
  refreshLiveNow();
  detach(clearEngine());
}

Task<void> MonitorPanel::clearEngine() {
  AliveToken alive = lifetime_.token();
  try {
    co_await client_.clearEvents();
  } catch (...) {
    // The list is cleared anyway.
    if (alive)
      AppLog::instance().add("monitor", "clearEvents failed: " +
                                            describeFailure(std::current_exception()));
  }
  if (!alive) co_return;
  state_.clearFinished();
}

void MonitorPanel::noteFailure(const std::string& operation, const std::string& text) {
  if (!failing_.insert(operation).second) return;
  AppLog::instance().add("monitor", operation + " failed: " + text);
}

void MonitorPanel::noteSuccess(const std::string& operation) {
  failing_.erase(operation);
}

void MonitorPanel::requestPoll() {
  if (polling_) {
    pollAgain_ = true;
    return;
  }
  if (paceTimer_.connected()) return;  // the waiting poll reads this too
  const auto now = std::chrono::steady_clock::now();
  if (lastPollStart_ && now - *lastPollStart_ < kFramePeriod) {
    // A one-shot timer that exists only while a notice waits for its frame:
    // a stream of notices is read at most at the display's pace.
    paceTimer_ = lifetime_.after(
        std::chrono::ceil<std::chrono::milliseconds>(*lastPollStart_ + kFramePeriod - now),
        [this] { detach(poll()); });
    return;
  }
  detach(poll());
}

Task<void> MonitorPanel::poll() {
  if (polling_) co_return;
  polling_ = true;
  paceTimer_.disconnect();
  lastPollStart_ = std::chrono::steady_clock::now();
  AliveToken alive = lifetime_.token();
  MonitorState::PollResult result;
  result.generation = state_.generation();

  // Each call stands on its own: a failing one leaves its part out and the
  // rest of the poll is applied all the same. The calls that do not depend
  // on each other are in flight together (the engine answers these reads at
  // once while it is free, and otherwise hands them to its workers together
  // rather than one round trip per call): the routes with the first window
  // of events, the statistics with the held notes once the events are read,
  // so that the counts cover every event shown.
  Task<std::vector<RouteInfo>> routesCall = client_.listRoutes();

  // Events: ask again while a full batch came back, so that a fast stream
  // is read to its end at every tick instead of falling behind. Sequence
  // numbers run without holes, so the windows after a full batch (since,
  // since + 50, since + 100, …) are asked for ahead, several in flight at
  // once, instead of one round trip after another.
  // Polls fetched and not shown yet have moved the position on.
  std::int64_t since = state_.lastSeq();
  for (const MonitorState::FetchedPoll& f : fetched_)
    if (!f.result.events.empty()) since = std::max(since, f.result.events.back().seq);
  EventWindows windows(since);
  windows.issue(client_);
  bool caughtUp = false;
  bool failed = false;
  while (!windows.empty()) {
    std::int64_t base = windows.frontBase();
    Task<std::vector<RecordedEvent>> call = windows.take();
    std::vector<RecordedEvent> batch;
    std::optional<std::string> failure;
    try {
      batch = co_await call;
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    // Once caught up or failed (or closed), the windows still in flight are
    // awaited and what they bring is left for the next tick.
    if (!alive || caughtUp || failed) continue;
    if (failure) {
      noteFailure("lastEvents", *failure);
      failed = true;
      continue;
    }
    noteSuccess("lastEvents");
    // A window only counts while it starts at or before what was received:
    // then it holds every event after it (up to its limit), and gaps in it
    // are real. A window past that (the one before came back short) is left
    // for the next tick.
    if (base > since) {
      caughtUp = true;
      continue;
    }
    const bool full = batch.size() >= kBatchLimit;
    for (RecordedEvent& e : batch) {
      if (e.seq <= since) continue;  // read already through an earlier window
      since = e.seq;
      result.events.push_back(std::move(e));
    }
    if (!full) {
      caughtUp = true;
      continue;
    }
    windows.refill(client_, since);
  }
  // Events left unread (the rounds ran out): the next poll goes on from
  // there as soon as the pace allows. A failed read is tried again shortly,
  // by a one-shot timer that exists only while that read is pending.
  if (alive && !caughtUp && !failed) pollAgain_ = true;
  if (alive && failed && !retryTimer_.connected())
    retryTimer_ = lifetime_.after(kRetryPeriod, [this] { requestPoll(); });
  try {
    result.routes = co_await routesCall;
    if (alive) noteSuccess("listRoutes");
  } catch (...) {
    if (alive) noteFailure("listRoutes", describeFailure(std::current_exception()));
  }
  if (!alive) co_return;

  if (!result.events.empty()) {
    std::set<std::string> ids;
    for (const auto& e : result.events) {
      ids.insert(e.source);
      ids.insert(e.destination);
    }
    detach(maybeReloadPortNames(std::move(ids)));
  }

  Task<EngineStats> statsCall = client_.stats();
  Task<std::vector<ActiveNote>> notesCall = client_.activeNotes();
  try {
    result.stats = co_await statsCall;
    if (alive) noteSuccess("stats");
  } catch (...) {
    if (alive) noteFailure("stats", describeFailure(std::current_exception()));
  }
  try {
    result.notes = co_await notesCall;
    if (alive) noteSuccess("activeNotes");
  } catch (...) {
    if (alive) noteFailure("activeNotes", describeFailure(std::current_exception()));
  }
  if (!alive) co_return;

  const ShowPace::Clock::time_point now = ShowPace::Clock::now();
  pace_.fetched(result.events.size(), now);
  const LocalDateTime arrivedAt = LocalDateTime::now();
  record(result.events, arrivedAt);
  fetched_.push_back(MonitorState::FetchedPoll{std::move(result), arrivedAt});
  polling_ = false;
  if (std::exchange(pollAgain_, false)) requestPoll();
  const std::chrono::milliseconds wait = pace_.wait(now);
  if (wait.count() == 0)
    showFetched();
  else if (!showTimer_.connected())
    showTimer_ = lifetime_.after(wait, [this] { showFetched(); });
}

void MonitorPanel::showFetched() {
  showTimer_.disconnect();
  if (fetched_.empty()) return;
  pace_.shown(ShowPace::Clock::now());
  std::vector<MonitorState::FetchedPoll> polls = std::move(fetched_);
  fetched_.clear();
  state_.applyPolls(std::move(polls));
}

Task<void> MonitorPanel::loadPortNames() {
  AliveToken alive = lifetime_.token();
  try {
    auto inputs = co_await client_.listInputs();
    if (!alive) co_return;
    auto outputs = co_await client_.listOutputs();
    if (!alive) co_return;
    state_.setPortNames(inputs, outputs);
    noteSuccess("port lists");
  } catch (...) {
    // Rows show the raw port ids meanwhile.
    if (alive) noteFailure("port lists", describeFailure(std::current_exception()));
  }
}

Task<void> MonitorPanel::maybeReloadPortNames(std::set<std::string> ids) {
  if (state_.takeUntriedPortIds(ids).empty()) co_return;
  co_await reloadPortNames(false);
}

Task<void> MonitorPanel::reloadPortNames(bool portsChanged) {
  // One listing at a time; a change of ports meanwhile lists once more (ids
  // not named yet are named by the listing under way).
  if (state_.reloadingNames()) {
    namesAgain_ = namesAgain_ || portsChanged;
    co_return;
  }
  AliveToken alive = lifetime_.token();
  state_.setReloadingNames(true);
  do {
    namesAgain_ = false;
    co_await loadPortNames();
    if (!alive) co_return;
  } while (namesAgain_);
  state_.forgetNamedTriedIds();
  state_.setReloadingNames(false);
}

}  // namespace qvr::ui
