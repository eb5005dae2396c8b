// The application's diagnostic log: one line per event worth keeping, appended
// to "app.log" in the user's state directory. The engine library appends to
// the same file in the same line format; there is no lock between writers:
// each line is one append of a file opened for appending, so lines land whole.
// Logging never fails its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/preferences.h"

namespace qvr::ui {

class AppLog {
 public:
  static constexpr std::uintmax_t kMaxBytes = 5'242'880;  // 5 MiB

  // The process-wide log, created on first use; its directory is fixed then.
  static AppLog& instance();

  // A log writing into `directory` (tests, tools).
  explicit AppLog(std::filesystem::path directory, std::uintmax_t maxBytes = kMaxBytes);
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // The directory the process-wide log uses: the system's temporary directory
  // when HOME is unset; otherwise $XDG_STATE_HOME (or $HOME/.local/state)
  // followed by "/midivelmora/logs".
  static std::filesystem::path defaultDirectory();

  // Creates the directory and writes the untagged start line
  // "── session start <timestamp> ──" (unless the level is off).
  void init();
  // One line "<timestamp> [<tag>] <text>"; an empty tag writes just the text.
  void add(std::string_view tag, std::string_view text);
  // Like add with "ERROR: " before the text.
  void error(std::string_view tag, std::string_view text);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path path() const { return directory_ / "app.log"; }

  LogLevel level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }

  // "2025-03-07 09:04:05.012Z": UTC, milliseconds truncated.
  static std::string timestamp(std::chrono::system_clock::time_point time);
  // The line with its line feed.
  static std::string formatLine(std::string_view tag, std::string_view text,
                                std::chrono::system_clock::time_point time);

 private:
  void write(const std::string& line);

  std::filesystem::path directory_;
  std::uintmax_t maxBytes_;
  std::atomic<LogLevel> level_{LogLevel::on};
};

}  // namespace qvr::ui
