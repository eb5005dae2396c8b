// The records that cross the library boundary, as decoded from the engine's
// replies. Field order and types follow qvr_core_api.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvr::ui {

// Defaulted equality keeps these records plain aggregates, so they can be brace-initialised by
// position; a reorder among fields of the same type still compiles but silently swaps their
// values.
struct PortInfoDto {
  std::string id;
  std::string name;
  bool isVirtual = false;
  bool operator==(const PortInfoDto&) const = default;
};

// Equality covers every field, deltaMs included, and that one is compared exactly as a double: a
// NaN there would make an event unequal even to itself.
struct EventDto {
  std::uint64_t seq = 0;
  std::string source;
  std::string kind;
  // Empty means the event has no such value, which is not the same as 0: channel 0 and note 0 are
  // real MIDI values, so test for presence before reading.
  std::optional<std::uint8_t> channel;
  std::optional<std::uint8_t> note;
  std::optional<std::uint8_t> velocity;
  double deltaMs = 0.0;
  std::vector<std::uint8_t> raw;
  std::string destination;
  bool operator==(const EventDto&) const = default;
};

// An event with the time the engine received it, in nanoseconds since the
// Unix epoch.
struct TimedEventDto {
  EventDto event;
  std::uint64_t timeNs = 0;
  bool operator==(const TimedEventDto&) const = default;
};

struct RouteDto {
  std::string id;
  std::string source;
  std::string target;
  bool enabled = false;
  std::int32_t transpose = 0;
  std::vector<std::uint8_t> channels;
  bool operator==(const RouteDto&) const = default;
};

struct KindCountDto {
  std::string kind;
  std::uint64_t count = 0;
  bool operator==(const KindCountDto&) const = default;
};

struct ClockStatusDto {
  bool running = false;
  std::string port;
  // Tenths of a BPM, so 1205 is 120.5 BPM.
  std::uint32_t tenths = 0;
  std::string gone;
  bool operator==(const ClockStatusDto&) const = default;
};

struct LatencyArrivalDto {
  std::uint32_t id = 0;
  // Signed, so a negative value must not pass through an unsigned type on its way to display or
  // arithmetic.
  std::int64_t ns = 0;
  bool reordered = false;
  bool operator==(const LatencyArrivalDto&) const = default;
};

struct LatencyStatusDto {
  std::uint8_t state = 0;  // 0 idle, 1 running, 2 finished, 3 stopped, 4 failed
  std::uint32_t count = 0;
  std::uint32_t sent = 0;
  std::uint32_t judged = 0;
  std::string error;
  std::vector<LatencyArrivalDto> arrivals;
  bool operator==(const LatencyStatusDto&) const = default;
};

// A default-constructed value stands for cleared statistics. Since kinds is compared too, a
// leftover entry with count 0 would already differ from it.
struct StatsDto {
  std::uint64_t total = 0;
  std::uint64_t dropped = 0;
  std::uint32_t activeNotes = 0;
  std::vector<KindCountDto> kinds;
  bool operator==(const StatsDto&) const = default;
};

struct NoteDto {
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  bool operator==(const NoteDto&) const = default;
};

struct GraphClientDto {
  std::int32_t client = 0;
  std::string name;
  std::string kind;  // "kernel" or "user"
  // The default is -1 because 0 is a valid ALSA card number.
  std::int32_t card = -1;
  std::int32_t pid = -1;
  bool operator==(const GraphClientDto&) const = default;
};

struct GraphPortDto {
  std::string id;
  std::int32_t client = 0;
  std::string name;
  std::uint32_t capabilities = 0;
  std::uint32_t type = 0;
  bool operator==(const GraphPortDto&) const = default;
};

struct GraphSubscriptionDto {
  std::string sender;
  std::string dest;
  bool exclusive = false;
  bool timeUpdate = false;
  bool timeReal = false;
  std::int32_t queue = 0;
  bool operator==(const GraphSubscriptionDto&) const = default;
};

struct TapDto {
  std::string source;
  std::string target;
  bool operator==(const TapDto&) const = default;
};

// The lists are compared element by element in order, so two graphs holding the same ports in a
// different order are unequal.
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

}  // namespace qvr::ui
