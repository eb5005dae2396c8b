/*
 * Stands in for the MIDI engine in memory, so UI code can be driven without a sequencer. Each
 * engine operation is a coroutine that first awaits enter(), which records the call, can hold it
 * back and can throw a scripted EngineError; the lists of ports, routes, events and connections
 * are read or changed only after that, so a scripted failure leaves them as they were. Many
 * changes then call notify(), which gathers notice bits and emits them together from an idle
 * callback. Notices therefore arrive only while the main loop runs, after the change is already
 * visible.
 */
#include "tests/harness/fake_midi_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

namespace qvr::uitest {

using namespace qvr::ui;

PortInfo FakeMIDIClient::port(std::string id, std::string name, bool isVirtual) {
  return PortInfo{PortId{std::move(id)}, std::move(name), isVirtual};
}

std::vector<std::string> FakeMIDIClient::changes() const {
  // Names must match the text enter() records before the first space. A new query operation has to
  // be added here, or it will be reported as a change.
  static const std::set<std::string> queries = {
      "listInputs", "listOutputs", "listRoutes", "lastEvents",
      "stats",      "activeNotes", "supportsLoopback", "sequencerGraph", "listConnectedInputs"};
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // "lastEvents 12" is cut to "lastEvents"; a call without an argument has no space, and substr
    // with npos keeps it whole.
    if (!queries.count(c.substr(0, c.find(' ')))) out.push_back(c);
  }
  return out;
}

// Acts like a device being plugged in: the port is listed and announced, but no entry is added to
// `calls`. Duplicate ids are not checked.
void FakeMIDIClient::addInput(std::string id, std::string name, bool isVirtual) {
  inputs.push_back(PortInfo{PortId{std::move(id)}, std::move(name), isVirtual});
  notify(notice::ports);
}

void FakeMIDIClient::addOutput(std::string id, std::string name, bool isVirtual) {
  outputs.push_back(PortInfo{PortId{std::move(id)}, std::move(name), isVirtual});
  notify(notice::ports);
}

// Takes a bare operation or a full call. The added space makes the match end at a word:
// "connectInput" counts "connectInput 14:0", while "connect" does not.
int FakeMIDIClient::count(const std::string& call) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c == call || c.rfind(call + " ", 0) == 0;
  }));
}

void FakeMIDIClient::addEvent(RecordedEvent event) {
  // Replaces any number the test set, so stored events keep the rising order that lastEvents pages
  // by.
  event.seq = nextSeq_++;
  // Like the engine, every event gets the time it was received unless the
  // test gave one.
  if (!event.timeNs && timeEvents) {
    event.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }
  if (event.type == EventKind::unknown) event.type = parseEventKind(event.kind);
  // Worked out before the event is moved from on the next line. It affects the notice only; the
  // `notes` list that activeNotes returns is not updated here.
  const bool note = event.kind.rfind("note_", 0) == 0;
  events.push_back(std::move(event));
  notify(notice::events | (note ? notice::notes : 0u));
}

// Merges notices: an events bit and a routes bit raised before the loop gets to run are emitted
// once, as one combined value.
void FakeMIDIClient::notify(unsigned bits) {
  if (bits == 0) return;
  // Has to be read before the new bits are merged in; afterwards the value is non-zero in any case
  // and no callback would be scheduled.
  const bool scheduled = pendingNotice_ != 0;
  pendingNotice_ |= bits;
  if (scheduled) return;
  lifetime_.idle(
      [this] {
        // Cleared before emitting, so a handler that causes another notify() schedules a new
        // callback instead of having its bits lost.
        const unsigned out = std::exchange(pendingNotice_, 0u);
        ++noticesSent;
        notice_.emit(out);
      },
      Glib::PRIORITY_DEFAULT);
}

