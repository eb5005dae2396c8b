// AlsaBackend: listings, input and output connections, sending, published
// sources and loopbacks on the ALSA sequencer.
//
// Two long-lived reading clients (named "MIDI Velmora" like every client of
// ours): the capture client, whose port "qvr-capture" is subscribed from each
// connected source with the real-time stamps of its queue, and the control
// client, which serves every listing, hears the System Announce port and holds
// the destination side of every loopback. One reader thread sleeps in poll()
// on both and an eventfd, reads whatever is pending, tells the events apart by
// source (inputs) or destination port (loopbacks) and hands them on: inputs
// to their ingest channels, loopbacks out of their source side. Stopping
// writes the eventfd and joins the thread.
//
// Output connections, published sources and loopback source sides each keep a
// writing client of their own, opened only when the port to write to is
// known to exist, so a missing port opens nothing.
#include "backend/src/alsa_backend.h"

#include "backend/src/packet_framer.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <chrono>
#include <thread>

namespace qvr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClientName = kProductName;
constexpr const char* kCapturePortName = "qvr-capture";
constexpr const char* kAnnouncePortName = "qvr-announce";
constexpr const char* kSendPortName = "qvr-send";
constexpr const char* kClockPortName = "qvr-clock";

// Texts of the failures users see.
constexpr const char* kNoSequencer = "MIDI support could not be initialized";
constexpr const char* kInvalidPort = "invalid port";
constexpr const char* kNoPipe = "could not create communication pipe for ALSA handler";
constexpr const char* kNoInputPort = "could not create ALSA input port";
constexpr const char* kNoInputSubscription = "could not create ALSA input subscription";
constexpr const char* kNoThread = "could not start ALSA input handler thread";
constexpr const char* kNoOutputPort = "could not create ALSA output port";
constexpr const char* kNoOutputSubscription = "could not create ALSA output subscription";
constexpr const char* kNulInName = "port_name must not contain null bytes";
constexpr const char* kNoResize = "could not resize ALSA encoding buffer";
constexpr const char* kEncoderInvalid = "ALSA encoder reported invalid data";
constexpr const char* kSendFailed = "could not send encoded ALSA message";
constexpr const char* kNoClockQueue = "could not create ALSA queue for the clock";
constexpr const char* kClockNotRunning = "the clock generator is not running";

constexpr size_t kEncoderSize = 32;
constexpr size_t kDecodeBufferSize = 12;
// The reading client gets the kernel's largest input pool and a read buffer
// to match, so that bursts and SysEx messages of tens of kilobytes wait in the
// kernel while the reader is busy.
constexpr size_t kInputPoolEvents = 2000;
constexpr size_t kInputBufferBytes = 128 * 1024;
// Events read in one go before they are handed on.
constexpr int kMaxBatch = 1024;
// While nothing forwards captured messages, how long the reader lets more
// arrive after a read before it looks again: at 1 000 messages a second it
// wakes 60 times instead of 1 000, and what it records is as fresh for a
// display that shows it once a frame (the engine's notice wakes the display
// as soon as it is recorded). Each wake costs system calls and a thread
// switch, more than reading the messages it finds.
// The wait is the time the latest rate takes to fill an eighth of the
// kernel's input pool (kInputPoolEvents), at most one frame (16 ms), as long
// as that fill time is a frame or more (up to 15 000 cells a second). Above
// that the reader does not wait at all but reads as soon as messages come: a
// pool that overflows loses everything it
// holds, and a timed wake can come far later than asked (on a loaded or
// emulated machine, tens of milliseconds), which at 40 000 a second is a
// whole pool; a wake for arriving messages is not delayed that way. A rate
// not yet known (the first read after a pause, or after an overrun) does not
// wait either; the next read knows the rate.
constexpr int64_t kGatherMinMs = 16;
constexpr int64_t kGatherMaxMs = 16;
constexpr int64_t kGatherUnknownMs = 0;
// The shortest span the rate is measured over.
constexpr int64_t kRateWindowNs = 20 * 1000000;
// A span between two reads longer than this measures a pause, not a rate
// (a timed wake of the reader may come tens of milliseconds late).
constexpr int64_t kRateSpanMaxNs = 100 * 1000000;

// The capture queue only stamps arriving events. Its stamps run on between
// the timer's ticks by the monotonic clock (the kernel adds the time since
// the last tick was handled), so they are the true arrival times even when
// a sender's timer is late, one tick a second is enough, and an idle machine
// stays quiet.
constexpr unsigned kQueueTickHz = 1;
// How long the smallest offset between the queue's clock and the monotonic
// clock is gathered before it replaces the one in use.
constexpr int64_t kBaseWindowNs = int64_t{10} * 1000000000;
// A stamp this far after the read cannot be placed against the read's clock.
constexpr int64_t kStampAheadMaxNs = 100 * 1000000;
// A port that could not be connected for sending is tried again after this,
// or as soon as the sequencer announces a new port.
constexpr auto kRetryFailedTarget = std::chrono::seconds(1);

// ---- Diagnostics to standard error that never block.
//
// A desktop program's standard error may be a pipe that nobody reads, or the
// user's journal. Lines go out without waiting: through a non-blocking open
// file description of our own for pipes and terminals, with MSG_DONTWAIT for
// sockets; a line that does not fit is dropped.
class Diagnostics {
 public:
  static Diagnostics& get() {
    static Diagnostics* const instance = new Diagnostics();  // never destroyed
    return *instance;
  }

  void write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    follow_stderr();
    while (!text.empty()) {
      const size_t n = std::min<size_t>(text.size(), PIPE_BUF);
      if (!write_chunk(text.substr(0, n))) return;
      text.remove_prefix(n);
    }
  }

 private:
  enum class Kind { Pipe, Socket, File, Other };

  Diagnostics() = default;

  // Looks at what standard error is now (it may be redirected while the
  // program runs) and prepares the way to write to it.
  void follow_stderr() {
    struct stat st {};
    const bool known = ::fstat(STDERR_FILENO, &st) == 0;
    if (opened_ && known && st.st_dev == dev_ && st.st_ino == ino_) return;
    opened_ = true;
    dev_ = known ? st.st_dev : 0;
    ino_ = known ? st.st_ino : 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!known) {
      kind_ = Kind::Other;
    } else if (S_ISSOCK(st.st_mode)) {
      kind_ = Kind::Socket;
    } else if (S_ISREG(st.st_mode)) {
      kind_ = Kind::File;  // writes to files do not wait for a reader
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      kind_ = Kind::Pipe;
      fd_ = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) kind_ = Kind::Other;
    } else {
      kind_ = Kind::Other;
    }
  }

  bool write_chunk(std::string_view chunk) {
    switch (kind_) {
      case Kind::Socket:
        return ::send(STDERR_FILENO, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(chunk.size());
      case Kind::File:
        return ::write(STDERR_FILENO, chunk.data(), chunk.size()) ==
               static_cast<ssize_t>(chunk.size());
      case Kind::Pipe:
        return quiet_write(fd_, chunk);
      case Kind::Other: {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
        return quiet_write(STDERR_FILENO, chunk);
      }
    }
    return false;
  }

  // A write to a pipe whose reader is gone raises SIGPIPE: it is held back
  // and consumed here, so that a closed pipe only costs the line.
  static bool quiet_write(int fd, std::string_view chunk) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t w = ::write(fd, chunk.data(), chunk.size());
    if (w < 0 && errno == EPIPE && !was_pending) {
      // Consume the SIGPIPE this write raised (pending, as it is blocked).
      sigset_t now;
      sigpending(&now);
      int raised = 0;
      if (sigismember(&now, SIGPIPE) == 1) sigwait(&pipe_only, &raised);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return w == static_cast<ssize_t>(chunk.size());
  }

  std::mutex mu_;
  bool opened_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Kind kind_ = Kind::Other;
  int fd_ = -1;
};

void diag(std::string_view line) {
  Diagnostics::get().write(line);
}

// The one checker every libasound call goes through: a negative return is a
// failure, kept with the step's name and snd_strerror, and written to
// standard error as a diagnostic. The kept text outlives every thread.
std::mutex& failure_mu() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::string& last_failure() {
  static std::string* const s = new std::string;
  return *s;
}

// Keeps the failure of `step` as the last one; writes it to standard error
// when `write`.
void keep_failure(int rc, const char* step, bool write) {
  std::string text = std::string(step) + ": " + snd_strerror(rc);
  if (write) diag("midivelmora: ALSA " + text + "\n");
  std::lock_guard<std::mutex> lock(failure_mu());
  last_failure() = std::move(text);
}

bool alsa_ok(int rc, const char* step) {
  if (rc >= 0) return true;
  keep_failure(rc, step, true);
  return false;
}

// libasound's own messages go to standard error like ours, without blocking,
// except while a call whose failure we report ourselves runs on this thread.
thread_local bool alsa_lib_quiet = false;

__attribute__((format(printf, 5, 6))) void alsa_lib_message(const char* file, int line,
                                                            const char* function, int err,
                                                            const char* fmt, ...) {
  if (alsa_lib_quiet) return;
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string out = std::string("ALSA lib ") + (file ? file : "") + ":" + std::to_string(line) +
                    ":(" + (function ? function : "") + ") " + text;
  if (err != 0) out += std::string(": ") + snd_strerror(err);
  diag(out + "\n");
}

// While the sequencer cannot be opened, the failure is written once, not at
// every attempt; an open that succeeds again ends the quiet.
std::atomic<bool> open_failing{false};

int open_sequencer(snd_seq_t** seq, const std::string& name, int streams) {
  static std::once_flag handler;
  std::call_once(handler, [] { snd_lib_error_set_handler(alsa_lib_message); });
  alsa_lib_quiet = true;
  const int rc = snd_seq_open(seq, name.c_str(), streams, SND_SEQ_NONBLOCK);
  alsa_lib_quiet = false;
  if (rc >= 0) {
    open_failing.store(false);
  } else {
    keep_failure(rc, "snd_seq_open", !open_failing.exchange(true));
  }
  return rc;
}

BackendError backend(const char* text) {
  return BackendError::Backend(text);
}

