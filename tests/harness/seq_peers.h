// Real sequencer peers for the panels' `seq` tests (VM rig): the engine
// library brought up once per test program, aconnect listings, notes played
// with aplaymidi, aseqdump as a child process, and the engine's history.
//
//   if (!uitest::seqAvailable()) GTEST_SKIP() << ...;   (fails inside the VM)
//   uitest::playNotes("14:0", {60, 61});
//   qvr::testing::Subprocess dump({"stdbuf", "-oL", "aseqdump", "-p", id});
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/core/midi_client.h"
#include "service/tests/subprocess.h"
#include "tests/harness/uitest.h"

namespace qvr::uitest {

// Whether /dev/snd/seq can be used; loads and initialises the engine library
// (qvr_core.so, found through LD_LIBRARY_PATH) the first time it can.
inline bool seqAvailable() {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) return false;
  if (!ui::EngineLibrary::instance().ready()) ui::EngineClient::initBridge();
  return true;
}

// Inside the VM rig a missing sequencer is a failure, elsewhere a skip.
inline bool insideSeqVm() {
  const char* inVm = std::getenv("QVR_IN_SEQVM");
  return inVm != nullptr && std::string(inVm) == "1";
}

// The standard output of a shell command.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Plays note-on/note-off pairs (channel 1, velocity 100) into `port` with
// aplaymidi and waits until it has finished; true when it succeeded.
inline bool playNotes(const std::string& port, const std::vector<int>& notes) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> events;
  for (int n : notes) {
    events.push_back({5, {0x90, static_cast<uint8_t>(n), 100}});
    events.push_back({5, {0x80, static_cast<uint8_t>(n), 0}});
  }
  static int counter = 0;
  const auto path = std::filesystem::temp_directory_path() /
                    ("qvr-notes-" + std::to_string(::getpid()) + "-" +
                     std::to_string(++counter) + ".mid");
  const auto bytes = qvr::testing::make_smf(events);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  qvr::testing::Subprocess play({"aplaymidi", "-p", port, path.string()});
  const bool ok = play.wait_exit(std::chrono::seconds(60)) == 0;
  std::filesystem::remove(path);
  return ok;
}

// Lines of a child's output containing `text`.
inline int linesWith(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// The engine's recorded events, read page by page from a sequence number on,
// while the main loop keeps running.
class EngineHistory {
 public:
  explicit EngineHistory(ui::MIDIClient& client) : client_(client) { skipToEnd(); }
  // Forgets what was recorded so far.
  void skipToEnd() {
    events_.clear();
    for (;;) {
      auto page = ui::blockOn(client_.lastEvents(since_));
      if (page.empty()) break;
      since_ = page.back().seq;
    }
  }
  // Waits until an event recorded since the last skip satisfies `pred`.
  bool waitFor(const std::function<bool(const ui::RecordedEvent&)>& pred,
               std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (;;) {
        auto page = ui::blockOn(client_.lastEvents(since_));
        if (page.empty()) break;
        since_ = page.back().seq;
        events_.insert(events_.end(), page.begin(), page.end());
      }
      for (const auto& e : events_)
        if (pred(e)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      runFor(std::chrono::milliseconds(100));
    }
  }
  const std::vector<ui::RecordedEvent>& events() const { return events_; }

 private:
  ui::MIDIClient& client_;
  std::int64_t since_ = 0;
  std::vector<ui::RecordedEvent> events_;
};

}  // namespace qvr::uitest
