// Helpers for tests and benchmarks against a real ALSA sequencer: a peer
// client that sends raw sequencer events, background alsa-utils processes
// with their output in a file, and counters of threads, fds and clients.
#pragma once

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/src/alsa_backend.h"
#include "backend/src/ingest_channel.h"

namespace qvr::test {

inline bool have_sequencer() {
  return access("/dev/snd/seq", R_OK | W_OK) == 0;
}

inline size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
inline size_t thread_count() {
  return count_entries("/proc/self/task");
}
// The thread count once it has come down to `expected`, or what it is after
// two seconds. A joined thread has finished, but the kernel may list it in
// /proc/self/task a moment longer on a loaded machine.
inline size_t thread_count_settled(size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t fd_count() {
  return count_entries("/proc/self/fd");
}
// Thread ids of this process.
inline std::vector<std::string> task_ids() {
  std::vector<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}
// Voluntary plus involuntary context switches of the task in `dir`.
inline uint64_t context_switches(const std::string& dir) {
  std::istringstream status(read_file(dir + "/status"));
  uint64_t n = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:")) {
      n += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// The first diagnostic line opens the process's own non-blocking way to
// standard error, once; tests that count descriptors make that happen first.
inline void warm_diagnostics() {
  (void)AlsaBackend("qvr_no_such_sequencer").input_ports();
}


// Number of sequencer clients named `name`, from /proc/asound/seq/clients.
inline int clients_named(const std::string& name) {
  const std::string text = read_file("/proc/asound/seq/clients");
  const std::string needle = ": \"" + name + "\"";
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Runs a command through the shell and returns its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Waits until pred() holds or the timeout passes; returns pred().
inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Collects messages from a channel until `n` have arrived or the timeout passes.
inline std::vector<Bytes> collect(IngestChannel& ch, size_t n,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<Bytes> got;
  wait_for(
      [&] {
        for (auto& m : ch.drain()) got.push_back(std::move(m.bytes));
        return got.size() >= n;
      },
      timeout);
  return got;
}

// A program running in the background with stdout and stderr in a file.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/qvr-bg-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fd);
  }
  ~Background() {
    stop();
    unlink(path_.c_str());
  }
  std::string output() const { return read_file(path_); }
  bool wait_output(const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return wait_for([&] { return output().find(needle) != std::string::npos; }, timeout);
  }
  // Stops the program (SIGTERM) and returns its CPU time in seconds.
  double stop() {
    if (pid_ <= 0) return cpu_;
    kill(pid_, SIGTERM);
    int status = 0;
    struct rusage ru {};
    wait4(pid_, &status, 0, &ru);
    pid_ = -1;
    cpu_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return cpu_;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  double cpu_ = 0;
};

// A sequencer client of the test with one readable port; sends events
// directly to a given port, without subscription.
class Peer {
 public:
  // The peer's port 0 has capabilities `caps` (by default a source others
  // can subscribe to).
  explicit Peer(const char* name = "qvr-test-peer",
                unsigned caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                SND_SEQ_PORT_CAP_WRITE) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
      throw std::runtime_error("peer: snd_seq_open failed");
    }
    snd_seq_set_client_name(seq_, name);
    port_ = snd_seq_create_simple_port(
        seq_, "out", caps, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_midi_event_new(256, &enc_);
  }
  ~Peer() {
    snd_midi_event_free(enc_);
    snd_seq_close(seq_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  snd_seq_t* seq() const { return seq_; }
  int client() const { return snd_seq_client_id(seq_); }

  static snd_seq_addr_t addr(const std::string& id) {
    snd_seq_addr_t a{};
    if (snd_seq_parse_address(nullptr, &a, id.c_str()) < 0)
      throw std::runtime_error("bad id " + id);
    return a;
  }

  // Sends one MIDI message (encoded by ALSA's own coder) to `dest`.
  void send(const std::string& dest, const Bytes& bytes) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_midi_event_reset_encode(enc_);
    if (bytes.size() > 256) snd_midi_event_resize_buffer(enc_, bytes.size());
    snd_midi_event_encode(enc_, bytes.data(), static_cast<long>(bytes.size()), &ev);
    if (ev.type == SND_SEQ_EVENT_NONE) throw std::runtime_error("peer: not a MIDI message");
    output(dest, ev);
  }
  // Sends one SysEx chunk as a variable-length event, as drivers do with
  // long messages.
  void send_sysex_chunk(const std::string& dest, const Bytes& chunk) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(chunk.size()),
                         const_cast<uint8_t*>(chunk.data()));
    output(dest, ev);
  }
  // Sends one MIDI message to every port subscribed to the peer's port.
  void send_to_subscribers(const Bytes& bytes) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_midi_event_reset_encode(enc_);
    snd_midi_event_encode(enc_, bytes.data(), static_cast<long>(bytes.size()), &ev);
    if (ev.type == SND_SEQ_EVENT_NONE) throw std::runtime_error("peer: not a MIDI message");
    snd_seq_ev_set_source(&ev, port_);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    const int rc = snd_seq_event_output_direct(seq_, &ev);
    if (rc < 0) throw std::runtime_error(std::string("peer: send failed: ") + snd_strerror(rc));
  }
  int output(const std::string& dest, snd_seq_event_t& ev) {
    const snd_seq_addr_t a = addr(dest);
    snd_seq_ev_set_source(&ev, port_);
    snd_seq_ev_set_dest(&ev, a.client, a.port);
    snd_seq_ev_set_direct(&ev);
    const int rc = snd_seq_event_output_direct(seq_, &ev);
    if (rc < 0) throw std::runtime_error(std::string("peer: send failed: ") + snd_strerror(rc));
    return rc;
  }

 private:
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  snd_midi_event_t* enc_ = nullptr;
};

// A standard MIDI file (format 0, one track, 96 ticks a quarter note at 120
// beats a minute) of the given messages, each `ticks` after the previous one.
// A message beginning with F0 is written as a SysEx event; any other is
// written as it is (an F7 event is given with its F7 and length).
inline std::string write_midi_file(const std::vector<Bytes>& messages, uint32_t ticks = 1) {
  auto varlen = [](std::vector<uint8_t>& out, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while ((v >>= 7) != 0) tmp[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(tmp[--n]);
  };
  std::vector<uint8_t> track;
  for (const auto& m : messages) {
    varlen(track, ticks);
    if (m[0] == 0xF0) {
      track.push_back(0xF0);
      varlen(track, static_cast<uint32_t>(m.size() - 1));
      track.insert(track.end(), m.begin() + 1, m.end());
    } else {
      track.insert(track.end(), m.begin(), m.end());
    }
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0,  0,   0,   6,   0,
                               0,   0,   1,   0,   96, 'M', 'T', 'r', 'k'};
  const uint32_t len = static_cast<uint32_t>(track.size());
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(len >> shift));
  file.insert(file.end(), track.begin(), track.end());
  char tmpl[] = "/tmp/qvr-test-XXXXXX.mid";
  const int fd = mkstemps(tmpl, 4);
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    throw std::runtime_error("write failed");
  }
  close(fd);
  return tmpl;
}

inline std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", x);
    s += buf;
  }
  return s;
}

}  // namespace qvr::test
