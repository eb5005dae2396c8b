// The engine library driven without a main loop: qvr_core.so loaded from
// beside the program (lib/ of the bundle), the handshake, and blocking calls
// whose replies the engine's worker threads hand over through a condition
// variable. Requests and replies are encoded and decoded by the UI's own
// wire code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/records.h"
#include "app/core/midi_dto.h"

namespace qvr::capture {

// The engine could not be loaded, or a call failed; what() says why.
class EngineFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One event as read from the engine, with the time it is recorded at.
struct TimedEvent {
  ui::RecordedEvent event;
  std::int64_t unixMicros = 0;
};

class EngineSession {
 public:
  // Loads `file` (a bare name is looked up beside this program first, then
  // by the dynamic loader) and performs the handshake. Throws EngineFailure.
  explicit EngineSession(const std::string& file = "qvr_core.so");
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  // Ends this caller's context: replies still under way are discarded.
  ~EngineSession();

  std::vector<ui::PortInfo> listInputs();
  // Throws EngineFailure with the engine's text.
  void connectInput(const std::string& port);
  ui::EngineStats stats();

  // The most events one read takes (the engine's history holds far more):
  // a read holds the engine's lock while it copies them out, so that time
  // stays short for the engine's own reader; a fuller read is followed by
  // another at once.
  static constexpr std::uint32_t kReadLimit = 1024;

  // The events recorded after `since`, oldest first, at most kReadLimit per
  // call, each with the time the engine received it.
  // They stay valid until the next call, which reuses their room (a caller
  // may take their texts and bytes away).
  std::span<TimedEvent> eventsAfter(std::int64_t since);

  // The engine's notice descriptor: readable once something changed (see
  // QVR_NOTICE_*); -1 when the engine could not make one. The engine owns
  // it. From the first call on, port announcements raise notices too.
  int noticeFd();
  // The notice bits raised since the last take, cleared by taking them.
  std::uint32_t takeNotices();

 private:
  std::vector<std::uint8_t> call(std::int32_t op, const std::vector<std::uint8_t>& request);

  struct Exports;
  Exports* exports_ = nullptr;
  std::vector<TimedEvent> read_;  // the latest read's events, their room reused
  void (*shutdown_)() = nullptr;
  std::int32_t (*noticeFd_)() = nullptr;
};

}  // namespace qvr::capture
