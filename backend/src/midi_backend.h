// The port backend's interface: what the engine facade needs from the MIDI
// system (listings, input and output connections, sending, published sources
// and loopbacks), its handle and port types and its typed error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend/src/ingest_channel.h"
#include "engine/src/event.h"
#include "engine/src/result.h"

namespace qvr {

// The name the engine goes by on the MIDI system: every sequencer client it
// opens is called this, and so is the source of the messages it sends itself.
inline constexpr const char* kProductName = "MIDI Velmora";

// Number of an open connection, published source or loopback. One counter
// per backend numbers every kind, starting at 1; numbers are never reused.
using Handle = uint32_t;

// The clock generator as it stands: running to `port` at `tenths`, or not;
// `gone`: the port whose going away stopped it (until the next start).
struct ClockStatus {
  bool running = false;
  PortId port;
  uint32_t tenths = 0;
  PortId gone;
};

// A round-trip latency run: probes out of `output` that come back on
// `input` (a cable, a device's thru, a software loop).
enum class LatencyProbeKind : uint8_t {
  // F0 7D <run> <id high 7 bits> <id low 7 bits> F7: no other sender's
  // message passes for one.
  sysex = 0,
  // Note On, note and velocity carrying the id, on channel 1 for even ids and
  // 2 for odd ones (each followed by its Note Off), for loops that drop SysEx.
  note = 1,
};

struct LatencyRun {
  PortId output;
  PortId input;
  uint32_t count = 1000;     // probes measured
  uint32_t warmup = 10;      // probes sent first and not measured
  uint32_t spacing_us = 10000;
  bool random_spacing = false;  // each gap uniform in [0.5, 1.5) x spacing
  LatencyProbeKind probe = LatencyProbeKind::sysex;
};

enum class LatencyRunState : uint8_t { idle = 0, running = 1, finished = 2, stopped = 3, failed = 4 };

// A measured probe that came back, in the order they came back.
struct LatencyArrival {
  uint32_t id = 0;       // 0 .. count-1 (warm-up probes are not reported)
  int64_t ns = 0;        // out and back, from the sequencer queue's own times
  bool reordered = false;  // a probe sent later came back before it
  bool operator==(const LatencyArrival&) const = default;
};

struct LatencyStatus {
  LatencyRunState state = LatencyRunState::idle;
  uint32_t count = 0;    // probes the run measures
  uint32_t sent = 0;     // measured probes sent so far
  // Probes the result judges: every probe once a run finished; after Stop or
  // a failure the ones up to the last that came back and those sent long
  // enough before to count as lost; not-returned ones among them are lost.
  uint32_t judged = 0;
  std::string error;     // why a failed run ended
  std::vector<LatencyArrival> arrivals;  // from the index asked for
};

// One listed port.
struct PortInfo {
  PortId id;                // "client:port" in decimal, for example "14:0"
  std::string name;         // display name (see display_name)
  bool is_virtual = false;  // virtual/loopback port or one of our own ports

  bool operator==(const PortInfo&) const = default;
};

// The backend's error: a port (id, name or handle number) that is not there,
// or a failure of the sequencer layer. display() gives the text shown to users.
class BackendError {
 public:
  enum class Kind { PortNotFound, Backend };

