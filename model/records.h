// The records of the call protocol, written once for the engine (which
// encodes them) and the UI (which decodes them). Each record lists its fields
// in wire order in `fields`, which calls `visit(name, member)` for every
// member; the engine's Writer and Reader (service/src/wire.h) and the UI's
// ReplyReader (app/bridge/wire.h) are visitors over that list.
//
// The encoding of a member follows from its type: bool one byte 0/1; uint8_t
// one byte; int32_t, uint32_t four bytes and uint64_t, int64_t, double eight bytes,
// little-endian; std::string and Bytes a signed 32-bit count and the bytes
// (strings are UTF-8); std::optional<uint8_t> a presence byte and the byte;
// EventKind its name as a string; a list of records its count and each
// record; a record its own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/midi_types.h"

namespace qvr {

struct PortInfoDto {
  std::string id;
  std::string name;
  bool is_virtual = false;
  bool operator==(const PortInfoDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("id", v.id);
    visit("name", v.name);
    visit("is_virtual", v.is_virtual);
  }
};

// One recorded event as the engine hands it over: its number, the port it
// came from (or "MIDI Velmora" for a message the engine sent), its bytes and
// what the decoder derived from them, the time since the previous event of
// the same port, and the port a sent message went to (else empty).
struct EventDto {
  std::uint64_t seq = 0;
  std::string source;
  EventKind kind = EventKind::unknown;
  std::optional<std::uint8_t> channel;
  std::optional<std::uint8_t> note;
  std::optional<std::uint8_t> velocity;
  double delta_ms = 0;
  Bytes raw;
  std::string destination;
  bool operator==(const EventDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("seq", v.seq);
    visit("source", v.source);
    visit("kind", v.kind);
    visit("channel", v.channel);
    visit("note", v.note);
    visit("velocity", v.velocity);
    visit("delta_ms", v.delta_ms);
    visit("raw", v.raw);
    visit("destination", v.destination);
  }
};

// An event with the time the engine received it: nanoseconds since the Unix
// epoch (0 for a clock before the epoch).
struct TimedEventDto {
  EventDto event;
  std::uint64_t time_ns = 0;
  bool operator==(const TimedEventDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("event", v.event);
    visit("time_ns", v.time_ns);
  }
};

struct RouteDto {
  std::string id;
  std::string source;
  std::string target;
  bool enabled = false;
  std::int32_t transpose = 0;
  Bytes channels;
  bool operator==(const RouteDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("id", v.id);
    visit("source", v.source);
    visit("target", v.target);
    visit("enabled", v.enabled);
    visit("transpose", v.transpose);
    visit("channels", v.channels);
  }
};

struct KindCountDto {
  std::string kind;
  std::uint64_t count = 0;
  bool operator==(const KindCountDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("kind", v.kind);
    visit("count", v.count);
  }
};

struct ClockStatusDto {
  bool running = false;
  std::string port;
  std::uint32_t tenths = 0;
  std::string gone;  // the port whose going away stopped the clock (empty: none)
  bool operator==(const ClockStatusDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("running", v.running);
    visit("port", v.port);
    visit("tenths", v.tenths);
    visit("gone", v.gone);
  }
};

struct LatencyArrivalDto {
  std::uint32_t id = 0;
  std::int64_t ns = 0;
  bool reordered = false;
  bool operator==(const LatencyArrivalDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("id", v.id);
    visit("ns", v.ns);
    visit("reordered", v.reordered);
  }
};

struct LatencyStatusDto {
  std::uint8_t state = 0;  // 0 idle, 1 running, 2 finished, 3 stopped, 4 failed
  std::uint32_t count = 0;
  std::uint32_t sent = 0;
  std::uint32_t judged = 0;
  std::string error;
  std::vector<LatencyArrivalDto> arrivals;
  bool operator==(const LatencyStatusDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("state", v.state);
    visit("count", v.count);
    visit("sent", v.sent);
    visit("judged", v.judged);
    visit("error", v.error);
    visit("arrivals", v.arrivals);
  }
};

struct StatsDto {
  std::uint64_t total = 0;
  std::uint64_t dropped = 0;
  std::uint32_t active_notes = 0;
  std::vector<KindCountDto> kinds;
  bool operator==(const StatsDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("total", v.total);
    visit("dropped", v.dropped);
    visit("active_notes", v.active_notes);
    visit("kinds", v.kinds);
  }
};

struct NoteDto {
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  bool operator==(const NoteDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("channel", v.channel);
    visit("note", v.note);
  }
};

struct GraphClientDto {
  std::int32_t client = 0;
  std::string name;
  std::string kind;  // "kernel" or "user"
  std::int32_t card = -1;
  std::int32_t pid = -1;
  bool operator==(const GraphClientDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("client", v.client);
    visit("name", v.name);
    visit("kind", v.kind);
    visit("card", v.card);
    visit("pid", v.pid);
  }
};

struct GraphPortDto {
  std::string id;
  std::int32_t client = 0;
  std::string name;
  std::uint32_t capabilities = 0;
  std::uint32_t type = 0;
  bool operator==(const GraphPortDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("id", v.id);
    visit("client", v.client);
    visit("name", v.name);
    visit("capabilities", v.capabilities);
    visit("type", v.type);
  }
};

struct GraphSubscriptionDto {
  std::string sender;
  std::string dest;
  bool exclusive = false;
  bool time_update = false;
  bool time_real = false;
  std::int32_t queue = 0;
  bool operator==(const GraphSubscriptionDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("sender", v.sender);
    visit("dest", v.dest);
    visit("exclusive", v.exclusive);
    visit("time_update", v.time_update);
    visit("time_real", v.time_real);
    visit("queue", v.queue);
  }
};

// A tap: the engine reads `source` as one more reader; `target` is the
// destination of the connection tapped, empty for a tap of the port alone.
struct TapDto {
  std::string source;
  std::string target;
  bool operator==(const TapDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("source", v.source);
    visit("target", v.target);
  }
};

struct GraphDto {
  std::vector<GraphClientDto> clients;
  std::vector<GraphPortDto> ports;
  std::vector<GraphSubscriptionDto> subscriptions;
  std::vector<TapDto> taps;
  bool operator==(const GraphDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("clients", v.clients);
    visit("ports", v.ports);
    visit("subscriptions", v.subscriptions);
    visit("taps", v.taps);
  }
};

struct LoopbackDto {
  std::string input;
  std::string output;
  bool operator==(const LoopbackDto&) const = default;

