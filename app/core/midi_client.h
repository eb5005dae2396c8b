// The UI's client of the engine: MIDIClient is what panels and controllers
// use; EngineClient is its one implementation, forwarding every call to the
// engine library and converting the engine's records into the UI records.
// The client keeps no state: no cache, no timer, no retry. Failures (EngineError
// with the engine's text, EngineFault, StateError) reach the caller unchanged.
//
// Nothing polls the engine: signalNotice() says when something changed (new
// events, ports that came or went, routes, held notes), and whoever shows it
// reads then.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/bridge/engine_api.h"
#include "app/bridge/engine_library.h"
#include "app/core/midi_dto.h"

namespace qvr::ui {

// What one notice says changed; several bits may come together.
namespace notice {
inline constexpr unsigned events = 1u << 0;  // events recorded, or the history cleared
inline constexpr unsigned ports = 1u << 1;   // a port or client appeared, changed or went away
inline constexpr unsigned routes = 1u << 2;  // the route table changed
inline constexpr unsigned notes = 1u << 3;   // the held notes may have changed
}  // namespace notice

class MIDIClient {
 public:
  virtual ~MIDIClient() = default;

  // Emitted on the main loop with the notice bits whenever the engine says
  // something changed. Changes made through this client are announced too.
  virtual sigc::signal<void(unsigned)>& signalNotice() { return notice_; }

  virtual Task<std::vector<PortInfo>> listInputs() = 0;
  virtual Task<std::vector<PortInfo>> listOutputs() = 0;
  virtual Task<void> connectInput(PortId id) = 0;
  virtual Task<void> disconnectInput(PortId id) = 0;
  // The inputs the engine reads now. One whose connection another program
  // ended (the port still there) is not among them.
  virtual Task<std::vector<PortId>> listConnectedInputs() = 0;
  virtual Task<void> connectOutput(PortId id) = 0;
  virtual Task<void> disconnectOutput(PortId id) = 0;
  // Each integer is sent as its low 8 bits.
  virtual Task<void> send(PortId id, std::vector<int> bytes) = 0;
  // Number of messages delivered.
  virtual Task<std::int64_t> panic() = 0;
  // At most 50 events newer than `since`, ascending seq.
  virtual Task<std::vector<RecordedEvent>> lastEvents(std::int64_t since) = 0;
  virtual Task<void> clearEvents() = 0;
  virtual Task<EngineStats> stats() = 0;
  virtual Task<std::vector<ActiveNote>> activeNotes() = 0;
  // The new route's id.
  virtual Task<std::string> addRoute(PortId source, PortId target, std::vector<int> channels = {},
                                     int transpose = 0) = 0;
  virtual Task<void> removeRoute(std::string id) = 0;
  virtual Task<void> setRouteEnabled(std::string id, bool enabled) = 0;
  // Semitones added to the route's notes.
  virtual Task<void> setRouteTranspose(std::string id, int transpose) = 0;
  // The MIDI channels (0-15) the route forwards; empty: every channel.
  virtual Task<void> setRouteChannels(std::string id, std::vector<int> channels) = 0;
  virtual Task<std::vector<RouteInfo>> listRoutes() = 0;
  virtual Task<PortId> publishSource(std::string name) = 0;
  virtual Task<void> unpublishSource(PortId id) = 0;
  virtual Task<LoopbackPair> createLoopback(std::string name) = 0;
  virtual Task<void> removeLoopback(PortId id) = 0;
  virtual Task<bool> supportsLoopback() = 0;
  // The clock generator: Timing Clock, 24 per quarter note, to `id` at `bpm`
  // (20-300, to 0.1), right after Start (or Continue when `resume`). The
  // engine schedules the ticks; a clock already running is replaced.
  virtual Task<void> startClock(PortId id, double bpm, bool resume) = 0;
  // Stop, and no more ticks.
  virtual Task<void> stopClock() = 0;
  // The running clock's tempo from its next tick on.
  virtual Task<void> setClockTempo(double bpm) = 0;
  // The generator's state; a clock whose output went away is stopped by it.
  virtual Task<ClockState> clockStatus() = 0;
  // Round-trip latency: one run at a time in the engine (a new one ends the
  // last); stop ends it at once, its partial result stays readable; the
  // status gives the arrivals from index `from` on.
  virtual Task<void> startLatency(LatencyRequest request) = 0;
  virtual Task<void> stopLatency() = 0;
  virtual Task<LatencyProgress> latencyStatus(int from) = 0;
  // Every client, port and connection of the sequencer, and the engine's taps.
  virtual Task<SequencerGraph> sequencerGraph() = 0;
  // Connects any two ports (refused when it would close a loop through a
  // route of this program), or ends a connection whoever made it.
  virtual Task<void> connectPorts(PortId sender, PortId dest, bool exclusive = false,
                                  bool timeUpdate = false, bool timeReal = false) = 0;
  virtual Task<void> disconnectPorts(PortId sender, PortId dest) = 0;
  // Taps `source` (with a `target`: the connection source → target); the
  // Monitor then shows its traffic.
  virtual Task<void> addTap(PortId source, PortId target) = 0;
  virtual Task<void> removeTap(PortId source, PortId target) = 0;

