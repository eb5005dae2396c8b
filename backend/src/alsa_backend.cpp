// AlsaBackend: listings, input and output connections, sending, published
// sources and loopbacks on the ALSA sequencer.
//
// Every listing, connection and virtual port opens a sequencer client of its
// own named "MIDI Velmora". Input connections and loopbacks each run one reader
// thread that sleeps in poll() on the client's descriptors and a wake-up pipe;
// closing writes one byte to the pipe and joins the thread before any port of
// the connection is deleted.
#include "backend/src/alsa_backend.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace qvr {

namespace {

constexpr const char* kClientName = "MIDI Velmora";
constexpr const char* kCapturePortName = "qvr-capture";
constexpr const char* kSendPortName = "qvr-send";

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

constexpr size_t kEncoderSize = 32;
constexpr size_t kDecodeBufferSize = 12;
// Receiving clients get the kernel's largest input pool and a read buffer to
// match, so that bursts and SysEx messages of tens of kilobytes are not
// dropped by the kernel before the reader thread sees them.
constexpr size_t kInputPoolEvents = 2000;
constexpr size_t kInputBufferBytes = 128 * 1024;

// The one checker every libasound call goes through: a negative return is a
// failure, kept with the step's name and snd_strerror, and written to
// standard error as a diagnostic.
std::mutex g_failure_mu;
std::string g_last_failure;

bool alsa_ok(int rc, const char* step) {
  if (rc >= 0) return true;
  std::string text = std::string(step) + ": " + snd_strerror(rc);
  std::fprintf(stderr, "midivelmora: ALSA %s\n", text.c_str());
  std::lock_guard<std::mutex> lock(g_failure_mu);
  g_last_failure = std::move(text);
  return false;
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

// ---- clients

struct SeqCloser {
  void operator()(snd_seq_t* seq) const { alsa_ok(snd_seq_close(seq), "snd_seq_close"); }
};
using SeqPtr = std::unique_ptr<snd_seq_t, SeqCloser>;

struct EncoderFree {
  void operator()(snd_midi_event_t* e) const { snd_midi_event_free(e); }
};
using EncoderPtr = std::unique_ptr<snd_midi_event_t, EncoderFree>;

// A non-blocking client named "MIDI Velmora"; reading clients are duplex.
SeqPtr open_client(const std::string& sequencer, bool reading) {
  snd_seq_t* seq = nullptr;
  if (!alsa_ok(snd_seq_open(&seq, sequencer.c_str(),
                            reading ? SND_SEQ_OPEN_DUPLEX : SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK),
               "snd_seq_open")) {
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
    alsa_ok(snd_seq_drain_output(seq.get()), "snd_seq_drain_output");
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

// Where a reader thread hands complete messages. batch_done() is called
// each time the thread has taken everything that was pending, before it goes
// back to sleep.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void message(Bytes&& msg) = 0;
  virtual void batch_done() {}
};
using Handler = std::unique_ptr<Sink>;

// Turns sequencer events back into MIDI bytes: SysEx chunks are joined into
// one F0..F7 message, everything else is decoded with its status byte.
class Assembler {
 public:
  explicit Assembler(Sink& sink) : sink_(sink) {
    snd_midi_event_t* dec = nullptr;
    if (alsa_ok(snd_midi_event_new(0, &dec), "snd_midi_event_new")) {
      decoder_.reset(dec);
      snd_midi_event_no_status(dec, 1);
    }
  }

  void feed(const snd_seq_event_t* ev) {
    switch (ev->type) {
      case SND_SEQ_EVENT_SYSEX: {
        const auto* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
        const size_t len = ev->data.ext.len;
        if (len == 0 || p == nullptr) return;
        // A new F0 while a message is still open: the open one was cut off.
        // It is handed on as it is rather than lost.
        if (p[0] == 0xF0 && !sysex_.empty()) flush_sysex();
        sysex_.insert(sysex_.end(), p, p + len);
        if (sysex_.back() == 0xF7) flush_sysex();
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
    // Real-time bytes may legally fall inside a SysEx message; anything else
    // ends an unfinished one, which is handed on first to keep the order.
    if (!sysex_.empty() && buf[0] < 0xF8) flush_sysex();
    sink_.message(Bytes(buf, buf + n));
  }

 private:
  void flush_sysex() {
    Bytes msg;
    msg.swap(sysex_);
    sink_.message(std::move(msg));
  }

  Sink& sink_;
  EncoderPtr decoder_;
  Bytes sysex_;
};

// The reading side of an input connection or a loopback: a duplex client with
// its own writable port on a running queue, a wake-up pipe and the thread.
struct Receiver {
  SeqPtr seq;
  int queue = -1;
  int port = -1;
  bool queue_started = false;
  std::optional<snd_seq_addr_t> subscribed_from;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Receiver() { close(); }

  // Stops the thread first, then releases subscription, queue, port, client.
  void close() {
    if (thread.joinable()) {
      const char byte = 1;
      ssize_t w;
      do {
        w = ::write(wake[1], &byte, 1);
      } while (w < 0 && errno == EINTR);
      thread.join();
    }
    if (seq) {
      if (subscribed_from) {
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(seq.get())),
                            static_cast<unsigned char>(port)};
        snd_seq_port_subscribe_set_sender(sub, &*subscribed_from);
        snd_seq_port_subscribe_set_dest(sub, &dest);
        alsa_ok(snd_seq_unsubscribe_port(seq.get(), sub), "snd_seq_unsubscribe_port");
        subscribed_from.reset();
      }
      if (queue >= 0) {
        if (queue_started) {
          alsa_ok(snd_seq_control_queue(seq.get(), queue, SND_SEQ_EVENT_STOP, 0, nullptr),
                  "snd_seq_control_queue(STOP)");
          alsa_ok(snd_seq_drain_output(seq.get()), "snd_seq_drain_output");
        }
        alsa_ok(snd_seq_free_queue(seq.get(), queue), "snd_seq_free_queue");
        queue = -1;
      }
      if (port >= 0) alsa_ok(snd_seq_delete_simple_port(seq.get(), port), "snd_seq_delete_port");
      port = -1;
      seq.reset();
    }
    for (int& fd : wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

void reader_loop(snd_seq_t* seq, int wake_fd, Handler handler, const std::string& label) {
  // A dead reader of standard error must not kill the process from here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Assembler assembler(*handler);
  const int n = snd_seq_poll_descriptors_count(seq, POLLIN);
  std::vector<pollfd> fds(static_cast<size_t>(n > 0 ? n : 0) + 1);
  int got = n > 0 ? snd_seq_poll_descriptors(seq, fds.data(), n, POLLIN) : 0;
  if (!alsa_ok(got, "snd_seq_poll_descriptors")) got = 0;
  const size_t wake_index = static_cast<size_t>(got);
  fds.resize(wake_index + 1);
  fds[wake_index] = pollfd{wake_fd, POLLIN, 0};

  auto woken = [&](int timeout_ms) {
    pollfd p{wake_fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  };

  for (;;) {
    const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "midivelmora: %s: poll failed: %s\n", label.c_str(),
                   std::strerror(errno));
      // Without poll there is nothing to wait on; wait for the stop request.
      while (!woken(-1)) {
      }
      break;
    }
    if (fds[wake_index].revents != 0) break;
    // Take what the sequencer has (one read fills the input buffer), then
    // everything still buffered; what arrives meanwhile wakes poll again.
    unsigned handled = 0;
    do {
      snd_seq_event_t* ev = nullptr;
      const int rc = snd_seq_event_input(seq, &ev);
      if (rc < 0) {
        // -EAGAIN: nothing left. -ENOSPC: the kernel's queue overflowed and
        // dropped events; reading resumes with the next one.
        if (rc == -ENOSPC) {
          std::fprintf(stderr, "midivelmora: %s: input overrun, messages were lost\n",
                       label.c_str());
        }
        break;
      }
      if (ev != nullptr) assembler.feed(ev);
      // Under a flood the queue never empties: look at the stop request now
      // and then so that closing is never held up.
      if (++handled % 256 == 0 && woken(0)) goto stop;
    } while (snd_seq_event_input_pending(seq, 0) > 0);
    handler->batch_done();
  }
stop:
  handler->batch_done();
  char byte;
  while (::read(wake_fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Opens a reading client with a writable port `name` on a running queue,
// subscribed from `source` when given, and starts its reader thread.
BackendResult<std::unique_ptr<Receiver>> open_receiver(SeqPtr seq, const std::string& name,
                                                       std::optional<snd_seq_addr_t> source,
                                                       Handler handler, const std::string& label) {
  auto r = std::make_unique<Receiver>();
  r->seq = std::move(seq);
  snd_seq_t* s = r->seq.get();

  if (::pipe2(r->wake, O_CLOEXEC) != 0) {
    r->wake[0] = r->wake[1] = -1;
    alsa_ok(-errno, "pipe2");
    return Err(backend(kNoPipe));
  }

  r->queue = snd_seq_alloc_named_queue(s, "qvr-capture-queue");
  if (!alsa_ok(r->queue, "snd_seq_alloc_named_queue")) {
    r->queue = -1;
    return Err(backend(kNoInputPort));
  }
  snd_seq_queue_tempo_t* tempo;
  snd_seq_queue_tempo_alloca(&tempo);
  snd_seq_queue_tempo_set_tempo(tempo, 600000);
  snd_seq_queue_tempo_set_ppq(tempo, 240);
  alsa_ok(snd_seq_set_queue_tempo(s, r->queue, tempo), "snd_seq_set_queue_tempo");

  if (source) {
    snd_seq_port_info_t* src_info;
    snd_seq_port_info_alloca(&src_info);
    if (!alsa_ok(snd_seq_get_any_port_info(s, source->client, source->port, src_info),
                 "snd_seq_get_any_port_info")) {
      return Err(backend(kInvalidPort));
    }
  }

  snd_seq_port_info_t* pinfo;
  snd_seq_port_info_alloca(&pinfo);
  snd_seq_port_info_set_name(pinfo, name.c_str());
  snd_seq_port_info_set_capability(pinfo, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
  snd_seq_port_info_set_type(pinfo, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_port_info_set_midi_channels(pinfo, 16);
  snd_seq_port_info_set_timestamping(pinfo, 1);
  snd_seq_port_info_set_timestamp_real(pinfo, 1);
  snd_seq_port_info_set_timestamp_queue(pinfo, r->queue);
  if (!alsa_ok(snd_seq_create_port(s, pinfo), "snd_seq_create_port")) {
    return Err(backend(kNoInputPort));
  }
  r->port = snd_seq_port_info_get_port(pinfo);

  if (source) {
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(s)),
                        static_cast<unsigned char>(r->port)};
    snd_seq_port_subscribe_set_sender(sub, &*source);
    snd_seq_port_subscribe_set_dest(sub, &dest);
    if (!alsa_ok(snd_seq_subscribe_port(s, sub), "snd_seq_subscribe_port")) {
      return Err(backend(kNoInputSubscription));
    }
    r->subscribed_from = source;
  }

  if (alsa_ok(snd_seq_control_queue(s, r->queue, SND_SEQ_EVENT_START, 0, nullptr),
              "snd_seq_control_queue(START)")) {
    r->queue_started = true;
  }
  alsa_ok(snd_seq_drain_output(s), "snd_seq_drain_output");

  try {
    r->thread = std::thread([s, fd = r->wake[0], handler = std::move(handler), label]() mutable {
      pthread_setname_np(pthread_self(), "qvr-seq-reader");
      reader_loop(s, fd, std::move(handler), label);
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "midivelmora: ALSA std::thread: %s\n", e.what());
    return Err(backend(kNoThread));
  }
  return r;
}

// An input connection's sink: every message goes into the ingest channel at
// once; the diagnostic line per message ("<label>: <n> bytes") is collected
// and written to standard error once per batch, so that a burst costs one
// write instead of one per message.
class CaptureSink final : public Sink {
 public:
  CaptureSink(IngestChannel channel, std::string label)
      : channel_(std::move(channel)), prefix_("midivelmora: " + std::move(label) + ": ") {}
  ~CaptureSink() override { batch_done(); }

  void message(Bytes&& msg) override {
    char num[24];
    const auto res = std::to_chars(num, num + sizeof num, msg.size());
    diag_ += prefix_;
    diag_.append(num, res.ptr);
    diag_ += " bytes\n";
    channel_.push(std::move(msg));
    if (diag_.size() >= kDiagFlushBytes) batch_done();
  }

  void batch_done() override {
    size_t off = 0;
    while (off < diag_.size()) {
      const ssize_t w = ::write(STDERR_FILENO, diag_.data() + off, diag_.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // a diagnostic is not worth blocking or failing over
      off += static_cast<size_t>(w);
    }
    diag_.clear();
  }

 private:
  static constexpr size_t kDiagFlushBytes = 16 * 1024;
  IngestChannel channel_;
  std::string prefix_;
  std::string diag_;
};

// A loopback's sink: every message goes out of the loopback's source side
// unchanged; a failed send is dropped, the next message is tried anew.
class ForwardSink final : public Sink {
 public:
  explicit ForwardSink(Sender* out) : out_(out) {}
  void message(Bytes&& msg) override { (void)out_->send(msg); }

 private:
  Sender* out_;
};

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
         name.starts_with("MIDI Velmora") || name.starts_with("loopMIDI");
}

std::string alsa_last_failure() {
  std::lock_guard<std::mutex> lock(g_failure_mu);
  return g_last_failure;
}

// ---- connection types

struct AlsaBackend::InputConnection {
  std::unique_ptr<Receiver> receiver;
};

struct AlsaBackend::OutputConnection {
  std::unique_ptr<Sender> sender;
  std::optional<snd_seq_addr_t> subscribed_to;

  ~OutputConnection() {
    if (!sender || !sender->seq) return;
    if (subscribed_to) {
      snd_seq_port_subscribe_t* sub;
      snd_seq_port_subscribe_alloca(&sub);
      snd_seq_addr_t own{static_cast<unsigned char>(snd_seq_client_id(sender->seq.get())),
                         static_cast<unsigned char>(sender->port)};
      snd_seq_port_subscribe_set_sender(sub, &own);
      snd_seq_port_subscribe_set_dest(sub, &*subscribed_to);
      alsa_ok(snd_seq_unsubscribe_port(sender->seq.get(), sub), "snd_seq_unsubscribe_port");
    }
    if (sender->port >= 0) {
      alsa_ok(snd_seq_delete_simple_port(sender->seq.get(), sender->port), "snd_seq_delete_port");
    }
  }
};

struct AlsaBackend::Loopback {
  // Declared so that the receiver (and its thread, which sends through
  // `sender`) goes first.
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Receiver> receiver;

  ~Loopback() {
    receiver.reset();
    if (sender && sender->seq && sender->port >= 0) {
      alsa_ok(snd_seq_delete_simple_port(sender->seq.get(), sender->port), "snd_seq_delete_port");
    }
  }
};

// ---- AlsaBackend

AlsaBackend::AlsaBackend(std::string sequencer) : sequencer_(std::move(sequencer)) {}

AlsaBackend::~AlsaBackend() {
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
}

Handle AlsaBackend::next() {
  return next_handle_.fetch_add(1);
}

std::vector<PortInfo> AlsaBackend::input_ports() {
  SeqPtr seq = open_client(sequencer_, false);
  if (!seq) return {};
  return list_ports(seq.get(), Direction::Readable);
}

std::vector<PortInfo> AlsaBackend::output_ports() {
  std::vector<PortInfo> out;
  if (SeqPtr seq = open_client(sequencer_, false)) out = list_ports(seq.get(), Direction::Writable);
  std::lock_guard<std::mutex> lock(published_mu_);
  for (const auto& [id, name] : published_sources_) out.push_back(PortInfo{id, name, true});
  return out;
}

BackendResult<Handle> AlsaBackend::connect_input(const PortId& port, IngestChannel channel) {
  SeqPtr seq = open_client(sequencer_, true);
  if (!seq) return Err(backend(kNoSequencer));
  if (!find_port(seq.get(), Direction::Readable, port)) {
    return Err(BackendError::PortNotFound(port));
  }
  snd_seq_addr_t source;
  if (!parse_addr(port, &source)) return Err(backend(kInvalidPort));

  const std::string label = "input from " + port;
  Handler handler = std::make_unique<CaptureSink>(std::move(channel), label);
  auto receiver =
      open_receiver(std::move(seq), kCapturePortName, source, std::move(handler), label);
  if (!receiver) return Err(receiver.error());

  auto conn = std::make_unique<InputConnection>();
  conn->receiver = std::move(receiver).value();
  const Handle h = next();
  std::lock_guard<std::mutex> lock(input_mu_);
  input_connections_.emplace(h, std::move(conn));
  return h;
}

BackendResult<Handle> AlsaBackend::connect_output(const PortId& port) {
  auto conn = std::make_unique<OutputConnection>();
  conn->sender = std::make_unique<Sender>();
  Sender& s = *conn->sender;
  s.seq = open_client(sequencer_, false);
  if (!s.seq) return Err(backend(kNoSequencer));
  if (!find_port(s.seq.get(), Direction::Writable, port)) {
    return Err(BackendError::PortNotFound(port));
  }
  snd_seq_addr_t target;
  snd_seq_port_info_t* tinfo;
  snd_seq_port_info_alloca(&tinfo);
  if (!parse_addr(port, &target) ||
      !alsa_ok(snd_seq_get_any_port_info(s.seq.get(), target.client, target.port, tinfo),
               "snd_seq_get_any_port_info")) {
    return Err(backend(kInvalidPort));
  }
  s.port = snd_seq_create_simple_port(
      s.seq.get(), kSendPortName, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (!alsa_ok(s.port, "snd_seq_create_simple_port")) {
    s.port = -1;
    return Err(backend(kNoOutputPort));
  }
  snd_seq_port_subscribe_t* sub;
  snd_seq_port_subscribe_alloca(&sub);
  snd_seq_addr_t own{static_cast<unsigned char>(snd_seq_client_id(s.seq.get())),
                     static_cast<unsigned char>(s.port)};
  snd_seq_port_subscribe_set_sender(sub, &own);
  snd_seq_port_subscribe_set_dest(sub, &target);
  snd_seq_port_subscribe_set_time_update(sub, 1);
  snd_seq_port_subscribe_set_time_real(sub, 1);
  if (!alsa_ok(snd_seq_subscribe_port(s.seq.get(), sub), "snd_seq_subscribe_port")) {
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
  std::unique_ptr<InputConnection> conn;
  {
    std::lock_guard<std::mutex> lock(input_mu_);
    auto it = input_connections_.find(handle);
    if (it == input_connections_.end())
      return Err(BackendError::PortNotFound(std::to_string(handle)));
    conn = std::move(it->second);
    input_connections_.erase(it);
  }
  conn.reset();  // wakes and joins the reader, then deletes port and client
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
    auto connected = connect_output(port);
    if (!connected) return Err(connected.error());
    handle = find_handle();
    if (!handle) return Err(BackendError::PortNotFound(port));
  }
  std::lock_guard<std::mutex> lock(output_mu_);
  auto it = output_connections_.find(*handle);
  if (it == output_connections_.end()) return Err(BackendError::PortNotFound(port));
  return it->second->sender->send(bytes);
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

  SeqPtr seq = open_client(sequencer_, true);
  if (!seq) return Err(backend(kNoSequencer));
  const int dest_client = snd_seq_client_id(seq.get());
  Sender* out = loop->sender.get();
  Handler forward = std::make_unique<ForwardSink>(out);
  auto receiver = open_receiver(std::move(seq), dest_name, std::nullopt, std::move(forward),
                                "loopback " + name);
  if (!receiver) return Err(receiver.error());
  loop->receiver = std::move(receiver).value();
  const PortId dest_id = port_id(dest_client, loop->receiver->port);

  // Both sides must be visible to other programs under their names.
  auto listed = [](const std::vector<PortInfo>& ports, const PortId& id, const std::string& n) {
    for (const auto& p : ports) {
      if (p.id == id && (p.name == n || p.name.ends_with(": " + n))) return true;
    }
    return false;
  };
  if (!listed(input_ports(), src_id, src_name)) return Err(BackendError::PortNotFound(src_name));
  if (!listed(output_ports(), dest_id, dest_name)) {
    return Err(BackendError::PortNotFound(dest_name));
  }

  const Handle h = next();
  {
    std::lock_guard<std::mutex> lock(loopback_mu_);
    loopback_connections_.emplace(h, std::move(loop));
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

}  // namespace qvr
