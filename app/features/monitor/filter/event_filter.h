// The Monitor's filter: which events of its list are shown.
//
// The filter keeps one small record per event of the list, made once when
// the event arrives: its channel, its type group, its source and destination
// as numbers into small tables of the distinct values, and its search text
// (the hex form and "label details source destination", lower-cased). What
// passes is worked out once per change of the list or of the filter, never
// while drawing; only the records that arrive are looked at when the list
// grows.
//
// The records mirror the Monitor's list exactly (newest first): the panel
// calls prepend() with what it puts at the front, trimTo() when it drops the
// oldest, clear() and assign() when it empties or replaces the list. The
// shown events are then visibleAt(0 … visibleCount()-1), positions into that
// list.
//
// Given the whole list as a source (setListSource), the filter keeps no
// records while no filter is active, when every event passes anyway: the
// list's changes are ignored then, and the records are made from the source
// when a filter is turned on, before what passes is worked out.
#pragma once

#include <sigc++/sigc++.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/core/event_search.h"
#include "app/core/midi_dto.h"

namespace qvr::ui {

enum class FilterColumn : std::uint8_t { source, destination };

class EventFilter {
 public:
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  EventFilter();
  EventFilter(const EventFilter&) = delete;
  EventFilter& operator=(const EventFilter&) = delete;

  // ---- The filter settings. Every change that alters them works out what
  // passes again and emits signalSettingsChanged() and signalChanged().

  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);  // only signalSettingsChanged()

  const std::string& search() const { return search_; }
  // Takes the search field's text (trimmed and lower-cased here).
  void setSearchText(std::string_view text);

  // Channels are 1-16 here, as on screen.
  bool channelShown(int channel) const;
  void setChannelShown(int channel, bool shown);
  bool allChannelsShown() const { return channels_.all(); }
  int shownChannelCount() const { return static_cast<int>(channels_.count()); }
  void setAllChannels(bool shown);

  bool typeShown(EventType type) const;
  void setTypeShown(EventType type, bool shown);
  bool allTypesShown() const { return types_.all(); }

  // The required value of a column, if any.
  std::optional<std::string> columnFilter(FilterColumn column) const;
  // An empty value removes the column's filter ("All").
  void setColumnFilter(FilterColumn column, std::string value);

  // Column filters + 1 for a channel set that is not all 16 + 1 for a type
  // set that is not all 8 + 1 for a search.
  int activeFilterCount() const;
  bool hasActiveFilters() const { return activeFilterCount() > 0; }
  // Back to all channels, all types, no search, no column filters.
  void clearAllFilters();

  // ---- How events read: names of ports and the display settings. A change
  // makes the search texts that depend on it stale; they are made again
  // when a search next needs them.

  // The display name of a port id (the panel's port-name map, the id itself
  // when it has none).
  void setResolveName(std::function<std::string(const std::string&)> resolve);
  // The panel's port names changed: names are resolved again.
  void portNamesChanged();
  void setDisplayOptions(bool middleC3, bool programFromOne);

  // ---- The list's events (newest first).

  // The whole list, newest first, asked for when a filter is turned on (and
  // for a column's choices while none is). Once it is set, records are kept
  // only while a filter is active; what passes while none is, is every event.
  void setListSource(std::function<std::vector<RecordedEvent>()> source);
  // Whether the records follow the list now (prepend() and the rest take
  // effect): always without a list source, else while a filter is active.
  bool mirroring() const { return mirroring_; }

  // Events put at the front of the list, newest first; then, with a limit,
  // the oldest beyond it are dropped (as the list drops them).
  void prepend(std::span<const RecordedEvent> newestFirst, std::size_t limit = kNoLimit);
  template <class Range>
  void prependRange(const Range& newestFirst, std::size_t limit = kNoLimit) {
    if (!mirroring_) return;
    std::vector<Row> rows;
    for (const RecordedEvent& e : newestFirst) rows.push_back(makeRow(e));
    insertFront(std::move(rows), limit);
    rowsChanged_.emit();
  }
  // Replaces every event (an opened file, a rebuilt list).
  template <class Range>
  void assign(const Range& newestFirst) {
    dropAll();
    prependRange(newestFirst);
  }
  // Keeps the newest `count` events.
  void trimTo(std::size_t count);
  void clear();

  // ---- What passes. Without records (a list source and no active filter)
  // every event passes: isShownAt() says so, the rest count no events.

