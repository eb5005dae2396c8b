// The one in-memory MIDIClient of the UI tests (controllers, panels, shell):
// ports, connections, routes, events and failures set up by the test; every
// call is recorded and completes asynchronously (after one turn of the main
// loop) like a real one.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/core/midi_client.h"

namespace qvr::uitest {

class FakeMIDIClient : public ui::MIDIClient {
 public:
  std::vector<ui::PortInfo> inputs;
  std::vector<ui::PortInfo> outputs;
  std::set<std::string> connectedInputs;
  std::set<std::string> connectedOutputs;
  std::vector<ui::RouteInfo> routes;
  std::vector<ui::RecordedEvent> events;
  std::vector<ui::ActiveNote> notes;
  std::vector<std::pair<std::string, std::vector<int>>> sent;
  std::vector<ui::PortId> published;  // sources published and not withdrawn
  bool loopbackSupported = true;
  bool yieldEachCall = true;
  // How long each next send takes (ms, one entry per send, front first):
  // sends then complete in another order than they were made, as engine
  // calls may.
  std::deque<int> sendDelaysMs;
  // A published source is also listed among the outputs (the engine lists
  // it there: sending to it goes out through the source).
  bool publishedAreOutputs = false;
  // (source, target) pairs the engine refuses with "loop detected: …".
  std::set<std::pair<std::string, std::string>> refused;

  // The whole graph sequencerGraph answers (its taps are `graph.taps`);
  // connectPorts adds to its connections (refusing a pair already there with
  // the sequencer's words), disconnectPorts takes away, add/removeTap change
  // its taps. Changes raise the ports notice.
  ui::SequencerGraph graph;

  // "connectInput 14:0", "listInputs", "addRoute 20:0 14:0",
  // "setRouteEnabled r1 false", … in call order.
  std::vector<std::string> calls;
  // The calls that change something (every call but listings and queries).
  std::vector<std::string> changes() const;
  // Call ("operation" or "operation argument") → error text: that call fails
  // with EngineError(text). With a count in failTimes, only that many more
  // times.
  std::map<std::string, std::string> failures;
  std::map<std::string, int> failTimes;
  // Calls ("operation" or "operation argument") that, once recorded, wait
  // until release(): a call held in flight.
  std::set<std::string> holds;
  void release(const std::string& call);
  // Operations whose calls wait (after being recorded) until they are taken
  // out of this set again: a call "in flight" for as long as a test needs.
  std::set<std::string> held;

  static ui::PortInfo port(std::string id, std::string name, bool isVirtual = false);
  void addInput(std::string id, std::string name, bool isVirtual = false);
  void addOutput(std::string id, std::string name, bool isVirtual = false);
  int count(const std::string& call) const;
  // Numbers the event and, unless it has one or timeEvents is off, gives it
  // the time now.
  void addEvent(ui::RecordedEvent event);
  // Off: events without a time of their own stay without (a Monitor row then
  // takes the time its poll fetched it).
  bool timeEvents = true;
  // Raises an engine notice (ui::notice bits) after one main-loop turn, as the
  // engine's does; bits raised before it goes out go out together. The
  // helpers above and the fake's own changes (routes, published sources,
  // loopbacks, clearing) raise theirs; a test that changes the fields
  // directly raises the notice itself.
  void notify(unsigned bits);
  // Notices emitted so far.
  int noticesSent = 0;

  ui::Task<std::vector<ui::PortInfo>> listInputs() override;
  ui::Task<std::vector<ui::PortInfo>> listOutputs() override;
  ui::Task<void> connectInput(ui::PortId id) override;
  ui::Task<void> disconnectInput(ui::PortId id) override;
  // The ids in connectedInputs (a test takes one out to play another
  // program ending the connection).
  ui::Task<std::vector<ui::PortId>> listConnectedInputs() override;
  ui::Task<void> connectOutput(ui::PortId id) override;
  ui::Task<void> disconnectOutput(ui::PortId id) override;
  ui::Task<void> send(ui::PortId id, std::vector<int> bytes) override;
  ui::Task<std::int64_t> panic() override;
  ui::Task<std::vector<ui::RecordedEvent>> lastEvents(std::int64_t since) override;
  ui::Task<void> clearEvents() override;
  ui::Task<ui::EngineStats> stats() override;
  ui::Task<std::vector<ui::ActiveNote>> activeNotes() override;
  ui::Task<std::string> addRoute(ui::PortId source, ui::PortId target,
                                 std::vector<int> channels = {}, int transpose = 0) override;
  ui::Task<void> removeRoute(std::string id) override;
  ui::Task<void> setRouteEnabled(std::string id, bool enabled) override;
  ui::Task<void> setRouteTranspose(std::string id, int transpose) override;
  ui::Task<void> setRouteChannels(std::string id, std::vector<int> channels) override;
  ui::Task<std::vector<ui::RouteInfo>> listRoutes() override;
  ui::Task<ui::PortId> publishSource(std::string name) override;
  ui::Task<void> unpublishSource(ui::PortId id) override;
  ui::Task<ui::LoopbackPair> createLoopback(std::string name) override;
  ui::Task<void> removeLoopback(ui::PortId id) override;
  ui::Task<bool> supportsLoopback() override;
  // Recorded as "startClock 14:0 120.0", "continueClock 14:0 120.0",
  // "stopClock", "setClockTempo 130.5"; a tempo outside 20-300 fails as the
  // engine's does. clockPort: where the clock runs (empty: stopped).
  ui::Task<void> startClock(ui::PortId id, double bpm, bool resume) override;
  ui::Task<void> stopClock() override;
  ui::Task<void> setClockTempo(double bpm) override;
  std::string clockPort;
  double clockBpm = 0;
  // "clockStatus": a clock whose port is no longer among `outputs` stops
  // (clockGone names it), as the engine's does.
  ui::Task<ui::ClockState> clockStatus() override;
  std::string clockGone;
  // Recorded as "startLatency 14:0>20:0 n=1000 w=10 s=10.000 fixed sysex",
  // "stopLatency", "latencyStatus 0"; the status is `latency` with its
  // arrivals from the index asked for. A start sets it running with no
  // arrivals; a stop of a running run sets it stopped.
  ui::Task<void> startLatency(ui::LatencyRequest request) override;
  ui::Task<void> stopLatency() override;
  ui::Task<ui::LatencyProgress> latencyStatus(int from) override;
  ui::LatencyProgress latency;
  ui::Task<ui::SequencerGraph> sequencerGraph() override;
  ui::Task<void> connectPorts(ui::PortId sender, ui::PortId dest, bool exclusive = false,
                              bool timeUpdate = false, bool timeReal = false) override;
  ui::Task<void> disconnectPorts(ui::PortId sender, ui::PortId dest) override;
  ui::Task<void> addTap(ui::PortId source, ui::PortId target) override;
  ui::Task<void> removeTap(ui::PortId source, ui::PortId target) override;

 private:
  // Records the call, waits one main-loop turn, and throws the configured
  // failure of the operation (or of "operation argument").
  ui::Task<void> enter(std::string operation, std::string argument = {});
  std::map<std::string, std::vector<ui::Completer<void>>> held_;
  unsigned pendingNotice_ = 0;
  int nextRoute_ = 1;
  int nextPort_ = 130;
  std::int64_t nextSeq_ = 1;
  ui::Lifetime lifetime_;
};

}  // namespace qvr::uitest
