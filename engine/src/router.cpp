// Router and loop check.
#include "engine/src/router.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace qvr {

std::string RouterError::display() const {
  switch (kind) {
    case Kind::DuplicateId:
      return "duplicate route id: " + detail;
    case Kind::Loop:
      return "loop detected: " + detail;
    case Kind::NotFound:
      break;
  }
  return "route not found: " + detail;
}

namespace {

constexpr std::string_view kArrow = " -> ";

RouterError self_loop(const Route& r) {
  std::string d;
  // The 16 covers the fixed text, 4 characters of kArrow plus 12 of the suffix, so the appends
  // need no second allocation.
  d.reserve(r.source.size() + r.target.size() + 16);
  d.append(r.source).append(kArrow).append(r.target).append(" (Self-Loop)");
  return RouterError::loop(std::move(d));
}

// (note + transpose) modulo 128, wrapping over both ends.
inline uint8_t transpose_note(uint8_t note, int16_t transpose) {
  // The sum is taken in int, so it cannot overflow. The remainder keeps the sign of the sum, hence
  // the correction for negatives: note 5 with transpose -10 gives -5 and then 123, while note 120
  // with 10 gives 130 and then 2.
  const int v = (static_cast<int>(note) + static_cast<int>(transpose)) % 128;
  return static_cast<uint8_t>(v < 0 ? v + 128 : v);
}

// Both route and route_encoded select through this test, which keeps their choice of routes the
// same.
inline bool matches(const Route& r, const PortId& port, const MIDIEvent& event) {
  return r.enabled && r.source == port && Router::allows(r.filter, event);
}

}  // namespace

bool Router::allows(const RouteFilter& filter, const MIDIEvent& event) {
  if (!filter.channels.has_value()) return true;
  const std::optional<uint8_t> ch = event.channel();
  if (!ch.has_value()) return true;  // system messages always pass
  return filter.channels->count(*ch) != 0;
}

MIDIEvent Router::transform(const MIDIEvent& event, int16_t transpose) {
  if (const Note* n = std::get_if<Note>(&event)) {
    Note copy = *n;
    copy.note = transpose_note(n->note, transpose);
    return MIDIEvent(copy);
  }
  return event;
}

const Route* Router::find(std::string_view id) const {
  for (const Route& r : routes_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

RouterResult Router::add(Route route) {
  if (find(route.id) != nullptr) return Err{RouterError::duplicate_id(route.id)};
  if (route.source == route.target) return Err{self_loop(route)};
  const bool enabled = route.enabled;
  routes_.push_back(std::move(route));
  // The route is already in the table when the check runs, and a Loop error does not take it out
  // again, so the caller must discard the changed copy. A disabled route adds no edge and needs no
  // check.
  if (enabled) return check_loop();
  return {};
}

RouterResult Router::update(Route route) {
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.id == route.id; });
  if (it == routes_.end()) return Err{RouterError::not_found(route.id)};
  if (route.source == route.target) return Err{self_loop(route)};
  // Erasing and appending moves the updated route to the end of the table, which changes its place
  // in the output of route. The lookup and the self-loop test come first, so their errors leave
  // the table untouched.
  routes_.erase(it);
  const bool enabled = route.enabled;
  routes_.push_back(std::move(route));
  if (enabled) return check_loop();
  return {};
}

RouterResult Router::remove(std::string_view id) {
  auto it =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == id; });
  if (it == routes_.end()) return Err{RouterError::not_found(std::string(id))};
  // Taking an edge away cannot close a cycle, so no check follows.
  routes_.erase(it);
  return {};
}

RouterResult Router::set_enabled(std::string_view id, bool enabled) {
  auto it =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == id; });
  if (it == routes_.end()) return Err{RouterError::not_found(std::string(id))};
  const bool was_enabled = it->enabled;
  it->enabled = enabled;
  // Only the change from disabled to enabled adds an edge. On a Loop error the flag stays set.
  if (!was_enabled && enabled) return check_loop();
  return {};
}

std::vector<RoutedMessage> Router::route(const PortId& port, const MIDIEvent& event) const {
  std::vector<RoutedMessage> out;
  for (const Route& r : routes_) {
    if (matches(r, port, event))
      out.push_back(RoutedMessage{r.target, transform(event, r.transpose)});
  }
  return out;
}

