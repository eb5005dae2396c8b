#include "app/features/monitor/monitor_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/base/product.h"
#include "app/core/app_log.h"

namespace qvr::ui {

namespace {

// A value in its range, else none: an opened file may carry anything, and
// rows index colour tables and filters with their channel.
std::optional<std::uint8_t> narrow(const std::optional<int>& v, int max) {
  if (!v || *v < 0 || *v > max) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<int> widen(const std::optional<std::uint8_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

MonitorState::MonitorState(AppLog* log) : log_(log) {}

// ---- The list ---------------------------------------------------------------

void MonitorState::setFrozen(bool frozen) {
  if (frozen_ == frozen) return;
  frozen_ = frozen;
  if (!frozen_) flushPending();
}

void MonitorState::flushPending() {
  if (pending_.empty()) return;
  const std::size_t n = pending_.size();
  // pending_ is newest first: put its oldest on top first.
  for (std::size_t i = n; i-- > 0;) events_.push_front(std::move(pending_[i]));
  pending_.clear();
  // Buffered rows carry no id of their own yet; they get one here, before listeners hear of them.
  numberTop(n);
  prepended_.emit(n);
  trimEvents();
}

void MonitorState::trimEvents() {
  if (events_.size() <= kLiveLimit) return;
  // Goes out while the rows are still present, so a listener can read what is about to leave.
  trimming_.emit(kLiveLimit);
  events_.resize(kLiveLimit);
  clearSelectionIfGone();
}

std::deque<MonitorRow> MonitorState::replaceEvents(std::deque<MonitorRow> rows) {
  countRepeats(rows);
  ForeignRows own;
  own.rows = std::move(rows);
  resetting_.emit();
  std::swap(events_, own.rows);
  numberTop(events_.size());
  readMeanings();
  reset_.emit();
  clearSelectionIfGone();
  return std::move(own.rows);
}

void MonitorState::readMeanings(std::deque<MonitorRow>& rows) {
  // Rows of a file read as what they mean with the rows before them; rows
  // that kept their meaning (the live list back again) keep it.
  ParamTracker tracker;
  std::unordered_map<std::int64_t, MonitorRow*> bySeq;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!ParamTracker::reads(MidiBytes(it->bytes))) continue;
    bySeq[it->seq] = &*it;
    auto meaning = tracker.feed(it->source, it->seq, MidiBytes(it->bytes));
    if (!meaning || it->param) continue;
    it->param = meaning->reading;
    if (!meaning->completes) continue;
    if (auto done = bySeq.find(*meaning->completes); done != bySeq.end())
      done->second->param = meaning->reading;
  }
}

void MonitorState::countRepeats(std::deque<MonitorRow>& rows) {
  std::unordered_map<std::int64_t, std::uint32_t> seen;
  seen.reserve(rows.size());
  for (MonitorRow& row : rows) row.repeat = seen[row.seq]++;
}

std::deque<MonitorRow> MonitorState::adoptEvents(ForeignRows foreign) {
  if (foreign.poolBase == pool_.size() && foreign.pool.size() >= pool_.size()) {
    // Made on a copy of this pool that nothing was added to since: the
    // rows' ids are this pool's ids.
    pool_ = std::move(foreign.pool);
  } else {
    // The foreign pool holds a handful of texts: each is interned once.
    std::vector<TextId> ids(foreign.pool.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
      ids[i] = pool_.intern(foreign.pool.text(static_cast<TextId>(i)));
    for (MonitorRow& row : foreign.rows) {
      row.source = ids[row.source];
      row.sourceName = ids[row.sourceName];
      row.destination = ids[row.destination];
      if (row.param) row.param->id.port = ids[row.param->id.port];
    }
  }
  // Ids of rows made elsewhere may repeat ids of rows that went: the
  // selection goes with the rows it was on.
  if (foreign.numbered) select(std::nullopt);
  resetting_.emit();
  std::swap(events_, foreign.rows);
  if (foreign.numbered)
    nextRowId_ = std::max<std::uint64_t>(nextRowId_, events_.size() + 1);
  else
    numberTop(events_.size());
  if (!foreign.meaningsRead) readMeanings();
  if (foreign.pointers.size() == events_.size()) rowPointers_ = std::move(foreign.pointers);
  reset_.emit();
  // Not taken (a filtered list): a few thousand blocks to free.
  std::deque<const MonitorRow*>().swap(rowPointers_);
  clearSelectionIfGone();
  return std::move(foreign.rows);
}

void MonitorState::pointAtRows(ForeignRows& foreign) {
  foreign.pointers.clear();
  for (const MonitorRow& row : foreign.rows) foreign.pointers.push_back(&row);
}

std::deque<const MonitorRow*> MonitorState::takeRowPointers() {
  std::deque<const MonitorRow*> taken;
  if (rowPointers_.size() == events_.size()) taken.swap(rowPointers_);
  return taken;
}

void MonitorState::numberFromBottom(ForeignRows& foreign) {
  std::uint64_t id = foreign.rows.size();
  for (MonitorRow& row : foreign.rows) row.id = id--;
  foreign.numbered = true;
}

MonitorRow MonitorState::makeRow(const RecordedEvent& e, std::optional<LocalDateTime> arrivedAt) {
  return rowOf(e, arrivedAt, pool_);
}

MonitorRow MonitorState::rowOf(const RecordedEvent& e, std::optional<LocalDateTime> arrivedAt,
                               TextPool& pool) {
  MonitorRow row;
  row.seq = e.seq;
  row.type = e.type != EventKind::unknown ? e.type : parseEventKind(e.kind);
  if (row.type == EventKind::unknown) row.kindName = e.kind;
  row.channel = narrow(e.channel, 15);
  row.note = narrow(e.note, 127);
  row.velocity = narrow(e.velocity, 127);
  row.deltaMs = e.deltaMs;
  row.bytes = e.raw;
  row.source = pool.intern(e.source);
  row.sourceName = row.source;
  row.destination = pool.intern(e.destination);
  if (e.timeNs) {
    row.timeNs = e.timeNs;
    // Floor division: a time before the epoch still rounds down.
    const std::int64_t ns = *e.timeNs;
    row.arrivedAt = LocalDateTime::fromUnixMicros(ns / 1000 - (ns % 1000 < 0 ? 1 : 0));
  } else {
    row.arrivedAt = arrivedAt;
  }
  row.param = e.param;
  return row;
}

RecordedEvent MonitorState::toRecordedEvent(const MonitorRow& row) const {
  RecordedEvent e;
  e.seq = row.seq;
  e.kind = std::string(row.kind());
  e.type = row.type;
  e.channel = widen(row.channel);
  e.note = widen(row.note);
  e.velocity = widen(row.velocity);
  e.deltaMs = row.deltaMs;
  e.raw = row.bytes;
  e.source = pool_.text(row.source);
  e.destination = pool_.text(row.destination);
  e.timeNs = row.timeNs;
  e.param = row.param;
  return e;
}

// A linear search that returns the topmost match when several rows share a seq.
const MonitorRow* MonitorState::findEvent(std::int64_t seq) const {
  for (const auto& row : events_)
    if (row.seq == seq) return &row;
  return nullptr;
}

const MonitorRow* MonitorState::findRow(std::uint64_t id) const {
  // Ids fall from the top of the list to its bottom.
  auto it = std::lower_bound(events_.begin(), events_.end(), id,
                             [](const MonitorRow& row, std::uint64_t v) { return row.id > v; });
  return it != events_.end() && it->id == id ? &*it : nullptr;
}

// Numbers the top n rows from the lowest up: with n = 3 and nextRowId_ = 10, index 2 gets 10,
// index 1 gets 11 and index 0 gets 12. Ids thus fall down the list, which findRow's binary search
// needs, so this must run after rows are pushed on top and before one is looked up.
void MonitorState::numberTop(std::size_t n) {
  for (std::size_t i = std::min(n, events_.size()); i-- > 0;) events_[i].id = nextRowId_++;
}

// ---- The poll -------------------------------------------------------------------

void MonitorState::applyPoll(PollResult result, const LocalDateTime& now) {
  std::vector<FetchedPoll> polls;
  polls.push_back(FetchedPoll{std::move(result), now});
  applyPolls(std::move(polls));
}

void MonitorState::applyPolls(std::vector<FetchedPoll> polls) {
  std::vector<MonitorRow> rows;
  for (FetchedPoll& poll : polls) {
    PollResult& result = poll.result;
    const bool stale = isStale(result.generation);
    if (result.routes) updateRouteTargets(*result.routes);
    if (!result.events.empty()) collectRows(result.events, stale, poll.fetchedAt, rows);
    if (!stale) {
      if (result.notes) activeNotes_ = std::move(*result.notes);
      if (result.stats) stats_ = std::move(*result.stats);
    }
  }
  if (!updatedSeqs_.empty()) {
    std::vector<std::int64_t> seqs;
    seqs.swap(updatedSeqs_);
    rowsUpdated_.emit(seqs);
  }
  publishRows(rows);
  liveData_.emit();
}

bool MonitorState::completeRow(std::int64_t seq, const ParamReading& reading,
                               std::vector<MonitorRow>& rows) {
  const auto update = [&](MonitorRow& row) {
    row.param = reading;
    row.textStamp = 0;
  };
  // The message it completes is almost always the one just before.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->seq == seq) {
      update(*it);
      return false;
    }
    if (it->seq < seq) break;
  }
  for (std::deque<MonitorRow>* list : {&pending_, &events_}) {
    for (MonitorRow& row : *list) {
      if (row.seq == seq) {
        update(row);
        return true;
      }
      if (row.seq < seq) break;
    }
  }
  return false;
}

void MonitorState::resetParameters() {
  params_.resetValues();
  liveData_.emit();
}

std::vector<ParamTracker::HistoryEntry> MonitorState::parameterHistory(
    const MonitorRow& row) const {
  if (!row.param) return {};
  const ParamTracker::Latest* latest = params_.find(row.param->id);
  // Only the history this row took part in: the row of an opened file is
  // no part of the live values.
  if (!latest || !latest->history.covers(row.seq)) return {};
  return latest->history.entries();
}

void MonitorState::collectRows(std::vector<RecordedEvent>& events, bool stale,
                               const LocalDateTime& now, std::vector<MonitorRow>& rows) {
  if (!stale) rows.reserve(rows.size() + events.size());

  for (RecordedEvent& e : events) {
    // One poll at a time and ascending replies: an older number only comes
    // from a confused peer; it is never shown twice.
    if (e.seq <= lastSeq_) continue;
    if (!stale && seqBaseline_ && e.seq != lastSeq_ + 1) {
      noteMissed(lastSeq_, e.seq);
      // What the missed events added to their ports' clock intervals is
      // unknown: every port measures again from its next clock.
      for (auto& [port, clock] : portClocks_) clock.counting = false;
    }
    lastSeq_ = e.seq;
    // Events fetched before a Clear only move the position on.
    if (stale) continue;
    seqBaseline_ = true;

    MonitorRow row = makeRow(e, now);
    // The name the port has now stays the row's, whoever takes the id later.
    row.sourceName = knownSourceName(row);
    // Captured traffic names a destination only when it was read through a
    // tap of a connection: the source column says so.
    if (tapLabel_ && !e.destination.empty() && e.source != kProductName)
      row.sourceName = pool_.intern(tapLabel_(resolveName(e.source), resolveName(e.destination)));
    trackClock(row.source, e);
    if (row.type == EventKind::controlChange && row.bytes.size() >= 3)
      ccValues_[row.bytes[1] & 0x7F] = row.bytes[2] & 0x7F;
    if (ParamTracker::reads(MidiBytes(row.bytes))) {
      if (auto meaning = params_.feed(row.source, row.seq, MidiBytes(row.bytes))) {
        row.param = meaning->reading;
        if (meaning->completes && completeRow(*meaning->completes, meaning->reading, rows))
          updatedSeqs_.push_back(*meaning->completes);
      }
    }

    // Destination: the one the event names (a sent message), by its name;
    // else where the routes of its source took it on its channel.
    std::string destination;
    if (!e.destination.empty()) destination = resolveName(std::string_view(e.destination));
    if (destination.empty()) destination = routeTargetFor(e.source, e.channel);
    row.destination = pool_.intern(destination);
    rows.push_back(std::move(row));
  }
}

// Expects rows oldest first, as collectRows appends them; pushing each to the front leaves the
// newest on top.
void MonitorState::publishRows(std::vector<MonitorRow>& rows) {
  if (rows.empty()) return;

  // Only the newest rows of a huge batch can stay.
  const std::size_t limit = frozen_ ? kPendingLimit : kLiveLimit;
  // With a limit of 100 and 130 rows, the first 30, which are the oldest, would be skipped.
  const std::size_t skip = rows.size() > limit ? rows.size() - limit : 0;
  if (frozen_) {
    for (std::size_t i = skip; i < rows.size(); ++i) pending_.push_front(std::move(rows[i]));
    if (pending_.size() > kPendingLimit) pending_.resize(kPendingLimit);
    return;
  }
  for (std::size_t i = skip; i < rows.size(); ++i) events_.push_front(std::move(rows[i]));
  numberTop(rows.size() - skip);
  prepended_.emit(rows.size() - skip);
  trimEvents();
}

void MonitorState::trackClock(TextId source, const RecordedEvent& e) {
  const bool isClock = !e.raw.empty() && (e.raw.front() & 0xFF) == 0xF8;
  auto it = portClocks_.find(source);
  if (!isClock) {
    // deltaMs is the time since the port's previous message of any kind.
    if (it != portClocks_.end() && it->second.counting && e.deltaMs > 0)
      it->second.sinceClock += e.deltaMs;
    return;
  }
  PortClock& clock = it != portClocks_.end() ? it->second : portClocks_[source];
  double interval = clock.sinceClock + std::max(0.0, e.deltaMs);
  if (clock.clockNs && e.timeNs) interval = static_cast<double>(*e.timeNs - *clock.clockNs) / 1e6;
  clock.clockNs = e.timeNs;
  if (clock.counting && interval > 0) {
    clock.intervals.push_back(interval);
    while (clock.intervals.size() > kClockWindow) clock.intervals.pop_front();
  }
  clock.sinceClock = 0;
  clock.counting = true;
  clockPort_ = source;
  lastClockAt_ = std::chrono::steady_clock::now();
}

const std::deque<double>& MonitorState::clockIntervals() const {
  // Lets the method return a reference even when no port has sent a clock.
  static const std::deque<double> none;
  auto it = portClocks_.find(clockPort_);
  return it != portClocks_.end() ? it->second.intervals : none;
}

std::optional<double> MonitorState::tempo(std::chrono::steady_clock::time_point now) const {
  // After two seconds without a clock the kept intervals no longer count as a current tempo.
  if (!lastClockAt_ || now - *lastClockAt_ > std::chrono::seconds(2)) return std::nullopt;
  const auto& intervals = clockIntervals();
  const std::vector<double> list(intervals.begin(), intervals.end());
  return clockBpm(list);
}

// Both bounds are events that did arrive: after = 7 and next = 10 give n = 2, logged as #8 to #9.
void MonitorState::noteMissed(std::int64_t after, std::int64_t next) {
  const std::int64_t n = next - after - 1;
  missed_ += n;
  AppLog& log = log_ ? *log_ : AppLog::instance();
  log.add("monitor", n == 1 ? fmt::format("missed 1 event: #{} never arrived", after + 1)
                            : fmt::format("missed {} events: #{} to #{} never arrived", n,
                                          after + 1, next - 1));
}

void MonitorState::clearAll() {
  resetting_.emit();
  events_.clear();
  pending_.clear();
  reset_.emit();
  portClocks_.clear();
  clockPort_ = 0;
  activeNotes_.clear();
  ccValues_.clear();
  params_.reset();
  lastClockAt_.reset();
  stats_.reset();
  missed_ = 0;
  // The engine empties its own store: the next number received says nothing
  // about losses.
  seqBaseline_ = false;
  ++generation_;
  clearPending_ = true;
  ++clearsRunning_;
  const bool hadSelection = selectedRow_.has_value();
  selectedRow_.reset();
  liveData_.emit();
  if (hadSelection) selection_.emit();
}

// Ends one clear. When two overlap, the first call leaves clearsRunning_ at 1 and clearPending_
// true, and the second lowers both. The generation moves at the start and the end of a clear,
// which sets results stamped in between apart from later ones.
void MonitorState::clearFinished() {
  ++generation_;
  if (clearsRunning_ > 0) --clearsRunning_;
  clearPending_ = clearsRunning_ > 0;
}

// ---- Port names --------------------------------------------------------------

void MonitorState::setPortNames(const std::vector<PortInfo>& inputs,
                                const std::vector<PortInfo>& outputs) {
  for (const auto& p : inputs) portNames_[p.id.value] = p.name;
  for (const auto& p : outputs) portNames_[p.id.value] = p.name;
  for (auto* rows : {&events_, &pending_}) {
    for (MonitorRow& row : *rows)
      if (row.sourceName == 0) row.sourceName = knownSourceName(row);
  }
  names_.emit();
}

TextId MonitorState::knownSourceName(const MonitorRow& row) {
  auto it = portNames_.find(pool_.text(row.source));
  return it != portNames_.end() ? pool_.intern(it->second) : TextId{0};
}

std::string MonitorState::resolveName(std::string_view id) const {
  auto it = portNames_.find(std::string(id));
  return it != portNames_.end() ? it->second : std::string(id);
}


// Hands out an unnamed id once and marks it as tried, so a port whose name cannot be found does
// not come up at each call.
std::vector<std::string> MonitorState::takeUntriedPortIds(const std::set<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (id.empty() || portNames_.count(id) || triedPortIds_.count(id)) continue;
    triedPortIds_.insert(id);
    out.push_back(id);
  }
  return out;
}

