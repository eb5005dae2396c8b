// Starting the real bundled application (build/bundle/midivelmora) as a
// child process with its own HOME, state and configuration directories, and
// reading its log.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qvr::apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path makeScratch(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("qvr-" + name + "-XXXXXX")).string();
  return fs::path(mkdtemp(pattern.data()));
}

class AppProcess {
 public:
  // Starts `program` with the arguments; HOME, XDG_STATE_HOME and
  // XDG_CONFIG_HOME point into `home`; `env` adds NAME=value entries.
  AppProcess(const fs::path& program, std::vector<std::string> args, const fs::path& home,
             std::vector<std::string> env = {})
      : home_(home) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 ||
          entry.rfind("QVR_SCREENSHOT", 0) == 0)
        continue;
      environment.push_back(entry);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_STATE_HOME=" + (home / "state").string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    for (auto& e : env) environment.push_back(e);
    std::vector<std::string> argv{program.string()};
    for (auto& a : args) argv.push_back(a);

    const std::string output = (home / "app.out").string();
    pid_ = fork();
    if (pid_ == 0) {
      // The program's own output, for the failure messages.
      if (FILE* out = std::fopen(output.c_str(), "w")) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      std::vector<char*> cargv, cenv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      for (auto& e : environment) cenv.push_back(e.data());
      cenv.push_back(nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  ~AppProcess() { stop(); }

  // Waits for the process to end by itself; returns its exit status, or -1
  // when it still runs after `timeout`.
  int waitExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  bool running() { return waitExit(0ms) == -1; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (waitExit(5s) == -1) {
      kill(pid_, SIGKILL);
      waitExit(5s);
    }
  }

  fs::path logPath() const { return home_ / "state" / "midivelmora" / "logs" / "app.log"; }
  fs::path prefsPath() const { return home_ / "config" / "midivelmora" / "prefs.json"; }

  std::string log() const {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // The log and what the program printed.
  std::string diagnostics() const {
    std::ifstream in(home_ / "app.out");
    std::stringstream s;
    s << in.rdbuf();
    return "--- app.log\n" + log() + "--- output\n" + s.str();
  }

  template <class Pred>
  static bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  pid_t pid() const { return pid_; }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace qvr::apptest
