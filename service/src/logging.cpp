/*
 * Formats log lines and appends them to a size-limited file. engine_log() resolves the directory
 * with log_dir() and passes it to add_to_limited(), which builds the line, makes the directory,
 * moves an oversized file aside and writes through a descriptor opened for that one line. The text
 * comes from line(), line_at() and timestamp() in turn, so a given time yields a reproducible
 * line. line_at() copies the message unescaped, so text with line feeds stays on one line only if
 * it went through quote() first.
 */
#include "service/src/logging.h"

#include "service/src/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qvr::logging {
namespace {

const char* env(const char* name) {
  return std::getenv(name);
}

// write() may take fewer bytes than offered, so the loop goes on from `done`. An interrupted call
// is repeated; another error, or a result of 0, gives up and can leave the line cut short.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::filesystem::path log_dir() {
  if (const char* xdg = env("XDG_STATE_HOME")) {
    return std::filesystem::path(utf8::lossy(xdg)) / "midivelmora/logs";
  }
  if (const char* home = env("HOME")) {
    return std::filesystem::path(home) / ".local/state/midivelmora/logs";
  }
  // An empty TMPDIR counts as unset.
  const char* tmp = env("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp");
}

std::string timestamp(int64_t unix_ns) {
  if (unix_ns < 0) unix_ns = 0;
  const int64_t secs = unix_ns / 1000000000;
  const int64_t millis = (unix_ns % 1000000000) / 1000000;  // truncated
  const int64_t days = secs / 86400;
  const int64_t sod = secs % 86400;
  // Days since 1970-01-01 to the proleptic Gregorian date (400-year eras).
  const int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day last. For 2024-03-05, days is
  // 19787 and z 739255, so era is 5, doe 8770, yoe 24, doy 4 and mp 0: day 5, month 3, year 24 +
  // 2000.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>((sod % 3600) / 60), static_cast<long long>(sod % 60),
                static_cast<long long>(millis));
  return buf;
}

std::string line_at(int64_t unix_ns, std::string_view tag, std::string_view message) {
  std::string out = timestamp(unix_ns);
  // The 5 covers " [", "] " and the line feed.
  out.reserve(out.size() + tag.size() + message.size() + 5);
  out += " [";
  out += tag;
  out += "] ";
  out += message;
  out += '\n';
  return out;
}

std::string line(std::string_view tag, std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return line_at(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), tag, message);
}

void add_to_limited(const std::filesystem::path& directory, std::string_view tag,
                    std::string_view message, uint64_t limit) noexcept {
  try {
    const std::string text = line(tag, message);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec || !std::filesystem::is_directory(directory, ec)) return;
    const std::filesystem::path file = directory / "app.log";
    struct stat st {};
    // A file of exactly `limit` bytes is still appended to. The rename replaces an earlier
    // app.log.1, so one old file is kept at most.
    if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
      const std::filesystem::path old = directory / "app.log.1";
      (void)::rename(file.c_str(), old.c_str());
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_all(fd, text);
    ::close(fd);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void engine_log(std::string_view message) noexcept {
  // log_dir() runs before add_to_limited() and its try block are entered, and building a path can
  // throw.
  try {
    add_to_limited(log_dir(), "engine", message, kLogLimit);
  } catch (...) {
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
    // test for control codes below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qvr::logging