size_t Router::route_encoded(const PortId& port, const MIDIEvent& event,
                             std::vector<RoutedBytes>& out) const {
  size_t added = 0;
  const Note* note = std::get_if<Note>(&event);
  for (const Route& r : routes_) {
    if (!matches(r, port, event)) continue;
    RoutedBytes& rb = out.emplace_back();
    rb.target = r.target;
    // Notes are built in place, without the event copy that transform makes. Note{0, 60, 0, false,
    // true} with transpose 12 gives 90 48 00; without its last flag the status would be 80.
    if (note != nullptr) {
      // Same bytes as MIDIEvent::encode(transform(event, r.transpose)).
      const uint8_t status =
          (note->on && note->velocity != 0) || note->zero_velocity_on ? 0x90 : 0x80;
      rb.bytes = Bytes{static_cast<uint8_t>(status | (note->channel & 0x0F)),
                       transpose_note(note->note, r.transpose), note->velocity};
    } else {
      rb.bytes.reserve(MIDIEvent::encoded_size(event));
      MIDIEvent::encode_into(event, rb.bytes);
    }
    ++added;
  }
  return added;
}

RouterResult Router::check_loop() const {
  // 1. The graph: one edge source -> target per enabled route, in table order,
  // then one per link.
  std::vector<std::string_view> names;               // node index -> port id
  std::unordered_map<std::string_view, size_t> ids;  // port id -> node index
  std::vector<std::vector<size_t>> edges;            // node index -> targets in order
  auto node = [&](std::string_view name) {
    // The next free index is the current size of names. Growing names and edges together on
    // insertion keeps one index valid for both, and a known name just returns its index.
    auto [it, inserted] = ids.try_emplace(name, names.size());
    if (inserted) {
      names.push_back(name);
      edges.emplace_back();
    }
    return it->second;
  };
  // 2. Node order: every port with outgoing edges, then every target not yet
  // listed.
  for (const Route& r : routes_) {
    if (r.enabled) node(r.source);
  }
  for (const auto& [from, to] : links_) node(from);
  for (const Route& r : routes_) {
    if (!r.enabled) continue;
    const size_t t = node(r.target);  // may grow `edges`: look the source up after it
    // The lookup cannot fail, because the pass above registered the source of every enabled route.
    edges[ids.at(r.source)].push_back(t);
  }
  for (const auto& [from, to] : links_) {
    const size_t t = node(to);
    edges[ids.at(from)].push_back(t);
  }

  // 3. Depth-first search (iterative; frames are node + next edge index).
  enum class Mark : uint8_t { Unvisited, InProgress, Done };
  std::vector<Mark> mark(names.size(), Mark::Unvisited);
  std::vector<size_t> path;                       // the path stack
  std::vector<std::pair<size_t, size_t>> frames;  // (node, next edge)
  for (size_t start = 0; start < names.size(); ++start) {
    if (mark[start] != Mark::Unvisited) continue;
    mark[start] = Mark::InProgress;
    path.push_back(start);
    frames.emplace_back(start, 0);
    while (!frames.empty()) {
      // These are references into frames, so they must not be used after the pop_back or
      // emplace_back below.
      auto& [u, next] = frames.back();
      if (next == edges[u].size()) {
        mark[u] = Mark::Done;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      const size_t v = edges[u][next++];
      // An InProgress node is still on the path, so this edge closes a cycle. With routes A to B,
      // B to C and C to B, path holds A, B, C when v is B, and the text becomes "B -> C -> B",
      // without the lead-in A.
      if (mark[v] == Mark::InProgress) {
        // 4. The cycle: the path from v's position to the top, then v again.
        auto pos = std::find(path.begin(), path.end(), v);
        std::string d;
        for (auto it = pos; it != path.end(); ++it) d.append(names[*it]).append(kArrow);
        d.append(names[v]);
        return Err{RouterError::loop(std::move(d))};
      }
      // A Done node was explored to the end without meeting a cycle, so walking it again could
      // find nothing new.
      if (mark[v] == Mark::Done) continue;
      mark[v] = Mark::InProgress;
      path.push_back(v);
      frames.emplace_back(v, 0);
    }
  }
  return {};
}

}  // namespace qvr
