// The loop check for a connection made between two ports outside the route
// table: whether it would close a cycle that runs through at least one of the
// engine's own routes. Cycles made of other programs' connections alone are
// theirs to make.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "engine/src/event.h"

namespace qvr {

using PortEdge = std::pair<PortId, PortId>;

// The ports of a cycle sender → dest → … → sender that the new connection
// sender → dest would close, taking at least one edge of `routes` (the other
// edges, `links`, are connections that exist already and loopback pairs);
// nothing when there is none.
std::optional<std::vector<PortId>> loop_through_routes(const PortId& sender, const PortId& dest,
                                                       const std::vector<PortEdge>& routes,
                                                       const std::vector<PortEdge>& links);

}  // namespace qvr
