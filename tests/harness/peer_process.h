// A peer program of a sequencer test (aseqdump, aplaymidi, …) started as a
// child process, its standard output and error captured line by line into a
// file that the test reads while the GLib main loop keeps running.
//
//   PeerProcess dump({"aseqdump", "-p", "130:0"});
//   uitest::runUntil([&] { return dump.output().find("Note on") != npos; }, 20s);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvr::uitest {

class PeerProcess {
 public:
  // Runs `argv` (found through PATH) with line-buffered output.
  explicit PeerProcess(std::vector<std::string> argv) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvr-peer-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("no scratch file for the peer's output");
    path_ = pattern;
    // stdbuf: the peer writes each line as it happens, not when it exits.
    argv.insert(argv.begin(), {"stdbuf", "-oL", "-eL"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fd);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(3));
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Everything the peer printed so far.
  std::string output() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Its lines so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Sends `sig` and waits for the end (SIGKILL after 5 s).
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    for (int i = 0; i < 250 && !reaped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reaped()) {
      ::kill(pid_, SIGKILL);
      while (!reaped()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool running() { return pid_ > 0 && !reaped(); }
  // The exit status once it ended by itself (-1 while it runs).
  int status() {
    reaped();
    return status_;
  }
  pid_t pid() const { return pid_; }

 private:
  bool reaped() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }

  std::filesystem::path path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace qvr::uitest
