// midivelmora-capture: records MIDI from the sequencer's ports to files or
// standard output, without a display.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "recorder/capture_options.h"
#include "recorder/capture_run.h"
#include "recorder/engine_session.h"

namespace {

std::atomic<bool> stopRequested{false};
// A pipe whose read end becomes readable on a stop signal, so that the
// capture's wait wakes whichever thread the signal is delivered to.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  stopRequested.store(true);
  const char byte = 1;
  if (stopPipe[1] >= 0) (void)!::write(stopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qvr::capture;
  CaptureOptions options;
  try {
    options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "midivelmora-capture: " << e.what() << "\n";
    return 2;
  }
  if (options.action == CaptureOptions::Action::help) {
    std::cout << helpText();
    return 0;
  }
  if (options.action == CaptureOptions::Action::version) {
    std::cout << versionText();
    return 0;
  }

  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "midivelmora-capture: cannot make a pipe for stop signals\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe is a write failure with a message, not a silent death.
  signal(SIGPIPE, SIG_IGN);

  try {
    EngineSession engine;
    return runCapture(options, engine, stopRequested, stopPipe[0], std::cerr);
  } catch (const EngineFailure& e) {
    std::cerr << "midivelmora-capture: " << e.what() << "\n";
    return 1;
  }
}
