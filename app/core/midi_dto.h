// The UI's own records of ports, events, routes and statistics. Panels use
// only these, never the engine's wire records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/midi_params.h"
#include "model/midi_types.h"

namespace qvr::ui {

// The engine's text id of a port ("14:0"); compared by exact text, never
// parsed.
struct PortId {
  std::string value;

  bool operator==(const PortId&) const = default;
};

// A listed port. Two PortInfo are equal when id and name are; isVirtual does
// not take part.
struct PortInfo {
  PortId id;
  std::string name;
  bool isVirtual = false;

  bool operator==(const PortInfo& other) const { return id == other.id && name == other.name; }
};

// The kinds of event and their names (model/midi_types.h), parsed once
// when a record arrives, so that nothing compares kind names per row.
using qvr::EventKind;
using qvr::eventKindName;
using qvr::kEventKindNames;
using qvr::parseEventKind;

// One recorded message. `source` is a port id for captured traffic and
// "MIDI Velmora" for messages the UI sent; `destination` is the target port id
// for sent messages, the tapped connection's destination for traffic read
// through a tap of a connection, and empty for other captured traffic. `kind` is the name as it
// came (an opened file may carry names this version does not know); `type`
// is that name parsed.
struct RecordedEvent {
  std::int64_t seq = 0;
  std::string kind;
  EventKind type = EventKind::unknown;
  std::optional<int> channel;
  std::optional<int> note;
  std::optional<int> velocity;
  double deltaMs = 0.0;  // since the previous message of the same port
  Bytes raw;  // the message bytes
  std::string source;
  std::string destination;
  // When the engine received the message, in nanoseconds since the Unix
  // epoch; none when nobody knows (an event read from a file carries its time
  // beside it, in LoggedEvent).
  std::optional<std::int64_t> timeNs;
  // What the message means as a parameter of its port and channel, as the
  // Monitor read it with the messages before it; none when it means none.
  std::optional<ParamReading> param;

  // `type` follows from `kind`, `param` from the messages before; neither
  // takes part.
  bool operator==(const RecordedEvent& o) const {
    return seq == o.seq && kind == o.kind && channel == o.channel && note == o.note &&
           velocity == o.velocity && deltaMs == o.deltaMs && raw == o.raw && source == o.source &&
           destination == o.destination && timeNs == o.timeNs;
  }
};

struct KindCount {
  std::string kind;
  std::int64_t count = 0;

  bool operator==(const KindCount&) const = default;
};

struct EngineStats {
  std::int64_t total = 0;    // messages received
  std::int64_t dropped = 0;  // messages lost
  std::int64_t activeNotes = 0;
  std::vector<KindCount> kinds;  // sorted by kind name

  bool operator==(const EngineStats&) const = default;
};

struct ActiveNote {
  int channel = 0;  // 0-15
  int note = 0;     // 0-127

  bool operator==(const ActiveNote&) const = default;
};

struct RouteInfo {
  std::string id;
  PortId source;
  PortId target;
  bool enabled = true;
  int transpose = 0;          // semitones
  std::vector<int> channels;  // empty = all channels

  bool operator==(const RouteInfo&) const = default;
};

// A loopback pair as the UI keeps it: only the input side. The output side is
// found again through listOutputs().
struct LoopbackPair {
  PortId input;

  bool operator==(const LoopbackPair&) const = default;
};

// The clock generator in the engine: running to `port` or not; `gone`: the
// port whose going away stopped it.
struct ClockState {
  bool running = false;
  PortId port;
  double bpm = 0;
  PortId gone;
  bool operator==(const ClockState&) const = default;
};

// A round-trip latency run: probes out of `output` that come back on `input`.
struct LatencyRequest {
  PortId output;
  PortId input;
  int count = 1000;       // probes measured
  int warmup = 10;        // probes sent first and left out
  double spacingMs = 10;  // between probes (whole microseconds on the wire)
  bool randomSpacing = false;  // each gap uniform in [0.5, 1.5) x spacing
  bool noteProbes = false;     // Note Ons on alternating channels, not SysEx
  bool operator==(const LatencyRequest&) const = default;
};

enum class LatencyState { idle, running, finished, stopped, failed };

struct LatencyArrivalInfo {
  int id = 0;        // 0 .. count-1
  double ms = 0;     // out and back, from the sequencer's own times
  bool reordered = false;
  bool operator==(const LatencyArrivalInfo&) const = default;
};

// The engine's run as last read: arrivals from the index asked for.
struct LatencyProgress {
  LatencyState state = LatencyState::idle;
  int count = 0;
  int sent = 0;
  // Probes the result covers (ids 0 .. judged-1); the ones of them that did
  // not arrive are lost.
  int judged = 0;
  std::string error;
  std::vector<LatencyArrivalInfo> arrivals;
  bool operator==(const LatencyProgress&) const = default;
};

// Port capability bits of GraphPort (the sequencer's own values).
namespace portCap {
inline constexpr unsigned read = 0x01u;
inline constexpr unsigned write = 0x02u;
inline constexpr unsigned duplex = 0x10u;
inline constexpr unsigned subsRead = 0x20u;
inline constexpr unsigned subsWrite = 0x40u;
inline constexpr unsigned noExport = 0x80u;
}  // namespace portCap

// One client of the sequencer in the whole graph.
struct GraphClient {
  int client = 0;
  std::string name;
  bool kernel = false;  // a kernel client (a card, Midi Through) or a program
  int card = -1;        // -1: none
  int pid = -1;         // -1: not known
  bool operator==(const GraphClient&) const = default;
};

// One port of the graph, also those others may not subscribe to and those
// not exported.
struct GraphPort {
  PortId id;
  int client = 0;
  std::string name;
  unsigned capabilities = 0;  // portCap bits
  unsigned type = 0;          // the sequencer's port type bits
  bool operator==(const GraphPort&) const = default;
};

// A subscription: what `sender` emits reaches `dest`.
struct GraphConnection {
  PortId sender;
  PortId dest;
  bool exclusive = false;
  bool timeUpdate = false;  // events get time stamps
  bool timeReal = false;    // real-time stamps rather than ticks
  int queue = 0;
  bool operator==(const GraphConnection&) const = default;
};

// A tap of the engine's: a port read as one more reader, or (with a target)
// the connection source → target.
struct TapInfo {
  PortId source;
  PortId target;  // empty value: the port alone
  bool operator==(const TapInfo&) const = default;
};

struct SequencerGraph {
  std::vector<GraphClient> clients;
  std::vector<GraphPort> ports;
  std::vector<GraphConnection> connections;
  std::vector<TapInfo> taps;
  bool operator==(const SequencerGraph&) const = default;
};

}  // namespace qvr::ui

template <>
struct std::hash<qvr::ui::PortId> {
  std::size_t operator()(const qvr::ui::PortId& id) const noexcept {
    std::size_t h = std::hash<std::string_view>{}("PortId");
    return h ^ (std::hash<std::string>{}(id.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct std::hash<qvr::ui::PortInfo> {
  std::size_t operator()(const qvr::ui::PortInfo& p) const noexcept {
    std::size_t h = std::hash<qvr::ui::PortId>{}(p.id);
    return h ^ (std::hash<std::string>{}(p.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct std::hash<qvr::ui::ActiveNote> {
  std::size_t operator()(const qvr::ui::ActiveNote& n) const noexcept {
    std::size_t h = std::hash<std::string_view>{}("ActiveNote");
    h ^= std::hash<int>{}(n.channel) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int>{}(n.note) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
