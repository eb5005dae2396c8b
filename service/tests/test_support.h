// Helpers shared by the service tests: a temporary log directory selected
// through XDG_STATE_HOME, and reading the engine's log back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qvr::testing {

// A fresh directory under the temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvr-service-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the engine log at a temporary state directory for its lifetime.
class LogCapture {
 public:
  LogCapture() { ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1); }
  ~LogCapture() { ::unsetenv("XDG_STATE_HOME"); }
  std::filesystem::path file() const { return dir_.path() / "midivelmora/logs/app.log"; }
  // The log's lines without their time stamps ("[engine] text").
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file());
    std::string line;
    while (std::getline(in, line)) {
      const auto pos = line.find(' ', line.find(' ') + 1);
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 1));
    }
    return out;
  }
  bool has(const std::string& tagged) const {
    for (const auto& l : lines()) {
      if (l == tagged) return true;
    }
    return false;
  }

 private:
  TempDir dir_;
};

// Polls `cond` every millisecond until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace qvr::testing
