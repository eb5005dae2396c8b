// The preferences record, its JSON form and the file store.
#include "app/core/preferences.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/app_log.h"
#include "app/core/tests/prefs_test_support.h"

namespace qvr::ui {
namespace {

using testing::countContaining;
using testing::readLines;
using testing::readText;
using testing::ScratchDir;
using testing::writeText;

// Checks the preferences from three sides: the JSON text a record becomes, the record a JSON text
// becomes, and the store's handling of missing, damaged or unwritable files. parseText calls the
// store's parser directly, so bad input throws there, while load and loadForUpdate turn the same
// failures into a fallback record and a log line. Each store test has its own scratch directory
// and log. The path test changes the environment of the whole process and puts it back at the end.
const char* const kFailedLine = "[prefs] load FAILED (→ defaults): ";

AppPreferences parseText(const std::string& text) {
  return JsonFilePreferencesStore::parse(text);
}

TEST(PreferencesFile, DefaultsAreWrittenInTheFixedKeyOrderWithTwoSpaces) {
  // The whole text is compared, so a new key, a changed default, another order or a trailing
  // newline makes this fail. Whole-valued doubles keep their decimal point, as in 1.0.
  const std::string expected = R"({
  "version": 2,
  "themeMode": "system",
  "uiScale": 1.0,
  "uiMode": "simple",
  "monitor": {
    "colorCode": true,
    "showSeq": true,
    "showHex": false,
    "fontSize": 1.0,
    "compact": false,
    "showTime": true,
    "timeMicros": false,
    "middleC3": false,
    "programFromOne": true,
    "zeroVelocityAsNoteOff": true
  },
  "mainOnTop": false,
  "keyboardOnTop": false,
  "selectedPanel": 0,
  "keyboardOpen": false,
  "logLevel": "on",
  "language": "",
  "publishSource": false,
  "autoConnectInputs": true,
  "autoConnectOutputs": false,
  "routes": []
})";
  EXPECT_EQ(AppPreferences{}.toJsonText(), expected);
}

