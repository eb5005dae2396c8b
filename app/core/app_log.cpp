/*
 * Builds timestamped lines and appends them to a log file that is opened and closed again for each
 * line. init, add and error check the level, build the text and pass it to write, which handles
 * rotation, a missing directory and the append itself. Failures along the way are swallowed, so
 * callers get no result to check. No lock is taken; concurrent writers rely on append mode.
 */
#include "app/core/app_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qvr::ui {

AppLog& AppLog::instance() {
  // Never destroyed: lines may still be written while statics go away.
  static auto* log = new AppLog(defaultDirectory());
  return *log;
}

AppLog::AppLog(std::filesystem::path directory, std::uintmax_t maxBytes)
    : directory_(std::move(directory)), maxBytes_(maxBytes) {}

std::filesystem::path AppLog::defaultDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    // The error_code overload reports a missing temporary directory without throwing; "/tmp" then
    // stands in.
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base = state != nullptr ? std::filesystem::path(state)
                                                : std::filesystem::path(home) / ".local/state";
  return base / "midivelmora" / "logs";
}

std::string AppLog::timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Truncate toward the past so that times before 1970 still give whole fields.
  std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
  // Days are rounded down, so this stays within 0 to 86,399,999. One millisecond before 1970, ms =
  // -1 gives days = -1 and msOfDay = 86,399,999, printed as 1969-12-31 23:59:59.999Z.
  std::int64_t msOfDay = ms - days * 86'400'000;
  year_month_day date{sys_days{std::chrono::days{days}}};
  std::int64_t secondsOfDay = msOfDay / 1000;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     secondsOfDay / 3600, (secondsOfDay % 3600) / 60, secondsOfDay % 60,
                     msOfDay % 1000);
}

std::string AppLog::formatLine(std::string_view tag, std::string_view text,
                               std::chrono::system_clock::time_point time) {
  if (tag.empty()) return fmt::format("{}\n", text);
  return fmt::format("{} [{}] {}\n", timestamp(time), tag, text);
}

void AppLog::init() {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  // Tested after the directory is made, so the directory is created even when logging is off.
  if (level() == LogLevel::off) return;
  write(fmt::format("── session start {} ──\n", timestamp(std::chrono::system_clock::now())));
}

void AppLog::add(std::string_view tag, std::string_view text) {
  if (level() == LogLevel::off) return;
  write(formatLine(tag, text, std::chrono::system_clock::now()));
}

void AppLog::error(std::string_view tag, std::string_view text) {
  if (level() == LogLevel::off) return;
  write(formatLine(tag, fmt::format("ERROR: {}", text), std::chrono::system_clock::now()));
}

// Does not look at the level; callers must do so first.
void AppLog::write(const std::string& line) {
  const std::string file = path().string();
  struct stat st {};
  // The size is checked before the append, so the line that crosses the limit stays in the old
  // file. With a limit of 100, a file of exactly 100 bytes still grows, and one of 120 is rotated
  // first. A failed stat, as before the first line, skips rotation.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes_) {
    // The rename replaces an earlier ".1" file, so at most one older log is kept.
    const std::string rotated = file + ".1";
    (void)std::rename(file.c_str(), rotated.c_str());
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The directory went away (or init was never called): make it again.
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return;
  // One write per line keeps lines of concurrent appenders whole; a short
  // write is continued.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is tried again; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace qvr::ui
