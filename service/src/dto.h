// The records that cross the library boundary. Field order is the wire order
// (see service/src/wire.h); the UI side has its own copies of these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvr {

struct PortInfoDto {
  std::string id;
  std::string name;
  bool is_virtual = false;
  bool operator==(const PortInfoDto&) const = default;
};

struct EventDto {
  uint64_t seq = 0;
  std::string source;
  std::string kind;
  std::optional<uint8_t> channel;
  std::optional<uint8_t> note;
  std::optional<uint8_t> velocity;
  double delta_ms = 0;
  std::vector<uint8_t> raw;
  std::string destination;
  bool operator==(const EventDto&) const = default;
};

// An event with the time the engine received it: nanoseconds since the Unix
// epoch (0 for a clock before the epoch).
struct TimedEventDto {
  EventDto event;
  uint64_t time_ns = 0;
  bool operator==(const TimedEventDto&) const = default;
};

struct RouteDto {
  std::string id;
  std::string source;
  std::string target;
  bool enabled = false;
  int32_t transpose = 0;
  std::vector<uint8_t> channels;
  bool operator==(const RouteDto&) const = default;
};

struct KindCountDto {
  std::string kind;
  uint64_t count = 0;
  bool operator==(const KindCountDto&) const = default;
};

struct StatsDto {
  uint64_t total = 0;
  uint64_t dropped = 0;
  uint32_t active_notes = 0;
  std::vector<KindCountDto> kinds;
  bool operator==(const StatsDto&) const = default;
};

struct NoteDto {
  uint8_t channel = 0;
  uint8_t note = 0;
  bool operator==(const NoteDto&) const = default;
};

struct GraphClientDto {
  int32_t client = 0;
  std::string name;
  std::string kind;  // "kernel" or "user"
  int32_t card = -1;
  int32_t pid = -1;
  bool operator==(const GraphClientDto&) const = default;
};

struct GraphPortDto {
  std::string id;
  int32_t client = 0;
  std::string name;
  uint32_t capabilities = 0;
  uint32_t type = 0;
  bool operator==(const GraphPortDto&) const = default;
};

struct GraphSubscriptionDto {
  std::string sender;
  std::string dest;
  bool exclusive = false;
  bool time_update = false;
  bool time_real = false;
  int32_t queue = 0;
  bool operator==(const GraphSubscriptionDto&) const = default;
};

// A tap: the engine reads `source` as one more reader; `target` is the
// destination of the connection tapped, empty for a tap of the port alone.
struct TapDto {
  std::string source;
  std::string target;
  bool operator==(const TapDto&) const = default;
};

struct GraphDto {
  std::vector<GraphClientDto> clients;
  std::vector<GraphPortDto> ports;
  std::vector<GraphSubscriptionDto> subscriptions;
  std::vector<TapDto> taps;
  bool operator==(const GraphDto&) const = default;
};

struct LoopbackDto {
  std::string input;
  std::string output;
  bool operator==(const LoopbackDto&) const = default;
};

}  // namespace qvr
