// The Monitor's list as a GtkTreeModel: a flat list of pointers to the rows
// of MonitorState::events() that pass the filter, newest first. It holds no
// copies and no per-row values: the view's cell functions read the rows
// themselves, and a tree view in fixed-height mode asks only for the rows
// on screen.
//
// It follows the state: rows put on top of the list are inserted at the top,
// trimmed rows are deleted at the bottom, and a list replaced as a whole (a
// Clear, a new filter) is rebuilt while the view is detached from it.
#pragma once

#include <gtk/gtk.h>
#include <sigc++/sigc++.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <algorithm>
#include <chrono>
#include <optional>

#include "app/features/monitor/monitor_state.h"

namespace qvr::ui {

class EventListModel : public sigc::trackable {
 public:
  // Whether a row is shown, given the row and its position in
  // MonitorState::events() (rows of an opened file may share a seq, their
  // positions never); none shows every row.
  using Filter = std::function<bool(const MonitorRow&, std::size_t position)>;

  explicit EventListModel(MonitorState& state);
  ~EventListModel();
  EventListModel(const EventListModel&) = delete;
  EventListModel& operator=(const EventListModel&) = delete;

  GtkTreeModel* gobj() const;

  // The rows shown, newest first (the filtered events).
  const std::deque<const MonitorRow*>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  const MonitorRow* rowAt(std::size_t index) const {
    return index < rows_.size() ? rows_[index] : nullptr;
  }
  // The row a tree iterator of this model points at.
  const MonitorRow* rowAt(const GtkTreeIter* iter) const;
  // The position of the shown row with that id (MonitorRow::id).
  std::optional<std::size_t> indexOf(std::uint64_t rowId) const;

  // Sets the filter and shows the rows that pass it.
  void setFilter(Filter filter);
  // Applies the filter again (its conditions changed).
  void refilter();
  bool filtered() const { return static_cast<bool>(filter_); }

  // Batches of more rows than this are shown by rebuilding the list instead
  // of inserting row by row.
  static constexpr std::size_t kRebuildAbove = 1000;

  // Emitted around a rebuild: the view lets go of the model before and takes
  // it again after (a view must not walk a list that changes under it).
  sigc::signal<void()>& signalDetach() { return detach_; }
  sigc::signal<void()>& signalAttach() { return attach_; }
  // After every change of the shown rows.
  sigc::signal<void()>& signalChanged() { return changed_; }
  // Before new rows go on top one by one, each with its inserted signal
  // (signalChanged() follows).
  sigc::signal<void()>& signalPrepending() { return prepending_; }

  // A full, unfiltered list that takes new rows on top and loses as many at
  // the bottom keeps its length: when `allowed` says the view holds nothing
  // of its own on the rows (no selection, no cursor below the top, the top
  // in view), the rows are moved down without a structural signal per row,
  // and signalShifted() asks the view to show every row anew. At a thousand
  // rows a second, the inserted and deleted signals were a third of the
  // main thread's work. However many rows come at once: moving pointers
  // costs far less than the view taking the whole list anew.
  void setShiftInPlace(std::function<bool()> allowed) { shiftAllowed_ = std::move(allowed); }
  sigc::signal<void()>& signalShifted() { return shifted_; }

  // Internal: the stamp that iterators of the current state carry.
  int stamp() const { return stamp_; }
  // Internal: the rows the view knows (all but while a long list is being
  // announced).
  std::size_t viewSize() const { return std::min(known_, rows_.size()); }

  // A list of more rows than this, shown anew as a whole (an opened file),
  // reaches the view in steps: this many rows (its top) at once, the rest
  // from the main loop's idle time, kAnnounceChunk rows at a time for at
  // most kAnnounceBudget a step, so that the view's own bookkeeping of a
  // long list never holds the main loop up, on a slow machine too.
  static constexpr std::size_t kAnnounceStep = 2000;
  static constexpr std::size_t kAnnounceChunk = 250;
  static constexpr std::chrono::microseconds kAnnounceBudget{3000};
  bool announcing() const { return announcer_.connected(); }

 private:
  void onPrepended(std::size_t n);
  void onTrimming(std::size_t from);
  void onResetting();
  void onReset();
  void rebuild();
  // Attaches the rebuilt list, a long one in steps.
  void attachInSteps();
  bool announceStep();
  // A change of the rows while a list is being announced: the view takes
  // the list as a whole after it.
  void stopAnnouncing();
  bool passes(const MonitorRow& row, std::size_t position) const {
    return !filter_ || filter_(row, position);
  }
  void insertedAt(int index);
  void deletedAt(int index);

  MonitorState& state_;
  GObject* object_;  // the GtkTreeModel implementation
  std::deque<const MonitorRow*> rows_;
  Filter filter_;
  int stamp_ = 1;
  sigc::signal<void()> detach_;
  sigc::signal<void()> attach_;
  sigc::signal<void()> changed_;
  sigc::signal<void()> prepending_;
  sigc::signal<void()> shifted_;
  std::function<bool()> shiftAllowed_;
  // Rows put on top without signals whose as many rows at the bottom are
  // still to go.
  std::size_t shifting_ = 0;
  std::size_t known_ = static_cast<std::size_t>(-1);
  sigc::connection announcer_;
};

}  // namespace qvr::ui