// The strings are taken by value because the coroutine can suspend and outlive the caller's
// arguments. The steps run in order: record, yield, hold, fail.
Task<void> FakeMIDIClient::enter(std::string operation, std::string argument) {
  // Recorded ahead of every suspension point here, so a call that is held or going to fail can
  // already be seen in `calls`.
  calls.push_back(argument.empty() ? operation : operation + " " + argument);
  if (yieldEachCall) co_await yieldToMainLoop();
  while (held.count(operation)) co_await sleepFor(std::chrono::milliseconds(5));
  // The full call is tried before the bare operation, so a test can hold "connectInput 14:0" alone
  // or every connectInput. The break means a call waits once even if both keys are set.
  for (const std::string& key : {operation + " " + argument, operation}) {
    if (!holds.count(key)) continue;
    Completer<void> released;
    held_[key].push_back(released);
    co_await released.task();
    break;
  }
  // Looked up after the hold, so a failure set while a call is waiting still applies to it.
  for (const std::string& key : {operation + " " + argument, operation}) {
    auto it = failures.find(key);
    if (it == failures.end()) continue;
    // Copied because the entry may be erased before the throw.
    const std::string text = it->second;
    // Without an entry in failTimes the failure repeats on every call. With a count of 2, the
    // first call fails and leaves 1, the second fails and removes both entries, and the third
    // succeeds.
    if (auto times = failTimes.find(key); times != failTimes.end() && --times->second <= 0) {
      failTimes.erase(times);
      failures.erase(it);
    }
    throw EngineError(text);
  }
}

// Needs the same key as in `holds`, full call or bare operation. Waiters are moved out and the map
// entry erased before any is completed, so a resumed coroutine that enters another call cannot
// disturb the loop. With no waiters it just lifts the hold.
void FakeMIDIClient::release(const std::string& call) {
  holds.erase(call);
  auto waiting = std::move(held_[call]);
  held_.erase(call);
  for (auto& w : waiting) w.complete();
}

Task<std::vector<PortInfo>> FakeMIDIClient::listInputs() {
  co_await enter("listInputs");
  // Copied after enter(), so ports added while the call was held are included.
  co_return inputs;
}

Task<std::vector<PortInfo>> FakeMIDIClient::listOutputs() {
  co_await enter("listOutputs");
  co_return outputs;
}

Task<void> FakeMIDIClient::connectInput(PortId id) {
  co_await enter("connectInput", id.value);
  // The id is not checked against `inputs`, so connecting an unlisted port succeeds too.
  connectedInputs.insert(id.value);
}

Task<void> FakeMIDIClient::disconnectInput(PortId id) {
  co_await enter("disconnectInput", id.value);
  connectedInputs.erase(id.value);
}

Task<std::vector<PortId>> FakeMIDIClient::listConnectedInputs() {
  co_await enter("listConnectedInputs");
  std::vector<PortId> out;
  for (const std::string& id : connectedInputs) out.push_back(PortId{id});
  co_return out;
}

Task<void> FakeMIDIClient::connectOutput(PortId id) {
  co_await enter("connectOutput", id.value);
  connectedOutputs.insert(id.value);
}

Task<void> FakeMIDIClient::disconnectOutput(PortId id) {
  co_await enter("disconnectOutput", id.value);
  connectedOutputs.erase(id.value);
}

Task<void> FakeMIDIClient::send(PortId id, std::vector<int> bytes) {
  co_await enter("send", id.value);
  if (!sendDelaysMs.empty()) {
    // Taken off the queue before waiting, so overlapping sends each use their own delay. With
    // delays of 50 and 5 ms, the second send reaches `sent` first.
    const int delay = sendDelaysMs.front();
    sendDelaysMs.pop_front();
    co_await sleepFor(std::chrono::milliseconds(delay));
  }
  // Keeps the low eight bits, so 400 becomes 144 and -1 becomes 255.
  for (int& b : bytes) b &= 0xff;
  sent.emplace_back(id.value, bytes);
}

Task<std::int64_t> FakeMIDIClient::panic() {
  co_await enter("panic");
  // Two messages on each of 16 channels per connected output: two outputs give 64. Nothing is
  // added to `sent`.
  co_return static_cast<std::int64_t>(connectedOutputs.size()) * 16 * 2;
}

Task<std::vector<RecordedEvent>> FakeMIDIClient::lastEvents(std::int64_t since) {
  co_await enter("lastEvents", std::to_string(since));
  std::vector<RecordedEvent> out;
  for (const auto& e : events) {
    // Returns the oldest 50 newer than `since`, so a caller pages on from the last seq it got: 120
    // new events come as 50, 50 and 20.
    if (e.seq > since && out.size() < 50) out.push_back(e);
  }
  co_return out;
}