PortId port_id(int client, int port) {
  return std::to_string(client) + ":" + std::to_string(port);
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

bool is_blank(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int64_t mono_ns() {
  // The steady clock is the monotonic clock the sequencer's queue follows.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool same_addr(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
  return a.client == b.client && a.port == b.port;
}

// ---- clients

struct SeqCloser {
  void operator()(snd_seq_t* seq) const { alsa_ok(snd_seq_close(seq), "snd_seq_close"); }
};
using SeqPtr = std::unique_ptr<snd_seq_t, SeqCloser>;

struct EncoderFree {
  void operator()(snd_midi_event_t* e) const { snd_midi_event_free(e); }
};
using EncoderPtr = std::unique_ptr<snd_midi_event_t, EncoderFree>;

// A non-blocking client named "MIDI Velmora"; the reading client is duplex.
SeqPtr open_client(const std::string& sequencer, bool reading) {
  snd_seq_t* seq = nullptr;
  if (open_sequencer(&seq, sequencer, reading ? SND_SEQ_OPEN_DUPLEX : SND_SEQ_OPEN_OUTPUT) < 0) {
    return nullptr;
  }
  SeqPtr client(seq);
  alsa_ok(snd_seq_set_client_name(seq, kClientName), "snd_seq_set_client_name");
  if (reading) {
    alsa_ok(snd_seq_set_client_pool_input(seq, kInputPoolEvents), "snd_seq_set_client_pool_input");
    alsa_ok(snd_seq_set_input_buffer_size(seq, kInputBufferBytes), "snd_seq_set_input_buffer_size");
  }
  return client;
}

enum class Direction { Readable, Writable };

// Every port of the sequencer that carries MIDI and can be subscribed to in
// the given direction, in the sequencer's order of clients and ports.
std::vector<PortInfo> list_ports(snd_seq_t* seq, Direction dir) {
  std::vector<PortInfo> out;
  snd_seq_client_info_t* cinfo;
  snd_seq_port_info_t* pinfo;
  snd_seq_client_info_alloca(&cinfo);
  snd_seq_port_info_alloca(&pinfo);
  const unsigned caps = dir == Direction::Readable
                            ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                            : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
  const unsigned types =
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;
  snd_seq_client_info_set_client(cinfo, -1);
  while (snd_seq_query_next_client(seq, cinfo) >= 0) {
    const int client = snd_seq_client_info_get_client(cinfo);
    snd_seq_port_info_set_client(pinfo, client);
    snd_seq_port_info_set_port(pinfo, -1);
    while (snd_seq_query_next_port(seq, pinfo) >= 0) {
      if ((snd_seq_port_info_get_type(pinfo) & types) == 0) continue;
      if ((snd_seq_port_info_get_capability(pinfo) & caps) != caps) continue;
      const int port = snd_seq_port_info_get_port(pinfo);
      PortInfo info;
      info.id = port_id(client, port);
      const char* cname = snd_seq_client_info_get_name(cinfo);
      const char* pname = snd_seq_port_info_get_name(pinfo);
      std::string raw;
      if (cname && pname) raw = std::string(cname) + ":" + pname + " " + info.id;
      info.name = display_name(raw);
      if (is_blank(info.name)) continue;
      info.is_virtual = looks_virtual(info.name);
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::optional<PortInfo> find_port(snd_seq_t* seq, Direction dir, const PortId& id) {
  for (auto& p : list_ports(seq, dir)) {
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

bool parse_addr(const PortId& id, snd_seq_addr_t* addr) {
  // Only ids produced by the listing reach here: "<client>:<port>".
  const auto colon = id.find(':');
  if (colon == std::string::npos) return false;
  try {
    addr->client = static_cast<unsigned char>(std::stoi(id.substr(0, colon)));
    addr->port = static_cast<unsigned char>(std::stoi(id.substr(colon + 1)));
  } catch (...) {
    return false;
  }
  return true;
}

// ---- sending

// The writing side of an output connection, a published source or a
// loopback: a client, its own readable port and an encoder.
struct Sender {
  SeqPtr seq;
  int port = -1;
  EncoderPtr encoder;
  size_t encoder_size = 0;

  BackendResult<void> send(const Bytes& bytes) {
    if (bytes.size() > encoder_size) {
      if (!alsa_ok(snd_midi_event_resize_buffer(encoder.get(), bytes.size()),
                   "snd_midi_event_resize_buffer")) {
        return Err(backend(kNoResize));
      }
      encoder_size = bytes.size();
    }
    // Each call encodes exactly one message: state left over from an
    // incomplete earlier message must not leak into this one.
    snd_midi_event_reset_encode(encoder.get());
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    const long used =
        snd_midi_event_encode(encoder.get(), bytes.data(), static_cast<long>(bytes.size()), &ev);
    if (used < 0 || ev.type == SND_SEQ_EVENT_NONE) {
      if (used < 0) alsa_ok(static_cast<int>(used), "snd_midi_event_encode");
      return Err(backend(kEncoderInvalid));
    }
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    if (!alsa_ok(snd_seq_event_output_direct(seq.get(), &ev), "snd_seq_event_output_direct")) {
      return Err(backend(kSendFailed));
    }
    return {};
  }
};

// Opens a writing client with a readable port `name`.
BackendResult<std::unique_ptr<Sender>> open_sender(const std::string& sequencer,
                                                   const std::string& name) {
  auto s = std::make_unique<Sender>();
  s->seq = open_client(sequencer, false);
  if (!s->seq) return Err(backend(kNoSequencer));
  s->port = snd_seq_create_simple_port(
      s->seq.get(), name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (!alsa_ok(s->port, "snd_seq_create_simple_port")) return Err(backend(kNoOutputPort));
  snd_midi_event_t* enc = nullptr;
  if (!alsa_ok(snd_midi_event_new(kEncoderSize, &enc), "snd_midi_event_new")) {
    return Err(backend(kNoOutputPort));
  }
  s->encoder.reset(enc);
  s->encoder_size = kEncoderSize;
  return s;
}

// ---- receiving

// Turns the sequencer events of one source back into MIDI bytes: the bytes of
// SysEx-type events are framed into whole messages (a SysEx message in
// several events is joined into one F0..F7 message), everything else is
// decoded with its status byte. Each message carries the arrival time of the
// event that brought its last byte.
class Assembler {
 public:
  Assembler() {
    snd_midi_event_t* dec = nullptr;
    if (alsa_ok(snd_midi_event_new(0, &dec), "snd_midi_event_new")) {
      decoder_.reset(dec);
      snd_midi_event_no_status(dec, 1);
    }
  }

  // Appends the messages this event completes to `out`.
  void feed(const snd_seq_event_t* ev, Nanos time, std::vector<RawMessage>& out) {
    switch (ev->type) {
      case SND_SEQ_EVENT_SYSEX: {
        const auto* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
        if (p != nullptr) framer_.feed(p, ev->data.ext.len, time, out);
        return;
      }
      case SND_SEQ_EVENT_PORT_SUBSCRIBED:
      case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
        return;
      default:
        break;
    }
    if (!decoder_) return;
    uint8_t buf[kDecodeBufferSize];
    const long n = snd_midi_event_decode(decoder_.get(), buf, sizeof buf, ev);
    if (n <= 0) return;  // not a MIDI event (client/port announcements, queue control)
    // Real-time bytes may legally fall inside another message; anything else
    // ends an unfinished one, which is handed on first to keep the order.
    if (buf[0] < 0xF8) framer_.cut(out);
    out.push_back(RawMessage{Bytes(buf, buf + n), time});
  }

 private:
  EncoderPtr decoder_;
  PacketFramer framer_;
};

// Cells the kernel's input pool used for this event: one, plus the data of a
// variable-length event in cells of the event's own size.
uint64_t cells_of(const snd_seq_event_t* ev) {
  if ((ev->flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE) return 1;
  const uint64_t len = ev->data.ext.len & 0x3FFFFFFFu;
  return 1 + (len + sizeof(snd_seq_event_t) - 1) / sizeof(snd_seq_event_t);
}

// The kernel's counters of one client's input pool, from
// /proc/asound/seq/clients.
struct PoolCounts {
  uint64_t in_use = 0;
  uint64_t success = 0;
  uint64_t failures = 0;
};
std::optional<PoolCounts> input_pool_counts(int client) {
  std::ifstream in("/proc/asound/seq/clients");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  char head[32];
  std::snprintf(head, sizeof head, "Client %3d : ", client);
  const size_t at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = text.find("\nClient ", at + 1);
  const size_t pool = text.find("Input pool", at);
  if (pool == std::string::npos || (end != std::string::npos && pool > end)) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<uint64_t> {
    const size_t f = text.find(name, pool);
    if (f == std::string::npos || (end != std::string::npos && f > end)) return std::nullopt;
    const size_t colon = text.find(':', f);
    if (colon == std::string::npos) return std::nullopt;
    return std::strtoull(text.c_str() + colon + 1, nullptr, 10);
  };
  const auto use = field("Cells in use");
  const auto ok = field("Alloc success");
  const auto failed = field("Alloc failures");
  if (!use || !ok || !failed) return std::nullopt;
  return PoolCounts{*use, *ok, *failed};
}

}  // namespace

// ---- public free functions

std::string display_name(std::string_view raw) {
  const std::string unchanged(raw);
  const auto space = raw.rfind(' ');
  if (space == std::string_view::npos) return unchanged;
  const std::string_view head = raw.substr(0, space);
  const std::string_view tail = raw.substr(space + 1);
  const auto colon = tail.find(':');
  if (colon == std::string_view::npos) return unchanged;
  if (!all_digits(tail.substr(0, colon)) || !all_digits(tail.substr(colon + 1))) return unchanged;
  const auto hc = head.find(':');
  if (hc == std::string_view::npos) return unchanged;
  const std::string_view client = head.substr(0, hc);
  const std::string_view port = head.substr(hc + 1);
  if (port.starts_with(client)) return std::string(port);
  return std::string(client) + ": " + std::string(port);
}

bool looks_virtual(std::string_view name) {
  return name.starts_with("IAC") || name.starts_with("QVR Loop") ||
         name.starts_with(kProductName) || name.starts_with("loopMIDI");
}

std::string alsa_last_failure() {
  std::lock_guard<std::mutex> lock(failure_mu());
  return last_failure();
}

// ---- connection types

// A long-lived client the reader thread reads. The capture client holds the
// capture port, subscribed from every connected input, on a running queue
// whose real-time stamps the sequencer puts on each arriving event; nothing
// else reaches it, so its overruns are lost input and nothing else. The
// control client serves the listings, hears the System Announce port and
// holds the loopbacks' destination ports.
struct AlsaBackend::ReadingClient {
  SeqPtr seq;
  int id = -1;
  int port = -1;  // the capture port, or the control client's announcement port
  int queue = -1;
  bool queue_started = false;
  bool announce_subscribed = false;
  // CLOCK_MONOTONIC at the queue's real time 0 (see observe_queue_clock).
  int64_t mono_base_ns = 0;
  int64_t base_window_min = INT64_MAX;
  int64_t base_window_at = 0;
  // Loss accounting, reader thread only: cells taken from the kernel, and the
  // losses already counted.
  uint64_t cells_read = 0;
  uint64_t lost_seen = 0;
  // Reader thread only: the wall clock's offset from the monotonic clock,
  // read again once a second, so that an event costs one clock reading.
  int64_t wall_offset_ns = 0;
  int64_t wall_offset_at = INT64_MIN;

  // The wall clock (ns since the Unix epoch) at monotonic time `mono`.
  Nanos wall_at(int64_t mono) {
    if (wall_offset_at == INT64_MIN || mono - wall_offset_at >= 1000000000 || mono < wall_offset_at) {
      const Nanos wall = epoch_now_ns();
      wall_offset_ns = static_cast<int64_t>(wall) - mono;
      wall_offset_at = mono;
      return wall;
    }
    const int64_t wall = mono + wall_offset_ns;
    return wall < 0 ? Nanos{0} : static_cast<Nanos>(wall);
  }

  ~ReadingClient() {
    if (!seq) return;
    snd_seq_t* s = seq.get();
    if (port >= 0) alsa_ok(snd_seq_delete_simple_port(s, port), "snd_seq_delete_port");
    if (queue >= 0) {
      if (queue_started) {
        alsa_ok(snd_seq_control_queue(s, queue, SND_SEQ_EVENT_STOP, 0, nullptr),
                "snd_seq_control_queue(STOP)");
        alsa_ok(snd_seq_drain_output(s), "snd_seq_drain_output");
      }
      alsa_ok(snd_seq_free_queue(s, queue), "snd_seq_free_queue");
    }
  }

  // The queue's real time now, in ns, or -1 when it cannot be read.
  int64_t queue_now_ns() const {
    if (queue < 0 || !queue_started) return -1;
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq.get(), queue, status) < 0) return -1;
    const snd_seq_real_time_t* rt = snd_seq_queue_status_get_real_time(status);
    return int64_t{rt->tv_sec} * 1000000000 + int64_t{rt->tv_nsec};
  }

  // The queue's clock is not the monotonic clock. The kernel runs it on
  // between timer ticks by the monotonic time since the last tick was
  // handled, and at each tick sets it from the ticks counted, so it lags by
  // how late that tick was handled (milliseconds now and then on a loaded
  // machine). `mono_base_ns` is therefore the smallest offset seen when the
  // reader compares the two clocks (the tick handled least late), over a
  // window, so a slow drift between the clocks is followed too.
  void observe_queue_clock(int64_t mono, int64_t queue_time) {
    if (queue_time < 0) return;
    const int64_t offset = mono - queue_time;
    if (offset < base_window_min) base_window_min = offset;
    if (offset < mono_base_ns) mono_base_ns = offset;
    if (mono - base_window_at >= kBaseWindowNs) {
      mono_base_ns = base_window_min;
      base_window_min = INT64_MAX;
      base_window_at = mono;
    }
  }

  // The queue's stamp of an event as CLOCK_MONOTONIC ns, or -1 when the
  // sequencer put none on it.
  int64_t stamp_of(const snd_seq_event_t* ev) const {
    if (queue < 0 || ev->queue != queue ||
        (ev->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL) {
      return -1;
    }
    return mono_base_ns + int64_t{ev->time.time.tv_sec} * 1000000000 +
           int64_t{ev->time.time.tv_nsec};
  }

  // Whether the wall clock's offset read at most a second before monotonic
  // time `mono` still gives the wall clock there without reading a clock.
  bool offset_fresh(int64_t mono) const {
    return wall_offset_at != INT64_MIN && mono >= wall_offset_at &&
           mono - wall_offset_at < 1000000000;
  }

  // The wall clock at a stamp, by the offset (offset_fresh(stamp)).
  Nanos wall_of_stamp(int64_t stamp) const {
    const int64_t wall = stamp + wall_offset_ns;
    return wall < 0 ? Nanos{0} : static_cast<Nanos>(wall);
  }

  // An event's arrival time in ns since the Unix epoch: the queue's stamp
  // when the sequencer put one on it, else the time it was read. A stamp
  // just after the read (the clocks' offset moved by a late tick) keeps its
  // place among its neighbours rather than taking the read's time; one far
  // from the read means the clocks cannot be compared, and the read's time
  // is the honest answer then.
  Nanos time_of(const snd_seq_event_t* ev, Nanos wall_now, int64_t mono_now) const {
    if (queue < 0 || ev->queue != queue ||
        (ev->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL) {
      return wall_now;
    }
    const int64_t at = mono_base_ns + int64_t{ev->time.time.tv_sec} * 1000000000 +
                       int64_t{ev->time.time.tv_nsec};
    const int64_t ago = mono_now - at;
    if (ago < -kStampAheadMaxNs) return wall_now;
    if (ago < 0) return wall_now + static_cast<Nanos>(-ago);
    return static_cast<Nanos>(ago) > wall_now ? Nanos{0} : wall_now - static_cast<Nanos>(ago);
  }

  // Subscribes (or unsubscribes) our port to `source`; stamped by the queue
  // when there is one.
  bool subscribe(const snd_seq_addr_t& source, bool on) {
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    const snd_seq_addr_t dest{static_cast<unsigned char>(id), static_cast<unsigned char>(port)};
    snd_seq_port_subscribe_set_sender(sub, &source);
    snd_seq_port_subscribe_set_dest(sub, &dest);
    if (!on) {
      // A subscription whose source is gone went with it.
      const int rc = snd_seq_unsubscribe_port(seq.get(), sub);
      return rc == -ENXIO || rc == -ENOENT || alsa_ok(rc, "snd_seq_unsubscribe_port");
    }
    if (queue >= 0) {
      snd_seq_port_subscribe_set_queue(sub, queue);
      snd_seq_port_subscribe_set_time_update(sub, 1);
      snd_seq_port_subscribe_set_time_real(sub, 1);
    }
    return alsa_ok(snd_seq_subscribe_port(seq.get(), sub), "snd_seq_subscribe_port");
  }

  // A port of ours that only our own subscriptions (and the sequencer) write
  // to: other programs do not offer it as a destination, nor does our own
  // listing of outputs.
  bool create_private_port(const char* name) {
    snd_seq_port_info_t* pinfo;
    snd_seq_port_info_alloca(&pinfo);
    snd_seq_port_info_set_name(pinfo, name);
    snd_seq_port_info_set_capability(pinfo, SND_SEQ_PORT_CAP_WRITE);
    snd_seq_port_info_set_type(pinfo,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_midi_channels(pinfo, 16);
    if (queue >= 0) {
      snd_seq_port_info_set_timestamping(pinfo, 1);
      snd_seq_port_info_set_timestamp_real(pinfo, 1);
      snd_seq_port_info_set_timestamp_queue(pinfo, queue);
    }
    if (!alsa_ok(snd_seq_create_port(seq.get(), pinfo), "snd_seq_create_port")) return false;
    port = snd_seq_port_info_get_port(pinfo);
    return true;
  }
};

struct AlsaBackend::InputConnection {
  snd_seq_addr_t source{};
  IngestChannel channel;
  std::string trace_prefix;  // "midivelmora: input from 14:0: "
  Assembler assembler;
  // The latest time given to a message from this port: the queue's clock
  // may step back a little when a late timer tick is handled, and the times
  // of one port's messages never go back.
  Nanos last_time = 0;
  // Another program ended its subscription (reported once).
  bool lost = false;

  InputConnection(snd_seq_addr_t src, IngestChannel ch, const PortId& port)
      : source(src), channel(std::move(ch)), trace_prefix("midivelmora: input from " + port + ": ") {}
};

struct AlsaBackend::OutputConnection {
  std::unique_ptr<Sender> sender;
  std::optional<snd_seq_addr_t> subscribed_to;
  // The target exited (the sequencer announced it) and took our subscription
  // with it; the next send looks it up and subscribes again. A failed look-up
  // is repeated only after kRetryFailedTarget or a new port.
  bool stale = false;
  Clock::time_point retry_after{};
  uint64_t retry_announcements = 0;

  // Subscribes our port to the target; an existing subscription is fine.
  bool subscribe(const snd_seq_addr_t& target) {
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_addr_t own{static_cast<unsigned char>(snd_seq_client_id(sender->seq.get())),
                       static_cast<unsigned char>(sender->port)};
    snd_seq_port_subscribe_set_sender(sub, &own);
    snd_seq_port_subscribe_set_dest(sub, &target);
    snd_seq_port_subscribe_set_time_update(sub, 1);
    snd_seq_port_subscribe_set_time_real(sub, 1);
    const int rc = snd_seq_subscribe_port(sender->seq.get(), sub);
    if (rc == -EBUSY) return true;
    return alsa_ok(rc, "snd_seq_subscribe_port");
  }

  ~OutputConnection() {
    if (!sender || !sender->seq) return;
    if (subscribed_to) {
      snd_seq_port_subscribe_t* sub;
      snd_seq_port_subscribe_alloca(&sub);
      snd_seq_addr_t own{static_cast<unsigned char>(snd_seq_client_id(sender->seq.get())),
                         static_cast<unsigned char>(sender->port)};
      snd_seq_port_subscribe_set_sender(sub, &own);
      snd_seq_port_subscribe_set_dest(sub, &*subscribed_to);
      // A subscription whose target is gone went with it.
      const int rc = snd_seq_unsubscribe_port(sender->seq.get(), sub);
      if (rc != -ENXIO && rc != -ENOENT) alsa_ok(rc, "snd_seq_unsubscribe_port");
    }
    if (sender->port >= 0) {
      alsa_ok(snd_seq_delete_simple_port(sender->seq.get(), sender->port), "snd_seq_delete_port");
    }
  }
};

// A loopback: its destination port on the reading client, whose messages the
// reader thread sends unchanged out of the source side.
struct AlsaBackend::Loopback {
  std::unique_ptr<Sender> sender;  // the source side
  snd_seq_t* reading = nullptr;    // owner of the destination port
  int dest_port = -1;
  Assembler assembler;
  std::vector<RawMessage> scratch;

  ~Loopback() {
    if (reading && dest_port >= 0) {
      alsa_ok(snd_seq_delete_simple_port(reading, dest_port), "snd_seq_delete_port");
    }
    if (sender && sender->seq && sender->port >= 0) {
      alsa_ok(snd_seq_delete_simple_port(sender->seq.get(), sender->port), "snd_seq_delete_port");
    }
  }
};

// ---- the clock generator

namespace {
// One queue tick per clock: 24 per quarter note.
constexpr int kClockPpq = 24;
// How far ahead the generator schedules ticks, and how often it tops up.
// The ticks are in queue ticks, so a tempo change moves the scheduled ones
// too, and Stop removes them: a long window costs nothing but pool cells
// (180 at 300 BPM), and keeps the clock whole while a busy machine holds
// the thread back for up to a second.
constexpr double kClockAheadS = 1.5;
constexpr auto kClockRefill = std::chrono::milliseconds(500);
constexpr size_t kClockPoolEvents = 1000;

// Microseconds per quarter note at `tenths` tenths of a BPM.
unsigned tempo_us(uint32_t tenths) {
  return static_cast<unsigned>(std::lround(600000000.0 / static_cast<double>(tenths)));
}
}  // namespace

// A writing client with a port of its own and a queue whose tempo is the
// clock's: clock n is scheduled at queue tick n, so a tempo change (a queue
// tempo event) moves every tick not yet delivered, and the kernel's timer,
// not a thread, decides when each leaves. A thread keeps about 1.5 s of ticks
// scheduled and tops up every 0.5 s while the clock runs.
struct AlsaBackend::ClockGenerator {
  SeqPtr seq;
  int port = -1;
  int queue = -1;
  PortId target_id;
  std::mutex mu;  // guards everything below and every use of seq
  std::condition_variable wake;
  bool stopping = false;
  uint32_t tenths = 1200;
  unsigned next_tick = 0;  // the first tick not yet scheduled
  // CLOCK_MONOTONIC when the queue started, and the skew last set.
  int64_t mono_start_ns = 0;
  unsigned skew = 0x10000;
  std::thread thread;

  ~ClockGenerator() {
    halt(false);
    if (!seq) return;
    if (queue >= 0) alsa_ok(snd_seq_free_queue(seq.get(), queue), "snd_seq_free_queue");
    if (port >= 0) alsa_ok(snd_seq_delete_simple_port(seq.get(), port), "snd_seq_delete_port");
  }

  snd_seq_event_t event(snd_seq_event_type_t type) const {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    ev.type = type;
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    return ev;
  }

  // Schedules ticks up to kClockAheadS past the queue's position (mu held).
  void top_up() {
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (!alsa_ok(snd_seq_get_queue_status(seq.get(), queue, status), "snd_seq_get_queue_status")) {
      return;
    }
    const unsigned now = snd_seq_queue_status_get_tick_time(status);
    hold_pace(snd_seq_queue_status_get_real_time(status));
    const double per_second = static_cast<double>(tenths) / 10.0 / 60.0 * kClockPpq;
    const unsigned ahead = std::max(2u, static_cast<unsigned>(std::ceil(per_second * kClockAheadS)));
    // A machine that stalled longer than the window: the ticks it missed are
    // not sent in a burst; the clock goes on from now.
    if (next_tick < now) next_tick = now;
    while (next_tick <= now + ahead) {
      snd_seq_event_t ev = event(SND_SEQ_EVENT_CLOCK);
      snd_seq_ev_schedule_tick(&ev, queue, 0, next_tick);
      if (snd_seq_event_output(seq.get(), &ev) < 0) break;  // full: the rest next time
      ++next_tick;
    }
    const int rc = snd_seq_drain_output(seq.get());
    if (rc != -EAGAIN) alsa_ok(rc, "snd_seq_drain_output");
  }

  // The queue's time comes from the kernel timer's interrupts; on a machine
  // that loses some of them (a busy or emulated one) it runs slow against
  // the monotonic clock, and so would the clock. The queue's skew makes up
  // for what it is behind: it runs faster by the lag per second, at most 5 %
  // (mu held).
  void hold_pace(const snd_seq_real_time_t* real) {
    const int64_t queue_ns = int64_t{real->tv_sec} * 1000000000 + int64_t{real->tv_nsec};
    const int64_t lag_ns = (mono_ns() - mono_start_ns) - queue_ns;
    const double speed = 1.0 + std::clamp(static_cast<double>(lag_ns) / 1e9, -0.05, 0.05);
    const auto want = static_cast<unsigned>(std::lround(speed * 0x10000));
    if (want == skew) return;
    snd_seq_queue_tempo_t* qt;
    snd_seq_queue_tempo_alloca(&qt);
    if (!alsa_ok(snd_seq_get_queue_tempo(seq.get(), queue, qt), "snd_seq_get_queue_tempo")) return;
    snd_seq_queue_tempo_set_skew(qt, want);
    snd_seq_queue_tempo_set_skew_base(qt, 0x10000);
    if (alsa_ok(snd_seq_set_queue_tempo(seq.get(), queue, qt), "snd_seq_set_queue_tempo")) skew = want;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      top_up();
      wake.wait_for(lock, kClockRefill, [this] { return stopping; });
    }
  }

  // Starts the queue with Start (or Continue) and the first tick at once.
  bool begin(bool resume) {
    std::lock_guard<std::mutex> lock(mu);
    if (!alsa_ok(snd_seq_control_queue(seq.get(), queue, SND_SEQ_EVENT_START, 0, nullptr),
                 "snd_seq_control_queue(START)")) {
      return false;
    }
    mono_start_ns = mono_ns();
    snd_seq_event_t ev = event(resume ? SND_SEQ_EVENT_CONTINUE : SND_SEQ_EVENT_START);
    snd_seq_ev_schedule_tick(&ev, queue, 0, 0);
    if (!alsa_ok(snd_seq_event_output(seq.get(), &ev), "snd_seq_event_output")) return false;
    next_tick = 0;
    top_up();
    return true;
  }

  bool set_tempo(uint32_t t) {
    std::lock_guard<std::mutex> lock(mu);
    tenths = t;
    if (!alsa_ok(snd_seq_change_queue_tempo(seq.get(), queue, tempo_us(t), nullptr),
                 "snd_seq_change_queue_tempo")) {
      return false;
    }
    return alsa_ok(snd_seq_drain_output(seq.get()), "snd_seq_drain_output");
  }

  // Ends the ticks: drops the ones not yet delivered, sends Stop when
  // `send_stop`, stops the queue and joins the thread.
  void halt(bool send_stop) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping || !seq) return;
      stopping = true;
      snd_seq_remove_events_t* rem;
      snd_seq_remove_events_alloca(&rem);
      snd_seq_remove_events_set_condition(rem, SND_SEQ_REMOVE_OUTPUT);
      snd_seq_remove_events_set_queue(rem, queue);
      alsa_ok(snd_seq_remove_events(seq.get(), rem), "snd_seq_remove_events");
      alsa_ok(snd_seq_drop_output(seq.get()), "snd_seq_drop_output");
      if (send_stop) {
        snd_seq_event_t ev = event(SND_SEQ_EVENT_STOP);
        snd_seq_ev_set_direct(&ev);
        alsa_ok(snd_seq_event_output_direct(seq.get(), &ev), "snd_seq_event_output_direct");
      }
      alsa_ok(snd_seq_control_queue(seq.get(), queue, SND_SEQ_EVENT_STOP, 0, nullptr),
              "snd_seq_control_queue(STOP)");
      alsa_ok(snd_seq_drain_output(seq.get()), "snd_seq_drain_output");
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

// ---- round-trip latency

namespace {
constexpr const char* kProbePortName = "qvr-probe";
constexpr const char* kProbeEchoPortName = "qvr-probe-echo";
constexpr const char* kNoProbeQueue = "could not create ALSA queue for the latency probes";
constexpr const char* kNoProbeInput = "could not subscribe to the input of the latency probes";
// A probe not back this long after it left counts as lost.
constexpr int64_t kProbeLostNs = 2'000'000'000;
constexpr size_t kProbePoolEvents = 500;

int64_t real_ns(const snd_seq_real_time_t& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + int64_t{t.tv_nsec};
}
}  // namespace

// A duplex client with two ports: "qvr-probe" sends each probe direct to the
// output and to "qvr-probe-echo"; the echo port hears the input too, through
// subscriptions that stamp every event with the real time of a queue of its
// own. The copy of a probe that came straight from the probe port carries
// the time it left, the one from the input the time it came back: both ends
// of the round trip are the sequencer's own stamps, made by the same code
// (a queue status read beside a stamp can disagree by a timer tick, and
// more on a machine that delays its timer). One thread sends on time (ppoll
// to the next send, not a sleep that could miss arrivals) and reads what
// comes back; the UI only reads the published state.
struct AlsaBackend::LatencyProber {
  SeqPtr seq;
  int client = -1;
  int port = -1;
  int echo = -1;
  int queue = -1;
  int stop_fd = -1;
  LatencyRun run;
  uint8_t tag = 0;  // this run's byte in its SysEx probes
  // Per probe, warm-up first; -1: not yet. sent_at is CLOCK_MONOTONIC (for
  // the lost limit), left and came the queue's stamps.
  std::vector<int64_t> sent_at, left, came;
  std::vector<bool> reordered;
  std::vector<bool> back;  // reported (or, for warm-up, done)
  uint32_t measured_back = 0;
  int64_t highest = -1;  // the highest measured id back so far
  std::thread thread;

  std::mutex mu;  // guards the published state below
  LatencyStatus status;
  uint32_t sent_long_ago = 0;  // measured probes sent before the lost limit

  ~LatencyProber() {
    halt();
    if (stop_fd >= 0) ::close(stop_fd);
    if (!seq) return;
    if (queue >= 0) alsa_ok(snd_seq_free_queue(seq.get(), queue), "snd_seq_free_queue");
    if (port >= 0) alsa_ok(snd_seq_delete_simple_port(seq.get(), port), "snd_seq_delete_port");
    if (echo >= 0) alsa_ok(snd_seq_delete_simple_port(seq.get(), echo), "snd_seq_delete_port");
  }

  uint32_t total() const { return run.warmup + run.count; }

  void halt() {
    if (stop_fd >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
  }

  bool send(uint32_t id) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    uint8_t sysex[6] = {0xF0, 0x7D, tag, static_cast<uint8_t>((id >> 7) & 0x7F),
                        static_cast<uint8_t>(id & 0x7F), 0xF7};
    const auto channel = static_cast<uint8_t>(id % 2);
    const auto note = static_cast<uint8_t>(id % 128);
    const auto velocity = static_cast<uint8_t>(1 + id / 128);
    if (run.probe == LatencyProbeKind::sysex) {
      snd_seq_ev_set_sysex(&ev, sizeof sysex, sysex);
    } else {
      snd_seq_ev_set_noteon(&ev, channel, note, velocity);
    }
    sent_at[id] = mono_ns();
    if (snd_seq_event_output_direct(seq.get(), &ev) < 0) return false;
    if (run.probe == LatencyProbeKind::note) {
      snd_seq_ev_set_noteoff(&ev, channel, note, 0);
      if (snd_seq_event_output_direct(seq.get(), &ev) < 0) return false;
    }
    return true;
  }

  // The probe id an event carries, or none for anything else.
  std::optional<uint32_t> probe_id(const snd_seq_event_t& ev) const {
    if (run.probe == LatencyProbeKind::sysex) {
      if (ev.type != SND_SEQ_EVENT_SYSEX || ev.data.ext.len != 6) return std::nullopt;
      const auto* b = static_cast<const uint8_t*>(ev.data.ext.ptr);
      if (b[0] != 0xF0 || b[1] != 0x7D || b[2] != tag || b[3] > 0x7F || b[4] > 0x7F ||
          b[5] != 0xF7) {
        return std::nullopt;
      }
      return (uint32_t{b[3]} << 7) | b[4];
    }
    if (ev.type != SND_SEQ_EVENT_NOTEON || ev.data.note.velocity == 0) return std::nullopt;
    const uint32_t id = (uint32_t{ev.data.note.velocity} - 1) * 128 + ev.data.note.note;
    if (ev.data.note.channel != id % 2) return std::nullopt;
    return id;
  }

  // `read_at`: CLOCK_MONOTONIC when the event was read.
  void take(const snd_seq_event_t& ev, int64_t read_at) {
    const auto id = probe_id(ev);
    if (!id || *id >= total() || sent_at[*id] < 0 || back[*id]) return;
    if ((ev.flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL) return;
    const int64_t stamp = real_ns(ev.time.time);
    const bool own = ev.source.client == client && ev.source.port == port;
    if (own) {
      if (left[*id] >= 0) return;
      left[*id] = stamp;
    } else {
      if (came[*id] >= 0) return;
      came[*id] = stamp;
      if (*id >= run.warmup) {
        const int64_t measured = *id - run.warmup;
        reordered[*id] = measured < highest;
        highest = std::max(highest, measured);
      }
    }
    // Either copy can come first: Midi Through passes a probe on within the
    // same call that sent it.
    if (left[*id] < 0 || came[*id] < 0) return;
    back[*id] = true;
    if (*id < run.warmup) return;
    ++measured_back;
    LatencyArrival a;
    a.id = *id - run.warmup;
    a.ns = came[*id] - left[*id];
    // The queue's time is its timer's ticks plus the time since the last
    // one; a tick that comes late sets it back by its lateness (on a loaded
    // emulated machine by up to 90 ms), so the two stamps can disagree with
    // what happened. A round trip is never below zero nor above the time
    // from the send to reading the answer; outside that, the answer's time
    // here, which is true if a little late, stands in.
    const int64_t seen = read_at - sent_at[*id];
    if (a.ns < 0 || a.ns > seen) a.ns = seen;
    a.reordered = reordered[*id];
    std::lock_guard<std::mutex> lock(mu);
    status.arrivals.push_back(a);
  }

  void drain_input() {
    for (;;) {
      snd_seq_event_t* ev = nullptr;
      const int rc = snd_seq_event_input(seq.get(), &ev);
      if (rc == -EAGAIN || rc == -EINTR) return;
      if (rc == -ENOSPC) continue;  // an input overrun: what was lost stays missing
      if (rc < 0 || !ev) return;
      take(*ev, mono_ns());
    }
  }

  // Measured probes sent at least the lost limit before `now`.
  uint32_t sent_before(int64_t now) const {
    uint32_t n = 0;
    for (uint32_t id = run.warmup; id < total(); ++id) {
      if (sent_at[id] >= 0 && now - sent_at[id] >= kProbeLostNs) ++n;
    }
    return n;
  }

  void finish(LatencyRunState state, const std::string& error) {
    const int64_t now = mono_ns();
    std::lock_guard<std::mutex> lock(mu);
    status.state = state;
    status.error = error;
    if (state == LatencyRunState::finished) {
      status.judged = run.count;
    } else {
      const uint32_t up_to_last = static_cast<uint32_t>(highest + 1);
      status.judged = std::max(up_to_last, sent_before(now));
    }
  }

  void body() {
    pthread_setname_np(pthread_self(), "qvr-latency");
    std::mt19937 random(static_cast<uint32_t>(mono_ns()));
    std::uniform_real_distribution<double> gap(0.5, 1.5);
    const int n = snd_seq_poll_descriptors_count(seq.get(), POLLIN);
    std::vector<pollfd> fds(static_cast<size_t>(std::max(n, 0)) + 1);
    fds[0] = {stop_fd, POLLIN, 0};
    snd_seq_poll_descriptors(seq.get(), fds.data() + 1, static_cast<unsigned>(n), POLLIN);
    const int64_t spacing = int64_t{run.spacing_us} * 1000;
    int64_t next = mono_ns();
    int64_t last_sent = 0;
    uint32_t i = 0;
    for (;;) {
      int64_t now = mono_ns();
      if (i < total() && now >= next) {
        if (!send(i)) {
          drain_input();
          finish(LatencyRunState::failed, kSendFailed);
          return;
        }
        ++i;
        last_sent = now;
        if (i > run.warmup) {
          std::lock_guard<std::mutex> lock(mu);
          status.sent = i - run.warmup;
        }
        const double step = run.random_spacing ? gap(random) * static_cast<double>(spacing)
                                               : static_cast<double>(spacing);
        next += static_cast<int64_t>(step);
        if (next < now) next = now;  // after a stall: no burst to catch up
      }
      drain_input();
      now = mono_ns();
      if (i == total()) {
        if (measured_back == run.count || now - last_sent >= kProbeLostNs) {
          finish(LatencyRunState::finished, "");
          return;
        }
      }
      const int64_t until = i < total() ? next : last_sent + kProbeLostNs;
      const int64_t wait = std::max<int64_t>(0, until - now);
      timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) {
        finish(LatencyRunState::failed, "poll failed");
        return;
      }
      if (fds[0].revents != 0) {
        drain_input();
        finish(LatencyRunState::stopped, "");
        return;
      }
    }
  }
};

BackendResult<void> AlsaBackend::start_latency(const LatencyRun& run) {
  ReadingClient* rc = control();
  if (!rc) return Err(backend(kNoSequencer));
  if (!find_port(rc->seq.get(), Direction::Writable, run.output)) {
    return Err(BackendError::PortNotFound(run.output));
  }
  if (!find_port(rc->seq.get(), Direction::Readable, run.input)) {
    return Err(BackendError::PortNotFound(run.input));
  }
  snd_seq_addr_t out, in;
  if (!parse_addr(run.output, &out) || !parse_addr(run.input, &in)) {
    return Err(backend(kInvalidPort));
  }
  std::lock_guard<std::mutex> lock(latency_mu_);
  latency_.reset();  // a run still going ends here
  auto p = std::make_unique<LatencyProber>();
  p->run = run;
  p->tag = static_cast<uint8_t>(mono_ns() & 0x7F);
  p->sent_at.assign(p->total(), -1);
  p->left.assign(p->total(), -1);
  p->came.assign(p->total(), -1);
  p->reordered.assign(p->total(), false);
  p->back.assign(p->total(), false);
  p->status.state = LatencyRunState::running;
  p->status.count = run.count;
  p->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->stop_fd < 0) return Err(backend(kNoPipe));
  p->seq = open_client(sequencer_, true);
  if (!p->seq) return Err(backend(kNoSequencer));
  snd_seq_t* s = p->seq.get();
  alsa_ok(snd_seq_set_client_pool_output(s, kProbePoolEvents), "snd_seq_set_client_pool_output");
  p->client = snd_seq_client_id(s);
  p->port = snd_seq_create_simple_port(s, kProbePortName, SND_SEQ_PORT_CAP_READ,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                           SND_SEQ_PORT_TYPE_APPLICATION);
  if (!alsa_ok(p->port, "snd_seq_create_simple_port")) {
    p->port = -1;
    return Err(backend(kNoOutputPort));
  }
  p->echo = snd_seq_create_simple_port(s, kProbeEchoPortName, SND_SEQ_PORT_CAP_WRITE,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                           SND_SEQ_PORT_TYPE_APPLICATION);
  if (!alsa_ok(p->echo, "snd_seq_create_simple_port")) {
    p->echo = -1;
    return Err(backend(kNoInputPort));
  }
  const int q = snd_seq_alloc_named_queue(s, "qvr-probe-queue");
  if (!alsa_ok(q, "snd_seq_alloc_named_queue")) return Err(backend(kNoProbeQueue));
  p->queue = q;
  if (!alsa_ok(snd_seq_control_queue(s, q, SND_SEQ_EVENT_START, 0, nullptr),
               "snd_seq_control_queue(START)") ||
      !alsa_ok(snd_seq_drain_output(s), "snd_seq_drain_output")) {
    return Err(backend(kNoProbeQueue));
  }
  const snd_seq_addr_t probe{static_cast<unsigned char>(p->client),
                             static_cast<unsigned char>(p->port)};
  const snd_seq_addr_t echo{static_cast<unsigned char>(p->client),
                            static_cast<unsigned char>(p->echo)};
  // Stamped on arrival at the echo port: what left, and what came back.
  for (const snd_seq_addr_t& from : {probe, in}) {
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &echo);
    snd_seq_port_subscribe_set_queue(sub, q);
    snd_seq_port_subscribe_set_time_update(sub, 1);
    snd_seq_port_subscribe_set_time_real(sub, 1);
    if (!alsa_ok(snd_seq_subscribe_port(s, sub), "snd_seq_subscribe_port")) {
      return Err(backend(kNoProbeInput));
    }
  }
  if (!alsa_ok(snd_seq_connect_to(s, p->port, out.client, out.port), "snd_seq_connect_to")) {
    return Err(backend(kNoOutputSubscription));
  }
  LatencyProber* raw = p.get();
  try {
    p->thread = std::thread([raw] { raw->body(); });
  } catch (const std::system_error&) {
    return Err(backend(kNoThread));
  }
  latency_ = std::move(p);
  return {};
}

BackendResult<void> AlsaBackend::stop_latency() {
  std::lock_guard<std::mutex> lock(latency_mu_);
  if (latency_) latency_->halt();
  return {};
}

LatencyStatus AlsaBackend::latency_status(uint32_t from) {
  std::lock_guard<std::mutex> lock(latency_mu_);
  if (!latency_) return {};
  std::lock_guard<std::mutex> state(latency_->mu);
  const LatencyStatus& s = latency_->status;
  LatencyStatus out;
  out.state = s.state;
  out.count = s.count;
  out.sent = s.sent;
  out.judged = s.judged;
  out.error = s.error;
  if (from < s.arrivals.size()) out.arrivals.assign(s.arrivals.begin() + from, s.arrivals.end());
  return out;
}

// ---- AlsaBackend

namespace {
bool trace_requested() {
  const char* v = std::getenv("QVR_TRACE_MIDI");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}
}  // namespace

AlsaBackend::AlsaBackend(std::string sequencer)
    : sequencer_(std::move(sequencer)), trace_(trace_requested()) {}

AlsaBackend::~AlsaBackend() {
  (void)stop_clock();
  {
    std::lock_guard<std::mutex> lock(latency_mu_);
    latency_.reset();
  }
  stop_watcher();
  stop_reader();
  std::map<Handle, std::unique_ptr<Loopback>> loops;
  std::map<Handle, std::unique_ptr<InputConnection>> inputs;
  std::map<Handle, std::unique_ptr<OutputConnection>> outputs;
  {
    std::lock_guard<std::mutex> lock(loopback_mu_);
    loops.swap(loopback_connections_);
  }
  {
    std::lock_guard<std::mutex> lock(input_mu_);
    inputs.swap(input_connections_);
  }
  {
    std::lock_guard<std::mutex> lock(output_mu_);
    outputs.swap(output_connections_);
  }
  loops.clear();
  outputs.clear();
  inputs.clear();  // their subscriptions end with the capture client
  capture_.reset();
  control_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Handle AlsaBackend::next() {
  return next_handle_.fetch_add(1);
}

AlsaBackend::ReadingClient* AlsaBackend::control() {
  {
    std::lock_guard<std::mutex> lock(client_mu_);
    if (ReadingClient* ctl = open_control_locked()) return ctl;
  }
  watch_for_sequencer();
  return nullptr;
}

AlsaBackend::ReadingClient* AlsaBackend::open_control_locked() {
  if (!control_) {
    SeqPtr seq = open_client(sequencer_, true);
    if (!seq) return nullptr;
    control_ = std::make_unique<ReadingClient>();
    control_->id = snd_seq_client_id(seq.get());
    control_->seq = std::move(seq);
    control_ptr_.store(control_.get());
  }
  return control_.get();
}

// ---- a sequencer that appears later
//
// Without a sequencer (its module not loaded, its device not yet created or
// not yet accessible) a thread waits for /dev and /dev/snd to change, and
// tries again at each change: the control client is opened the moment the
// device can be opened, and its reader hears the ports from then on. Nothing
// wakes the thread while nothing changes there.

void AlsaBackend::watch_for_sequencer() {
  std::lock_guard<std::mutex> lock(watcher_mu_);
  if (watcher_.joinable() || watcher_stopping_) return;
  watcher_stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher_stop_fd_ < 0) return;  // the next call tries the sequencer again anyway
  try {
    watcher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "qvr-seq-watch");
      wait_for_sequencer();
    });
  } catch (const std::system_error&) {
    ::close(watcher_stop_fd_);
    watcher_stop_fd_ = -1;
  }
}

void AlsaBackend::wait_for_sequencer() {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return;
  // The device directory may itself appear only with the first sound module.
  const int dev = ::inotify_add_watch(in, "/dev", IN_CREATE | IN_MOVED_TO);
  int snd = -1;
  while (!watcher_stopping_.load()) {
    if (snd < 0) snd = ::inotify_add_watch(in, "/dev/snd", IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
    if (dev < 0 && snd < 0) break;  // nothing to wait on
    bool opened = false;
    {
      std::lock_guard<std::mutex> lock(client_mu_);
      opened = open_control_locked() != nullptr;
    }
    if (opened) {
      // Announcements from here on; what failed for want of a sequencer is
      // worth trying again.
      (void)listening();
      announcements_.fetch_add(1);
      // Every port of the new sequencer is news to whoever lists them.
      tell_port_listener();
      break;
    }
    pollfd fds[2] = {{in, POLLIN, 0}, {watcher_stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->wd == snd && (e->mask & IN_IGNORED) != 0) snd = -1;  // /dev/snd went away
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  ::close(in);
}

void AlsaBackend::stop_watcher() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(watcher_mu_);
    watcher_stopping_.store(true);
    if (!watcher_.joinable()) return;
    const uint64_t one = 1;
    while (::write(watcher_stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher = std::move(watcher_);
  }
  watcher.join();
  std::lock_guard<std::mutex> lock(watcher_mu_);
  ::close(watcher_stop_fd_);
  watcher_stop_fd_ = -1;
}

AlsaBackend::ReadingClient* AlsaBackend::capture_client() {
  std::lock_guard<std::mutex> lock(client_mu_);
  return capture_.get();
}

BackendResult<AlsaBackend::ReadingClient*> AlsaBackend::capturing() {
  ReadingClient* ctl = control();
  if (!ctl) return Err(backend(kNoSequencer));
  std::lock_guard<std::mutex> lock(client_mu_);
  if (!capture_) {
    SeqPtr seq = open_client(sequencer_, true);
    if (!seq) return Err(backend(kNoSequencer));
    capture_ = std::make_unique<ReadingClient>();
    capture_->id = snd_seq_client_id(seq.get());
    capture_->seq = std::move(seq);
  }
  ReadingClient* rc = capture_.get();
  snd_seq_t* s = rc->seq.get();
  if (rc->queue < 0) {
    const int q = snd_seq_alloc_named_queue(s, "qvr-capture-queue");
    if (!alsa_ok(q, "snd_seq_alloc_named_queue")) return Err(backend(kNoInputPort));
    rc->queue = q;
    snd_seq_queue_tempo_t* tempo;
    snd_seq_queue_tempo_alloca(&tempo);
    snd_seq_queue_tempo_set_tempo(tempo, 600000);
    snd_seq_queue_tempo_set_ppq(tempo, 240);
    alsa_ok(snd_seq_set_queue_tempo(s, q, tempo), "snd_seq_set_queue_tempo");
    snd_seq_queue_timer_t* timer;
    snd_seq_queue_timer_alloca(&timer);
    if (alsa_ok(snd_seq_get_queue_timer(s, q, timer), "snd_seq_get_queue_timer")) {
      snd_seq_queue_timer_set_resolution(timer, kQueueTickHz);
      alsa_ok(snd_seq_set_queue_timer(s, q, timer), "snd_seq_set_queue_timer");
    }
  }
  if (rc->port < 0 && !rc->create_private_port(kCapturePortName)) {
    return Err(backend(kNoInputPort));
  }
  capture_ptr_.store(rc);
  if (!rc->queue_started) {
    if (alsa_ok(snd_seq_control_queue(s, rc->queue, SND_SEQ_EVENT_START, 0, nullptr),
                "snd_seq_control_queue(START)")) {
      rc->queue_started = true;
    }
    alsa_ok(snd_seq_drain_output(s), "snd_seq_drain_output");
    // Where the queue's clock stands against the monotonic clock; the
    // sequencer's stamps are converted with it.
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (alsa_ok(snd_seq_get_queue_status(s, rc->queue, status), "snd_seq_get_queue_status")) {
      const int64_t now = mono_ns();
      const snd_seq_real_time_t* rt = snd_seq_queue_status_get_real_time(status);
      rc->mono_base_ns = now - (int64_t{rt->tv_sec} * 1000000000 + int64_t{rt->tv_nsec});
      rc->base_window_min = rc->mono_base_ns;
      rc->base_window_at = now;
    }
  }
  auto reading = start_reader_locked(ctl);
  if (!reading) return Err(reading.error());
  return rc;
}

BackendResult<void> AlsaBackend::listening() {
  ReadingClient* ctl = control();
  if (!ctl) return Err(backend(kNoSequencer));
  std::lock_guard<std::mutex> lock(client_mu_);
  return start_reader_locked(ctl);
}

void AlsaBackend::tell_port_listener() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(listener_mu_);
    listener = port_listener_;
  }
  if (listener) listener();
}

void AlsaBackend::set_input_lost_listener(std::function<void(std::vector<Handle>)> listener) {
  std::lock_guard<std::mutex> lock(listener_mu_);
  input_lost_listener_ = std::move(listener);
}

void AlsaBackend::set_port_listener(std::function<void()> listener) {
  {
    std::lock_guard<std::mutex> lock(listener_mu_);
    port_listener_ = std::move(listener);
  }
  // Announcements are heard by the reader thread on the control client.
  (void)listening();
}

BackendResult<void> AlsaBackend::start_reader_locked(ReadingClient* ctl) {
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      alsa_ok(-errno, "eventfd");
      return Err(backend(kNoPipe));
    }
  }
  // New ports make a failed send target worth trying again, and a target
  // that exits makes its output connection stale: the control client hears
  // both on a port of its own.
  if (ctl->port < 0) ctl->create_private_port(kAnnouncePortName);
  if (ctl->port >= 0 && !ctl->announce_subscribed) {
    const snd_seq_addr_t announce{SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
    ctl->announce_subscribed = ctl->subscribe(announce, true);
  }
  ReadingClient* cap = capture_.get();
  if (reader_.joinable() && reader_has_capture_ == (cap != nullptr)) return {};
  // A routed message's first send opens its connection on the reader thread
  // itself, which can never restart itself; it already reads what it must.
  if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) return {};
  // The capture client came after the reader: the reader starts again to
  // poll it too. What either client holds stays in it for the new reader.
  if (reader_.joinable()) join_reader_locked();
  stop_.store(false);
  // The reader's epoll set is made here rather than on the reader thread, so
  // the descriptors a running reader holds exist once it has been started.
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  try {
    reader_ = std::thread([this, ctl, cap, ep] {
      pthread_setname_np(pthread_self(), "qvr-seq-reader");
      read_loop(ctl, cap, ep);
    });
    pthread_setname_np(reader_.native_handle(), "qvr-seq-reader");
  } catch (const std::system_error& e) {
    diag(std::string("midivelmora: ALSA std::thread: ") + e.what() + "\n");
    if (ep >= 0) ::close(ep);
    return Err(backend(kNoThread));
  }
  reader_has_capture_ = cap != nullptr;
  return {};
}

void AlsaBackend::join_reader_locked() {
  stop_.store(true);
  const uint64_t one = 1;
  ssize_t w;
  do {
    w = ::write(wake_fd_, &one, sizeof one);
  } while (w < 0 && errno == EINTR);
  reader_.join();
}

void AlsaBackend::stop_reader() {
  std::lock_guard<std::mutex> lock(client_mu_);
  if (reader_.joinable()) join_reader_locked();
}

void AlsaBackend::shutdown() {
  (void)stop_clock();
  (void)stop_latency();
  stop_watcher();
  stop_reader();
}

std::vector<PortId> AlsaBackend::capture_ports() {
  std::lock_guard<std::mutex> lock(client_mu_);
  if (!capture_ || capture_->port < 0) return {};
  return {port_id(capture_->id, capture_->port)};
}

// ---- the reader thread

int capture_gather_ms(uint64_t cells, int64_t span_ns) {
  if (cells == 0 || span_ns <= 0 || span_ns > kRateSpanMaxNs) {
    return static_cast<int>(kGatherUnknownMs);
  }
  constexpr auto eighth = static_cast<int64_t>(kInputPoolEvents / 8);
  const int64_t per_cell = span_ns / static_cast<int64_t>(cells);
  const int64_t fill_ms = per_cell * eighth / 1000000;
  if (fill_ms < kGatherMinMs) return 0;
  return static_cast<int>(std::min(fill_ms, kGatherMaxMs));
}

void AlsaBackend::read_loop(ReadingClient* ctl, ReadingClient* cap, int ep) {
  // A dead reader of standard error must not kill the process from here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The descriptors of both clients, then the eventfd.
  std::vector<pollfd> fds;
  std::vector<ReadingClient*> owner;
  for (ReadingClient* rc : {cap, ctl}) {
    if (rc == nullptr) continue;
    const int n = snd_seq_poll_descriptors_count(rc->seq.get(), POLLIN);
    if (n <= 0) continue;
    std::vector<pollfd> some(static_cast<size_t>(n));
    int got = snd_seq_poll_descriptors(rc->seq.get(), some.data(), static_cast<unsigned>(n), POLLIN);
    if (!alsa_ok(got, "snd_seq_poll_descriptors")) got = 0;
    for (int i = 0; i < got; ++i) {
      fds.push_back(some[static_cast<size_t>(i)]);
      owner.push_back(rc);
    }
  }
  fds.push_back(pollfd{wake_fd_, POLLIN, 0});
  // The reader waits in an epoll set of those descriptors, registered once:
  // a poll() of them registers and removes a waiter on each one at every
  // call, on the path of every routed message. poll() stays the fallback.
  if (ep >= 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i].fd, &e) != 0) {
        diag(std::string("midivelmora: reader: epoll_ctl failed: ") + std::strerror(errno) + "\n");
        ::close(ep);
        return read_loop_with(ctl, cap, fds, owner, -1);
      }
    }
  }
  read_loop_with(ctl, cap, fds, owner, ep);
  if (ep >= 0) ::close(ep);
}

