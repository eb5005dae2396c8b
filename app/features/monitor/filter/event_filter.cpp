/*
 * Decides which recorded events a list shows, and keeps that answer current as events arrive and
 * settings change. Setters return early when nothing changes, otherwise they end in
 * settingsChanged(), which brings the records in line, recomputes what passes and then signals.
 * Arriving events go through makeRow() and insertFront(), which test just the new rows. Rows and
 * the list of passing ones are tied by serial numbers that stay fixed while positions shift, and
 * an epoch counter marks which cached search texts are stale.
 */
#include "app/features/monitor/filter/event_filter.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "app/core/event_search.h"
#include "app/core/midi_display.h"

namespace qvr::ui {

// ---- EventFilter

EventFilter::EventFilter() {
  // A default bitset is all zeros, which would hide everything and count as two active filters.
  channels_.set();
  types_.set();
  resolve_ = [](const std::string& id) { return id; };
}

// The order matters: followActivity() may create the records that recompute() tests, and both
// finish before any listener runs, so handlers can query the new result at once.
void EventFilter::settingsChanged() {
  followActivity();
  recompute();
  settingsChanged_.emit();
  changed_.emit();
}

void EventFilter::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  // Expansion has no influence on what passes, so nothing is recomputed and changed_ stays silent.
  settingsChanged_.emit();
}

void EventFilter::setSearchText(std::string_view text) {
  std::string search = normalizeSearch(text);
  // Compared after normalizing, so edits that lead to the same search cost no recompute and emit
  // nothing.
  if (search == search_) return;
  search_ = std::move(search);
  settingsChanged();
}

bool EventFilter::channelShown(int channel) const {
  // Channel 10 on screen is bit 9. Numbers outside 1-16 read as not shown.
  return channel >= 1 && channel <= 16 && channels_[static_cast<std::size_t>(channel - 1)];
}

void EventFilter::setChannelShown(int channel, bool shown) {
  // The range check has to come first: for channel 0, channelShown() is false, so a request to
  // show it would otherwise reach the bitset with a wrapped index.
  if (channel < 1 || channel > 16 || channelShown(channel) == shown) return;
  channels_[static_cast<std::size_t>(channel - 1)] = shown;
  settingsChanged();
}

void EventFilter::setAllChannels(bool shown) {
  if (shown ? channels_.all() : channels_.none()) return;
  if (shown)
    channels_.set();
  else
    channels_.reset();
  settingsChanged();
}

bool EventFilter::typeShown(EventType type) const {
  return types_[static_cast<std::size_t>(type)];
}

void EventFilter::setTypeShown(EventType type, bool shown) {
  if (typeShown(type) == shown) return;
  types_[static_cast<std::size_t>(type)] = shown;
  settingsChanged();
}