  template <class Self, class Visit>
  static constexpr void fields(Self& v, Visit&& visit) {
    visit("input", v.input);
    visit("output", v.output);
  }
};

namespace wire_model {

// A record of the protocol: a type with a field list.
template <class T>
concept Record = requires(T& v) { T::fields(v, [](const char*, auto&) {}); };

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::bool_constant<Record<T>> {
  using Element = T;
};
// A list of records (a byte list, Bytes, is not one).
template <class T>
inline constexpr bool kIsList = IsList<T>::value;

template <class T>
inline constexpr bool kUnhandled = false;

// The fewest bytes a value of type T takes on the wire (empty strings and
// lists, absent optionals): the bound a reader checks a list count against.
template <class T>
constexpr std::size_t min_size() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> ||
                std::is_same_v<T, std::optional<std::uint8_t>>) {
    return 1;
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                       std::is_same_v<T, EventKind> || kIsList<T>) {
    return 4;
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                       std::is_same_v<T, double>) {
    return 8;
  } else if constexpr (Record<T>) {
    std::size_t n = 0;
    T probe{};
    T::fields(probe, [&n](const char*, auto& member) {
      n += min_size<std::remove_cvref_t<decltype(member)>>();
    });
    return n;
  } else {
    static_assert(kUnhandled<T>, "no wire encoding for this member type");
    return 0;
  }
}

}  // namespace wire_model
}  // namespace qvr