void AlsaBackend::read_loop_with(ReadingClient* ctl, ReadingClient* cap, std::vector<pollfd>& fds,
                                 const std::vector<ReadingClient*>& owner, int ep) {
  const size_t wake_index = fds.size() - 1;
  // All but the capture client: what the reader still answers at once while
  // captured messages gather.
  std::vector<pollfd> others;
  for (size_t i = 0; i < wake_index; ++i) {
    if (owner[i] != cap) others.push_back(fds[i]);
  }
  others.push_back(pollfd{wake_fd_, POLLIN, 0});
  // Waits for any descriptor (at most `timeout` ms, -1 for ever) and sets
  // the revents of the ready ones; poll()'s result.
  std::vector<epoll_event> ready(fds.size());
  auto wait_ready = [&](int timeout) {
    if (ep < 0) return ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    for (pollfd& p : fds) p.revents = 0;
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), timeout);
    for (int i = 0; i < n; ++i) {
      const auto at = static_cast<size_t>(ready[static_cast<size_t>(i)].data.u64);
      fds[at].revents = static_cast<short>(ready[static_cast<size_t>(i)].events);
    }
    return n;
  };
  // Gathering needs the capture queue's stamps: without them a message's
  // time is the moment it is read.
  const bool stamped = cap != nullptr && cap->queue >= 0 && cap->queue_started;

  // Events the library has already taken from the kernel but a batch left
  // over: poll() cannot see them.
  auto buffered = [](ReadingClient* rc) {
    return rc != nullptr && snd_seq_event_input_pending(rc->seq.get(), 0) > 0;
  };
  std::string trace;
  // The rate is measured over a window of reads at least kRateWindowNs long
  // (a single read at a high rate may find one message just after the one
  // before, which tells nothing): its first read's time and the pool's count
  // before it, and the latest read.
  int64_t window_at = 0, last_read = 0;
  uint64_t window_cells = 0;
  int wait = 0;
  bool flood = false;
  while (!stop_.load()) {
    const bool left_over = buffered(cap) || buffered(ctl);
    const int r = wait_ready(left_over ? 0 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      diag(std::string("midivelmora: reader: ") + (ep < 0 ? "poll" : "epoll_wait") +
           " failed: " + std::strerror(errno) + "\n");
      // Without poll there is nothing to wait on but the stop request.
      pollfd p{wake_fd_, POLLIN, 0};
      while (!stop_.load()) ::poll(&p, 1, -1);
      break;
    }
    if (fds[wake_index].revents != 0) {
      uint64_t value;
      while (::read(wake_fd_, &value, sizeof value) > 0) {
      }
      continue;  // the loop condition looks at the stop request
    }
    bool cap_ready = buffered(cap), ctl_ready = buffered(ctl);
    for (size_t i = 0; i < wake_index; ++i) {
      if (fds[i].revents == 0) continue;
      (owner[i] == cap ? cap_ready : ctl_ready) = true;
    }
    int64_t read_at = 0;
    const uint64_t overruns_before = overruns_.load(std::memory_order_relaxed);
    if (cap_ready) read_at = read_capture(cap, trace, flood);
    // After an overrun the cells read no longer tell the rate.
    const bool overran = overruns_.load(std::memory_order_relaxed) != overruns_before;
    if (ctl_ready) read_control(ctl);
    if (!trace.empty()) {
      diag(trace);
      trace.clear();
    }
    if (read_at != 0) {
      if (overran || last_read == 0 || read_at - last_read > kRateSpanMaxNs) {
        // A pause or an overrun: the rate is not known; a new window.
        wait = 0;
        window_at = overran ? 0 : read_at;
        window_cells = cap->cells_read;
      } else if (read_at - window_at >= kRateWindowNs) {
        wait = capture_gather_ms(cap->cells_read - window_cells, read_at - window_at);
        window_at = read_at;
        window_cells = cap->cells_read;
      }
      last_read = window_at == 0 ? 0 : read_at;
    }
    const bool forwarding = forwarding_.load(std::memory_order_relaxed);
    // Without a wait (a high rate, or one not yet known) the engine's capture
    // thread records what is read, on a processor of its own, while this one
    // reads on.
    flood = !forwarding && wait == 0;
    if (cap_ready && stamped && !forwarding && wait > 0 && !buffered(cap)) {
      // Nothing waits for captured messages: let more arrive and read them
      // together, still waking at once for the control client or a stop.
      for (pollfd& p : others) p.revents = 0;
      ::poll(others.data(), static_cast<nfds_t>(others.size()), wait);
    }
  }
}