 protected:
  sigc::signal<void(unsigned)> notice_;
};

// Conversions from the engine's records.
std::int64_t clampToInt64(std::uint64_t value);
PortInfo toPortInfo(const PortInfoDto& dto);
RecordedEvent toRecordedEvent(const EventDto& dto);
// The event with the time the engine received it (none for a time of 0).
RecordedEvent toTimedRecordedEvent(const TimedEventDto& dto);
EngineStats toEngineStats(const StatsDto& dto);
ActiveNote toActiveNote(const NoteDto& dto);
RouteInfo toRouteInfo(const RouteDto& dto);
LoopbackPair toLoopbackPair(const LoopbackDto& dto);
SequencerGraph toSequencerGraph(const GraphDto& dto);

class EngineClient final : public MIDIClient {
 public:
  // The number of events one lastEvents call asks for.
  static constexpr std::uint32_t kEventBatch = 50;

  // Talks to the process-wide engine library.
  EngineClient() = default;
  explicit EngineClient(EngineApi api) : api_(api) {}
  ~EngineClient() override { watch_.disconnect(); }
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // Start-up: loads and initialises the process-wide engine library (the
  // handshake). Throws EngineLoadError or StateError.
  static void initBridge(const EngineLibrary::Options& options = {});

  Task<std::vector<PortInfo>> listInputs() override;
  Task<std::vector<PortInfo>> listOutputs() override;
  Task<void> connectInput(PortId id) override;
  Task<void> disconnectInput(PortId id) override;
  Task<std::vector<PortId>> listConnectedInputs() override;
  Task<void> connectOutput(PortId id) override;
  Task<void> disconnectOutput(PortId id) override;
  Task<void> send(PortId id, std::vector<int> bytes) override;
  Task<std::int64_t> panic() override;
  Task<std::vector<RecordedEvent>> lastEvents(std::int64_t since) override;
  Task<void> clearEvents() override;
  Task<EngineStats> stats() override;
  Task<std::vector<ActiveNote>> activeNotes() override;
  Task<std::string> addRoute(PortId source, PortId target, std::vector<int> channels = {},
                             int transpose = 0) override;
  Task<void> removeRoute(std::string id) override;
  Task<void> setRouteEnabled(std::string id, bool enabled) override;
  Task<void> setRouteTranspose(std::string id, int transpose) override;
  Task<void> setRouteChannels(std::string id, std::vector<int> channels) override;
  Task<std::vector<RouteInfo>> listRoutes() override;
  Task<PortId> publishSource(std::string name) override;
  Task<void> unpublishSource(PortId id) override;
  Task<LoopbackPair> createLoopback(std::string name) override;
  Task<void> removeLoopback(PortId id) override;
  Task<bool> supportsLoopback() override;
  Task<void> startClock(PortId id, double bpm, bool resume) override;
  Task<void> stopClock() override;
  Task<void> setClockTempo(double bpm) override;
  Task<ClockState> clockStatus() override;
  Task<void> startLatency(LatencyRequest request) override;
  Task<void> stopLatency() override;
  Task<LatencyProgress> latencyStatus(int from) override;
  Task<SequencerGraph> sequencerGraph() override;
  Task<void> connectPorts(PortId sender, PortId dest, bool exclusive = false,
                          bool timeUpdate = false, bool timeReal = false) override;
  Task<void> disconnectPorts(PortId sender, PortId dest) override;
  Task<void> addTap(PortId source, PortId target) override;
  Task<void> removeTap(PortId source, PortId target) override;
  // Starts watching the engine's notice descriptor on the main loop (once per
  // library, shared by every client of it) when the library is ready.
  sigc::signal<void(unsigned)>& signalNotice() override;

 private:
  EngineApi api_;
  sigc::connection watch_;
};

}  // namespace qvr::ui
