// CapturePipeline — a batch of raw messages from one input port
// becomes numbered, time-stamped, counted events plus the encoded copies to
// forward. Each message carries its own arrival time (or a batch shares one). No I/O, no clock reads, no locking of its own (used under the
// engine's global lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/src/event.h"
#include "engine/src/router.h"
#include "engine/src/stats.h"

namespace qvr {

struct DrainResult {
  // Every event decoded from the batch, in arrival order.
  std::vector<EngineEvent> events;
  // Messages to forward: grouped by source event in event order and, within
  // one event, in route-table order.
  std::vector<RoutedBytes> routed;

  void clear() {
    events.clear();
    routed.clear();
  }
};

class CapturePipeline {
 public:
  explicit CapturePipeline(Router router = Router{});

  // Decodes, numbers, measures deltas, counts and routes one batch from
  // `port`, all stamped with `timestamp_ns`. Never fails.
  DrainResult process(const PortId& port, std::vector<Bytes> messages, Nanos timestamp_ns);
  // Same, appending to `out` (a reused DrainResult keeps its capacity).
  void process_into(const PortId& port, std::span<const Bytes> messages, Nanos timestamp_ns,
                    DrainResult& out);
  // Same for messages that carry their own arrival times: every event gets
  // the time of the message it came from, and its delta is measured from the
  // previous event of the port.
  void process_into(const PortId& port, std::span<const RawMessage> messages, DrainResult& out);

  // Replaces the route table; the old one is destroyed.
  void set_router(Router router);
  // Empties the statistics and last_seen; seq keeps its value.
  void reset_stats();

  const Router& router() const { return router_; }
  const Stats& stats() const { return stats_; }

  // The last sequence number handed out (0 before the first event).
  uint64_t seq() const { return seq_; }
  // Advances the counter by one and returns the new number (the facade numbers
  // the events of sent messages with it).
  uint64_t next_seq() { return ++seq_; }

  // Timestamp of the latest event recorded from `port`, if any.
  std::optional<Nanos> last_seen(const PortId& port) const;

 private:
  Router router_;
  Stats stats_;
  std::unordered_map<PortId, Nanos> last_seen_;
  uint64_t seq_ = 0;
  // Appends one event of `port` at `time_ns` to `out` (numbered, timed,
  // counted in `counts`).
  void record(const PortId& port, MIDIEvent&& event, Nanos time_ns, PortState& counts,
              Nanos& last_seen, bool& seen, DrainResult& out);
  void route_from(const PortId& port, size_t first, DrainResult& out) const;

  std::vector<MIDIEvent> scratch_;  // decoded events of the message in progress (keeps capacity)
};

}  // namespace qvr
