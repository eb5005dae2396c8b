/*
 * Checks the log's line format, the lookup of its directory, its rotation and its string quoting
 * against exact expected text. Format tests feed in fixed nanosecond counts; where the real clock
 * is involved, only the text after the 24-character timestamp is compared in full. File tests
 * write below a temporary directory and read the file back whole. Environment variables are shared
 * by the whole process, so a test that changes them first creates a guard that puts the old values
 * back.
 */
#include "service/src/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "service/tests/test_support.h"

namespace qvr::logging {
namespace {

namespace fs = std::filesystem;
using qvr::testing::TempDir;

// The day number comes from the caller, so no calendar arithmetic is shared with the code under
// test. Day 47541, the largest used here, gives about 4.1e18 ns, which still fits int64_t.
int64_t utc_ns(int64_t days_since_epoch, int64_t h, int64_t m, int64_t s, int64_t ns) {
  return ((days_since_epoch * 86400 + h * 3600 + m * 60 + s) * 1000000000) + ns;
}

// A file that cannot be opened reads as an empty string; a following substr(24) then throws and
// fails the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Restores an environment variable at scope end.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned. The name is kept as a bare pointer and must outlive the guard, as string literals
    // do.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    // The optional tells a variable that was unset from one that was set but empty, so an unset
    // one ends up unset again.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(EngineLogLine, ExactFormatWithTruncatedMilliseconds) {
  // 2024-03-05 is day 19787 since 1970-01-01.
  EXPECT_EQ(line_at(utc_ns(19787, 7, 8, 9, 123456789), "engine",
                    "engine created (shared process-global state)"),
            "2024-03-05 07:08:09.123Z [engine] engine created (shared process-global state)\n");
  // The message goes in unchanged, quotes and all.
  EXPECT_EQ(line_at(0, "engine", "a \"b\" \\ c"),
            "1970-01-01 00:00:00.000Z [engine] a \"b\" \\ c\n");
}

TEST(EngineLogLine, CalendarDates) {
  struct Case {
    int64_t ns;
    const char* stamp;
  };
  // 999999999 ns must give .999: rounding up would carry into the next day. 1000000 ns is one
  // millisecond and shows the padding to .001.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000Z"},
      {-5, "1970-01-01 00:00:00.000Z"},  // before 1970
      {utc_ns(0, 23, 59, 59, 999999999), "1970-01-01 23:59:59.999Z"},
      {utc_ns(11016, 0, 0, 0, 0), "2000-02-29 00:00:00.000Z"},   // leap day of a 400-year
      {utc_ns(10956, 12, 0, 0, 0), "1999-12-31 12:00:00.000Z"},  // end of century
      {utc_ns(47541, 0, 0, 0, 0), "2100-03-01 00:00:00.000Z"},   // 2100 is no leap year
      {utc_ns(19782, 23, 59, 59, 1000000), "2024-02-29 23:59:59.001Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp(c.ns), c.stamp) << c.ns;
}

TEST(EngineLogLine, CurrentTimeHasTheShape) {
  const std::string l = line("engine", "x");
  // The stamp takes 24 characters: 10 for the date, a space, 12 for the time with milliseconds,
  // and the Z. The length is asserted first so that the indexing below stays in range.
  ASSERT_EQ(l.size(), 24u + std::string(" [engine] x\n").size());
  EXPECT_EQ(l.substr(24), " [engine] x\n");
  EXPECT_EQ(l[4], '-');
  EXPECT_EQ(l[10], ' ');
  EXPECT_EQ(l[19], '.');
  EXPECT_EQ(l[23], 'Z');
}

TEST(EngineLogDir, ResolvedFromTheEnvironmentOnEveryCall) {
  // The guards must exist before the first setenv, or they would save the test's own values. The
  // steps below remove one variable at a time to reach the next fallback; only the first two add
  // subdirectories.
  EnvGuard xdg("XDG_STATE_HOME"), home("HOME"), tmp("TMPDIR");
  ::setenv("XDG_STATE_HOME", "/tmp/x", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(log_dir(), fs::path("/tmp/x/midivelmora/logs"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(log_dir(), fs::path("/home/u/.local/state/midivelmora/logs"));
  ::unsetenv("HOME");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(log_dir(), fs::path("/var/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(log_dir(), fs::path("/tmp"));
  // Invalid UTF-8 in XDG_STATE_HOME is replaced, not passed through.
  ::setenv("XDG_STATE_HOME", "/tmp/a\xff", 1);
  // The single byte FF becomes the three bytes of U+FFFD.
  EXPECT_EQ(log_dir(), fs::path("/tmp/a\xEF\xBF\xBD/midivelmora/logs"));
}

TEST(EngineLogFile, CreatesMissingDirectoriesAndAppendsWholeLines) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "x/midivelmora/logs";
  add_to_limited(dir, "engine", "one", kLogLimit);
  add_to_limited(dir, "engine", "two", kLogLimit);
  const std::string text = slurp(dir / "app.log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(" [engine] one\n"), std::string::npos);
  // The tail is 15 characters long, newline included. Finding "two" at the very end shows that the
  // second call appended after the first.
  EXPECT_EQ(text.substr(text.size() - 15), "Z [engine] two\n");
}

TEST(EngineLogFile, EngineLogFollowsXdgStateHome) {
  EnvGuard xdg("XDG_STATE_HOME");
  TempDir tmp;
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  engine_log("hello");
  const std::string text = slurp(tmp.path() / "midivelmora/logs/app.log");
  // Comparing everything from character 24 to the end also shows that the file holds just this one
  // line.
  EXPECT_EQ(text.substr(24), " [engine] hello\n");
}

TEST(EngineLogFile, RotatesOnlyAboveTheLimit) {
  TempDir tmp;
  const fs::path log = tmp.path() / "app.log";
  {  // exactly at the limit: no rotation
    // resize_file needs an existing file, so an empty one is created first; the temporary stream
    // closes it at the end of the statement.
    std::ofstream(log, std::ios::binary) << "";
    fs::resize_file(log, kLogLimit);
    add_to_limited(tmp.path(), "engine", "at limit", kLogLimit);
    EXPECT_FALSE(fs::exists(tmp.path() / "app.log.1"));
    // The size is compared before the new line is written, so a file exactly at the limit still
    // takes one more line and ends up above it.
    EXPECT_GT(fs::file_size(log), kLogLimit);
  }
  {  // one byte above (the previous line made it so): moved aside, fresh file
    const auto old_size = fs::file_size(log);
    // An app.log.1 is already there, so rotation has to replace it; the size check below fails if
    // the old generation survives.
    std::ofstream(tmp.path() / "app.log.1") << "older generation\n";
    add_to_limited(tmp.path(), "engine", "fresh", kLogLimit);
    EXPECT_EQ(fs::file_size(tmp.path() / "app.log.1"), old_size);
    EXPECT_EQ(slurp(log).substr(24), " [engine] fresh\n");
  }
  {  // 5 242 881 bytes exactly
    fs::resize_file(log, kLogLimit + 1);
    add_to_limited(tmp.path(), "engine", "next", kLogLimit);
    EXPECT_EQ(fs::file_size(tmp.path() / "app.log.1"), kLogLimit + 1);
    EXPECT_EQ(slurp(log).substr(24), " [engine] next\n");
  }
}

TEST(EngineLogFile, SilentOnEveryFailure) {
  TempDir tmp;
  // A directory that cannot be created: its parent is a regular file (this
  // holds for root too).
  std::ofstream(tmp.path() / "file") << "x";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  add_to_limited(tmp.path() / "file/logs", "engine", "lost", kLogLimit);
  // "app.log" that is a directory: opening it for appending fails.
  fs::create_directories(tmp.path() / "d/app.log");
  add_to_limited(tmp.path() / "d", "engine", "lost", kLogLimit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(tmp.path() / "file/logs"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "d/app.log"));
}

TEST(EngineLogFile, UnwritableDirectoryForAnUnprivilegedUser) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "ro";
  // Mode 0555 on this directory is what must stop the write. Its parent gets 0755 so that the
  // child can still reach it under another user id.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  ::chmod(tmp.path().c_str(), 0755);
  // Drop privileges in a child so the permission check is real when the
  // tests run as root.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first, because after setuid the process may no longer change it. Exit
    // code 2 means the drop failed and 1 that something was written; _exit skips the destructors
    // and exit handlers copied from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    add_to_limited(dir, "engine", "lost", kLogLimit);
    add_to_limited(dir / "sub", "engine", "lost", kLogLimit);
    ::_exit(fs::exists(dir / "app.log") || fs::exists(dir / "sub") ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EngineLogQuote, EscapesQuotesBackslashesAndControlCodes) {
  EXPECT_EQ(quote("14:0"), "\"14:0\"");
  EXPECT_EQ(quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("Öl"), "\"Öl\"");
}

}  // namespace
}  // namespace qvr::logging
