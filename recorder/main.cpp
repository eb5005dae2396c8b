// midivelmora-capture: records MIDI from the sequencer's ports to files or
// standard output, without a display.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "recorder/capture_options.h"
#include "recorder/capture_run.h"
#include "recorder/engine_session.h"

namespace {

std::atomic<bool> stopRequested{false};

void onStopSignal(int) { stopRequested.store(true); }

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

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe is a write failure with a message, not a silent death.
  signal(SIGPIPE, SIG_IGN);

  try {
    EngineSession engine;
    return runCapture(options, engine, stopRequested, std::cerr);
  } catch (const EngineFailure& e) {
    std::cerr << "midivelmora-capture: " << e.what() << "\n";
    return 1;
  }
}