Task<void> FakeMIDIClient::clearEvents() {
  co_await enter("clearEvents");
  // nextSeq_ is not reset, so a `since` remembered from before the clear still works for later
  // events.
  events.clear();
  notify(notice::events);
}

Task<EngineStats> FakeMIDIClient::stats() {
  co_await enter("stats");
  EngineStats s;
  s.total = static_cast<std::int64_t>(events.size());
  s.activeNotes = static_cast<std::int64_t>(notes.size());
  // The map sorts kinds by name, so the result does not depend on the order in which events came.
  std::map<std::string, std::int64_t> kinds;
  for (const auto& e : events) ++kinds[e.kind];
  for (const auto& [kind, n] : kinds) s.kinds.push_back(KindCount{kind, n});
  co_return s;
}

Task<std::vector<ActiveNote>> FakeMIDIClient::activeNotes() {
  co_await enter("activeNotes");
  co_return notes;
}

Task<std::string> FakeMIDIClient::addRoute(PortId source, PortId target, std::vector<int> channels,
                                           int transpose) {
  co_await enter("addRoute", source.value + " " + target.value);
  // Loops are not searched for; a pair is refused when the test listed it. This comes before the
  // route number is taken, so a refusal does not use one up.
  if (refused.count({source.value, target.value}))
    throw EngineError("loop detected: " + target.value + " feeds " + source.value);
  RouteInfo r;
  r.id = "r" + std::to_string(nextRoute_++);
  r.source = source;
  r.target = target;
  r.channels = std::move(channels);
  r.transpose = transpose;
  routes.push_back(r);
  notify(notice::routes);
  co_return r.id;
}

Task<void> FakeMIDIClient::removeRoute(std::string id) {
  co_await enter("removeRoute", id);
  auto it =
      std::find_if(routes.begin(), routes.end(), [&](const RouteInfo& r) { return r.id == id; });
  if (it == routes.end()) throw EngineError("unknown route: " + id);
  routes.erase(it);
  notify(notice::routes);
}

Task<void> FakeMIDIClient::setRouteEnabled(std::string id, bool enabled) {
  co_await enter("setRouteEnabled", id + (enabled ? " true" : " false"));
  for (auto& r : routes) {
    if (r.id == id) {
      r.enabled = enabled;
      // Sent even if the route already had this state.
      notify(notice::routes);
      co_return;
    }
  }
  throw EngineError("unknown route: " + id);
}

Task<void> FakeMIDIClient::setRouteTranspose(std::string id, int transpose) {
  co_await enter("setRouteTranspose", id + " " + std::to_string(transpose));
  for (auto& r : routes) {
    if (r.id == id) {
      r.transpose = transpose;
      co_return;
    }
  }
  throw EngineError("route not found: " + id);
}

Task<void> FakeMIDIClient::setRouteChannels(std::string id, std::vector<int> channels) {
  // The recorded text keeps the channels as the caller passed them, before the sorting below:
  // "setRouteChannels r1 9 0 9".
  std::string argument = id;
  for (int c : channels) argument += " " + std::to_string(c);
  co_await enter("setRouteChannels", argument);
  for (auto& r : routes) {
    if (r.id == id) {
      // std::unique drops only adjacent duplicates, hence the sort first: {9, 0, 9} is stored as
      // {0, 9}.
      std::sort(channels.begin(), channels.end());
      channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
      r.channels = std::move(channels);
      co_return;
    }
  }
  throw EngineError("route not found: " + id);
}

Task<std::vector<RouteInfo>> FakeMIDIClient::listRoutes() {
  co_await enter("listRoutes");
  co_return routes;
}

Task<PortId> FakeMIDIClient::publishSource(std::string name) {
  co_await enter("publishSource", name);
  // The counter is shared with createLoopback, so a published source and a loopback cannot get the
  // same client number.
  PortId id{std::to_string(nextPort_++) + ":0"};
  inputs.push_back(PortInfo{id, name, true});
  if (publishedAreOutputs) outputs.push_back(PortInfo{id, name, true});
  published.push_back(id);
  notify(notice::ports);
  co_return id;
}

