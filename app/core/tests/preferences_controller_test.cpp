// The preferences controller: setters, notification, read-apply-save against a
// file that another process changes, deleted and damaged files, and real
// concurrent processes.
#include "app/core/preferences_controller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app_log.h"
#include "app/core/tests/prefs_test_support.h"

namespace qvr::ui {
namespace {

using testing::countContaining;
using testing::readLines;
using testing::readText;
using testing::ScratchDir;

// Checks that a setter changes the record in memory, notifies once, and applies the same change to
// what the file holds at that moment instead of writing out the memory copy. store() builds a new
// store on the same path for each call, and onDisk() parses the file's text directly, so the
// results are checked without the store's load. The last tests fork children that update or
// rewrite this one file, so nothing but the file system connects the writers.
class PreferencesControllerTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The log and the path below are built from dir, and members are initialised in declaration
  // order, so dir has to stay first.
  AppLog log{dir / "logs"};
  std::filesystem::path prefsPath = dir / "midivelmora/prefs.json";

  JsonFilePreferencesStore store() { return JsonFilePreferencesStore(prefsPath, log); }
  AppPreferences onDisk() { return JsonFilePreferencesStore::parse(readText(prefsPath)); }
};

// set calls the setter, and expect makes the same change on a plain record. Comparing whole
// records then also reveals a setter that touches another field.
struct SetterCase {
  const char* name;
  std::function<Task<void>(PreferencesController&)> set;
  std::function<AppPreferences(AppPreferences)> expect;
};

TEST_F(PreferencesControllerTest, EverySetterChangesItsOneFieldInMemoryAndInTheFile) {
  MonitorPrefs monitor = MonitorPrefs{}.copyWith({.showHex = true, .fontSize = 1.3});
  std::vector<SavedRoute> routes = {SavedRoute{"20:0", "Keys", "14:0", "Thru", true, 2, {1}}};
  // Each expect lambda assigns its field and returns the altered copy through the comma operator.
  // The scale 3.5 must arrive as it is, since the controller does not limit it.
  const SetterCase cases[] = {
      {"themeMode", [](auto& c) { return c.setThemeMode(ThemeModePref::dark); },
       [](AppPreferences p) { return p.themeMode = ThemeModePref::dark, p; }},
      {"uiScale unclamped", [](auto& c) { return c.setUiScale(3.5); },
       [](AppPreferences p) { return p.uiScale = 3.5, p; }},
      {"uiMode", [](auto& c) { return c.setUiMode(UiMode::advanced); },
       [](AppPreferences p) { return p.uiMode = UiMode::advanced, p; }},
      {"language", [](auto& c) { return c.setLanguage("ja"); },
       [](AppPreferences p) { return p.language = "ja", p; }},
      {"monitor", [monitor](auto& c) { return c.setMonitor(monitor); },
       [monitor](AppPreferences p) { return p.monitor = monitor, p; }},
      {"logLevel", [](auto& c) { return c.setLogLevel(LogLevel::extended); },
       [](AppPreferences p) { return p.logLevel = LogLevel::extended, p; }},
      {"selectedPanel", [](auto& c) { return c.setSelectedPanel(4); },
       [](AppPreferences p) { return p.selectedPanel = 4, p; }},
      {"mainOnTop", [](auto& c) { return c.setMainOnTop(true); },
       [](AppPreferences p) { return p.mainOnTop = true, p; }},
      {"keyboardOnTop", [](auto& c) { return c.setKeyboardOnTop(true); },
       [](AppPreferences p) { return p.keyboardOnTop = true, p; }},
      {"keyboardOpen", [](auto& c) { return c.setKeyboardOpen(true); },
       [](AppPreferences p) { return p.keyboardOpen = true, p; }},
      {"autoConnectInputs", [](auto& c) { return c.setAutoConnectInputs(false); },
       [](AppPreferences p) { return p.autoConnectInputs = false, p; }},
      {"autoConnectOutputs", [](auto& c) { return c.setAutoConnectOutputs(true); },
       [](AppPreferences p) { return p.autoConnectOutputs = true, p; }},
      {"routes", [routes](auto& c) { return c.setRoutes(routes); },
       [routes](AppPreferences p) { return p.routes = routes, p; }},
      {"publishSource through update",
       [](auto& c) {
         // A field can also be changed through update(), which takes a function from the old
         // record to the new one.
         return c.update(
             [](const AppPreferences& p) { return p.copyWith({.publishSource = true}); });
       },
       [](AppPreferences p) { return p.publishSource = true, p; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A save starts from the file's content, so the field changed by the previous case would
    // otherwise still be there.
    std::filesystem::remove(prefsPath);
    PreferencesController controller(AppPreferences{}, store(), log);
    int notified = 0;
    controller.signalChanged().connect([&] { ++notified; });
    Task<void> done = c.set(controller);
    // The save has already happened when the setter returns, so no main loop is needed; result()
    // rethrows a failure if there was one.
    EXPECT_TRUE(done.done());
    done.result();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(controller.current(), c.expect(AppPreferences{}));
    EXPECT_EQ(onDisk(), c.expect(AppPreferences{}));
  }
}

TEST_F(PreferencesControllerTest, AChangeKeepsTheFilesOtherFieldsAndOverridesStayInMemory) {
  // The file says light; the process runs with a launch override to dark.
  store().save(AppPreferences{}.copyWith({.themeMode = ThemeModePref::light}));
  // From here on memory and file differ: dark is shown, light is stored.
  AppPreferences shown = store().load().copyWith({.themeMode = ThemeModePref::dark});
  PreferencesController controller(shown, store(), log);

  controller.setUiScale(1.5).result();
  // Writing out the memory copy would have stored dark here and made the launch override
  // permanent.
  EXPECT_EQ(onDisk().themeMode, ThemeModePref::light);
  EXPECT_EQ(onDisk().uiScale, 1.5);
  EXPECT_EQ(controller.current().themeMode, ThemeModePref::dark);

  // Another process changes keyboardOnTop meanwhile; this one changes uiMode.
  PreferencesController keyboardWindow(store().load(), store(), log);
  keyboardWindow.setKeyboardOnTop(true).result();
  controller.setUiMode(UiMode::advanced).result();
  AppPreferences file = onDisk();
  // The controller never saw this change in memory, yet its own save kept it, because it applied
  // uiMode to the record read from the file.
  EXPECT_TRUE(file.keyboardOnTop);
  EXPECT_EQ(file.uiMode, UiMode::advanced);
  EXPECT_EQ(file.uiScale, 1.5);
  EXPECT_FALSE(controller.current().keyboardOnTop);  // not picked up in memory
}

TEST_F(PreferencesControllerTest, ADeletedFileIsRecreatedFromMemoryPlusTheChange) {
  AppPreferences initial =
      AppPreferences{}.copyWith({.uiMode = UiMode::advanced, .language = "it"});
  // The initial record is not in any file yet; the first setter creates it.
  PreferencesController controller(initial, store(), log);
  controller.setSelectedPanel(2).result();
  std::filesystem::remove(prefsPath);
  // With no file to start from, the base is the record in memory, so the mode, the language and
  // the earlier panel index return along with the new change.
  controller.setMainOnTop(true).result();
  EXPECT_EQ(onDisk(), initial.copyWith({.mainOnTop = true, .selectedPanel = 2}));
  // A missing file is an ordinary case and must not be logged as a failed load.
  EXPECT_EQ(countContaining(readLines(log.path()), "load FAILED"), 0u);
}

TEST_F(PreferencesControllerTest, LogLevelChangesAfterItsOwnSave) {
  PreferencesController controller(AppPreferences{}, store(), log);
  EXPECT_EQ(log.level(), LogLevel::on);
  // The new level takes effect only after the save, so the save's own line is still written while
  // the line added next is dropped.
  controller.setLogLevel(LogLevel::off).result();
  log.add("test", "after off");
  auto lines = readLines(log.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[prefs] saved → "), std::string::npos);

  controller.setLogLevel(LogLevel::on).result();  // saved while still off
  // The save ran while the level was still off, so it left no line, and the count stays at 1.
  EXPECT_EQ(readLines(log.path()).size(), 1u);
  log.add("test", "back on");
  EXPECT_EQ(readLines(log.path()).size(), 2u);

  // The constructor takes the level from the initial record.
  PreferencesController quiet(AppPreferences{}.copyWith({.logLevel = LogLevel::off}), store(), log);
  EXPECT_EQ(log.level(), LogLevel::off);
}

TEST_F(PreferencesControllerTest, AFailedSaveFailsTheTaskButKeepsTheChangeInMemory) {
  // A regular file where the directory should be: the save cannot happen.
  testing::writeText(dir / "blocked", "x");
  // The store's directory would have to be created below a regular file, which makes the save
  // fail.
  PreferencesController controller(AppPreferences{},
                                   JsonFilePreferencesStore(dir / "blocked/prefs.json", log), log);
  int notified = 0;
  controller.signalChanged().connect([&] { ++notified; });
  Task<void> done = controller.setUiMode(UiMode::advanced);
  // The setter does not throw itself; the task keeps the exception, and result() throws it.
  EXPECT_THROW(done.result(), std::filesystem::filesystem_error);
  // A failed save does not roll back the change, and the listeners have heard of it once.
  EXPECT_EQ(controller.current().uiMode, UiMode::advanced);
  EXPECT_EQ(notified, 1);

  // Nobody waits for a setter from a signal handler: its failure goes to the
  // uncaught-failure hook.
  std::vector<std::string> reported;
  setUncaughtHandler([&](std::exception_ptr e) { reported.push_back(describeFailure(e)); });
  (void)controller.setMainOnTop(true);
  // The handler refers to the local vector, so it must be removed before the test ends. The unused
  // task is destroyed at the end of its own statement, so its failure has already been reported by
  // now.
  setUncaughtHandler({});
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("blocked"), std::string::npos) << reported[0];
}

// Runs `body` in a child process; returns its exit status (0 = success).
template <class F>
pid_t spawnChild(F body) {
  // The parent gets the child's process id at once and does not wait; the exit status is collected
  // later with waitpid.
  pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      // 3 marks an exception, so a failure in the child is visible to the parent, which cannot
      // catch it.
      code = 3;
    }
    // The child must not return into the test: it would go on running the parent's tests and
    // destroy the fixture's scratch directory.
    _exit(code);
  }
  return pid;
}

int exitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL, number 9,
  // gives 137. Ordinary exit codes are passed on unchanged.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PreferencesControllerTest, TwoProcessesUpdatingDifferentFieldsNeverLoseAChange) {
  constexpr int kRounds = 8;
  constexpr int kUpdates = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts from the default record, so values left by the previous round cannot hide
    // a lost change.
    store().save(AppPreferences{});
    // The main window changes the scale, the keyboard window the panel index,
    // each from its own process and with its own controller.
    pid_t mainWindow = spawnChild([&] {
      PreferencesController c(store().load(), store(), log);
      // Each result() rethrows a failed save, which ends the child with code 3.
      for (int i = 1; i <= kUpdates; ++i) c.setUiScale(1.0 + i / 100.0).result();
      return 0;
    });
    pid_t keyboardWindow = spawnChild([&] {
      PreferencesController c(store().load(), store(), log);
      for (int i = 1; i <= kUpdates; ++i) c.setSelectedPanel(i).result();
      return 0;
    });
    // Meanwhile the file must parse at every moment.
    int reads = 0, unreadable = 0;
    pid_t children[2] = {mainWindow, keyboardWindow};
    int codes[2] = {-1, -1};
    // A code of -1 means still running. The parent keeps reading while either child lives, so the
    // reads overlap with the saves of both.
    while (codes[0] < 0 || codes[1] < 0) {
      try {
        (void)JsonFilePreferencesStore::parse(readText(prefsPath));
      } catch (...) {
        // Counting instead of failing at once lets the loop go on until both children have been
        // collected.
        ++unreadable;
      }
      ++reads;
      for (int k = 0; k < 2; ++k) {
        int status = 0;
        // A child already collected is not waited for again; its id is no longer valid for
        // waitpid.
        if (codes[k] < 0 && waitpid(children[k], &status, WNOHANG) == children[k]) {
          codes[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
      }
    }
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(unreadable, 0) << "of " << reads << " reads";
    AppPreferences file = onDisk();
    // The last update gives 1.0 + 60 / 100.0, the same expression as in the child, so exact
    // comparison works. If one process read the file before the other's final save and wrote after
    // it, an older scale or panel index would be left here.
    EXPECT_EQ(file.uiScale, 1.0 + kUpdates / 100.0);
    EXPECT_EQ(file.selectedPanel, kUpdates);
  }
  EXPECT_EQ(countContaining(readLines(log.path()), "FAILED"), 0u);
}

TEST_F(PreferencesControllerTest, AProcessKilledWhileSavingNeverLeavesADamagedFile) {
  // Large records make each save long enough to be interrupted in the middle.
  auto withRoutes = [](int n, std::string name) {
    AppPreferences p;
    // The two records differ in the names of every route, so a file mixed from both would equal
    // neither.
    for (int i = 0; i < n; ++i) {
      p.routes.push_back(
          SavedRoute{std::to_string(i) + ":0", name, "14:0", name, true, i % 12, {1}});
    }
    return p;
  };
  const AppPreferences a = withRoutes(3000, "alpha"), b = withRoutes(3000, "beta");
  // A complete file must exist before the first kill, which may come before the child has finished
  // any save.
  store().save(a);
  // The fixed seed repeats the same sequence of delays in each run.
  std::mt19937 random(7);
  int killedMidway = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t writer = spawnChild([&] {
      // The loop has no end, so the child stops only by the signal or by an exception. It
      // alternates between the two records, starting with b.
      for (int i = 0;; ++i) store().save(i % 2 ? a : b);
      return 0;
    });
    // Between 2000 and 21999 microseconds, so that the kills land at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    kill(writer, SIGKILL);
    // Waits for the child to be gone before the file is read, and counts it only if the signal
    // ended it; a child that failed earlier would report 3 instead of 137.
    killedMidway += exitCode(writer) == 128 + SIGKILL;
    AppPreferences file = onDisk();  // throws if damaged
    // Whichever save was cut off, the file must hold one complete record, the earlier or the later
    // one.
    EXPECT_TRUE(file == a || file == b) << "round " << round;
  }
  EXPECT_EQ(killedMidway, 25);
  // The killed writers must not leave anything behind that keeps a later load from working.
  EXPECT_EQ(store().load().routes.size(), 3000u);
}

}  // namespace
}  // namespace qvr::ui