std::optional<std::string> EventFilter::columnFilter(FilterColumn column) const {
  auto it = columns_.find(column);
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

void EventFilter::setColumnFilter(FilterColumn column, std::string value) {
  auto it = columns_.find(column);
  if (value.empty()) {
    if (it == columns_.end()) return;
    columns_.erase(it);
  } else {
    if (it != columns_.end() && it->second == value) return;
    columns_[column] = std::move(value);
  }
  // recompute() reads the cached flags of the values, not columns_, so they must be refreshed
  // before settingsChanged().
  updateColumnPasses();
  settingsChanged();
}

int EventFilter::activeFilterCount() const {
  // A channel or type set counts once however many entries are off: a source filter, three hidden
  // channels and a search give 1 + 1 + 0 + 1 = 3.
  return static_cast<int>(columns_.size()) + (channels_.all() ? 0 : 1) + (types_.all() ? 0 : 1) +
         (search_.empty() ? 0 : 1);
}

void EventFilter::clearAllFilters() {
  if (!hasActiveFilters()) return;
  channels_.set();
  types_.set();
  search_.clear();
  columns_.clear();
  updateColumnPasses();
  settingsChanged();
}

void EventFilter::setResolveName(std::function<std::string(const std::string&)> resolve) {
  // An empty function is replaced by the identity, since calling an empty std::function throws.
  resolve_ = resolve ? std::move(resolve) : [](const std::string& id) { return id; };
  portNamesChanged();
}

void EventFilter::portNamesChanged() {
  // Advancing the epoch first makes texts built earlier compare as older. A text built at epoch 1
  // is stale once its source has changedAt 2, while rows of sources whose name stayed the same
  // keep theirs.
  const std::uint32_t now = ++epoch_;
  bool any = false;
  for (auto& v : sources_) {
    std::string name = resolve_(v.text);
    if (name == v.name) continue;
    v.name = std::move(name);
    v.changedAt = now;
    any = true;
  }
  if (!any) return;
  updateColumnPasses();
  // Names matter to the result only through the search text or the source filter; destinations are
  // compared by their own text.
  if (!search_.empty() || columns_.count(FilterColumn::source)) {
    recompute();
    changed_.emit();
  }
}

void EventFilter::setDisplayOptions(bool middleC3, bool programFromOne) {
  if (middleC3 == middleC3_ && programFromOne == programFromOne_) return;
  middleC3_ = middleC3;
  programFromOne_ = programFromOne;
  displayChangedAt_ = ++epoch_;
  if (!search_.empty()) {
    recompute();
    changed_.emit();
  }
}

// ---- Records

void EventFilter::setListSource(std::function<std::vector<RecordedEvent>()> source) {
  source_ = std::move(source);
  if (!source_) {
    // From now on the records follow prepend() and the rest, starting
    // empty.
    dropAll();
    mirroring_ = true;
    return;
  }
  // Also makes a new source replace the records of a previous one while a filter is active: the
  // flag starts false, so followActivity() drops and rebuilds them.
  mirroring_ = !hasActiveFilters();  // so that followActivity() sees a change
  followActivity();
  recompute();
}

void EventFilter::followActivity() {
  if (!source_) return;
  const bool active = hasActiveFilters();
  // Acts only on the change between no filter and some filter; moving from one active filter to
  // two keeps the existing records.
  if (active == mirroring_) return;
  mirroring_ = active;
  dropAll();
  if (!active) return;
  std::vector<Row> rows;
  for (const RecordedEvent& e : source_()) rows.push_back(makeRow(e));
  insertFront(std::move(rows), kNoLimit);
}

// Returns the table index of a text, adding it on first sight, so each distinct source id is
// resolved once instead of once per event. Indexes stay valid until dropAll(), because entries are
// not removed when their last row goes.
std::uint32_t EventFilter::intern(std::vector<Value>& table,
                                  std::unordered_map<std::string, std::uint32_t>& index,
                                  const std::string& text, bool isSource) {
  auto it = index.find(text);
  if (it != index.end()) return it->second;
  Value v;
  v.text = text;
  v.name = isSource ? resolve_(text) : text;
  v.changedAt = epoch_;
  const auto column = isSource ? FilterColumn::source : FilterColumn::destination;
  auto filter = columns_.find(column);
  // A new value takes its flag from the filter in force now; updateColumnPasses() only runs when
  // filters or names change.
  v.passes = filter == columns_.end() || v.name == filter->second;
  const auto id = static_cast<std::uint32_t>(table.size());
  table.push_back(std::move(v));
  index.emplace(text, id);
  return id;
}

// Does the string comparison once per distinct value, leaving passes() a flag to read per row.
void EventFilter::updateColumnPasses() {
  auto source = columns_.find(FilterColumn::source);
  for (auto& v : sources_) v.passes = source == columns_.end() || v.name == source->second;
  auto destination = columns_.find(FilterColumn::destination);
  for (auto& v : destinations_)
    v.passes = destination == columns_.end() || v.name == destination->second;
}

EventFilter::Row EventFilter::makeRow(const RecordedEvent& e) {
  Row row;
  row.seq = e.seq;
  row.kind = e.type;
  if (e.type == EventKind::unknown) row.kindName = e.kind;
  // Stored channels are 0-15. One outside that range becomes kOtherChannel, which also keeps the
  // narrowing cast within range; an event without a channel keeps kNoChannel.
  if (e.channel) row.channel = *e.channel >= 0 && *e.channel <= 15
                                   ? static_cast<std::int8_t>(*e.channel)
                                   : kOtherChannel;
  row.note = e.note;
  row.velocity = e.velocity;
  row.raw = e.raw;
  row.param = e.param;
  row.type = eventTypeOf(e);
  row.source = intern(sources_, sourceIndex_, e.source, true);
  row.destination = intern(destinations_, destinationIndex_, e.destination, false);
  // The use counts rise here, not in insertFront(), and dropOldest() lowers them, so every row
  // made must also be inserted.
  ++sources_[row.source].rows;
  ++destinations_[row.destination].rows;
  row.hex = hexBytes(row.raw);
  // The search text is made when a search first needs it (see passes()).
  if (!search_.empty()) buildText(row);
  return row;
}

void EventFilter::buildText(Row& row) {
  const std::string_view kind =
      row.kind == EventKind::unknown ? std::string_view(row.kindName) : eventKindName(row.kind);
  row.text = eventSearchText(kind, row.raw, row.note, row.velocity, middleC3_, programFromOne_,
                             sources_[row.source].name, destinations_[row.destination].name,
                             row.param ? &*row.param : nullptr);
  row.builtAt = epoch_;
}

// Records the new readings by seq and skips seqs that have no row. Without a search the texts stay
// stale until one needs them.
void EventFilter::meaningsChanged(
    const std::vector<std::pair<std::int64_t, std::optional<ParamReading>>>& changed) {
  bool any = false;
  for (const auto& [seq, param] : changed) {
    auto it = serialOfSeq_.find(seq);
    // Guards the unsigned subtraction below, which would wrap for a serial above the front one.
    if (it == serialOfSeq_.end() || it->second > frontSerial_) continue;
    const std::size_t at = static_cast<std::size_t>(frontSerial_ - it->second);
    if (at >= rows_.size()) continue;
    rows_[at].param = param;
    // Zero means never built, as epochs start at 1, so passes() makes the text again.
    rows_[at].builtAt = 0;
    any = true;
  }
  if (!any || search_.empty()) return;
  recompute();
  changed_.emit();
}

void EventFilter::insertFront(std::vector<Row> newestFirst, std::size_t limit) {
  // Walks the batch from its oldest row so the newest ends up in front: seqs 5, 4, 3 are pushed as
  // 3, 4, 5. The limit applies afterwards, so a batch longer than it loses its own oldest rows.
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    rows_.push_front(std::move(*it));
    ++frontSerial_;
    serialOfSeq_[rows_.front().seq] = frontSerial_;
    if (passes(rows_.front())) visible_.push_front(frontSerial_);
  }
  while (rows_.size() > limit) dropOldest();
}

