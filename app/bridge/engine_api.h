// One coroutine per engine operation. Each encodes its request, dispatches it
// through the EngineLibrary and decodes the reply: status 0 completes with the
// payload, status 1 fails with EngineError carrying the engine's exact text,
// status 3 (or an undecodable reply) fails with EngineFault. Every call before
// EngineLibrary::init fails with StateError.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "model/records.h"
#include "app/bridge/engine_library.h"

namespace qvr::ui {

class EngineApi {
 public:
  // Uses the process-wide library.
  EngineApi();
  explicit EngineApi(EngineLibrary& library) : library_(&library) {}

  EngineLibrary& library() const { return *library_; }

  Task<std::vector<NoteDto>> activeNotes();
  Task<std::string> addRoute(std::string source, std::string target, std::int32_t transpose,
                             std::vector<std::uint8_t> channels);
  Task<std::uint64_t> clearEvents();
  Task<void> connectInput(std::string port);
  Task<void> connectOutput(std::string port);
  Task<LoopbackDto> createLoopback(std::string name);
  Task<void> disconnectInput(std::string port);
  Task<std::vector<std::string>> connectedInputs();
  Task<void> disconnectOutput(std::string port);
  Task<std::string> echo(std::string text);
  Task<std::vector<EventDto>> lastEvents(std::uint64_t since, std::uint32_t limit);
  Task<std::vector<TimedEventDto>> lastTimedEvents(std::uint64_t since, std::uint32_t limit);
  Task<std::vector<PortInfoDto>> listInputPorts();
  Task<std::vector<PortInfoDto>> listOutputPorts();
  Task<std::vector<RouteDto>> listRoutes();
  Task<std::uint32_t> panic(bool flag);
  Task<std::string> publishSource(std::string name);
  Task<void> removeLoopback(std::string input);
  Task<void> removeRoute(std::string id);
  Task<void> send(std::string port, std::vector<std::uint8_t> bytes);
  Task<void> setRouteEnabled(std::string id, bool enabled);
  Task<void> setRouteTranspose(std::string id, std::int32_t transpose);
  Task<void> setRouteChannels(std::string id, std::vector<std::uint8_t> channels);
  // The clock generator; tempos in tenths of a BPM.
  Task<void> startClock(std::string port, std::uint32_t tenths, bool resume);
  Task<void> stopClock();
  Task<void> setClockTempo(std::uint32_t tenths);
  Task<ClockStatusDto> clockStatus();
  // Round-trip latency runs; probe 0 SysEx, 1 Note On.
  Task<void> startLatency(std::string output, std::string input, std::uint32_t count,
                          std::uint32_t warmup, std::uint32_t spacingUs, bool random,
                          std::uint8_t probe);
  Task<void> stopLatency();
  Task<LatencyStatusDto> latencyStatus(std::uint32_t from);
  Task<StatsDto> stats();
  Task<bool> supportsLoopback();
  // The notice bits set since the last take (QVR_NOTICE_*), cleared.
  Task<std::uint32_t> takeNotices();
  Task<void> unpublishSource(std::string id);
  Task<GraphDto> sequencerGraph();
  Task<void> connectPorts(std::string sender, std::string dest, bool exclusive, bool timeUpdate,
                          bool timeReal);
  Task<void> disconnectPorts(std::string sender, std::string dest);
  Task<void> addTap(std::string source, std::string target);
  Task<void> removeTap(std::string source, std::string target);

 private:
  EngineLibrary* library_;
};

namespace reply {
// Splits a reply into status and payload. Status 1 throws EngineError with the
// decoded text, status 3 EngineFault with the decoded message, anything else
// that is not 0 EngineFault. `operation` names the call in fault texts.
wire::ReplyReader open(std::span<const std::uint8_t> reply, const char* operation);
}  // namespace reply

}  // namespace qvr::ui