// Reads one event (or reports an overrun); false when nothing is left.
bool AlsaBackend::next_event(ReadingClient* rc, snd_seq_event_t** ev, bool count_lost) {
  for (;;) {
    const int rc_in = snd_seq_event_input(rc->seq.get(), ev);
    if (rc_in == -ENOSPC) {
      count_overrun(rc, count_lost);
      continue;
    }
    if (rc_in < 0 || *ev == nullptr) return false;  // -EAGAIN: nothing left
    rc->cells_read += cells_of(*ev);
    return true;
  }
}

// What the reader thread keeps from one read to the next so that a read
// allocates no lists of its own: runs[0, used) are this read's.
struct AlsaBackend::CaptureScratch {
  struct Run {
    std::optional<IngestChannel> channel;
    std::vector<RawMessage> messages;
  };
  std::vector<Run> runs;
  size_t used = 0;
  std::vector<RawMessage> done;

  Run& next(const IngestChannel& channel) {
    if (used == runs.size()) runs.emplace_back();
    Run& run = runs[used++];
    run.channel = channel;
    return run;
  }
  // After the hand-over: the messages were moved out; the lists keep their
  // room, no channel is held.
  void reset() {
    for (size_t i = 0; i < used; ++i) {
      runs[i].messages.clear();
      runs[i].channel.reset();
    }
    used = 0;
  }
};

