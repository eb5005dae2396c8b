// A scratch directory with an application log and a preferences file for the
// controller tests, and helpers to read what was logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app_log.h"
#include "app/core/preferences.h"
#include "app/core/preferences_controller.h"

namespace qvr::ui::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qvr-services-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The texts of the log lines with `tag` (timestamp and tag removed).
inline std::vector<std::string> taggedLines(const AppLog& log, const std::string& tag) {
  std::vector<std::string> out;
  const std::string marker = " [" + tag + "] ";
  for (const auto& line : fileLines(log.path())) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

// A log, a preferences file holding `initial`, and a controller over both.
struct PrefsFixture {
  ScratchDir dir;
  std::unique_ptr<AppLog> log;
  std::unique_ptr<PreferencesController> prefs;

  explicit PrefsFixture(const AppPreferences& initial = {}) {
    std::filesystem::create_directories(dir.path() / "logs");
    log = std::make_unique<AppLog>(dir.path() / "logs");
    JsonFilePreferencesStore store(dir.path() / "config" / "prefs.json", *log);
    store.save(initial);
    std::filesystem::remove(log->path());  // start with an empty log
    prefs = std::make_unique<PreferencesController>(initial, store, *log);
  }

  AppPreferences stored() const {
    return JsonFilePreferencesStore(dir.path() / "config" / "prefs.json", *log).load();
  }
  std::size_t prefsWrites() const {
    std::size_t n = 0;
    for (const auto& text : taggedLines(*log, "prefs")) n += text.rfind("saved ", 0) == 0;
    return n;
  }
};

}  // namespace qvr::ui::testing