// Ids still without a name stay marked; named ones need no mark, as takeUntriedPortIds passes over
// them anyway.
void MonitorState::forgetNamedTriedIds() {
  std::erase_if(triedPortIds_, [this](const std::string& id) { return portNames_.count(id) > 0; });
}

// Builds 17 joined texts per source: slots 0 to 15 for the channels, 16 for messages without one.
// If a source goes to Synth on channel 0 only and then to Loop unfiltered, slots 0 and 16 read
// "Synth, Loop" and slot 1 reads "Loop". Names are resolved here, so a later rename shows only
// after routes arrive again.
void MonitorState::updateRouteTargets(const std::vector<RouteInfo>& routes) {
  std::map<std::string, Targets> targets;
  for (const auto& r : routes) {
    if (!r.enabled) continue;
    const std::string name = resolveName(std::string_view(r.target.value));
    Targets& t = targets[r.source.value];
    auto append = [&](std::string& joined) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    };
    // A channel filter lets a channel message through only on its channels;
    // messages without a channel pass every filter.
    for (int ch = 0; ch < 16; ++ch) {
      if (r.channels.empty() ||
          std::find(r.channels.begin(), r.channels.end(), ch) != r.channels.end())
        append(t[static_cast<std::size_t>(ch)]);
    }
    append(t[16]);
  }
  if (targets != routeTargets_) routeTargets_ = std::move(targets);
}