int64_t AlsaBackend::read_capture(ReadingClient* cap, std::string& trace, bool flood) {
  if (!capture_scratch_) capture_scratch_ = std::make_unique<CaptureScratch>();
  CaptureScratch& scratch = *capture_scratch_;
  int64_t first_read = 0;
  {
    std::lock_guard<std::mutex> gate(read_gate_);
    std::lock_guard<std::mutex> inputs(input_mu_);
    snd_seq_t* seq = cap->seq.get();
    Nanos wall = 0;
    int64_t mono = 0;
    InputConnection* last = nullptr;  // the connection of the latest run
    std::vector<RawMessage>& done = scratch.done;
    for (int k = 0; k < kMaxBatch; ++k) {
      // One read from the kernel takes all it holds; once the library's
      // buffer is empty, poll() says when there is more.
      const bool refill = snd_seq_event_input_pending(seq, 0) == 0;
      if (refill && k > 0) break;
      snd_seq_event_t* ev = nullptr;
      if (!next_event(cap, &ev, true)) break;
      // A stamped event's time is its stamp on the wall clock's offset,
      // which is read again once a second: reading a clock is a system call
      // on many machines (an emulated one's clock source too), on the path
      // of every routed message. The clocks are read at most once a read,
      // for an event without a stamp or when the offset is due; the queue's
      // clock is compared with the monotonic one then too.
      Nanos time;
      const int64_t at = cap->stamp_of(ev);
      if (at >= 0 && cap->offset_fresh(at)) {
        time = cap->wall_of_stamp(at);
        if (k == 0) first_read = at;
      } else {
        if (mono == 0) {
          const int64_t queue_now = cap->queue_now_ns();
          mono = mono_ns();
          cap->observe_queue_clock(mono, queue_now);
          wall = cap->wall_at(mono);
        }
        if (k == 0) first_read = mono;
        time = cap->time_of(ev, wall, mono);
      }
      for (auto& [h, conn] : input_connections_) {
        if (!same_addr(conn->source, ev->source)) continue;
        done.clear();
        conn->last_time = std::max(conn->last_time, time);
        conn->assembler.feed(ev, conn->last_time, done);
        if (done.empty()) continue;
        if (last != conn.get() || scratch.used == 0) {
          scratch.next(conn->channel);
          last = conn.get();
        }
        CaptureScratch::Run& run = scratch.runs[scratch.used - 1];
        for (RawMessage& m : done) {
          if (trace_) {
            char num[24];
            const auto res = std::to_chars(num, num + sizeof num, m.bytes.size());
            trace += conn->trace_prefix;
            trace.append(num, res.ptr);
            trace += " bytes\n";
          }
          run.messages.push_back(std::move(m));
        }
      }
    }
  }
  // Handed on with no backend lock held: a direct consumer may take the
  // engine's lock and send through this backend.
  for (size_t i = 0; i < scratch.used; ++i) {
    CaptureScratch::Run& run = scratch.runs[i];
    if (flood) {
      run.channel->push_all(std::move(run.messages));
    } else {
      run.channel->offer(std::move(run.messages));
    }
  }
  scratch.reset();
  return first_read;
}