  BackendError() = default;
  BackendError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static BackendError PortNotFound(std::string what) {
    return BackendError(Kind::PortNotFound, std::move(what));
  }
  static BackendError Backend(std::string what) {
    return BackendError(Kind::Backend, std::move(what));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "port not found: <text>" or "backend error: <text>".
  std::string display() const {
    return (kind_ == Kind::PortNotFound ? "port not found: " : "backend error: ") + text_;
  }

  bool operator==(const BackendError&) const = default;

 private:
  Kind kind_ = Kind::Backend;
  std::string text_;
};

inline std::string to_string(const BackendError& e) {
  return e.display();
}

template <class T>
using BackendResult = Result<T, BackendError>;

// Port capability bits, with the sequencer's own values.
namespace port_cap {
inline constexpr uint32_t kRead = 1u << 0;
inline constexpr uint32_t kWrite = 1u << 1;
inline constexpr uint32_t kSyncRead = 1u << 2;
inline constexpr uint32_t kSyncWrite = 1u << 3;
inline constexpr uint32_t kDuplex = 1u << 4;
inline constexpr uint32_t kSubsRead = 1u << 5;
inline constexpr uint32_t kSubsWrite = 1u << 6;
inline constexpr uint32_t kNoExport = 1u << 7;
}  // namespace port_cap

// One client of the MIDI system, as the whole graph lists it.
struct GraphClient {
  int client = 0;
  std::string name;
  bool kernel = false;  // a kernel client (a card's ports, Midi Through) or a program's
  int card = -1;        // the sound card number, -1 when none or not known
  int pid = -1;         // the process id, -1 when the sequencer does not give it
  bool operator==(const GraphClient&) const = default;
};

// One port of the graph: every port, also those others may not subscribe to
// and those flagged not to be exported.
struct GraphPort {
  PortId id;
  int client = 0;
  std::string name;           // the port's own name, as the sequencer has it
  uint32_t capabilities = 0;  // port_cap bits
  uint32_t type = 0;          // the sequencer's port type bits
  bool operator==(const GraphPort&) const = default;
};

// How a subscription delivers: exclusive (no other may subscribe to the
// destination) and time stamping of the events it carries.
struct SubscribeOptions {
  bool exclusive = false;
  bool time_update = false;
  bool time_real = false;
  bool operator==(const SubscribeOptions&) const = default;
};

// A subscription between two ports: what `sender` emits reaches `dest`.
struct GraphSubscription {
  PortId sender;
  PortId dest;
  SubscribeOptions options;
  int queue = 0;  // the queue whose time stamps it (when it stamps)
  bool operator==(const GraphSubscription&) const = default;
};

// Every client, port and subscription of the MIDI system, in its order.
struct SequencerGraph {
  std::vector<GraphClient> clients;
  std::vector<GraphPort> ports;
  std::vector<GraphSubscription> subscriptions;
  bool operator==(const SequencerGraph&) const = default;
};

// The MIDI system as the engine facade sees it. All operations are called
// under the engine's lock, never concurrently with each other.
class MIDIBackend {
 public:
  virtual ~MIDIBackend() = default;

  // Ports the application can read from. Never fails: without a sequencer the
  // list is empty.
  virtual std::vector<PortInfo> input_ports() = 0;
  // Ports the application can write to, followed by the published sources.
  virtual std::vector<PortInfo> output_ports() = 0;

  // Opens an input connection from `port`: every complete message from it
  // (SysEx joined into one F0..F7 message), with its arrival time, is offered
  // to `channel`.
  virtual BackendResult<Handle> connect_input(const PortId& port, IngestChannel channel) = 0;
  // Opens an output connection to `port`.
  virtual BackendResult<Handle> connect_output(const PortId& port) = 0;
  virtual BackendResult<void> disconnect_input(Handle handle) = 0;
  virtual BackendResult<void> disconnect_output(Handle handle) = 0;
  // Sends one message to `port`, opening an output connection on first use.
  virtual BackendResult<void> send(const PortId& port, const Bytes& bytes) = 0;

  // A readable port of our own named `name`; returns its id.
  virtual BackendResult<PortId> publish_source(const std::string& name) = 0;
  virtual BackendResult<void> unpublish_source(const PortId& id) = 0;
  // A pair of ports "<name> (src)" and "<name> (dest)": what is written to the
  // destination side comes out of the source side. Returns (src id, dest id).
  virtual BackendResult<std::pair<PortId, PortId>> create_loopback(const std::string& name) = 0;
  // Removes the loopback whose source side is `src_id`.
  virtual BackendResult<void> remove_loopback(const PortId& src_id) = 0;

