/*
 * Searches breadth-first from dest for a way back to sender that takes at least one route, then
 * rebuilds the ports of that cycle from a map of predecessors.
 */
#include "engine/src/graph_loop.h"

#include <deque>
#include <map>

namespace qvr {

std::optional<std::vector<PortId>> loop_through_routes(const PortId& sender, const PortId& dest,
                                                       const std::vector<PortEdge>& routes,
                                                       const std::vector<PortEdge>& links) {
  // Breadth-first over (port, whether a route was taken on the way there),
  // from dest; the goal is sender reached after a route.
  struct Step {
    PortId port;
    bool via_route;
    bool operator<(const Step& o) const {
      return via_route != o.via_route ? via_route < o.via_route : port < o.port;
    }
  };
  std::multimap<PortId, std::pair<PortId, bool>> next;
  for (const auto& [from, to] : routes) next.emplace(from, std::make_pair(to, true));
  for (const auto& [from, to] : links) next.emplace(from, std::make_pair(to, false));

  std::map<Step, Step> came_from;
  // No route is taken yet, so sender equal to dest is not a cycle by itself.
  const Step start{dest, false};
  came_from.emplace(start, start);
  std::deque<Step> queue{start};
  while (!queue.empty()) {
    const Step at = queue.front();
    queue.pop_front();
    if (at.port == sender && at.via_route) {
      std::vector<PortId> cycle;
      for (Step s = at;; s = came_from.at(s)) {
        cycle.insert(cycle.begin(), s.port);
        // The start is its own predecessor, so the walk back must stop here. With a route B to A,
        // sender A and dest B give A, B, A.
        if (s.port == start.port && !s.via_route) break;
      }
      cycle.insert(cycle.begin(), sender);
      return cycle;
    }
    const auto [lo, hi] = next.equal_range(at.port);
    for (auto it = lo; it != hi; ++it) {
      const Step to{it->second.first, at.via_route || it->second.second};
      // Only the first arrival at a port and flag pair is queued, which ends the search on cyclic
      // graphs.
      if (came_from.emplace(to, at).second) queue.push_back(to);
    }
  }
  return std::nullopt;
}

}  // namespace qvr