void AlsaBackend::read_control(ReadingClient* ctl) {
  // Clients and ports that went away; a port is {client, port}, a whole
  // client {client, SND_SEQ_ADDRESS_UNKNOWN}.
  std::vector<snd_seq_addr_t> gone;
  std::vector<snd_seq_connect_t> unsubscribed;
  std::vector<snd_seq_addr_t> started;
  bool announced = false;
  {
    std::lock_guard<std::mutex> gate(read_gate_);
    std::lock_guard<std::mutex> loops(loopback_mu_);
    read_control_events(ctl, gone, unsubscribed, started, announced);
  }
  if (!started.empty()) resubscribe_returned(started);
  // A port that goes away ends its subscriptions too (the sequencer
  // announces that before or after the exit): that is the exit's, handled
  // below and by whoever lists the ports, not a connection ended elsewhere.
  std::erase_if(unsubscribed, [&](const snd_seq_connect_t& c) {
    return std::any_of(gone.begin(), gone.end(), [&](const snd_seq_addr_t& a) {
      return a.client == c.sender.client &&
             (a.port == SND_SEQ_ADDRESS_UNKNOWN || a.port == c.sender.port);
    });
  });
  // Told before the port notice, so whoever lists the connections on that
  // notice finds them gone.
  if (!unsubscribed.empty()) {
    std::vector<Handle> lost = lost_inputs(unsubscribed);
    std::function<void(std::vector<Handle>)> listener;
    {
      std::lock_guard<std::mutex> lock(listener_mu_);
      listener = input_lost_listener_;
    }
    if (!lost.empty() && listener) listener(std::move(lost));
  }
  if (announced) tell_port_listener();
  if (gone.empty()) return;
  // The sequencer ended our subscriptions to them. The client number may come
  // back with another program behind it, so the next send to such a target
  // looks it up and subscribes anew instead of writing to nobody.
  {
    std::lock_guard<std::mutex> lock(output_mu_);
    for (auto& [h, conn] : output_connections_) {
      if (!conn->subscribed_to) continue;
      for (const snd_seq_addr_t& a : gone) {
        if (a.client == conn->subscribed_to->client &&
            (a.port == SND_SEQ_ADDRESS_UNKNOWN || a.port == conn->subscribed_to->port)) {
          conn->stale = true;
        }
      }
    }
  }
  exits_.fetch_add(gone.size());
}

std::vector<Handle> AlsaBackend::lost_inputs(const std::vector<snd_seq_connect_t>& ended) {
  std::vector<Handle> lost;
  // Not capture_client(): the reader must not wait for client_mu_, whose
  // holder may be joining the reader.
  ReadingClient* cap = capture_ptr_.load();
  if (!cap) return lost;
  const snd_seq_addr_t dest{static_cast<unsigned char>(cap->id),
                            static_cast<unsigned char>(cap->port)};
  std::lock_guard<std::mutex> lock(input_mu_);
  for (const snd_seq_connect_t& c : ended) {
    if (!same_addr(c.dest, dest)) continue;
    const snd_seq_addr_t source = c.sender;
    bool ours = false;
    for (const auto& [h, conn] : input_connections_) {
      ours = ours || (same_addr(conn->source, source) && !conn->lost);
    }
    if (!ours) continue;  // disconnected here: nothing of ours ended
    // The port is going away (its exit not read yet): the exit's.
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    if (snd_seq_get_any_port_info(cap->seq.get(), source.client, source.port, info) < 0) continue;
    // The announcement may be older than a new subscription of the same
    // source (disconnected and connected again here meanwhile): only a
    // subscription that is really gone counts.
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &source);
    snd_seq_port_subscribe_set_dest(sub, &dest);
    if (snd_seq_get_port_subscription(cap->seq.get(), sub) == 0) continue;
    for (auto& [h, conn] : input_connections_) {
      if (!same_addr(conn->source, source) || conn->lost) continue;
      conn->lost = true;
      lost.push_back(h);
    }
  }
  return lost;
}

void AlsaBackend::resubscribe_returned(const std::vector<snd_seq_addr_t>& started) {
  ReadingClient* cap = capture_ptr_.load();  // as in lost_inputs
  if (!cap) return;
  const snd_seq_addr_t dest{static_cast<unsigned char>(cap->id),
                            static_cast<unsigned char>(cap->port)};
  std::lock_guard<std::mutex> lock(input_mu_);
  for (const snd_seq_addr_t& source : started) {
    const bool connected =
        std::any_of(input_connections_.begin(), input_connections_.end(), [&](const auto& entry) {
          return same_addr(entry.second->source, source) && !entry.second->lost;
        });
    if (!connected) continue;
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &source);
    snd_seq_port_subscribe_set_dest(sub, &dest);
    if (snd_seq_get_port_subscription(cap->seq.get(), sub) == 0) continue;
    (void)cap->subscribe(source, true);
  }
}

void AlsaBackend::read_control_events(ReadingClient* ctl, std::vector<snd_seq_addr_t>& gone,
                                      std::vector<snd_seq_connect_t>& unsubscribed,
                                      std::vector<snd_seq_addr_t>& started, bool& announced) {
  snd_seq_event_t* ev = nullptr;
  for (int k = 0; k < kMaxBatch; ++k) {
    if (k > 0 && snd_seq_event_input_pending(ctl->seq.get(), 0) == 0) break;
    if (!next_event(ctl, &ev, false)) break;
    if (ev->dest.port == ctl->port) {
      announced = announced || ev->type == SND_SEQ_EVENT_PORT_START ||
                  ev->type == SND_SEQ_EVENT_PORT_CHANGE || ev->type == SND_SEQ_EVENT_PORT_EXIT ||
                  ev->type == SND_SEQ_EVENT_CLIENT_START || ev->type == SND_SEQ_EVENT_CLIENT_EXIT ||
                  ev->type == SND_SEQ_EVENT_CLIENT_CHANGE ||
                  // A connection between two ports made or ended, by anyone.
                  ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED ||
                  ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED;
      if (ev->type == SND_SEQ_EVENT_PORT_START || ev->type == SND_SEQ_EVENT_PORT_CHANGE ||
          ev->type == SND_SEQ_EVENT_CLIENT_START) {
        announcements_.fetch_add(1);
        if (ev->type == SND_SEQ_EVENT_PORT_START) started.push_back(ev->data.addr);
      } else if (ev->type == SND_SEQ_EVENT_CLIENT_EXIT) {
        gone.push_back(snd_seq_addr_t{ev->data.addr.client, SND_SEQ_ADDRESS_UNKNOWN});
      } else if (ev->type == SND_SEQ_EVENT_PORT_EXIT) {
        gone.push_back(ev->data.addr);
      } else if (ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) {
        unsubscribed.push_back(ev->data.connect);
      }
      continue;
    }
    for (auto& [h, loop] : loopback_connections_) {
      if (loop->dest_port != ev->dest.port) continue;
      loop->scratch.clear();
      loop->assembler.feed(ev, 0, loop->scratch);
      // Sent on unchanged; a failed send is dropped, the next one tried anew.
      for (const RawMessage& m : loop->scratch) (void)loop->sender->send(m.bytes);
      break;
    }
  }
}

