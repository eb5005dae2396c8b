// Keeps the Monitor's filter (EventFilter) a mirror of the events the list
// shows while a filter is active: what MonitorState puts on top, trims,
// clears or replaces, the filter gets as well; when a filter is turned on,
// the filter takes the whole list from here. It resolves source names
// through the state's port names.
//
// The list model asks the filter about rows while it follows the same
// signals of the state, so the feed must be connected first: construct it
// after the state and before the EventListModel.
#pragma once

#include <sigc++/sigc++.h>

#include <vector>

#include "app/features/monitor/filter/event_filter.h"
#include "app/features/monitor/monitor_state.h"

namespace qvr::ui {

class FilterFeed : public sigc::trackable {
 public:
  FilterFeed(MonitorState& state, EventFilter& filter);
  // The filter, which may outlive the feed, no longer asks it for the list.
  ~FilterFeed();
  FilterFeed(const FilterFeed&) = delete;
  FilterFeed& operator=(const FilterFeed&) = delete;

 private:
  // The newest `n` events of the list (at most all), newest first.
  std::vector<RecordedEvent> newest(std::size_t n) const;
  void prepended(std::size_t n);
  void reset();

  MonitorState& state_;
  EventFilter& filter_;
};

}  // namespace qvr::ui