  // ---- The clock generator: Timing Clock (F8) to one output port, 24 per
  // quarter note, scheduled ahead on a sequencer queue of its own so that no
  // caller's timer decides when a tick leaves. `tenths`: the tempo in tenths
  // of a BPM (200-3000, checked by the caller). One generator per backend.
  //
  // Starts the clock to `port` with Start (FA), or Continue (FB) when
  // `resume`, right before the first tick. A generator already running is
  // stopped first (with Stop to its port when that is another port).
  virtual BackendResult<void> start_clock(const PortId& /*port*/, uint32_t /*tenths*/,
                                          bool /*resume*/) {
    return Err(BackendError::Backend("the clock generator is not available"));
  }
  // Sends Stop (FC) and ends the ticks; nothing when no clock runs.
  virtual BackendResult<void> stop_clock() { return {}; }
  // The running clock's tempo from the next tick on.
  virtual BackendResult<void> set_clock_tempo(uint32_t /*tenths*/) {
    return Err(BackendError::Backend("the clock generator is not running"));
  }
  // The whole graph of the MIDI system; empty without a sequencer.
  virtual SequencerGraph graph() { return {}; }
  // Subscribes `dest` to `sender`, as any program may do between any two
  // ports. Fails with PortNotFound for a port that is not there and with
  // Backend and the sequencer's reason when it refuses.
  virtual BackendResult<void> connect_ports(const PortId& sender, const PortId& dest,
                                            SubscribeOptions /*options*/) {
    return Err(BackendError::PortNotFound(sender + " \u2192 " + dest));
  }
  // Ends the subscription of `dest` to `sender`, whoever made it.
  virtual BackendResult<void> disconnect_ports(const PortId& sender, const PortId& dest) {
    return Err(BackendError::PortNotFound(sender + " \u2192 " + dest));
  }

  // The generator's state. A clock whose output port went away is stopped
  // here (the sequencer drops events with no receiver, so it would run on
  // into nothing).
  virtual ClockStatus clock_status() { return {}; }

  // ---- Round-trip latency: one run at a time, on a thread and a queue of
  // its own; the arguments are checked by the caller. A run already going is
  // stopped first.
  virtual BackendResult<void> start_latency(const LatencyRun& /*run*/) {
    return Err(BackendError::Backend("round-trip latency runs are not available"));
  }
  // Ends a run at once; its partial result stays readable.
  virtual BackendResult<void> stop_latency() { return {}; }
  // The last run's state and its arrivals from index `from` on.
  virtual LatencyStatus latency_status(uint32_t /*from*/) { return {}; }

  // Messages the MIDI system dropped before they could be read (input
  // overruns), in all since the backend was created.
  virtual uint64_t input_overruns() { return 0; }
  // The backend's own receiving ports: nothing may be routed into them.
  virtual std::vector<PortId> capture_ports() { return {}; }
  // Whether captured messages are forwarded as they arrive (an enabled
  // route). Until told otherwise, the backend reads every message at once.
  // When nothing forwards them, it may let arriving messages gather for some
  // milliseconds and read them together: their arrival times are the
  // sequencer's stamps either way, and whoever records them reads the
  // history far less often than that.
  virtual void set_forwarding(bool /*forwarding*/) {}
  // From now on `listener` is called (on a thread of the backend's, with no
  // lock of the engine's held) whenever the MIDI system announces that a
  // port or client appeared, changed or went away, or that a connection
  // between two ports was made or ended. It must return quickly.
  // The backend starts listening for announcements if it did not already.
  virtual void set_port_listener(std::function<void()> /*listener*/) {}
  // From now on `listener` is called (on a thread of the backend's, with no
  // lock of the engine's held, and before the port listener hears of it) with
  // the input connections whose subscription another program ended while
  // their port stayed (what `aconnect -d` does). Their messages no longer
  // arrive; the connections stay registered until disconnect_input, which
  // then has nothing left to end. It must return quickly.
  virtual void set_input_lost_listener(std::function<void(std::vector<Handle>)> /*listener*/) {}
  // Stops and joins every thread the backend runs (the process is ending).
  // Connections stay registered; an operation that needs reading again
  // starts it again.
  virtual void shutdown() {}
};

}  // namespace qvr