void AlsaBackend::count_overrun(ReadingClient* rc, bool count_lost) {
  // The kernel's input queue overflowed: it dropped what did not fit (its
  // allocation failures) and, on reporting it, everything it still held. Both
  // are in its pool counters: what it ever took in, minus what we read and
  // what it holds now, is what was lost.
  uint64_t lost = 1;
  if (const auto counts = input_pool_counts(rc->id)) {
    const uint64_t in = counts->success + counts->failures;
    const uint64_t kept = rc->cells_read + counts->in_use;
    const uint64_t total = in > kept ? in - kept : 0;
    if (total > rc->lost_seen) lost = total - rc->lost_seen;
    rc->lost_seen = std::max(total, rc->lost_seen + lost);
  }
  if (count_lost) overruns_.fetch_add(lost);
  diag("midivelmora: " + std::string(count_lost ? "input" : "loopback") + " overrun, " +
       std::to_string(lost) + " messages were lost\n");
}

// ---- the whole graph

static_assert(port_cap::kRead == SND_SEQ_PORT_CAP_READ && port_cap::kWrite == SND_SEQ_PORT_CAP_WRITE &&
              port_cap::kSyncRead == SND_SEQ_PORT_CAP_SYNC_READ &&
              port_cap::kSyncWrite == SND_SEQ_PORT_CAP_SYNC_WRITE &&
              port_cap::kDuplex == SND_SEQ_PORT_CAP_DUPLEX &&
              port_cap::kSubsRead == SND_SEQ_PORT_CAP_SUBS_READ &&
              port_cap::kSubsWrite == SND_SEQ_PORT_CAP_SUBS_WRITE &&
              port_cap::kNoExport == SND_SEQ_PORT_CAP_NO_EXPORT);

