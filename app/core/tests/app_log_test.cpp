// The application log: line format, levels, rotation, and one app.log shared
// with the engine library (qvr_core.so) writing from another process.
#include "app/core/app_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/engine_api.h"
#include "app/bridge/engine_library.h"
#include "app/core/tests/prefs_test_support.h"

namespace qvr::ui {
namespace {

using namespace std::chrono;
using testing::readLines;
using testing::readText;
using testing::ScratchDir;

// Exercises AppLog from its pure text functions up to one file shared by two writers. The format
// tests pass fixed times and compare whole strings, while the file tests write through a log in a
// scratch directory and read the lines back, checking only the shape of the stamp because the real
// clock supplies it. The shared tests point XDG_STATE_HOME at the scratch directory so that the
// engine library appends to the file that AppLog writes. The last one then checks that lines stay
// whole across a rotation.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  // sys_days counts in UTC, so the expected strings do not depend on the machine's time zone.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// True when `text` starts with a time stamp of the shape
// "2024-03-05 07:08:09.123Z".
bool startsWithStamp(std::string_view text) {
  // A 'd' accepts one digit and the other characters must match exactly. The shape is 24
  // characters long, which is why the tests cut lines at offset 24.
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddZ";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

TEST(AppLogFormat, TimestampsAndLines) {
  EXPECT_EQ(AppLog::timestamp(at(2024, 3, 5, 7, 8, 9, 123456)), "2024-03-05 07:08:09.123Z");
  // Microseconds are cut, not rounded: 999999 stays .999, where rounding would carry over into the
  // year 2026.
  EXPECT_EQ(AppLog::timestamp(at(2025, 12, 31, 23, 59, 59, 999999)), "2025-12-31 23:59:59.999Z");
  EXPECT_EQ(AppLog::timestamp(at(1901, 1, 2, 3, 4, 5, 6000)), "1901-01-02 03:04:05.006Z");
  // One millisecond before the epoch is a negative count. The seconds must be rounded down to
  // 23:59:59, leaving 999 ms; rounding towards zero would give the wrong second.
  EXPECT_EQ(AppLog::timestamp(system_clock::time_point{} - milliseconds{1}),
            "1969-12-31 23:59:59.999Z");
  EXPECT_EQ(AppLog::formatLine("engine", "engine created (shared process-global state)",
                               at(2024, 3, 5, 7, 8, 9, 123456)),
            "2024-03-05 07:08:09.123Z [engine] engine created (shared process-global state)\n");
  // An empty tag drops the time stamp as well as the brackets, so the text is written bare.
  EXPECT_EQ(AppLog::formatLine("", "no tag", at(2024, 3, 5, 7, 8, 9, 0)), "no tag\n");
}

TEST(AppLogFile, InitAddAndErrorLines) {
  ScratchDir dir;
  // Several directory levels are missing here, so init() has to create the parents too.
  AppLog log(dir / "state/midivelmora/logs");
  log.init();
  log.add("prefs", "loaded");
  log.error("shell", "auto-connect failed: busy");
  log.add("", "plain");
  auto lines = readLines(log.path());
  // The header written by init() plus the three lines added above.
  ASSERT_EQ(lines.size(), 4u);
  const std::string start = "── session start ";
  ASSERT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
  EXPECT_TRUE(startsWithStamp(std::string_view(lines[0]).substr(start.size()))) << lines[0];
  // The dashes take several bytes each in UTF-8. start.size() counts bytes, so adding the 24 of
  // the stamp lands exactly behind it.
  EXPECT_EQ(lines[0].substr(start.size() + 24), " ──");
  EXPECT_TRUE(startsWithStamp(lines[1]));
  EXPECT_EQ(lines[1].substr(24), " [prefs] loaded");
  EXPECT_TRUE(startsWithStamp(lines[2]));
  EXPECT_EQ(lines[2].substr(24), " [shell] ERROR: auto-connect failed: busy");
  EXPECT_EQ(lines[3], "plain");
}

TEST(AppLogFile, LevelOffWritesNothingButInitStillCreatesTheDirectory) {
  ScratchDir dir;
  AppLog log(dir / "logs");
  log.setLevel(LogLevel::off);
  log.init();
  log.add("main", "x");
  log.error("main", "y");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
  EXPECT_FALSE(std::filesystem::exists(log.path()));
  log.setLevel(LogLevel::extended);
  log.add("main", "z");
  // Raising the level later does not bring back the session header that init() left out; only the
  // new line is there.
  EXPECT_EQ(readLines(log.path()).size(), 1u);
}

TEST(AppLogFile, RotatesOnlyAboveFiveMebibytes) {
  ScratchDir dir;
  AppLog log(dir.path());
  const auto rotated = dir / "app.log.1";
  std::ofstream(log.path()).close();

  // A file of exactly kMaxBytes is not yet too big, so the next line is appended and takes it over
  // the limit without a rotation.
  std::filesystem::resize_file(log.path(), AppLog::kMaxBytes);  // exactly the limit
  log.add("t", "kept");
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_GT(std::filesystem::file_size(log.path()), AppLog::kMaxBytes);

  // One byte above the limit makes the next add() move the file aside before writing. The existing
  // app.log.1 is replaced, which its new size proves, and "fresh" becomes the only line of the new
  // file.
  std::filesystem::resize_file(log.path(), AppLog::kMaxBytes + 1);
  testing::writeText(rotated, "older generation\n");
  log.add("t", "fresh");
  EXPECT_EQ(std::filesystem::file_size(rotated), AppLog::kMaxBytes + 1);
  auto lines = readLines(log.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[t] fresh"), std::string::npos);
}

TEST(AppLogFile, AnUnwritableDirectoryDropsLinesSilently) {
  ScratchDir dir;
  // A regular file stands where a parent directory is needed. Creating the directory then fails
  // for every user, root included, which a permission bit would not ensure.
  testing::writeText(dir / "file", "x");
  AppLog log(dir / "file/logs");
  log.init();
  log.add("t", "lost");
  log.error("t", "lost too");
  EXPECT_FALSE(std::filesystem::exists(dir / "file/logs"));
}

TEST(AppLogDirectory, FollowsHomeAndXdgStateHome) {
  const char* savedHome = std::getenv("HOME");
  const char* savedState = std::getenv("XDG_STATE_HOME");
  // Copied into strings because the setenv and unsetenv calls below may invalidate the pointers
  // getenv returned.
  std::string home = savedHome ? savedHome : "", state = savedState ? savedState : "";
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(AppLog::defaultDirectory(), "/home/u/.local/state/midivelmora/logs");
  setenv("XDG_STATE_HOME", "/tmp/x", 1);
  EXPECT_EQ(AppLog::defaultDirectory(), "/tmp/x/midivelmora/logs");
  unsetenv("HOME");  // no HOME: the temporary directory, whatever XDG_STATE_HOME says
  EXPECT_EQ(AppLog::defaultDirectory(), std::filesystem::temp_directory_path());
  // There is no else branch because HOME has already been unset above, which is also the state to
  // return to when it was not set before.
  if (savedHome) setenv("HOME", home.c_str(), 1);
  if (savedState) {
    setenv("XDG_STATE_HOME", state.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
}

// The engine library writes to $XDG_STATE_HOME/midivelmora/logs/app.log; the
// application log here writes to the same file.
class SharedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before each test body, so that the engine's lines are expected in this test's own
    // directory even when an earlier test already loaded the library.
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    logDir = dir / "midivelmora/logs";
  }
  static EngineLibrary& engine() {
    // Loaded on first use and never deleted, so the tests of one process share a single library.
    static EngineLibrary* library = [] {
      auto* lib = new EngineLibrary();
      lib->init();
      return lib;
    }();
    return *library;
  }
  ScratchDir dir;
  std::filesystem::path logDir;
};

TEST_F(SharedLogTest, NothingFromTheUiAtLevelOffWhileTheEngineKeepsLogging) {
  AppLog log(logDir);
  log.setLevel(LogLevel::off);
  log.add("ui", "hidden");
  (void)blockOn(EngineApi(engine()).panic(false));
  log.error("ui", "hidden too");
  auto lines = readLines(log.path());
  EXPECT_EQ(testing::countContaining(lines, "[ui]"), 0u);
  // The level belongs to the AppLog object and does not reach the engine, so the one panic call
  // still leaves its one line.
  EXPECT_EQ(testing::countContaining(lines, "[engine] panic: "), 1u);
}

// The UI side of the shared log test: a process of its own, started from this
// binary. A fork() of the test process would copy the locks that the engine's
// threads (started by earlier tests) may hold at that instant, and could hang
// in the child.
constexpr int kUiLines = 6000;
constexpr const char* kWriterDirVariable = "QVR_TEST_UI_LOG_DIR";
const std::string kFiller(1000, 'u');

TEST(SharedLogWriter, WritesTheUiLines) {
  const char* dir = std::getenv(kWriterDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the UI process of the shared log test";
  AppLog log{std::filesystem::path(dir)};
  for (int i = 0; i < kUiLines; ++i) log.add("ui", std::to_string(i) + " " + kFiller);
}

pid_t startUiWriter(const std::filesystem::path& logDir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterDirVariable) + "=" + logDir.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SharedLogWriter.WritesTheUiLines";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST_F(SharedLogTest, TwoProcessesAppendWholeLinesAndRotateAtFiveMebibytes) {
  // The UI process writes 6 MB of fixed-size lines; meanwhile this process
  // drives the engine library, which logs one line per panic call.
  const std::string& filler = kFiller;
  const pid_t ui = startUiWriter(logDir);
  ASSERT_GT(ui, 0);
  EngineApi api(engine());
  int panics = 0;
  int status = 0;
  while (waitpid(ui, &status, WNOHANG) == 0) {
    (void)blockOn(api.panic(false));
    ++panics;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the UI writer failed";
  for (int i = 0; i < 20; ++i, ++panics) (void)blockOn(api.panic(false));

  // Both writers check the size before every line, so neither generation grows
  // past the limit by more than the lines in flight. (When both writers rotate
  // at nearly the same moment, the second rename may replace the generation
  // the first one just moved aside; each writer rotates on its own, without a
  // lock between them.)
  ASSERT_TRUE(std::filesystem::exists(logDir / "app.log.1")) << "no rotation happened";
  EXPECT_LE(std::filesystem::file_size(logDir / "app.log.1"), AppLog::kMaxBytes + 4096);
  EXPECT_LE(std::filesystem::file_size(logDir / "app.log"), AppLog::kMaxBytes + 4096);
  auto whole = [&](const std::string& line) {
    if (line.size() < 25 || !startsWithStamp(line) || line[24] != ' ') return false;
    const std::string rest = line.substr(25);
    if (rest == "[engine] panic: 0/0 messages sent to 0 ports" ||
        rest == "[engine] engine created (shared process-global state)") {
      return true;
    }
    const auto space = rest.find(' ', 5);
    return rest.rfind("[ui] ", 0) == 0 && space != std::string::npos && space > 5 &&
           rest.find_first_not_of("0123456789", 5) == space && rest.substr(space + 1) == filler;
  };
  std::size_t engineLines = 0, uiLines = 0, broken = 0;
  for (const char* name : {"app.log.1", "app.log"}) {
    int lastUi = -1;
    const std::string text = readText(logDir / name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << name << " ends inside a line";
    for (const auto& line : readLines(logDir / name)) {
      if (!whole(line)) {
        ++broken;
        continue;
      }
      (line.find("[engine]") != std::string::npos ? engineLines : uiLines)++;
      if (line.find("[ui]") != std::string::npos) {
        // The UI's lines keep their order within one generation.
        const int index = std::stoi(line.substr(30));
        EXPECT_GT(index, lastUi) << name;
        lastUi = index;
      }
    }
  }
  EXPECT_EQ(broken, 0u);
  EXPECT_GT(engineLines, 0u);
  EXPECT_GT(uiLines, 0u);
  std::printf("shared log: %zu ui lines, %zu engine lines of %d panics kept\n", uiLines,
              engineLines, panics);
}

}  // namespace
}  // namespace qvr::ui
