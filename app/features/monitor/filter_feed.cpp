#include "app/features/monitor/filter_feed.h"

#include <algorithm>
#include <vector>

namespace qvr::ui {

FilterFeed::FilterFeed(MonitorState& state, EventFilter& filter) : state_(state), filter_(filter) {
  filter_.setResolveName(
      [this](const std::string& id) { return state_.resolveName(std::string_view(id)); });
  filter_.setDisplayOptions(state_.middleC3(), state_.programFromOne());
  // The state and the filter are members of the same panel, the feed among
  // them: the connections end with the state's signals.
  state_.signalPrepended().connect(sigc::mem_fun(*this, &FilterFeed::prepended));
  state_.signalTrimming().connect([this](std::size_t from) { filter_.trimTo(from); });
  state_.signalReset().connect(sigc::mem_fun(*this, &FilterFeed::reset));
  state_.signalNames().connect([this] { filter_.portNamesChanged(); });
  state_.signalRowsUpdated().connect([this](const std::vector<std::int64_t>& seqs) {
    if (!filter_.mirroring()) return;
    std::vector<std::pair<std::int64_t, std::optional<ParamReading>>> changed;
    for (std::int64_t seq : seqs)
      if (const MonitorRow* row = state_.findEvent(seq)) changed.emplace_back(seq, row->param);
    filter_.meaningsChanged(changed);
  });
  // While no filter is active the filter keeps no records (and the list's
  // changes cost it nothing); it asks for the whole list when one is turned
  // on.
  filter_.setListSource([this] { return newest(state_.events().size()); });
}

FilterFeed::~FilterFeed() {
  filter_.setListSource({});
}

std::vector<RecordedEvent> FilterFeed::newest(std::size_t n) const {
  const auto& events = state_.events();
  n = std::min(n, events.size());
  std::vector<RecordedEvent> newestFirst;
  newestFirst.reserve(n);
  for (std::size_t i = 0; i < n; ++i) newestFirst.push_back(state_.toRecordedEvent(events[i]));
  return newestFirst;
}

void FilterFeed::prepended(std::size_t n) {
  if (filter_.mirroring()) filter_.prependRange(newest(n));
}

void FilterFeed::reset() {
  if (filter_.mirroring())
    filter_.assign(newest(state_.events().size()));
  else
    filter_.clear();
}

}  // namespace qvr::ui
