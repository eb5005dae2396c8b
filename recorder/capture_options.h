// The command line of midivelmora-capture, parsed into what a capture does.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/capture_stream.h"
#include "app/core/event_search.h"

namespace qvr::capture {

// A command line that cannot be run; what() names the bad argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CaptureOptions {
  enum class Action : std::uint8_t { run, help, version };
  Action action = Action::run;

  // --port: "client:port", a client number, or a client or port name (exact
  // or a glob); none = every readable port, as automatic connection does.
  std::vector<std::string> ports;
  bool follow = false;
  ui::CaptureFormat format = ui::CaptureFormat::text;
  std::string output;  // empty: standard output
  // --rotate: a size in bytes or a duration in microseconds (one of them).
  std::uint64_t rotateBytes = 0;
  std::int64_t rotateMicros = 0;
  std::int64_t durationMicros = 0;  // 0: until stopped
  std::uint64_t count = 0;          // 0: no limit
  std::vector<std::uint8_t> until;  // stop after a message that starts so
  // --filter: the Monitor's search (trimmed, lower-cased); --type and
  // --channel: its type chips and channel toggles.
  std::string search;
  std::bitset<ui::kEventTypeCount> types = std::bitset<ui::kEventTypeCount>().set();
  std::bitset<16> channels = std::bitset<16>().set();  // bit c-1 for channel c
  bool middleC3 = false;
  bool programFromOne = false;
};

// Parses the arguments after the program name. Throws UsageError.
CaptureOptions parseArguments(const std::vector<std::string>& args);

// "50M", "512K", "1G", "4096" (bytes); none when the text is no size.
std::optional<std::uint64_t> parseSize(std::string_view text);
// "30s", "10min", "2h", "1d", or a plain number of seconds; none otherwise.
std::optional<std::int64_t> parseDurationMicros(std::string_view text);
// "F0 7E", "f07e", "F0,7E"; none when not whole hex bytes.
std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text);

std::string helpText();
std::string versionText();

}  // namespace qvr::capture