namespace {

// The readers of `sender` (subscriptions whose sender it is), appended to `out`.
void list_readers(snd_seq_t* seq, const snd_seq_addr_t& sender,
                  std::vector<GraphSubscription>& out) {
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  snd_seq_query_subscribe_set_root(query, &sender);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  while (snd_seq_query_port_subscribers(seq, query) >= 0) {
    const snd_seq_addr_t* dest = snd_seq_query_subscribe_get_addr(query);
    GraphSubscription sub;
    sub.sender = port_id(sender.client, sender.port);
    sub.dest = port_id(dest->client, dest->port);
    sub.options.exclusive = snd_seq_query_subscribe_get_exclusive(query) != 0;
    sub.options.time_update = snd_seq_query_subscribe_get_time_update(query) != 0;
    sub.options.time_real = snd_seq_query_subscribe_get_time_real(query) != 0;
    sub.queue = snd_seq_query_subscribe_get_queue(query);
    out.push_back(std::move(sub));
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
}

// Why the sequencer refused to subscribe, in words a user can act on.
std::string refusal(int rc) {
  if (rc == -EBUSY) return "they are already connected, or the destination is held exclusively";
  if (rc == -EPERM) return "a port does not allow connections by other programs";
  return snd_strerror(rc);
}

}  // namespace

SequencerGraph AlsaBackend::graph() {
  SequencerGraph g;
  ReadingClient* rc = control();
  if (!rc) return g;
  snd_seq_t* seq = rc->seq.get();
  snd_seq_client_info_t* cinfo;
  snd_seq_port_info_t* pinfo;
  snd_seq_client_info_alloca(&cinfo);
  snd_seq_port_info_alloca(&pinfo);
  snd_seq_client_info_set_client(cinfo, -1);
  while (snd_seq_query_next_client(seq, cinfo) >= 0) {
    GraphClient client;
    client.client = snd_seq_client_info_get_client(cinfo);
    const char* cname = snd_seq_client_info_get_name(cinfo);
    client.name = cname ? cname : "";
    client.kernel = snd_seq_client_info_get_type(cinfo) == SND_SEQ_KERNEL_CLIENT;
    client.card = snd_seq_client_info_get_card(cinfo);
    client.pid = snd_seq_client_info_get_pid(cinfo);
    if (client.card < 0) client.card = -1;
    if (client.pid <= 0) client.pid = -1;
    snd_seq_port_info_set_client(pinfo, client.client);
    snd_seq_port_info_set_port(pinfo, -1);
    while (snd_seq_query_next_port(seq, pinfo) >= 0) {
      GraphPort port;
      const int number = snd_seq_port_info_get_port(pinfo);
      port.id = port_id(client.client, number);
      port.client = client.client;
      const char* pname = snd_seq_port_info_get_name(pinfo);
      port.name = pname ? pname : "";
      port.capabilities = snd_seq_port_info_get_capability(pinfo);
      port.type = snd_seq_port_info_get_type(pinfo);
      // Readers of a port are listed whatever its capabilities say: a
      // subscription its own client made is there all the same.
      const snd_seq_addr_t addr{static_cast<unsigned char>(client.client),
                                static_cast<unsigned char>(number)};
      list_readers(seq, addr, g.subscriptions);
      g.ports.push_back(std::move(port));
    }
    g.clients.push_back(std::move(client));
  }
  return g;
}

BackendResult<void> AlsaBackend::connect_ports(const PortId& sender, const PortId& dest,
                                               SubscribeOptions options) {
  ReadingClient* rc = control();
  if (!rc) return Err(backend(kNoSequencer));
  snd_seq_t* seq = rc->seq.get();
  snd_seq_addr_t from, to;
  snd_seq_port_info_t* info;
  snd_seq_port_info_alloca(&info);
  if (!parse_addr(sender, &from) || snd_seq_get_any_port_info(seq, from.client, from.port, info) < 0)
    return Err(BackendError::PortNotFound(sender));
  if (!parse_addr(dest, &to) || snd_seq_get_any_port_info(seq, to.client, to.port, info) < 0)
    return Err(BackendError::PortNotFound(dest));
  snd_seq_port_subscribe_t* sub;
  snd_seq_port_subscribe_alloca(&sub);
  snd_seq_port_subscribe_set_sender(sub, &from);
  snd_seq_port_subscribe_set_dest(sub, &to);
  snd_seq_port_subscribe_set_exclusive(sub, options.exclusive ? 1 : 0);
  snd_seq_port_subscribe_set_time_update(sub, options.time_update ? 1 : 0);
  snd_seq_port_subscribe_set_time_real(sub, options.time_real ? 1 : 0);
  const int rc_sub = snd_seq_subscribe_port(seq, sub);
  if (rc_sub < 0) {
    keep_failure(rc_sub, "snd_seq_subscribe_port", false);
    return Err(BackendError::Backend("the sequencer refused " + sender + " \u2192 " + dest + ": " +
                                     refusal(rc_sub)));
  }
  return {};
}

BackendResult<void> AlsaBackend::disconnect_ports(const PortId& sender, const PortId& dest) {
  ReadingClient* rc = control();
  if (!rc) return Err(backend(kNoSequencer));
  snd_seq_t* seq = rc->seq.get();
  snd_seq_addr_t from, to;
  if (!parse_addr(sender, &from)) return Err(BackendError::PortNotFound(sender));
  if (!parse_addr(dest, &to)) return Err(BackendError::PortNotFound(dest));
  snd_seq_port_subscribe_t* sub;
  snd_seq_port_subscribe_alloca(&sub);
  snd_seq_port_subscribe_set_sender(sub, &from);
  snd_seq_port_subscribe_set_dest(sub, &to);
  if (snd_seq_get_port_subscription(seq, sub) < 0)
    return Err(BackendError::Backend("not connected: " + sender + " \u2192 " + dest));
  const int rc_unsub = snd_seq_unsubscribe_port(seq, sub);
  if (rc_unsub < 0) {
    keep_failure(rc_unsub, "snd_seq_unsubscribe_port", false);
    return Err(BackendError::Backend("the sequencer refused to disconnect " + sender + " \u2192 " +
                                     dest + ": " + refusal(rc_unsub)));
  }
  return {};
}

// ---- listings and connections

std::vector<PortInfo> AlsaBackend::input_ports() {
  ReadingClient* rc = control();
  if (!rc) return {};
  return list_ports(rc->seq.get(), Direction::Readable);
}

std::vector<PortInfo> AlsaBackend::output_ports() {
  std::vector<PortInfo> out;
  if (ReadingClient* rc = control()) out = list_ports(rc->seq.get(), Direction::Writable);
  std::lock_guard<std::mutex> lock(published_mu_);
  for (const auto& [id, name] : published_sources_) out.push_back(PortInfo{id, name, true});
  return out;
}

BackendResult<Handle> AlsaBackend::connect_input(const PortId& port, IngestChannel channel) {
  ReadingClient* ctl = control();
  if (!ctl) return Err(backend(kNoSequencer));
  if (!find_port(ctl->seq.get(), Direction::Readable, port)) {
    return Err(BackendError::PortNotFound(port));
  }
  snd_seq_addr_t source;
  if (!parse_addr(port, &source)) return Err(backend(kInvalidPort));
  auto ready = capturing();
  if (!ready) return Err(ready.error());
  ReadingClient* cap = ready.value();
  snd_seq_port_info_t* src_info;
  snd_seq_port_info_alloca(&src_info);
  if (!alsa_ok(snd_seq_get_any_port_info(cap->seq.get(), source.client, source.port, src_info),
               "snd_seq_get_any_port_info")) {
    return Err(backend(kInvalidPort));
  }
  auto conn = std::make_unique<InputConnection>(source, std::move(channel), port);
  std::lock_guard<std::mutex> lock(input_mu_);
  const bool subscribed =
      std::any_of(input_connections_.begin(), input_connections_.end(),
                  [&](const auto& entry) { return same_addr(entry.second->source, source); });
  if (!subscribed && !cap->subscribe(source, true)) return Err(backend(kNoInputSubscription));
  const Handle h = next();
  input_connections_.emplace(h, std::move(conn));
  return h;
}

BackendResult<Handle> AlsaBackend::connect_output(const PortId& port) {
  // The target is looked up on the control client: a missing port costs no
  // client of its own.
  ReadingClient* rc = control();
  if (!rc) return Err(backend(kNoSequencer));
  // The reader hears the target's exit. Without it sending still works; only
  // a target that leaves and comes back is not followed.
  (void)listening();
  if (!find_port(rc->seq.get(), Direction::Writable, port)) {
    return Err(BackendError::PortNotFound(port));
  }
  auto conn = std::make_unique<OutputConnection>();
  conn->sender = std::make_unique<Sender>();
  Sender& s = *conn->sender;
  s.seq = open_client(sequencer_, false);
  if (!s.seq) return Err(backend(kNoSequencer));
  snd_seq_addr_t target;
  snd_seq_port_info_t* tinfo;
  snd_seq_port_info_alloca(&tinfo);
  if (!parse_addr(port, &target) ||
      !alsa_ok(snd_seq_get_any_port_info(s.seq.get(), target.client, target.port, tinfo),
               "snd_seq_get_any_port_info")) {
    return Err(backend(kInvalidPort));
  }
  // Readable but not subscribable: only our own subscription to the target
  // reads from it (the sequencer asks no permission of a port's own client).
  // No program, ours included, lists it as a source or connects to it, so
  // what we send never comes back to us a second time.
  s.port = snd_seq_create_simple_port(
      s.seq.get(), kSendPortName, SND_SEQ_PORT_CAP_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (!alsa_ok(s.port, "snd_seq_create_simple_port")) {
    s.port = -1;
    return Err(backend(kNoOutputPort));
  }
  if (!conn->subscribe(target)) {
    return Err(backend(kNoOutputSubscription));
  }
  conn->subscribed_to = target;
  snd_midi_event_t* enc = nullptr;
  if (!alsa_ok(snd_midi_event_new(kEncoderSize, &enc), "snd_midi_event_new")) {
    return Err(backend(kNoOutputPort));
  }
  s.encoder.reset(enc);
  s.encoder_size = kEncoderSize;

  const Handle h = next();
  {
    std::lock_guard<std::mutex> lock(output_mu_);
    output_connections_.emplace(h, std::move(conn));
  }
  std::lock_guard<std::mutex> lock(output_port_mu_);
  output_port_of_.emplace(h, port);
  return h;
}

BackendResult<void> AlsaBackend::disconnect_input(Handle handle) {
  ReadingClient* rc = capture_client();
  std::unique_ptr<InputConnection> conn;
  {
    std::lock_guard<std::mutex> lock(input_mu_);
    auto it = input_connections_.find(handle);
    if (it == input_connections_.end())
      return Err(BackendError::PortNotFound(std::to_string(handle)));
    conn = std::move(it->second);
    input_connections_.erase(it);
    const bool still_used =
        std::any_of(input_connections_.begin(), input_connections_.end(), [&](const auto& entry) {
          return same_addr(entry.second->source, conn->source);
        });
    // The sequencer stops delivering at once; what it delivered before and
    // the reader has not taken yet finds no connection and is dropped.
    if (!still_used && rc) rc->subscribe(conn->source, false);
  }
  return {};
}

BackendResult<void> AlsaBackend::disconnect_output(Handle handle) {
  {
    std::lock_guard<std::mutex> lock(output_port_mu_);
    output_port_of_.erase(handle);
  }
  std::unique_ptr<OutputConnection> conn;
  {
    std::lock_guard<std::mutex> lock(output_mu_);
    auto it = output_connections_.find(handle);
    if (it == output_connections_.end()) {
      return Err(BackendError::PortNotFound(std::to_string(handle)));
    }
    conn = std::move(it->second);
    output_connections_.erase(it);
  }
  conn.reset();
  return {};
}

BackendResult<void> AlsaBackend::send(const PortId& port, const Bytes& bytes) {
  auto find_handle = [&]() -> std::optional<Handle> {
    std::lock_guard<std::mutex> lock(output_port_mu_);
    for (const auto& [h, id] : output_port_of_) {
      if (id == port) return h;
    }
    return std::nullopt;
  };
  std::optional<Handle> handle = find_handle();
  if (!handle) {
    // A port that could not be connected is not tried again for every
    // message: only after a second, or once a new port has appeared.
    {
      std::lock_guard<std::mutex> lock(failed_mu_);
      const auto it = failed_targets_.find(port);
      if (it != failed_targets_.end()) {
        if (Clock::now() - it->second.at < kRetryFailedTarget &&
            it->second.announcements == announcements_.load()) {
          return Err(it->second.error);
        }
        failed_targets_.erase(it);
      }
    }
    const uint64_t announcements = announcements_.load();
    lookups_.fetch_add(1);
    auto connected = connect_output(port);
    if (!connected) {
      std::lock_guard<std::mutex> lock(failed_mu_);
      failed_targets_[port] = FailedTarget{connected.error(), Clock::now(), announcements};
      return Err(connected.error());
    }
    handle = find_handle();
    if (!handle) return Err(BackendError::PortNotFound(port));
  }
  std::lock_guard<std::mutex> lock(output_mu_);
  auto it = output_connections_.find(*handle);
  if (it == output_connections_.end()) return Err(BackendError::PortNotFound(port));
  OutputConnection& conn = *it->second;
  if (conn.stale) {
    auto renewed = resubscribe(conn, port);
    if (!renewed) return renewed;
  }
  return conn.sender->send(bytes);
}

BackendResult<void> AlsaBackend::resubscribe(OutputConnection& conn, const PortId& port) {
  if (Clock::now() < conn.retry_after && conn.retry_announcements == announcements_.load()) {
    return Err(BackendError::PortNotFound(port));
  }
  const uint64_t announcements = announcements_.load();
  lookups_.fetch_add(1);
  // The control client exists: only the reader, which reads it, marks
  // connections stale.
  ReadingClient* ctl = control_ptr_.load();
  if (ctl && find_port(ctl->seq.get(), Direction::Writable, port) &&
      conn.subscribe(*conn.subscribed_to)) {
    conn.stale = false;
    return {};
  }
  conn.retry_after = Clock::now() + kRetryFailedTarget;
  conn.retry_announcements = announcements;
  return Err(BackendError::PortNotFound(port));
}

BackendResult<PortId> AlsaBackend::publish_source(const std::string& name) {
  if (has_nul(name)) return Err(backend(kNulInName));
  auto sender = open_sender(sequencer_, name);
  if (!sender) return Err(sender.error());
  const PortId id = port_id(snd_seq_client_id(sender.value()->seq.get()), sender.value()->port);

  // The port must be visible to other programs under the chosen name.
  bool listed = false;
  for (const auto& p : input_ports()) {
    if (p.id == id && (p.name == name || p.name.ends_with(": " + name))) {
      listed = true;
      break;
    }
  }
  if (!listed) {
    auto conn = std::make_unique<OutputConnection>();
    conn->sender = std::move(sender).value();  // deletes the port on the way out
    return Err(BackendError::Backend("publizierte Source '" + name + "' nicht gefunden"));
  }

  auto conn = std::make_unique<OutputConnection>();
  conn->sender = std::move(sender).value();
  const Handle h = next();
  {
    std::lock_guard<std::mutex> lock(output_mu_);
    output_connections_.emplace(h, std::move(conn));
  }
  {
    std::lock_guard<std::mutex> lock(output_port_mu_);
    output_port_of_.emplace(h, id);
  }
  std::lock_guard<std::mutex> lock(published_mu_);
  published_sources_[id] = name;
  return id;
}

BackendResult<void> AlsaBackend::unpublish_source(const PortId& id) {
  {
    std::lock_guard<std::mutex> lock(published_mu_);
    if (published_sources_.erase(id) == 0) return Err(BackendError::PortNotFound(id));
  }
  std::optional<Handle> handle;
  {
    std::lock_guard<std::mutex> lock(output_port_mu_);
    for (auto it = output_port_of_.begin(); it != output_port_of_.end(); ++it) {
      if (it->second == id) {
        handle = it->first;
        output_port_of_.erase(it);
        break;
      }
    }
  }
  if (handle) {
    std::unique_ptr<OutputConnection> conn;
    {
      std::lock_guard<std::mutex> lock(output_mu_);
      auto it = output_connections_.find(*handle);
      if (it != output_connections_.end()) {
        conn = std::move(it->second);
        output_connections_.erase(it);
      }
    }
  }
  return {};
}

BackendResult<std::pair<PortId, PortId>> AlsaBackend::create_loopback(const std::string& name) {
  if (has_nul(name)) return Err(backend(kNulInName));
  const std::string src_name = name + " (src)";
  const std::string dest_name = name + " (dest)";

  auto loop = std::make_unique<Loopback>();
  auto sender = open_sender(sequencer_, src_name);
  if (!sender) return Err(sender.error());
  loop->sender = std::move(sender).value();
  const PortId src_id = port_id(snd_seq_client_id(loop->sender->seq.get()), loop->sender->port);

  auto ready = capturing();  // the reader thread
  if (!ready) return Err(ready.error());
  ReadingClient* rc = control();
  snd_seq_port_info_t* pinfo;
  snd_seq_port_info_alloca(&pinfo);
  snd_seq_port_info_set_name(pinfo, dest_name.c_str());
  snd_seq_port_info_set_capability(pinfo, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
  snd_seq_port_info_set_type(pinfo, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_port_info_set_midi_channels(pinfo, 16);
  if (!alsa_ok(snd_seq_create_port(rc->seq.get(), pinfo), "snd_seq_create_port")) {
    return Err(backend(kNoInputPort));
  }
  loop->reading = rc->seq.get();
  loop->dest_port = snd_seq_port_info_get_port(pinfo);
  const PortId dest_id = port_id(rc->id, loop->dest_port);

  const Handle h = next();
  {
    std::lock_guard<std::mutex> lock(loopback_mu_);
    loopback_connections_.emplace(h, std::move(loop));
  }
  // Both sides must be visible to other programs under their names.
  auto listed = [](const std::vector<PortInfo>& ports, const PortId& id, const std::string& n) {
    for (const auto& p : ports) {
      if (p.id == id && (p.name == n || p.name.ends_with(": " + n))) return true;
    }
    return false;
  };
  std::optional<BackendError> missing;
  if (!listed(input_ports(), src_id, src_name)) {
    missing = BackendError::PortNotFound(src_name);
  } else if (!listed(output_ports(), dest_id, dest_name)) {
    missing = BackendError::PortNotFound(dest_name);
  }
  if (missing) {
    std::unique_ptr<Loopback> gone;
    std::lock_guard<std::mutex> lock(loopback_mu_);
    auto it = loopback_connections_.find(h);
    if (it != loopback_connections_.end()) {
      gone = std::move(it->second);
      loopback_connections_.erase(it);
    }
    return Err(*missing);
  }
  {
    std::lock_guard<std::mutex> lock(loopback_handles_mu_);
    loopback_handles_[src_id] = {h};
  }
  return std::make_pair(src_id, dest_id);
}

BackendResult<void> AlsaBackend::remove_loopback(const PortId& src_id) {
  std::vector<Handle> handles;
  {
    std::lock_guard<std::mutex> lock(loopback_handles_mu_);
    auto it = loopback_handles_.find(src_id);
    if (it == loopback_handles_.end()) return Err(BackendError::PortNotFound(src_id));
    handles = std::move(it->second);
    loopback_handles_.erase(it);
  }
  std::scoped_lock<std::mutex> in_lock(input_mu_);
  std::scoped_lock<std::mutex> out_lock(output_mu_);
  std::scoped_lock<std::mutex> loop_lock(loopback_mu_);
  for (Handle h : handles) {
    input_connections_.erase(h);
    output_connections_.erase(h);
    loopback_connections_.erase(h);
  }
  return {};
}

// ---- the clock generator

BackendResult<void> AlsaBackend::start_clock(const PortId& port, uint32_t tenths, bool resume) {
  ReadingClient* rc = control();
  if (!rc) return Err(backend(kNoSequencer));
  if (!find_port(rc->seq.get(), Direction::Writable, port)) {
    return Err(BackendError::PortNotFound(port));
  }
  std::lock_guard<std::mutex> lock(clock_mu_);
  clock_gone_.clear();
  if (clock_) {
    // Another port hears that its clock stopped; the same port hears Start
    // or Continue again.
    clock_->halt(clock_->target_id != port);
    clock_.reset();
  }
  auto gen = std::make_unique<ClockGenerator>();
  gen->target_id = port;
  gen->tenths = tenths;
  gen->seq = open_client(sequencer_, false);
  if (!gen->seq) return Err(backend(kNoSequencer));
  snd_seq_t* s = gen->seq.get();
  alsa_ok(snd_seq_set_client_pool_output(s, kClockPoolEvents), "snd_seq_set_client_pool_output");
  snd_seq_addr_t target;
  if (!parse_addr(port, &target)) return Err(backend(kInvalidPort));
  gen->port = snd_seq_create_simple_port(s, kClockPortName, SND_SEQ_PORT_CAP_READ,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                             SND_SEQ_PORT_TYPE_APPLICATION);
  if (!alsa_ok(gen->port, "snd_seq_create_simple_port")) {
    gen->port = -1;
    return Err(backend(kNoOutputPort));
  }
  const int q = snd_seq_alloc_named_queue(s, "qvr-clock-queue");
  if (!alsa_ok(q, "snd_seq_alloc_named_queue")) return Err(backend(kNoClockQueue));
  gen->queue = q;
  snd_seq_queue_tempo_t* tempo;
  snd_seq_queue_tempo_alloca(&tempo);
  snd_seq_queue_tempo_set_tempo(tempo, tempo_us(tenths));
  snd_seq_queue_tempo_set_ppq(tempo, kClockPpq);
  if (!alsa_ok(snd_seq_set_queue_tempo(s, q, tempo), "snd_seq_set_queue_tempo")) {
    return Err(backend(kNoClockQueue));
  }
  if (!alsa_ok(snd_seq_connect_to(s, gen->port, target.client, target.port),
               "snd_seq_connect_to")) {
    return Err(backend(kNoOutputSubscription));
  }
  if (!gen->begin(resume)) return Err(backend(kSendFailed));
  ClockGenerator* g = gen.get();
  try {
    gen->thread = std::thread([g] { g->run(); });
  } catch (const std::system_error&) {
    return Err(backend(kNoThread));
  }
  clock_ = std::move(gen);
  return {};
}

ClockStatus AlsaBackend::clock_status() {
  ReadingClient* rc = control();
  std::unique_ptr<ClockGenerator> gone;
  ClockStatus status;
  {
    std::lock_guard<std::mutex> lock(clock_mu_);
    if (clock_ && rc) {
      snd_seq_addr_t target;
      snd_seq_port_info_t* info;
      snd_seq_port_info_alloca(&info);
      if (!parse_addr(clock_->target_id, &target) ||
          snd_seq_get_any_port_info(rc->seq.get(), target.client, target.port, info) < 0) {
        clock_gone_ = clock_->target_id;
        gone.swap(clock_);
      }
    }
    status.gone = clock_gone_;
    if (clock_) {
      status.running = true;
      status.port = clock_->target_id;
      std::lock_guard<std::mutex> gen(clock_->mu);
      status.tenths = clock_->tenths;
    }
  }
  if (gone) gone->halt(false);  // nobody to tell it stopped
  return status;
}

BackendResult<void> AlsaBackend::stop_clock() {
  std::unique_ptr<ClockGenerator> gen;
  {
    std::lock_guard<std::mutex> lock(clock_mu_);
    gen.swap(clock_);
  }
  if (gen) gen->halt(true);
  return {};
}

BackendResult<void> AlsaBackend::set_clock_tempo(uint32_t tenths) {
  std::lock_guard<std::mutex> lock(clock_mu_);
  if (!clock_) return Err(backend(kClockNotRunning));
  if (!clock_->set_tempo(tenths)) return Err(backend(kSendFailed));
  return {};
}

}  // namespace qvr