std::string MonitorState::routeTargetFor(std::string_view source,
                                         std::optional<int> channel) const {
  auto it = routeTargets_.find(std::string(source));
  if (it == routeTargets_.end()) return {};
  // A channel outside 0 to 15 is treated like none, which keeps the index within the slots.
  const std::size_t slot =
      channel && *channel >= 0 && *channel < 16 ? static_cast<std::size_t>(*channel) : 16;
  return it->second[slot];
}

// ---- Texts ------------------------------------------------------------------------

void MonitorState::setDisplayPreferences(bool middleC3, bool programFromOne,
                                         bool zeroVelocityAsNoteOff) {
  if (middleC3 == middleC3_ && programFromOne == programFromOne_ &&
      zeroVelocityAsNoteOff == zeroVelocityAsNoteOff_)
    return;
  middleC3_ = middleC3;
  programFromOne_ = programFromOne;
  zeroVelocityAsNoteOff_ = zeroVelocityAsNoteOff;
  ++textStamp_;
}

namespace {
void makeTexts(const MonitorRow& row, std::uint32_t stamp, bool middleC3, bool programFromOne,
               bool zeroVelocityAsNoteOff) {
  if (row.textStamp == stamp) return;
  const MidiBytes bytes(row.bytes);
  // A Note Off that came as a Note On of velocity 0 (9n) reads as that when
  // asked to.
  const bool asReceived = !zeroVelocityAsNoteOff && row.type == EventKind::noteOff &&
                          (row.firstByte() & 0xF0) == 0x90;
  row.label = eventLabel(asReceived ? std::string_view("note_on") : row.kind(), bytes);
  // A SysEx row (an MTC full frame) keeps its own name and length; its
  // meaning shows in the live view and the detail pane.
  if (row.param && row.type != EventKind::sysex)
    row.details = paramText(*row.param, programFromOne);
  else
    row.details = describeEvent(
      row.kind(), bytes, middleC3,
      row.note ? std::optional<std::int64_t>(*row.note) : std::nullopt, programFromOne,
      row.velocity ? std::optional<std::int64_t>(*row.velocity) : std::nullopt);
  row.textStamp = stamp;
}
}  // namespace