void EventFilter::prepend(std::span<const RecordedEvent> newestFirst, std::size_t limit) {
  prependRange(newestFirst, limit);
}

void EventFilter::dropOldest() {
  if (rows_.empty()) return;
  const Row& row = rows_.back();
  --sources_[row.source].rows;
  --destinations_[row.destination].rows;
  // With frontSerial_ 10 and four rows, the oldest has serial 10 - 3 = 7. It must be worked out
  // before the row is popped.
  const std::uint64_t serial = frontSerial_ - (rows_.size() - 1);
  // visible_ runs from high to low serials, so the oldest row can only be its last entry.
  if (!visible_.empty() && visible_.back() == serial) visible_.pop_back();
  // When a seq repeats, the map points at the newer row; comparing serials keeps that entry when
  // the older one goes.
  if (auto it = serialOfSeq_.find(row.seq); it != serialOfSeq_.end() && it->second == serial)
    serialOfSeq_.erase(it);
  rows_.pop_back();
}

// Rows hold indexes into the value tables, so both are emptied together. frontSerial_ keeps
// counting, so serials are not reused.
void EventFilter::dropAll() {
  rows_.clear();
  visible_.clear();
  serialOfSeq_.clear();
  sources_.clear();
  sourceIndex_.clear();
  destinations_.clear();
  destinationIndex_.clear();
}

