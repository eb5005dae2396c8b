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
  Nanos delta = 0;
  if (!fresh && seen->second <= timestamp_ns) delta = timestamp_ns - seen->second;
  seen->second = timestamp_ns;

  PortState& counts = stats_.entry(port);  // stats.record(port, class), looked up once
  out.events.reserve(first + decoded.size());
  for (MIDIEvent& ev : decoded) {
    ++counts.kinds[static_cast<size_t>(ev.event_class())];
    ++counts.count;
    EngineEvent& rec = out.events.emplace_back();
    rec.seq = ++seq_;
    rec.source = port;
    rec.event = std::move(ev);
    rec.timestamp_ns = timestamp_ns;
    rec.delta_ns = delta;
    delta = 0;  // every later event of the batch follows at the same time
  }
  decoded.clear();

  // 2. Route every event, in order; copies in route-table order.
  if (router_.empty()) return;
  for (size_t i = first; i < out.events.size(); ++i) {
    router_.route_encoded(port, out.events[i].event, out.routed);
  }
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