const std::string& MonitorState::label(const MonitorRow& row) const {
  makeTexts(row, textStamp_, middleC3_, programFromOne_, zeroVelocityAsNoteOff_);
  return row.label;
}

const std::string& MonitorState::details(const MonitorRow& row) const {
  makeTexts(row, textStamp_, middleC3_, programFromOne_, zeroVelocityAsNoteOff_);
  return row.details;
}

std::string MonitorState::hex(const MonitorRow& row) const {
  return hexBytes(MidiBytes(row.bytes));
}

std::string MonitorState::time(const MonitorRow& row) const {
  return clockTime(row.arrivedAt, timeMicros_);
}

std::string MonitorState::fullTime(const MonitorRow& row) {
  if (!row.arrivedAt) return {};
  std::string iso = isoDateTime(*row.arrivedAt);
  const std::size_t t = iso.find('T');
  if (t == std::string::npos) return iso;
  return iso.substr(0, t) + " " + clockTime(row.arrivedAt, true);
}

std::string MonitorState::eventLine(const MonitorRow& row) const {
  return eventLineText(time(row), sourceName(row), destination(row), row.channel, label(row),
                       details(row), hex(row));
}

// ---- Selection -----------------------------------------------------------------

void MonitorState::select(std::optional<std::uint64_t> rowId) {
  // The id is not checked against the list; selectedEvent returns null for one that is not there.
  if (rowId == selectedRow_) return;
  selectedRow_ = rowId;
  selection_.emit();
}

// The pointer leads into the list, so it must not be kept across a change to it.
const MonitorRow* MonitorState::selectedEvent() const {
  return selectedRow_ ? findRow(*selectedRow_) : nullptr;
}

void MonitorState::clearSelectionIfGone() {
  // Goes through select so that listeners learn the selection has ended.
  if (selectedRow_ && !findRow(*selectedRow_)) select(std::nullopt);
}

}  // namespace qvr::ui
