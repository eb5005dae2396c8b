// A child process whose standard output and error are read line by line on a
// thread of their own (for aseqdump and aplaymidi in the seq tests and the
// benchmarks).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvr::testing {

class Subprocess {
 public:
  explicit Subprocess(std::vector<std::string> argv) {
    // Everything the child needs is prepared before fork: the parent has
    // other threads, so the child may only make async-signal-safe calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      FILE* in = ::fdopen(fd, "r");
      char buf[4096];
      while (in && std::fgets(buf, sizeof buf, in)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        cv_.notify_all();
      }
      if (in) std::fclose(in);
    });
  }
  ~Subprocess() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  // Sends SIGTERM (once) and reaps the child; returns its wait status.
  int stop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }
  // Waits for the child to exit by itself; returns its exit code (-1 if it
  // was killed or the timeout passed, in which case it is killed).
  int wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
      if (!reaped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped_) stop();
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // Waits until `pred` holds for the lines read so far.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A Standard MIDI File (format 0, 480 ticks per quarter, default tempo) with
// the given (delta ticks, message) events.
inline std::vector<uint8_t> make_smf(
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& events) {
  std::vector<uint8_t> track;
  auto vlq = [&](uint32_t v) {
    uint8_t buf[5];
    int n = 0;
    buf[n++] = v & 0x7F;
    while (v >>= 7) buf[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n) track.push_back(buf[--n]);
  };
  for (const auto& [delta, msg] : events) {
    vlq(delta);
    track.insert(track.end(), msg.begin(), msg.end());
  }
  vlq(0);
  track.insert(track.end(), {0xFF, 0x2F, 0x00});
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd',  0,    0,   0,   6,   0,
                               0,   0,   1,   0x01, 0xE0, 'M', 'T', 'r', 'k'};
  const uint32_t len = static_cast<uint32_t>(track.size());
  for (int i = 3; i >= 0; --i) file.push_back(static_cast<uint8_t>(len >> (8 * i)));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

}  // namespace qvr::testing
