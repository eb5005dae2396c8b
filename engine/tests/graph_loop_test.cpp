#include "engine/src/graph_loop.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

using Path = std::vector<PortId>;

struct Case {
  const char* what;
  PortId sender, dest;
  std::vector<PortEdge> routes, links;
  std::optional<Path> cycle;
};

TEST(GraphLoop, ConnectionClosesACycleOnlyThroughARoute) {
  const std::vector<Case> cases = {
      {"route back from dest to sender", "20:0", "30:0", {{"30:0", "20:0"}}, {}, Path{"20:0", "30:0", "20:0"}},
      {"route and existing connection", "20:0", "30:0", {{"40:0", "20:0"}}, {{"30:0", "40:0"}},
       Path{"20:0", "30:0", "40:0", "20:0"}},
      {"loopback pair after the route", "20:0", "30:0", {{"30:0", "50:1"}}, {{"50:1", "50:0"}, {"50:0", "20:0"}},
       Path{"20:0", "30:0", "50:1", "50:0", "20:0"}},
      {"a cycle of connections alone is not ours", "20:0", "30:0", {{"14:0", "99:0"}}, {{"30:0", "20:0"}},
       std::nullopt},
      {"route the other way round", "20:0", "30:0", {{"20:0", "30:0"}}, {}, std::nullopt},
      {"no edges", "20:0", "30:0", {}, {}, std::nullopt},
      {"route off the path", "20:0", "30:0", {{"30:0", "60:0"}}, {{"30:0", "20:0"}}, std::nullopt},
      {"a port to itself through a route", "14:0", "14:0", {{"14:0", "14:0"}}, {}, Path{"14:0", "14:0", "14:0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loop_through_routes(c.sender, c.dest, c.routes, c.links), c.cycle) << c.what;
  }
}

TEST(GraphLoop, PortSeenWithoutARouteIsWalkedAgainAfterOne) {
  // 30:0 reaches the sender at once by a plain connection (no loop of ours),
  // and again after going round through the route 30:0 → 60:0 → 30:0: that
  // second way closes a loop through the route.
  EXPECT_EQ(loop_through_routes("20:0", "30:0", {{"30:0", "60:0"}}, {{"60:0", "30:0"}, {"30:0", "20:0"}}),
            (Path{"20:0", "30:0", "60:0", "30:0", "20:0"}));
}

}  // namespace
}  // namespace qvr