void EventFilter::trimTo(std::size_t count) {
  if (rows_.size() <= count) return;
  while (rows_.size() > count) dropOldest();
  rowsChanged_.emit();
}

void EventFilter::clear() {
  dropAll();
  rowsChanged_.emit();
}

// ---- What passes

bool EventFilter::passes(Row& row) {
  // An event without a channel skips both branches and is never hidden by a channel filter.
  if (row.channel >= 0) {
    if (!channels_[static_cast<std::size_t>(row.channel)]) return false;
  } else if (row.channel == kOtherChannel && !channels_.all()) {
    // A channel no toggle stands for is hidden by any channel filter.
    return false;
  }
  if (!types_[static_cast<std::size_t>(row.type)]) return false;
  if (!search_.empty()) {
    // Rebuilds the text only for rows that got past channel and type, and only if it is older than
    // the last display change or its source's last rename. This is why the row is taken by
    // non-const reference.
    if (row.builtAt == 0 ||
        row.builtAt < std::max(displayChangedAt_, sources_[row.source].changedAt))
      buildText(row);
    if (!searchMatches(search_, row.hex, row.text)) return false;
  }
  if (!sources_[row.source].passes) return false;
  if (!destinations_[row.destination].passes) return false;
  return true;
}

void EventFilter::recompute() {
  visible_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Front to back gives descending serials, the order that the binary searches and dropOldest()
    // rely on.
    if (passes(rows_[i])) visible_.push_back(frontSerial_ - i);
  }
}

std::vector<std::int64_t> EventFilter::visibleSeqs() const {
  std::vector<std::int64_t> out;
  out.reserve(visible_.size());
  for (std::size_t i = 0; i < visible_.size(); ++i) out.push_back(visibleSeq(i));
  return out;
}

bool EventFilter::isShownAt(std::size_t position) const {
  if (!mirroring_) return true;
  if (position >= rows_.size()) return false;
  const std::uint64_t serial = frontSerial_ - position;
  // With frontSerial_ 10, position 2 is looked up as serial 8; std::greater matches the descending
  // order.
  return std::binary_search(visible_.begin(), visible_.end(), serial, std::greater<>());
}

bool EventFilter::showsSeq(std::int64_t seq) const {
  auto it = serialOfSeq_.find(seq);
  if (it == serialOfSeq_.end()) return false;
  return std::binary_search(visible_.begin(), visible_.end(), it->second, std::greater<>());
}

std::vector<std::string> EventFilter::uniqueValues(FilterColumn column) const {
  std::set<std::string> values;
  // mirroring_ is false only while a list source is set, so source_ can be called here.
  if (!mirroring_) {
    // No records: the list's own values, each distinct one resolved once.
    std::unordered_set<std::string> seen;
    for (const RecordedEvent& e : source_()) {
      const std::string& text = column == FilterColumn::source ? e.source : e.destination;
      if (text.empty() || !seen.insert(text).second) continue;
      std::string name = column == FilterColumn::source ? resolve_(text) : text;
      if (!name.empty()) values.insert(std::move(name));
    }
    return {values.begin(), values.end()};
  }
  const auto& table = column == FilterColumn::source ? sources_ : destinations_;
  for (const auto& v : table) {
    // Values whose rows have all been dropped stay in the table with a count of 0. Ids that
    // resolve to the same name merge in the set.
    if (v.rows == 0 || v.text.empty() || v.name.empty()) continue;
    values.insert(v.name);
  }
  return {values.begin(), values.end()};
}

bool EventFilter::valuePresent(FilterColumn column, std::string_view value) const {
  if (!mirroring_) {
    const auto values = uniqueValues(column);
    // The values come out of a std::set, so they are already in the order this search needs.
    return std::binary_search(values.begin(), values.end(), value);
  }
  const auto& table = column == FilterColumn::source ? sources_ : destinations_;
  return std::any_of(table.begin(), table.end(), [&](const Value& v) {
    return v.rows > 0 && !v.text.empty() && v.name == value;
  });
}

}  // namespace qvr::ui