Task<void> FakeMIDIClient::unpublishSource(PortId id) {
  co_await enter("unpublishSource", id.value);
  std::erase_if(inputs, [&](const PortInfo& p) { return p.id == id; });
  // Uses the flag's current value, so it must not change between publishing and unpublishing, or
  // the lists go out of step.
  if (publishedAreOutputs) std::erase_if(outputs, [&](const PortInfo& p) { return p.id == id; });
  std::erase(published, id);
  notify(notice::ports);
}

Task<LoopbackPair> FakeMIDIClient::createLoopback(std::string name) {
  co_await enter("createLoopback", name);
  // Both ends share one client number, with port 1 listed as the input and port 0 as the output.
  // The caller gets the input's id.
  const std::string client = std::to_string(nextPort_++);
  inputs.push_back(PortInfo{PortId{client + ":1"}, name + " (src)", true});
  outputs.push_back(PortInfo{PortId{client + ":0"}, name + " (dest)", true});
  notify(notice::ports);
  co_return LoopbackPair{PortId{client + ":1"}};
}

Task<void> FakeMIDIClient::removeLoopback(PortId id) {
  co_await enter("removeLoopback", id.value);
  const std::string client = id.value.substr(0, id.value.find(':'));
  // Either end's id removes both ports. The colon is part of the prefix, so client 12 does not
  // match "128:0".
  auto sameClient = [&](const PortInfo& p) { return p.id.value.rfind(client + ":", 0) == 0; };
  std::erase_if(inputs, sameClient);
  std::erase_if(outputs, sameClient);
  notify(notice::ports);
}

Task<bool> FakeMIDIClient::supportsLoopback() {
  co_await enter("supportsLoopback");
  co_return loopbackSupported;
}

namespace {
std::string bpmText(double bpm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bpm);
  return text;
}
// Judges the tempo after rounding to tenths: 19.96 becomes 200 and passes, 19.94 becomes 199 and
// is refused. The negated condition also refuses NaN, for which both comparisons are false.
void checkTempo(double bpm) {
  const double tenths = std::round(bpm * 10.0);
  if (!(tenths >= 200 && tenths <= 3000))
    throw EngineError("tempo out of range: " + bpmText(bpm) + " BPM (20.0-300.0)");
}
}  // namespace

Task<void> FakeMIDIClient::startClock(PortId id, double bpm, bool resume) {
  // Resuming is recorded under its own name, so a test can hold, fail or count it apart from a
  // fresh start.
  co_await enter(resume ? "continueClock" : "startClock", id.value + " " + bpmText(bpm));
  checkTempo(bpm);
  bool known = false;
  for (const PortInfo& p : outputs) known = known || p.id == id;
  // Both checks come before any clock field is set, so a refused start leaves a running clock as
  // it was.
  if (!known) throw EngineError("port not found: " + id.value);
  clockPort = id.value;
  clockBpm = bpm;
  clockGone.clear();
}

Task<ClockState> FakeMIDIClient::clockStatus() {
  co_await enter("clockStatus");
  bool listed = false;
  for (const PortInfo& p : outputs) listed = listed || p.id.value == clockPort;
  // A vanished output is noticed here, when the status is asked for, and not when the port goes
  // away. The id moves to clockGone, which stays set until the next successful start.
  if (!clockPort.empty() && !listed) {
    clockGone = clockPort;
    clockPort.clear();
  }
  ClockState s;
  s.running = !clockPort.empty();
  s.port = PortId{clockPort};
  s.bpm = clockBpm;
  s.gone = PortId{clockGone};
  co_return s;
}

Task<void> FakeMIDIClient::stopClock() {
  co_await enter("stopClock");
  clockPort.clear();
}

Task<void> FakeMIDIClient::setClockTempo(double bpm) {
  co_await enter("setClockTempo", bpmText(bpm));
  // The range is checked first, so a bad tempo on a stopped clock reports the range error.
  checkTempo(bpm);
  if (clockPort.empty()) throw EngineError("backend error: the clock generator is not running");
  clockBpm = bpm;
}

Task<SequencerGraph> FakeMIDIClient::sequencerGraph() {
  co_await enter("sequencerGraph");
  co_return graph;
}

