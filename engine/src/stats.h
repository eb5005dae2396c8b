// Stats — captured events per input port and per EventClass.
// No locking of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/src/event.h"

namespace qvr {

struct PortState {
  // Number of events recorded for the port; equals the sum of `kinds`.
  uint64_t count = 0;
  // Events per class, indexed by EventClass. A class is "present" once it has
  // been counted, that is when its entry is not 0.
  std::array<uint64_t, kEventClassCount> kinds{};

  uint64_t kind(EventClass c) const { return kinds[static_cast<size_t>(c)]; }
  bool has_kind(EventClass c) const { return kind(c) != 0; }
  // The present classes with their counts, as a map.
  std::map<EventClass, uint64_t> kind_map() const;

  bool operator==(const PortState&) const = default;
};

class Stats {
 public:
  // Counts one event: creates the port's state if new, adds 1 to the class
  // entry and to `count`.
  void record(const PortId& port, EventClass cls);
  // The port's state, created empty if the port is new (for callers that count
  // many events of one port: record(port, c) is ++kinds[c], ++count on it).
  PortState& entry(const PortId& port) { return ports_[port]; }
  // Copy of the port's state; absent for a port without recorded events.
  std::optional<PortState> snapshot(const PortId& port) const;
  // Ids of all ports with recorded events, in no particular order.
  std::vector<PortId> ports() const;
  // Removes all ports (the pipeline's reset_stats).
  void clear();

  // Every port's state (for the facade's totals).
  const std::unordered_map<PortId, PortState>& port_states() const { return ports_; }
  // Sum of `count` over all ports.
  uint64_t total() const;
  // Per class, the sum over all ports.
  std::array<uint64_t, kEventClassCount> totals_by_class() const;

 private:
  std::unordered_map<PortId, PortState> ports_;
};

}  // namespace qvr
