// An in-memory MIDIBackend for the facade's tests: a fixed set of ports,
// input connections fed by inject(), a record of every send, and switches to
// make operations fail, throw or take time. Thread-safe: tests inject from
// their own threads while the engine calls it under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/src/midi_backend.h"

namespace qvr::testing {

// The overrides are what the engine calls; the other public methods are the test's side of the
// same state. One non-recursive mutex guards the containers, the optional ports and the listeners,
// while the counters and most switches are atomics that need no lock. Listeners and channels are
// copied out under the lock and called after it is released, so that they may call back into the
// backend.
class MemoryBackend : public MIDIBackend {
 public:
  // One accepted send. Tests can compare whole records because equality goes member by member.
  struct Sent {
    PortId port;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
  };

  // Readable ports "14:0" and "20:0"; writable ports "14:0" and "30:0".
  MemoryBackend()
      : inputs_{{"14:0", "Midi Through Port-0", false}, {"20:0", "Keys", false}},
        outputs_{{"14:0", "Midi Through Port-0", false}, {"30:0", "Synth", false}} {}

  // A new readable port, announced like the MIDI system announces one.
  void add_input_port(PortInfo port) {
    {
      // The inner block ends the lock before announce(), which takes the same mutex; calling it
      // with the lock held would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      inputs_.push_back(std::move(port));
    }
    announce();
  }
  // Another program ends the subscriptions of the open input connections from
  // `port` (the port stays): the input-lost listener hears of them, then the
  // port listener, as on the MIDI system. Returns the connections ended.
  size_t end_input_subscription(const PortId& port) {
    // The handles are collected but their entries stay in input_channels_ until disconnect_input()
    // erases them, so open_inputs() does not drop through this call alone.
    std::vector<Handle> lost;
    std::function<void(std::vector<Handle>)> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [h, entry] : input_channels_) {
        if (entry.first == port) lost.push_back(h);
      }
      listener = input_lost_listener_;
    }
    // Counted before the vector is moved into the listener, since its size cannot be relied on
    // after the move.
    const size_t n = lost.size();
    // With no open connection from the port the input-lost listener is not called, yet the port
    // listener still is.
    if (listener && n > 0) listener(std::move(lost));
    announce();
    return n;
  }
  // A writable port goes away.
  void remove_output_port(const PortId& id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Takes the port out of the list and nothing else: open connections and a running clock
      // still name it. clock_status() notices the loss at its next call.
      std::erase_if(outputs_, [&](const PortInfo& p) { return p.id == id; });
    }
    announce();
  }
  // Calls the port listener, if the engine set one.
  void announce() {
    // Copied under the lock and called outside it, so that the listener can list the ports, which
    // takes the lock again.
    std::function<void()> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener = port_listener_;
    }
    if (listener) listener();
  }

  // ---- Switches.
  std::atomic<int> connect_delay_ms{0};
  // While set, send() refuses all ports before it connects or records anything.
  std::atomic<bool> fail_send{false};
  // Makes both port listings throw instead of answering, to show what becomes of an exception that
  // leaves the backend.
  std::atomic<bool> throw_on_list{false};
  // Sends to this port fail (when set).
  void fail_sends_to(PortId port) {
    // Holds a single port: a later call replaces the earlier one.
    std::lock_guard<std::mutex> lock(mutex_);
    failing_port_ = std::move(port);
  }

  // ---- What happened.
  // What the engine said last about forwarding (-1: nothing yet).
  int forwarding() const { return forwarding_.load(); }
  // Counts successful connections; a port that is not found returns before the increment.
  int input_connects() const { return input_connects_.load(); }
  int input_disconnects() const { return input_disconnects_.load(); }
  // Includes the connections that send() opens by itself, not just those asked for through
  // connect_output().
  int output_connects() const { return output_connects_.load(); }
  int output_disconnects() const { return output_disconnects_.load(); }
  // Returns a copy, so a test can walk the list while the engine goes on sending.
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }
  // Counts connections, not ports: two connections from "14:0" give 2.
  size_t open_inputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_channels_.size();
  }

  // Pushes one raw message into every open input connection from `port`
  // (stamped now), for the capture thread. Returns the number of connections
  // reached.
  int inject(const PortId& port, const Bytes& message) {
    // The channels are copied out first, so push() runs without the backend's lock. A port with no
    // open connection reaches nobody and gives 0.
    std::vector<IngestChannel> targets = channels_of(port);
    for (IngestChannel& ch : targets) ch.push(message);
    return static_cast<int>(targets.size());
  }
  // The same with a given arrival time.
  int inject_at(const PortId& port, const Bytes& message, Nanos time_ns) {
    std::vector<IngestChannel> targets = channels_of(port);
    // The message carries its own time here, which lets a test fix exact time stamps and compare
    // them later.
    for (IngestChannel& ch : targets) ch.push(RawMessage{message, time_ns});
    return static_cast<int>(targets.size());
  }
  // Offers a run of messages as the ALSA reader thread does: taken at once
  // when the engine is free, else left to the capture thread.
  int offer(const PortId& port, const std::vector<RawMessage>& run) {
    std::vector<IngestChannel> targets = channels_of(port);
    // Each channel is handed its own copy of the run; moving it would leave nothing for a second
    // connection.
    for (IngestChannel& ch : targets) ch.offer(std::vector<RawMessage>(run));
    return static_cast<int>(targets.size());
  }

  // Messages "the MIDI system" dropped (input_overruns).
  std::atomic<uint64_t> overruns{0};
  // The backend's own receiving port (capture_ports), when set.
  void set_capture_port(PortId port) {
    std::lock_guard<std::mutex> lock(mutex_);
    capture_port_ = std::move(port);
  }
  int shutdowns() const { return shutdowns_.load(); }

  // The graph graph() answers; connect_ports/disconnect_ports change its
  // subscriptions. Ports listed with no subscribe capability refuse both.
  void set_graph(SequencerGraph g) {
    // Replaces ports and subscriptions together. The graph is separate from the port lists: until
    // one is set, connect_ports() finds no port, not even "14:0".
    std::lock_guard<std::mutex> lock(mutex_);
    graph_ = std::move(g);
  }

  // ---- MIDIBackend.
  SequencerGraph graph() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return graph_;
  }
  BackendResult<void> connect_ports(const PortId& sender, const PortId& dest,
                                    SubscribeOptions options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Points into graph_.ports. It stays valid because the lock is held and this method changes
    // nothing but the subscriptions.
    const GraphPort* from = graph_port(sender);
    if (!from) return Err{BackendError::PortNotFound(sender)};
    const GraphPort* to = graph_port(dest);
    if (!to) return Err{BackendError::PortNotFound(dest)};
    // The sender must let others subscribe to its output and the destination must let others write
    // to it. A port with kSubsRead alone can therefore be a sender but not a destination, so
    // connecting it to itself is refused here.
    if (!(from->capabilities & port_cap::kSubsRead) || !(to->capabilities & port_cap::kSubsWrite))
      return Err{BackendError::Backend("the sequencer refused " + sender + " \u2192 " + dest +
                                       ": a port does not allow connections by other programs")};
    // The pair alone decides. Asking again for the same two ports with other options is refused as
    // well.
    for (const GraphSubscription& s : graph_.subscriptions) {
      if (s.sender == sender && s.dest == dest)
        return Err{BackendError::Backend("the sequencer refused " + sender + " \u2192 " + dest +
                                         ": they are already connected, or the destination is "
                                         "held exclusively")};
    }
    graph_.subscriptions.push_back(GraphSubscription{sender, dest, options, 0});
    return {};
  }
  BackendResult<void> disconnect_ports(const PortId& sender, const PortId& dest) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase_if returns how many entries went, and zero becomes the error. The ports are not looked
    // up, so an unknown port also reads as "not connected".
    const auto n = std::erase_if(graph_.subscriptions, [&](const GraphSubscription& s) {
      return s.sender == sender && s.dest == dest;
    });
    if (n == 0) return Err{BackendError::Backend("not connected: " + sender + " \u2192 " + dest)};
    return {};
  }
  std::vector<PortInfo> input_ports() override {
    // Checked before the lock is taken; the exception stands for a listing that breaks down, not
    // for an empty one.
    if (throw_on_list.load()) throw std::runtime_error("listing broke down");
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
  }
  std::vector<PortInfo> output_ports() override {
    if (throw_on_list.load()) throw std::runtime_error("listing broke down");
    std::lock_guard<std::mutex> lock(mutex_);
    // Published sources follow the fixed outputs in the answer but are not stored in outputs_.
    // Checks against outputs_ alone, such as the one in start_clock(), do not find them.
    std::vector<PortInfo> out = outputs_;
    for (const auto& [id, name] : published_) out.push_back({id, name, true});
    return out;
  }

  BackendResult<Handle> connect_input(const PortId& port, IngestChannel channel) override {
    // The delay comes before the lock, so a slow connection does not hold up the backend's other
    // calls from other threads.
    if (int ms = connect_delay_ms.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has(inputs_, port)) return Err{BackendError::PortNotFound(port)};
    ++input_connects_;
    // One counter numbers inputs, outputs, published sources and loopbacks, so no two share a
    // handle. If the first input gets 1, a source published next becomes "129:2".
    const Handle h = next_++;
    input_channels_.emplace(h, std::make_pair(port, channel));
    return h;
  }
  BackendResult<Handle> connect_output(const PortId& port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connect_output_locked(port);
  }
  BackendResult<void> disconnect_input(Handle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase() returns 0 for an unknown handle, so disconnecting twice fails the second time. The
    // error names the handle's number where a port would stand.
    if (input_channels_.erase(handle) == 0) {
      return Err{BackendError::PortNotFound(std::to_string(handle))};
    }
    ++input_disconnects_;
    return {};
  }
  BackendResult<void> disconnect_output(Handle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_port_of_.erase(handle) == 0) {
      return Err{BackendError::PortNotFound(std::to_string(handle))};
    }
    ++output_disconnects_;
    return {};
  }
  BackendResult<void> send(const PortId& port, const Bytes& bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the port is looked up, so a refused send opens no connection and leaves no
    // trace in sent_.
    if (fail_send.load() || (failing_port_ && *failing_port_ == port)) {
      return Err{BackendError::Backend("could not send encoded ALSA message")};
    }
    bool connected = false;
    // The map is keyed by handle, so finding out whether a port is connected means looking through
    // the values.
    for (const auto& [h, p] : output_port_of_) connected = connected || p == port;
    if (!connected) {
      // The first send to an unconnected port opens a connection that stays open for the next one.
      // An unknown port's error is passed on, and the message is not recorded.
      auto c = connect_output_locked(port);
      if (!c) return Err{c.error()};
    }
    sent_.push_back({port, bytes});
    return {};
  }
  // The clock generator's calls in order: "start 14:0 1200", "continue 14:0
  // 1200", "tempo 1305", "stop 14:0" (the port the clock ran to).
  std::vector<std::string> clock_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_calls_;
  }
  BackendResult<void> start_clock(const PortId& port, uint32_t tenths, bool resume) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused start returns before anything changes: the clock that was running keeps its port,
    // and no call is recorded.
    if (!has(outputs_, port)) return Err{BackendError::PortNotFound(port)};
    // The tempo is in tenths of a BPM, so 1200 is 120.0 BPM.
    clock_calls_.push_back(std::string(resume ? "continue " : "start ") + port + " " +
                           std::to_string(tenths));
    // A successful start forgets an earlier lost port. Starting while a clock runs simply moves it
    // to the new port, with no "stop" entry in between.
    clock_gone_.clear();
    clock_port_ = port;
    return {};
  }
  BackendResult<void> stop_clock() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopping with no clock running succeeds and records nothing.
    if (clock_port_) clock_calls_.push_back("stop " + *clock_port_);
    clock_port_.reset();
    return {};
  }
  // A clock whose port is no longer an output stops, as the sequencer's does.
  ClockStatus clock_status() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loss is found when the status is asked for, not when the port goes. The port then stays
    // in clock_gone_ until the next successful start, so repeated calls give the same answer.
    if (clock_port_ && !has(outputs_, *clock_port_)) {
      clock_gone_ = *clock_port_;
      clock_port_.reset();
    }
    // Running, port and gone are filled in here; the rest of the status keeps its defaults.
    ClockStatus s;
    s.running = clock_port_.has_value();
    if (clock_port_) s.port = *clock_port_;
    s.gone = clock_gone_;
    return s;
  }
  BackendResult<void> set_clock_tempo(uint32_t tenths) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_port_) return Err{BackendError::Backend("the clock generator is not running")};
    clock_calls_.push_back("tempo " + std::to_string(tenths));
    return {};
  }
  // Latency runs asked for: "14:0>14:0 n=1000 w=10 s=10000 fixed sysex",
  // "stop"; latency_status answers `latency` with arrivals from `from` on.
  std::vector<std::string> latency_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latency_calls_;
  }
  void set_latency(LatencyStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The status is a fixed answer: start_latency() and stop_latency() do not change it.
    latency_ = std::move(status);
  }
  BackendResult<void> start_latency(const LatencyRun& run) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The output is looked up before the input, so with both missing the error names the output.
    if (!has(outputs_, run.output)) return Err{BackendError::PortNotFound(run.output)};
    if (!has(inputs_, run.input)) return Err{BackendError::PortNotFound(run.input)};
    latency_calls_.push_back(run.output + ">" + run.input + " n=" + std::to_string(run.count) +
                             " w=" + std::to_string(run.warmup) +
                             " s=" + std::to_string(run.spacing_us) +
                             (run.random_spacing ? " random" : " fixed") +
                             (run.probe == LatencyProbeKind::sysex ? " sysex" : " note"));
    return {};
  }
  BackendResult<void> stop_latency() override {
    std::lock_guard<std::mutex> lock(mutex_);
    latency_calls_.push_back("stop");
    return {};
  }
  LatencyStatus latency_status(uint32_t from) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy, so the stored arrivals remain and a later call can ask from a lower index.
    LatencyStatus out = latency_;
    // The offset is capped at the list's length. With two arrivals, from 1 leaves the second and
    // from 5 leaves none, instead of running past the end.
    out.arrivals.erase(out.arrivals.begin(),
                       out.arrivals.begin() + std::min<size_t>(from, out.arrivals.size()));
    return out;
  }
  BackendResult<PortId> publish_source(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A std::string can hold a null byte in its middle, so the name is searched for one.
    if (name.find('\0') != std::string::npos) {
      return Err{BackendError::Backend("port_name must not contain null bytes")};
    }
    const Handle h = next_++;
    PortId id = "129:" + std::to_string(h);
    published_[id] = name;
    // Publishing also enters the source as an open connection, so send() reaches it at once and
    // output_connects() does not count it.
    output_port_of_[h] = id;
    return id;
  }
  BackendResult<void> unpublish_source(const PortId& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (published_.erase(id) == 0) return Err{BackendError::PortNotFound(id)};
    // Drops the source's own handle and those connect_output() made for it. If one stayed, send()
    // would still find the port connected and accept messages for it.
    std::erase_if(output_port_of_, [&](const auto& e) { return e.second == id; });
    return {};
  }
  BackendResult<std::pair<PortId, PortId>> create_loopback(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name.find('\0') != std::string::npos) {
      return Err{BackendError::Backend("port_name must not contain null bytes")};
    }
    const Handle h = next_++;
    // Handle 1 gives the pair "131:0" and "131:1". Neither is added to the port lists.
    PortId src = std::to_string(130 + h) + ":0";
    PortId dest = std::to_string(130 + h) + ":1";
    loopbacks_[src] = h;
    return std::make_pair(src, dest);
  }
  BackendResult<void> remove_loopback(const PortId& src_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by the source id, so the pair's other id is not found.
    if (loopbacks_.erase(src_id) == 0) return Err{BackendError::PortNotFound(src_id)};
    return {};
  }
  uint64_t input_overruns() override { return overruns.load(); }
  std::vector<PortId> capture_ports() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!capture_port_) return {};
    return {*capture_port_};
  }
  void set_forwarding(bool forwarding) override { forwarding_.store(forwarding ? 1 : 0); }
  // Just counts the call; ports and connections stay as they are.
  void shutdown() override { ++shutdowns_; }
  void set_port_listener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    port_listener_ = std::move(listener);
  }
  void set_input_lost_listener(std::function<void(std::vector<Handle>)> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    input_lost_listener_ = std::move(listener);
  }

 private:
  // The caller holds mutex_. The pointer is good until graph_.ports changes; null means there is
  // no such port.
  const GraphPort* graph_port(const PortId& id) const {
    for (const GraphPort& p : graph_.ports) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  SequencerGraph graph_;
  std::function<void()> port_listener_;
  std::function<void(std::vector<Handle>)> input_lost_listener_;
  // Takes the lock itself, so it must not be called with the lock held. The copies let the caller
  // push after the lock is released.
  std::vector<IngestChannel> channels_of(const PortId& port) {
    std::vector<IngestChannel> targets;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [handle, entry] : input_channels_) {
      if (entry.first == port) targets.push_back(entry.second);
    }
    return targets;
  }
  // Takes no lock: its callers already hold it.
  static bool has(const std::vector<PortInfo>& ports, const PortId& id) {
    for (const PortInfo& p : ports) {
      if (p.id == id) return true;
    }
    return false;
  }
  // The caller holds mutex_. It is split from connect_output() so that send(), which already has
  // the lock, can connect without locking twice. Published sources count as valid outputs here.
  BackendResult<Handle> connect_output_locked(const PortId& port) {
    if (!has(outputs_, port) && !published_.contains(port)) {
      return Err{BackendError::PortNotFound(port)};
    }
    ++output_connects_;
    const Handle h = next_++;
    output_port_of_[h] = port;
    return h;
  }

  // Mutable so that const readers such as sent() can lock it.
  mutable std::mutex mutex_;
  std::vector<PortInfo> inputs_;
  std::vector<PortInfo> outputs_;
  // Handle to port and channel; several handles may name the same port.
  std::map<Handle, std::pair<PortId, IngestChannel>> input_channels_;
  // Open outputs by handle, including one entry for each published source from the moment it is
  // published.
  std::map<Handle, PortId> output_port_of_;
  std::map<PortId, std::string> published_;
  std::map<PortId, Handle> loopbacks_;
  std::vector<Sent> sent_;
  std::optional<PortId> failing_port_;
  std::vector<std::string> clock_calls_;
  std::vector<std::string> latency_calls_;
  // The port whose loss stopped the clock, kept until the next successful start.
  PortId clock_gone_;
  LatencyStatus latency_;
  // Set exactly while a clock runs, so it doubles as the running flag.
  std::optional<PortId> clock_port_;
  std::optional<PortId> capture_port_;
  std::atomic<int> shutdowns_{0};
  Handle next_ = 1;
  std::atomic<int> forwarding_{-1};
  std::atomic<int> input_connects_{0};
  std::atomic<int> input_disconnects_{0};
  std::atomic<int> output_connects_{0};
  std::atomic<int> output_disconnects_{0};
};

}  // namespace qvr::testing