Task<void> FakeMIDIClient::connectPorts(PortId sender, PortId dest, bool exclusive, bool timeUpdate,
                                        bool timeReal) {
  const std::string argument = sender.value + " " + dest.value;
  Task<void> entering = enter("connectPorts", argument);
  co_await std::move(entering);
  // A pair can be connected once, whatever its flags; a second attempt throws before anything is
  // added or announced.
  for (const GraphConnection& c : graph.connections) {
    if (c.sender == sender && c.dest == dest)
      throw EngineError("backend error: the sequencer refused " + sender.value + " \u2192 " +
                        dest.value + ": they are already connected, or the destination is held "
                        "exclusively");
  }
  graph.connections.push_back(GraphConnection{sender, dest, exclusive, timeUpdate, timeReal, 0});
  notify(ui::notice::ports);
}

Task<void> FakeMIDIClient::disconnectPorts(PortId sender, PortId dest) {
  const std::string argument = sender.value + " " + dest.value;
  Task<void> entering = enter("disconnectPorts", argument);
  co_await std::move(entering);
  const auto n = std::erase_if(graph.connections, [&](const GraphConnection& c) {
    return c.sender == sender && c.dest == dest;
  });
  if (n == 0)
    throw EngineError("backend error: not connected: " + sender.value + " \u2192 " + dest.value);
  notify(ui::notice::ports);
}

Task<void> FakeMIDIClient::addTap(PortId source, PortId target) {
  // An empty target is left out, so the call is recorded without a trailing space and can be
  // matched as "addTap 14:0".
  const std::string argument =
      target.value.empty() ? source.value : source.value + " " + target.value;
  Task<void> entering = enter("addTap", argument);
  co_await std::move(entering);
  const TapInfo tap{source, target};
  // Adding the same tap again is accepted and leaves one entry, but the notice is still sent.
  if (std::find(graph.taps.begin(), graph.taps.end(), tap) == graph.taps.end())
    graph.taps.push_back(tap);
  notify(ui::notice::ports);
}

Task<void> FakeMIDIClient::removeTap(PortId source, PortId target) {
  const std::string argument =
      target.value.empty() ? source.value : source.value + " " + target.value;
  Task<void> entering = enter("removeTap", argument);
  co_await std::move(entering);
  const auto n = std::erase(graph.taps, TapInfo{source, target});
  // Source and target must both match, so a tap from the same source to another target does not
  // count.
  if (n == 0) throw EngineError("no such tap: " + source.value);
  notify(ui::notice::ports);
}

Task<void> FakeMIDIClient::startLatency(LatencyRequest r) {
  char spacing[32];
  std::snprintf(spacing, sizeof spacing, "%.3f", r.spacingMs);
  // Gives entries such as "startLatency 14:0>15:0 n=100 w=10 s=5.000 random note". Tests that
  // match the full call depend on this exact layout, including the three decimals.
  co_await enter("startLatency", r.output.value + ">" + r.input.value + " n=" +
                                     std::to_string(r.count) + " w=" + std::to_string(r.warmup) +
                                     " s=" + spacing + (r.randomSpacing ? " random" : " fixed") +
                                     (r.noteProbes ? " note" : " sysex"));
  bool known = false;
  for (const PortInfo& p : outputs) known = known || p.id == r.output;
  if (!known) throw EngineError("port not found: " + r.output.value);
  // Drops the arrivals of the previous run. An unknown output has thrown by now, leaving that
  // run's results in place.
  latency = LatencyProgress{};
  latency.state = LatencyState::running;
  latency.count = r.count;
}

Task<void> FakeMIDIClient::stopLatency() {
  co_await enter("stopLatency");
  // A run in any other state keeps it, so a late stop does not overwrite a result.
  if (latency.state == LatencyState::running) latency.state = LatencyState::stopped;
}

Task<LatencyProgress> FakeMIDIClient::latencyStatus(int from) {
  co_await enter("latencyStatus", std::to_string(from));
  LatencyProgress out = latency;
  // Clamps `from` to the arrivals there are: with 5 stored, 3 returns the last two, 9 returns none
  // and -1 returns all. Only the copy is trimmed, so the same range can be asked for again.
  const auto skip = std::min<std::size_t>(static_cast<std::size_t>(std::max(from, 0)), out.arrivals.size());
  out.arrivals.erase(out.arrivals.begin(), out.arrivals.begin() + static_cast<std::ptrdiff_t>(skip));
  co_return out;
}

}  // namespace qvr::uitest
