// What the preferences dialog tests share besides the interface test
// harness: a scratch directory and a URL launcher that records the links it
// is asked to open.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/async.h"
#include "app/core/desktop_services.h"

namespace qvr::ui::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvr_prefs_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records every link; fails with `failure` when it is set, as a desktop
// without a handler does.
class RecordingUrlLauncher final : public UrlLauncher {
 public:
  std::vector<std::string> opened;
  std::string failure;

  Task<void> openUrl(std::string url) override {
    opened.push_back(url);
    // Answers from the main loop, as the desktop does.
    Task<void> turn = yieldToMainLoop();
    co_await std::move(turn);
    if (!failure.empty()) throw UrlLaunchError(failure);
  }
};

}  // namespace qvr::ui::testing