TEST(PreferencesFile, AFullRecordRoundTripsAndRoutesKeepTheirKeyOrder) {
  AppPreferences p;
  p.themeMode = ThemeModePref::dark;
  p.uiScale = 1.25;
  p.uiMode = UiMode::advanced;
  // copyWith changes just the fields named here; the other monitor settings keep their current
  // values.
  p.monitor =
      p.monitor.copyWith({.showHex = true, .fontSize = 2.0, .timeMicros = true, .middleC3 = true});
  p.selectedPanel = 4;
  p.logLevel = LogLevel::off;
  // Non-ASCII characters and embedded quotes test both UTF-8 and the escaping on the way out and
  // back.
  p.language = "\u65e5\u672c\u8a9e \"q\"";
  p.routes = {SavedRoute{"20:0", "Keys", "14:0", "Through", false, -12, {0, 9}}};
  const std::string text = p.toJsonText();
  EXPECT_NE(text.find(R"("uiScale": 1.25,)"), std::string::npos);
  EXPECT_NE(text.find(R"("fontSize": 2.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"(    {
      "sourceId": "20:0",
      "sourceName": "Keys",
      "targetId": "14:0",
      "targetName": "Through",
      "enabled": false,
      "transpose": -12,
      "channels": [
        0,
        9
      ]
    })"),
            std::string::npos)
      << text;
  EXPECT_EQ(parseText(text), p);
  // Records that compare equal must also have equal hashes, including the nested monitor settings
  // and routes.
  EXPECT_EQ(std::hash<AppPreferences>{}(parseText(text)), std::hash<AppPreferences>{}(p));
  EXPECT_NE(p.copyWith({.selectedPanel = 5}), p);
}

// One row of the table: name labels a failure, json is the input, and check receives the parsed
// record.
struct FromJsonCase {
  const char* name;
  const char* json;
  std::function<void(const AppPreferences&)> check;
};

TEST(PreferencesFromJson, EdgeCases) {
  // A text without a version counts as version 1, whose panel numbers are remapped: 1 stays 1, 2
  // becomes 0, 3 becomes 2 and 4 becomes 3. With version 2 the number is kept. The version is
  // truncated before it is compared, so 1.9 still takes the remapping.
  const FromJsonCase cases[] = {
      {"empty object gives the defaults", "{}",
       [](const AppPreferences& p) { EXPECT_EQ(p, AppPreferences{}); }},
      {"a monitor record of an older version keeps milliseconds",
       R"({"version": 2, "monitor": {"showTime": false, "middleC3": true}})",
       [](const AppPreferences& p) {
         EXPECT_FALSE(p.monitor.timeMicros);
         EXPECT_FALSE(p.monitor.showTime);
         EXPECT_TRUE(p.monitor.middleC3);
       }},
      {"version 1 panel 3 becomes 2", R"({"selectedPanel": 3})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 2); }},
      {"version 2 keeps panel 3", R"({"version": 2, "selectedPanel": 3})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 3); }},
      {"version 1.9 counts as 1: panel 4 becomes 3", R"({"version": 1.9, "selectedPanel": 4})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 3); }},
      {"version 1 panel 1 stays", R"({"version": 1, "selectedPanel": 1})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 1); }},
      {"version 1 panel 2 becomes 0", R"({"version": 1, "selectedPanel": 2})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 0); }},
      {"panel number truncated", R"({"version": 2, "selectedPanel": 2.9})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 2); }},
      {"unknown theme name falls back silently", R"({"themeMode": "blue", "uiMode": 3})",
       [](const AppPreferences& p) {
         // An unknown name and even a number in place of a name give the default for these enum
         // fields. Most other fields reject a wrong type, as the next test shows.
         EXPECT_EQ(p.themeMode, ThemeModePref::system);
         EXPECT_EQ(p.uiMode, UiMode::simple);
       }},
      {"enums by member name", R"({"themeMode": "dark", "uiMode": "advanced", "logLevel": "off"})",
       [](const AppPreferences& p) {
         EXPECT_EQ(p.themeMode, ThemeModePref::dark);
         EXPECT_EQ(p.uiMode, UiMode::advanced);
         EXPECT_EQ(p.logLevel, LogLevel::off);
       }},
      {"log level of any other value is on", R"({"logLevel": ["off"]})",
       [](const AppPreferences& p) { EXPECT_EQ(p.logLevel, LogLevel::on); }},
      {"uiScale 5 stays unclamped", R"({"uiScale": 5})",
       [](const AppPreferences& p) {
         // The record keeps the number as read and the limits apply only on use: 5 is used as 2.0,
         // and 0.1 as 0.8. Writing the record back therefore does not alter the user's value.
         EXPECT_EQ(p.uiScale, 5.0);
         EXPECT_EQ(p.clampedScale(), 2.0);
       }},
      {"uiScale 0.1 is used at 0.8", R"({"uiScale": 0.1})",
       [](const AppPreferences& p) { EXPECT_EQ(p.clampedScale(), 0.8); }},
      {"routes skip non-objects; one key gives the rest defaults",
       R"({"routes": [1, {"sourceId": "a"}, "x", null]})",
       [](const AppPreferences& p) {
         // Of the four elements only the object survives. Its missing keys give empty names,
         // enabled true, transpose 0 and no channels.
         ASSERT_EQ(p.routes.size(), 1u);
         EXPECT_EQ(p.routes[0], (SavedRoute{"a", "", "", "", true, 0, {}}));
       }},
      {"channels keep only numbers, truncated",
       R"({"routes": [{"channels": [1, "x", 2.9, null, true]}]})",
       [](const AppPreferences& p) {
         // true does not count as a number here, and 2.9 is cut to 2, which leaves 1 and 2.
         ASSERT_EQ(p.routes.size(), 1u);
         EXPECT_EQ(p.routes[0].channels, (std::vector<int>{1, 2}));
       }},
      {"monitor null means all monitor defaults", R"({"monitor": null})",
       [](const AppPreferences& p) { EXPECT_EQ(p.monitor, MonitorPrefs{}); }},
      {"partial monitor keeps the other defaults", R"({"monitor": {"showHex": true}})",
       [](const AppPreferences& p) {
         EXPECT_TRUE(p.monitor.showHex);
         EXPECT_TRUE(p.monitor.colorCode);
         EXPECT_EQ(p.monitor.fontSize, 1.0);
       }},
      {"autoConnectInputs defaults to true", R"({"autoConnectOutputs": true})",
       [](const AppPreferences& p) {
         EXPECT_TRUE(p.autoConnectInputs);
         EXPECT_TRUE(p.autoConnectOutputs);
       }},
      {"unknown keys are ignored", R"({"futureKey": {"a": 1}, "language": "de"})",
       [](const AppPreferences& p) { EXPECT_EQ(p.language, "de"); }},
      {"huge numbers saturate", R"({"version": 2, "selectedPanel": 1e300})",
       [](const AppPreferences& p) { EXPECT_EQ(p.selectedPanel, 2147483647); }},
  };
  // The panel number 1e300 has to be limited before it becomes an int, because converting a double
  // that is out of range is undefined behaviour in C++.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parseText(c.json));
  }
}

TEST(PreferencesFromJson, WrongTypesFailTheWholeConversion) {
  // One wrong type rejects the whole record instead of giving that field its default. The border
  // is narrow: monitor may be null but not an array, and channels may contain odd elements but
  // must itself be an array.
  const char* const cases[] = {
      R"({"mainOnTop": "yes"})",
      R"({"uiScale": "1.0"})",
      R"({"version": "2"})",
      R"({"selectedPanel": true})",
      R"({"language": 5})",
      R"({"monitor": []})",
      R"({"monitor": {"fontSize": "big"}})",
      R"({"routes": {"sourceId": "a"}})",
      R"({"routes": [{"transpose": "up"}]})",
      R"({"routes": [{"channels": 3}]})",
      R"({"routes": [{"enabled": 1}]})",
      R"([1, 2])",
      R"("text")",
  };
  for (const char* json : cases) {
    // Any exception type will do, since the store treats failed parsing and failed conversion
    // alike.
    EXPECT_ANY_THROW(parseText(json)) << json;
  }
}

// The members are built in this order and depend on it: the log and the path need dir, and the
// store needs the path and the log. They are destroyed in reverse, so the directory outlives its
// users. The config directory is not created here, so the first save has to make it.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  AppLog log{dir / "logs"};
  std::filesystem::path prefsPath = dir / "config/midivelmora/prefs.json";
  JsonFilePreferencesStore store{prefsPath, log};

  std::vector<std::string> logLines() { return readLines(log.path()); }
};

TEST_F(PreferencesStoreTest, AMissingFileGivesDefaultsOrTheCallersRecordWithoutALogLine) {
  // This record differs from the defaults, so the two fallbacks can be told apart: load gives the
  // defaults, loadForUpdate the record passed in.
  AppPreferences mine = AppPreferences{}.copyWith({.uiMode = UiMode::advanced});
  EXPECT_EQ(store.load(), AppPreferences{});
  EXPECT_EQ(store.loadForUpdate(mine), mine);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(PreferencesStoreTest, SaveCreatesTheDirectoryAndLoadReadsItBack) {
  AppPreferences p = AppPreferences{}.copyWith({.themeMode = ThemeModePref::light, .uiScale = 1.5});
  store.save(p);
  EXPECT_EQ(readText(prefsPath), p.toJsonText());
  EXPECT_EQ(store.load(), p);
  EXPECT_EQ(countContaining(logLines(), "[prefs] saved → " + prefsPath.string()), 1u);
  // No temporary file is left behind.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(prefsPath.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(PreferencesStoreTest, BadFilesGiveDefaultsWithOneFailureLineAndTheNextSaveRepairsThem) {
  // The explicit length is needed because the bytes begin with a zero; taken as a plain C string
  // they would give an empty text.
  const std::string garbage("\x00\xff\xfe\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 20);
  // The texts fail at different stages: some are not JSON at all, some are valid JSON of the wrong
  // shape, and some break off or hold a bad byte sequence (C3 must be followed by a continuation
  // byte, and 28 is not one). The outcome must be the same for them all.
  const std::string cases[] = {
      "this is not json",
      R"({"mainOnTop": "yes"})",
      R"({"routes": {"a": 1}})",
      garbage,
      "",
      R"({"language": "caf\u00e9)",  // cut short
      "[1, 2, 3]",
      "{\"language\": \"\xC3\x28\"}",  // not UTF-8
  };
  std::filesystem::create_directories(prefsPath.parent_path());
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The log is removed in each round, so the counts below belong to this text alone and not to
    // the loads and saves of the round before.
    std::filesystem::remove(log.path());
    writeText(prefsPath, text);
    EXPECT_EQ(store.load(), AppPreferences{});
    AppPreferences mine = AppPreferences{}.copyWith({.language = "fr"});
    // Returning the caller's record lets an update go on from the settings in use, where the
    // defaults would wipe them at the next save.
    EXPECT_EQ(store.loadForUpdate(mine), mine);
    auto lines = logLines();
    // One line per read (load and loadForUpdate each read once, 5 attempts).
    EXPECT_EQ(countContaining(lines, kFailedLine), 2u);
    // With two failure lines among two lines in total, nothing else was logged.
    EXPECT_EQ(lines.size(), 2u);

    store.save(mine);
    EXPECT_EQ(store.load(), mine);
    EXPECT_TRUE(nlohmann::json::parse(readText(prefsPath)).is_object());  // valid JSON again
  }
}

TEST_F(PreferencesStoreTest, ARenameThatKeepsFailingIsLoggedAndLeavesNoTemporaryFile) {
  // A directory in place of the file: every rename onto it fails.
  std::filesystem::create_directories(prefsPath / "occupied");
  // A failed rename is logged and save returns normally, whereas a failed write of the temporary
  // file throws, as the next test shows.
  store.save(AppPreferences{});
  auto lines = logLines();
  EXPECT_EQ(countContaining(lines, "[prefs] save FAILED: "), 1u);
  EXPECT_EQ(countContaining(lines, "saved →"), 0u);
  for (const auto& e : std::filesystem::directory_iterator(prefsPath.parent_path())) {
    EXPECT_EQ(e.path(), prefsPath) << "left behind: " << e.path();
  }
}

TEST_F(PreferencesStoreTest, AFailedTemporaryWriteReachesTheCallerAndKeepsTheOldFile) {
  AppPreferences old = AppPreferences{}.copyWith({.language = "sv"});
  store.save(old);
  const std::string before = readText(prefsPath);
  // The child may write at most 64 bytes per file: the temporary file's write
  // fails with EFBIG.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would kill the child at the first write over the limit. Ignored, it
    // lets the write return an error that save can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      store.save(AppPreferences{}.copyWith({.language = "de"}));
    } catch (const std::system_error&) {
      // _exit ends the child without running destructors or exit handlers, so it does not tear
      // down the fixture and test runner it inherited. Status 0 means the exception arrived, 1
      // that save returned as if all had gone well.
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The exit status is meaningful only after a normal exit, so a child killed by a signal is ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save did not report the failed write";
  // The old file survives because the new text goes to a temporary file first and replaces the old
  // one only by a rename.
  EXPECT_EQ(readText(prefsPath), before);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(prefsPath.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "the partial temporary file was left behind";
}

TEST(PreferencesPath, FollowsXdgConfigHomeThenHome) {
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  // The values are copied because setenv and unsetenv may invalidate what getenv returned. After
  // this the pointers serve only to tell whether a variable was set.
  std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(defaultPreferencesPath(), "/tmp/cfg/midivelmora/prefs.json");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultPreferencesPath(), "/home/u/.config/midivelmora/prefs.json");
  unsetenv("HOME");
  // With neither variable set the path becomes relative to the current directory.
  EXPECT_EQ(defaultPreferencesPath(), "./.config/midivelmora/prefs.json");
  // A variable that was not set before needs no action, because both are unset at this point.
  if (savedXdg) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  if (savedHome) setenv("HOME", home.c_str(), 1);
}

TEST(PreferencesEnums, TextForms) {
  // toString puts the type name in front, while the parsers and the JSON use the bare member name.
  // Parsing is case-sensitive, so "Dark" gives no value.
  EXPECT_EQ(toString(UiMode::simple), "UiMode.simple");
  EXPECT_EQ(toString(ThemeModePref::system), "ThemeModePref.system");
  EXPECT_EQ(toString(LogLevel::extended), "LogLevel.extended");
  EXPECT_EQ(parseThemeMode("Dark"), std::nullopt);
  EXPECT_EQ(parseUiMode("advanced"), UiMode::advanced);
}

TEST(PreferencesFile, NonFiniteFloatsAreNeverWrittenAsNull) {
  AppPreferences p;
  // JSON has no notation for infinity or NaN, and nlohmann::json writes them as null. Both fields
  // have to come back as 1.0, their default.
  p.uiScale = std::numeric_limits<double>::infinity();
  p.monitor.fontSize = std::numeric_limits<double>::quiet_NaN();
  AppPreferences back = parseText(p.toJsonText());
  EXPECT_EQ(back.uiScale, 1.0);
  EXPECT_EQ(back.monitor.fontSize, 1.0);
}

}  // namespace
}  // namespace qvr::ui
