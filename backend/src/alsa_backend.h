// AlsaBackend: MIDIBackend on the ALSA sequencer (libasound).
//
// Two long-lived reading clients "MIDI Velmora": the capture client, whose
// port "qvr-capture" is subscribed from every connected input (each event
// stamped by the sequencer's real-time queue), and the control client, which
// lists the ports, hears the System Announce port and holds the destination
// sides of the loopbacks. One reader thread sleeps in poll() on both and on
// an eventfd; nothing wakes it while no MIDI arrives and no client or port
// comes or goes. Output connections, published sources and the source sides
// of loopbacks each keep a writing client of their own; an output whose
// target exits is subscribed again on the next send, so a new program that
// gets the old client number receives what is sent there.
//
// The environment switch QVR_TRACE_MIDI=1 writes one diagnostic line per
// received message to standard error; diagnostics never block (a full pipe
// drops them).
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/src/midi_backend.h"

struct snd_seq_event;
typedef struct snd_seq_event snd_seq_event_t;
struct snd_seq_addr;
typedef struct snd_seq_addr snd_seq_addr_t;
struct snd_seq_connect;
typedef struct snd_seq_connect snd_seq_connect_t;

namespace qvr {

// Turns a raw listing name "client:port c:p" into the name shown to users:
// the port name alone when it begins with the client name, else
// "client: port". Anything not of that form is returned unchanged.
std::string display_name(std::string_view raw);

// Whether a display name looks like a virtual or loopback port or one of our
// own ports.
bool looks_virtual(std::string_view display);

// While nothing forwards captured messages, how long (ms) the reader lets more
// gather after a read that took `cells` cells of the kernel's input pool,
// `span_ns` after the read before it (0: no read before, or the rate is not
// known); 0 ms: no wait, read again as soon as messages come.
int capture_gather_ms(uint64_t cells, int64_t span_ns);

// "<step>: <snd_strerror text>" of the last libasound call that failed in
// this process, empty if none did. For diagnostics.
std::string alsa_last_failure();

class AlsaBackend final : public MIDIBackend {
 public:
  // `sequencer` is the ALSA sequencer name every client is opened on.
  explicit AlsaBackend(std::string sequencer = "default");
  ~AlsaBackend() override;
  AlsaBackend(const AlsaBackend&) = delete;
  AlsaBackend& operator=(const AlsaBackend&) = delete;

  std::vector<PortInfo> input_ports() override;
  std::vector<PortInfo> output_ports() override;
  BackendResult<Handle> connect_input(const PortId& port, IngestChannel channel) override;
  BackendResult<Handle> connect_output(const PortId& port) override;
  BackendResult<void> disconnect_input(Handle handle) override;
  BackendResult<void> disconnect_output(Handle handle) override;
  BackendResult<void> send(const PortId& port, const Bytes& bytes) override;
  BackendResult<PortId> publish_source(const std::string& name) override;
  BackendResult<void> unpublish_source(const PortId& id) override;
  BackendResult<std::pair<PortId, PortId>> create_loopback(const std::string& name) override;
  BackendResult<void> remove_loopback(const PortId& src_id) override;
  SequencerGraph graph() override;
  BackendResult<void> connect_ports(const PortId& sender, const PortId& dest,
                                    SubscribeOptions options) override;
  BackendResult<void> disconnect_ports(const PortId& sender, const PortId& dest) override;
  uint64_t input_overruns() override { return overruns_.load(); }
  std::vector<PortId> capture_ports() override;
  void shutdown() override;
  void set_forwarding(bool forwarding) override { forwarding_.store(forwarding); }
  void set_port_listener(std::function<void()> listener) override;
  void set_input_lost_listener(std::function<void(std::vector<Handle>)> listener) override;
  BackendResult<void> start_clock(const PortId& port, uint32_t tenths, bool resume) override;
  BackendResult<void> stop_clock() override;
  BackendResult<void> set_clock_tempo(uint32_t tenths) override;
  ClockStatus clock_status() override;
  BackendResult<void> start_latency(const LatencyRun& run) override;
  BackendResult<void> stop_latency() override;
  LatencyStatus latency_status(uint32_t from) override;

  // While the returned lock is held the reader thread takes nothing from the
  // sequencer (tests provoke an input overrun with it).
  std::unique_lock<std::mutex> pause_reading() { return std::unique_lock<std::mutex>(read_gate_); }
  // Port start and change announcements the reader has seen.
  uint64_t port_announcements() const { return announcements_.load(); }
  // Attempts to open or renew an output connection on behalf of send().
  uint64_t target_lookups() const { return lookups_.load(); }
  // Client and port exits the reader has seen.
  uint64_t exits_heard() const { return exits_.load(); }

  // Connection types; defined in alsa_backend.cpp.
  struct InputConnection;
  struct OutputConnection;
  struct Loopback;
  struct ReadingClient;
  struct ClockGenerator;
  struct LatencyProber;

 private:
  struct FailedTarget {
    BackendError error;
    std::chrono::steady_clock::time_point at;
    uint64_t announcements = 0;
  };