  std::size_t total() const { return rows_.size(); }
  std::size_t visibleCount() const { return visible_.size(); }
  // The list position (0 = newest) of the i-th shown event.
  std::size_t visibleAt(std::size_t i) const {
    return static_cast<std::size_t>(frontSerial_ - visible_[i]);
  }
  std::int64_t visibleSeq(std::size_t i) const { return rows_[visibleAt(i)].seq; }
  // The seqs of the shown events, newest first.
  std::vector<std::int64_t> visibleSeqs() const;
  // Whether the event at a list position is shown.
  bool isShownAt(std::size_t position) const;
  // Whether the list's event with that seq is shown (false when the list
  // holds none with it). For a list model that asks row by row.
  bool showsSeq(std::int64_t seq) const;

  // The choices of a column's value filter, worked out now: the resolved
  // source names (or destinations) of the list's events, non-empty, unique,
  // sorted by plain text comparison.
  std::vector<std::string> uniqueValues(FilterColumn column) const;
  // Whether some event of the list has that value in that column.
  bool valuePresent(FilterColumn column, std::string_view value) const;

  // The events with these seqs now mean `param` (a later message completed
  // their value): their search texts are made again.
  void meaningsChanged(const std::vector<std::pair<std::int64_t, std::optional<ParamReading>>>& rows);

  // The settings changed (the filter bar follows them).
  sigc::signal<void()>& signalSettingsChanged() { return settingsChanged_; }
  // What passes changed for a change of the settings or of names (the list
  // redraws). The list's own prepend/trim/clear/assign do not emit it.
  sigc::signal<void()>& signalChanged() { return changed_; }
  // The list's events changed (prepend, trimTo, clear, assign): the column
  // value filters check whether their value is still there.
  sigc::signal<void()>& signalRowsChanged() { return rowsChanged_; }

 private:
  static constexpr std::int8_t kNoChannel = -1;
  static constexpr std::int8_t kOtherChannel = -2;  // a channel outside 0-15 (from a file)

  struct Row {
    std::int64_t seq = 0;
    EventKind kind = EventKind::unknown;
    EventType type = EventType::system;
    std::int8_t channel = kNoChannel;
    std::optional<int> note;
    std::optional<int> velocity;
    std::uint32_t source = 0;       // into sources_
    std::uint32_t destination = 0;  // into destinations_
    std::uint32_t builtAt = 0;      // when `text` was made (0: never)
    std::string kindName;           // only for kinds this version does not know
    std::optional<ParamReading> param;  // what it means as a parameter
    Bytes raw;
    std::string hex;   // lower-case hex form of the bytes
    std::string text;  // "label details source destination", lower-cased
  };
  struct Value {
    std::string text;       // the id (sources) or the destination text
    std::string name;       // sources: the resolved display name; else the text
    std::uint32_t rows = 0;  // events of the list that carry it
    std::uint32_t changedAt = 0;
    bool passes = true;     // under the column's filter
  };

  Row makeRow(const RecordedEvent& event);
  void insertFront(std::vector<Row> newestFirst, std::size_t limit);
  void dropOldest();
  void dropAll();
  std::uint32_t intern(std::vector<Value>& table, std::unordered_map<std::string, std::uint32_t>& index,
                       const std::string& text, bool isSource);
  void updateColumnPasses();
  bool passes(Row& row);
  void buildText(Row& row);
  void recompute();
  void settingsChanged();
  // Starts or stops keeping records as filters come and go (list source set).
  void followActivity();

  // Settings.
  bool expanded_ = false;
  std::string search_;
  std::bitset<16> channels_;
  std::bitset<kEventTypeCount> types_;
  std::map<FilterColumn, std::string> columns_;
  bool middleC3_ = false;
  bool programFromOne_ = false;
  std::function<std::string(const std::string&)> resolve_;
  std::function<std::vector<RecordedEvent>()> source_;
  bool mirroring_ = true;

  // Records, newest first; row i has serial frontSerial_ - i.
  std::deque<Row> rows_;
  std::uint64_t frontSerial_ = 0;
  // Serials of the rows that pass, newest first.
  std::deque<std::uint64_t> visible_;
  // seq → serial of the row holding it (the newest, should a file repeat one).
  std::unordered_map<std::int64_t, std::uint64_t> serialOfSeq_;

  std::vector<Value> sources_;
  std::unordered_map<std::string, std::uint32_t> sourceIndex_;
  std::vector<Value> destinations_;
  std::unordered_map<std::string, std::uint32_t> destinationIndex_;
  std::uint32_t epoch_ = 1;          // advances with every change that makes texts stale
  std::uint32_t displayChangedAt_ = 0;

  sigc::signal<void()> settingsChanged_;
  sigc::signal<void()> changed_;
  sigc::signal<void()> rowsChanged_;
};

}  // namespace qvr::ui
