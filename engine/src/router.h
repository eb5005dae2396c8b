// Router and loop check — the ordered route table, the per-event
// routing with channel filter and transposition, and the refusal of tables in
// which enabled routes form a cycle. No locking of its own: the facade changes
// a copy of the active table and installs it only when the change succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/event.h"
#include "engine/src/result.h"

namespace qvr {

struct RouterError {
  enum class Kind : uint8_t { DuplicateId, Loop, NotFound };
  Kind kind = Kind::NotFound;
  // The route id (DuplicateId, NotFound) or the loop description (Loop).
  std::string detail;

  static RouterError duplicate_id(std::string id) { return {Kind::DuplicateId, std::move(id)}; }
  static RouterError loop(std::string description) { return {Kind::Loop, std::move(description)}; }
  static RouterError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }

  // "duplicate route id: <id>", "loop detected: <description>",
  // "route not found: <id>".
  std::string display() const;

  bool operator==(const RouterError&) const = default;
};

using RouterResult = Result<void, RouterError>;

struct RouteFilter {
  // Channels 0..15 that pass; absent means every channel passes; an empty set
  // blocks every channel message. System messages always pass.
  std::optional<std::set<uint8_t>> channels;
  bool operator==(const RouteFilter&) const = default;
};

struct Route {
  std::string id;
  PortId source;
  PortId target;
  RouteFilter filter;
  int16_t transpose = 0;  // semitones added to note numbers, modulo 128
  bool enabled = true;
  bool operator==(const Route&) const = default;
};

struct RoutedMessage {
  PortId target;
  MIDIEvent event;  // the transformed copy
  bool operator==(const RoutedMessage&) const = default;
};

// A forwarded message already encoded: target port and bytes.
struct RoutedBytes {
  PortId target;
  Bytes bytes;
  bool operator==(const RoutedBytes&) const = default;
};

class Router {
 public:
  Router() = default;

  static bool allows(const RouteFilter& filter, const MIDIEvent& event);
  // The event as a route with this transposition forwards it: Note numbers
  // become (note + transpose) mod 128; every other event is unchanged.
  static MIDIEvent transform(const MIDIEvent& event, int16_t transpose);

  RouterResult add(Route route);
  RouterResult update(Route route);
  RouterResult remove(std::string_view id);
  RouterResult set_enabled(std::string_view id, bool enabled);

  // One RoutedMessage per enabled route from `port` whose filter allows the
  // event, in table order.
  std::vector<RoutedMessage> route(const PortId& port, const MIDIEvent& event) const;
  // The same copies, encoded, appended to `out` (the pipeline's hot path).
  // Returns the number appended.
  size_t route_encoded(const PortId& port, const MIDIEvent& event,
                       std::vector<RoutedBytes>& out) const;

  // Depth-first search over the enabled routes and the links; Loop with the
  // description of the first cycle found.
  RouterResult check_loop() const;

  // Connections that exist outside the table and carry messages on by
  // themselves (a loopback pair sends what reaches its destination side out
  // of its source side): edges from -> to that the loop check includes. A
  // copy of the router keeps them.
  void set_links(std::vector<std::pair<PortId, PortId>> links) { links_ = std::move(links); }
  const std::vector<std::pair<PortId, PortId>>& links() const { return links_; }

  // The table, in order.
  const std::vector<Route>& routes() const { return routes_; }
  // The route with this id, or null.
  const Route* find(std::string_view id) const;
  bool empty() const { return routes_.empty(); }
  size_t size() const { return routes_.size(); }

 private:
  std::vector<Route> routes_;
  std::vector<std::pair<PortId, PortId>> links_;
};

}  // namespace qvr