  Handle next();
  // The control client (listings, announcements, loopback destinations),
  // opened on first use; null without a sequencer.
  ReadingClient* control();
  ReadingClient* open_control_locked();  // client_mu_ held
  // The capture client, its port and queue, and the reader thread, set up on
  // first use.
  BackendResult<ReadingClient*> capturing();
  // The reader thread on the control client alone (announcements, loopback
  // destinations), or on both once the capture client exists.
  BackendResult<void> listening();
  BackendResult<void> start_reader_locked(ReadingClient* control);
  void join_reader_locked();
  BackendResult<void> resubscribe(OutputConnection& conn, const PortId& port);
  ReadingClient* capture_client();
  // Starts the thread that waits for the sequencer to appear, once.
  void watch_for_sequencer();
  void wait_for_sequencer();
  // Runs the port listener, if one is set, on the calling thread.
  void tell_port_listener();
  void stop_watcher();
  void stop_reader();
  void read_loop(ReadingClient* control, ReadingClient* capture, int epoll_fd);
  void read_loop_with(ReadingClient* control, ReadingClient* capture, std::vector<pollfd>& fds,
                      const std::vector<ReadingClient*>& owner, int epoll_fd);
  bool next_event(ReadingClient* rc, snd_seq_event_t** ev, bool count_lost);
  // Reads what each client holds (up to one batch) and hands it on; returns
  // the monotonic time of its first read (the arrival stamp of the first
  // event when it has one), 0 if there was nothing to read.
  // `flood`: the messages go into the ingest channels' rings for the engine's
  // capture threads, never to a direct consumer.
  int64_t read_capture(ReadingClient* capture, std::string& trace, bool flood);
  void read_control(ReadingClient* control);
  // `announced`: a port or client appeared, changed or went away.
  // `unsubscribed`: subscriptions that ended, by anyone; `started`: ports
  // that appeared.
  void read_control_events(ReadingClient* control, std::vector<snd_seq_addr_t>& gone,
                           std::vector<snd_seq_connect_t>& unsubscribed,
                           std::vector<snd_seq_addr_t>& started, bool& announced);
  // A port that went away and is back at the same address while an input
  // connection of it is still open (its program made it again at once,
  // faster than anyone listed the ports): read again.
  void resubscribe_returned(const std::vector<snd_seq_addr_t>& started);
  // Of the subscriptions `ended`, those of the capture port that belonged to
  // input connections nobody here disconnected: the connections are marked
  // lost; their handles.
  std::vector<Handle> lost_inputs(const std::vector<snd_seq_connect_t>& ended);
  void count_overrun(ReadingClient* rc, bool count_lost);

  const std::string sequencer_;
  const bool trace_;
  std::atomic<Handle> next_handle_{1};

  std::mutex client_mu_;
  std::unique_ptr<ReadingClient> control_;
  std::atomic<ReadingClient*> control_ptr_{nullptr};  // control_, readable without client_mu_
  bool reader_has_capture_ = false;
  std::unique_ptr<ReadingClient> capture_;
  // capture_ once its port exists (it lives as long as the backend),
  // readable without client_mu_.
  std::atomic<ReadingClient*> capture_ptr_{nullptr};
  std::thread reader_;
  // The reader thread's lists, kept between its reads.
  struct CaptureScratch;
  std::unique_ptr<CaptureScratch> capture_scratch_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> forwarding_{true};
  int wake_fd_ = -1;
  std::mutex read_gate_;
  std::atomic<uint64_t> overruns_{0};
  std::atomic<uint64_t> announcements_{0};
  std::atomic<uint64_t> lookups_{0};
  std::atomic<uint64_t> exits_{0};
  std::mutex watcher_mu_;
  std::thread watcher_;
  std::atomic<bool> watcher_stopping_{false};
  int watcher_stop_fd_ = -1;
  std::mutex failed_mu_;
  std::map<PortId, FailedTarget> failed_targets_;
  std::mutex listener_mu_;
  std::function<void()> port_listener_;
  std::function<void(std::vector<Handle>)> input_lost_listener_;

  std::mutex input_mu_;
  std::map<Handle, std::unique_ptr<InputConnection>> input_connections_;
  std::mutex output_mu_;
  std::map<Handle, std::unique_ptr<OutputConnection>> output_connections_;
  std::mutex output_port_mu_;
  std::map<Handle, PortId> output_port_of_;
  std::mutex published_mu_;
  std::map<PortId, std::string> published_sources_;
  std::mutex loopback_handles_mu_;
  std::map<PortId, std::vector<Handle>> loopback_handles_;
  std::mutex loopback_mu_;
  std::map<Handle, std::unique_ptr<Loopback>> loopback_connections_;
  std::mutex clock_mu_;
  std::unique_ptr<ClockGenerator> clock_;
  PortId clock_gone_;
  std::mutex latency_mu_;
  std::unique_ptr<LatencyProber> latency_;
};

}  // namespace qvr
