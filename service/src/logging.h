// The engine's append-only text log, shared with the UI's application log:
// one file "app.log" (rotated to "app.log.1" above a size limit), one line per
// entry: "2024-03-05 07:08:09.123Z [tag] message". Logging never fails its
// caller; every error is dropped silently. No state, no lock: each line is one
// open-append-close.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvr::logging {

// Size above which "app.log" is moved aside before the next line: 5 MiB.
inline constexpr uint64_t kLogLimit = 5242880;

// The log directory, resolved anew on every call: $XDG_STATE_HOME/midivelmora/logs,
// else $HOME/.local/state/midivelmora/logs, else the temporary directory itself
// ($TMPDIR, else /tmp).
std::filesystem::path log_dir();

// One log line with its line feed, stamped with the current UTC time.
std::string line(std::string_view tag, std::string_view message);

// The same for a given time in nanoseconds since the Unix epoch (negative
// times, before 1970, stamp as 1970-01-01 00:00:00.000Z).
std::string line_at(int64_t unix_ns, std::string_view tag, std::string_view message);

// The time stamp alone: "2024-03-05 07:08:09.123Z".
std::string timestamp(int64_t unix_ns);

// Appends line(tag, message) to `directory`/app.log, creating the directory
// and its parents first and renaming an "app.log" larger than `limit` bytes to
// "app.log.1". Silent on every failure.
void add_to_limited(const std::filesystem::path& directory, std::string_view tag,
                    std::string_view message, uint64_t limit) noexcept;

// The engine's own lines: add_to_limited(log_dir(), "engine", message, 5 MiB).
void engine_log(std::string_view message) noexcept;

// `text` between double quotes, with quotes, backslashes and control codes
// escaped by backslashes (\n, \r, \t, \0 and \u{XX} for the others).
std::string quote(std::string_view text);

}  // namespace qvr::logging
