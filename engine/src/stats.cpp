// Traffic statistics.
#include "engine/src/stats.h"

namespace qvr {

// Keeps a fixed array of counters per port and derives maps, copies and totals from it on each
// call, so a total costs a pass over all ports.
std::map<EventClass, uint64_t> PortState::kind_map() const {
  std::map<EventClass, uint64_t> out;
  for (size_t i = 0; i < kEventClassCount; ++i) {
    if (kinds[i] != 0) out.emplace(kAllEventClasses[i], kinds[i]);
  }
  return out;
}

void Stats::record(const PortId& port, EventClass cls) {
  PortState& st = entry(port);
  // Both counters move together, which keeps count equal to the sum of kinds.
  ++st.kinds[static_cast<size_t>(cls)];
  ++st.count;
}

std::optional<PortState> Stats::snapshot(const PortId& port) const {
  // Using find, unlike entry(), avoids creating a state for a port that was merely asked about.
  auto it = ports_.find(port);
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

std::vector<PortId> Stats::ports() const {
  std::vector<PortId> out;
  out.reserve(ports_.size());
  for (const auto& [id, st] : ports_) out.push_back(id);
  return out;
}

void Stats::clear() {
  ports_.clear();
}

uint64_t Stats::total() const {
  uint64_t sum = 0;
  for (const auto& [id, st] : ports_) sum += st.count;
  return sum;
}

std::array<uint64_t, kEventClassCount> Stats::totals_by_class() const {
  std::array<uint64_t, kEventClassCount> sum{};
  for (const auto& [id, st] : ports_) {
    for (size_t i = 0; i < kEventClassCount; ++i) sum[i] += st.kinds[i];
  }
  return sum;
}

}  // namespace qvr
