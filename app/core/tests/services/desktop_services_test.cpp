/*
 * Checks the path from a typed file name to a saved file. Name helpers strip and add endings,
 * finishSave puts the path into its final form, writes the bytes through a temporary file, logs
 * the save and returns the last path segment. The tests look at the result, the directory and the
 * log together, each in its own scratch directory that also holds the log. Errors travel through
 * the awaited task, so blockOn rethrows them here.
 */
#include "app/core/desktop_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/core/tests/services/services_test_support.h"

namespace qvr::ui {
namespace {

using testing::ScratchDir;
using testing::taggedLines;
namespace fs = std::filesystem;

TEST(SavePaths, StripExtension) {
  struct Case {
    const char* name;
    const char* extension;
    const char* expected;
  };
  // An ending counts only with its dot, in any case, and only at the very end, so dump.syx.bak
  // keeps its .syx.
  const Case cases[] = {
      {"MIDI Velmora 2025-03-07 10-15.midilog", "midilog", "MIDI Velmora 2025-03-07 10-15"},
      {"x.MIDILOG", "midilog", "x"},
      {"x.midilog.midilog", "midilog", "x.midilog"},  // removed once only
      {"x", "midilog", "x"},
      {"midilog", "midilog", "midilog"},  // no dot, no ending
      {"dump.syx", "syx", "dump"},
      {"dump.syx.bak", "syx", "dump.syx.bak"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripExtension(c.name, c.extension), c.expected) << c.name;
  }
}

TEST(SavePaths, NormalizeSavePath) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  // All trailing copies of the extension go, whatever their case, and it is then added once as the
  // caller spelled it: a.csv.CSV.csv becomes a, then a.csv. The dot in v1.2 belongs to a directory
  // and is left alone.
  const Case cases[] = {
      {"x.MIDILOG.midilog", "midilog", "x.midilog"},
      {"x", "midilog", "x.midilog"},
      {"/home/u/capture", "midilog", "/home/u/capture.midilog"},
      {"/home/u/dump.SYX", "syx", "/home/u/dump.syx"},
      {"/home/u/a.csv.CSV.csv", "csv", "/home/u/a.csv"},
      {"/home/u/v1.2/take", "csv", "/home/u/v1.2/take.csv"},
      {"/home/u/take.midilog", "MIDILOG", "/home/u/take.MIDILOG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSavePath(c.path, c.extension), c.expected) << c.path;
  }
  EXPECT_EQ(lastPathSegment("/home/u/take.csv"), "take.csv");
  EXPECT_EQ(lastPathSegment("take.csv"), "take.csv");
  // A letter becomes a pair in brackets, while a digit has no case and stays bare.
  EXPECT_EQ(caseInsensitivePattern("midilog"), "*.[mM][iI][dD][iI][lL][oO][gG]");
  EXPECT_EQ(caseInsensitivePattern("mp3"), "*.[mM][pP]3");
}

TEST(SaveFile, WritesNormalizedPathReplacesAndLogs) {
  ScratchDir dir;
  AppLog log(dir.path());
  fs::create_directories(dir.path() / "out");
  const std::string typed = (dir.path() / "out" / "capture").string();

  EXPECT_EQ(blockOn(finishSave(typed, "midilog", "first", log)), "capture.midilog");
  const fs::path file = dir.path() / "out" / "capture.midilog";
  EXPECT_EQ(readWholeFile(file), "first");

  // Saving again replaces the file; bytes go through unchanged.
  const std::string bytes("\xF0\x00\x20\x29\x00\xF7", 6);
  // This path already has its ending, so the second save must hit the same file and not make
  // capture.midilog.midilog.
  EXPECT_EQ(blockOn(finishSave(file.string(), "midilog", bytes, log)), "capture.midilog");
  EXPECT_EQ(readWholeFile(file), bytes);

  // No temporary file is left behind.
  std::vector<std::string> names;
  // Directory order is unspecified, but with a single expected entry the comparison below does not
  // depend on it.
  for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"capture.midilog"});
  EXPECT_EQ(taggedLines(log, "file"),
            (std::vector<std::string>{"saved capture.midilog", "saved capture.midilog"}));

  // A name at the file system's length limit still saves.
  const std::string longName(250, 'n');
  // The final name has 250 + 4 = 254 characters, one below the usual limit of 255, so a temporary
  // name made by adding a longer suffix to it would be refused.
  EXPECT_EQ(blockOn(finishSave((dir.path() / "out" / longName).string(), "csv", "x", log)),
            longName + ".csv");
}

TEST(SaveFile, WriteErrorReachesTheCallerAndLeavesNothing) {
  ScratchDir dir;
  AppLog log(dir.path());
  const std::string missingDir = (dir.path() / "missing" / "take").string();
  EXPECT_THROW(blockOn(finishSave(missingDir, "csv", "x", log)), std::system_error);
  EXPECT_TRUE(taggedLines(log, "file").empty());

  // A directory standing where the file should go: the rename fails and the
  // temporary file is removed again.
  fs::create_directories(dir.path() / "take.csv");
  EXPECT_THROW(writeFileReplacing(dir.path() / "take.csv", "x"), std::system_error);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // The comparison adds 0 or 1, which leaves out the log file living in the same directory.
    entries += entry.path().filename() != "app.log";
  }
  EXPECT_EQ(entries, 1u);  // just the directory itself
  EXPECT_THROW(readWholeFile(dir.path() / "nothing-here"), std::system_error);
}

TEST(WindowService, OpenKeyboardIsUnsupported) {
  RealWindowService windows;
  try {
    blockOn(windows.openKeyboard());
    // Reached only when nothing was thrown; the catch form is used because the exception's text
    // and operation are checked too.
    ADD_FAILURE() << "openKeyboard succeeded";
  } catch (const UnsupportedWindowOperationException& e) {
    EXPECT_STREQ(e.what(), "Window operation not supported: openKeyboard");
    EXPECT_EQ(e.operation(), "openKeyboard");
  }
}

}  // namespace
}  // namespace qvr::ui
