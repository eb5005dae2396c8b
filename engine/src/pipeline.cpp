// Capture pipeline.
#include "engine/src/pipeline.h"

#include <utility>

namespace qvr {

CapturePipeline::CapturePipeline(Router router) : router_(std::move(router)) {}

DrainResult CapturePipeline::process(const PortId& port, std::vector<Bytes> messages,
                                     Nanos timestamp_ns) {
  DrainResult out;
  process_into(port, messages, timestamp_ns, out);
  return out;
}

void CapturePipeline::record(const PortId& port, MIDIEvent&& event, Nanos time_ns,
                             PortState& counts, Nanos& last_seen, bool& seen, DrainResult& out) {
  ++counts.kinds[static_cast<size_t>(event.event_class())];
  ++counts.count;
  EngineEvent& rec = out.events.emplace_back();
  rec.seq = ++seq_;
  rec.source = port;
  rec.event = std::move(event);
  rec.timestamp_ns = time_ns;
  // Since the previous event of the port; 0 for the first one and for a time
  // earlier than the previous one.
  rec.delta_ns = seen && last_seen <= time_ns ? time_ns - last_seen : 0;
  last_seen = time_ns;
  seen = true;
}

void CapturePipeline::route_from(const PortId& port, size_t first, DrainResult& out) const {
  if (router_.empty()) return;
  for (size_t i = first; i < out.events.size(); ++i) {
    router_.route_encoded(port, out.events[i].event, out.routed);
  }
}

void CapturePipeline::process_into(const PortId& port, std::span<const Bytes> messages,
                                   Nanos timestamp_ns, DrainResult& out) {
  if (messages.empty()) return;
  const size_t first = out.events.size();

  // 1. Decode every message; number, time, count and record each event. The
  // port's last_seen entry and stats state are looked up once per batch: all
  // events of the batch carry the same timestamp.
  std::vector<MIDIEvent>& decoded = scratch_;
  decoded.clear();
  for (const Bytes& m : messages) MIDIEvent::decode_into(m, decoded);
  if (decoded.empty()) return;

  auto [seen, fresh] = last_seen_.try_emplace(port, timestamp_ns);
  bool known = !fresh;
  PortState& counts = stats_.entry(port);  // stats.record(port, class), looked up once
  out.events.reserve(first + decoded.size());
  for (MIDIEvent& ev : decoded) record(port, std::move(ev), timestamp_ns, counts, seen->second, known, out);
  decoded.clear();

  // 2. Route every event, in order; copies in route-table order.
  route_from(port, first, out);
}

void CapturePipeline::process_into(const PortId& port, std::span<const RawMessage> messages,
                                   DrainResult& out) {
  if (messages.empty()) return;
  const size_t first = out.events.size();
  std::vector<MIDIEvent>& decoded = scratch_;
  PortState* counts = nullptr;
  Nanos* last = nullptr;
  bool known = false;
  for (const RawMessage& m : messages) {
    decoded.clear();
    MIDIEvent::decode_into(m.bytes, decoded);
    if (decoded.empty()) continue;
    if (counts == nullptr) {  // looked up once per batch, at its first event
      auto [seen, fresh] = last_seen_.try_emplace(port, m.time_ns);
      last = &seen->second;
      known = !fresh;
      counts = &stats_.entry(port);
    }
    for (MIDIEvent& ev : decoded) record(port, std::move(ev), m.time_ns, *counts, *last, known, out);
  }
  decoded.clear();
  route_from(port, first, out);
}

void CapturePipeline::set_router(Router router) {
  router_ = std::move(router);
}

void CapturePipeline::reset_stats() {
  stats_.clear();
  last_seen_.clear();
}

std::optional<Nanos> CapturePipeline::last_seen(const PortId& port) const {
  auto it = last_seen_.find(port);
  if (it == last_seen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qvr
