// What changed in the engine since its caller last asked: new events, ports
// or clients that came or went, routes, held notes. Each change sets its bit;
// the first bit set after a take also makes an eventfd readable, so a caller
// that watches the descriptor sleeps until something is new and then takes
// every bit in one go. Changes that arrive while bits are pending cost one
// atomic operation and no system call.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace qvr {

// The bits of a notice; their values are part of the call protocol.
enum NoticeBits : uint32_t {
  kNoticeEvents = 1u << 0,  // events were recorded or the history was cleared
  kNoticePorts = 1u << 1,   // a port or client appeared, changed or went away
  kNoticeRoutes = 1u << 2,  // the route table changed
  kNoticeNotes = 1u << 3,   // the held notes may have changed
};
inline constexpr uint32_t kNoticeAll = kNoticeEvents | kNoticePorts | kNoticeRoutes | kNoticeNotes;

class NoticeBoard {
 public:
  NoticeBoard() = default;
  NoticeBoard(const NoticeBoard&) = delete;
  NoticeBoard& operator=(const NoticeBoard&) = delete;
  ~NoticeBoard() {
    const int fd = fd_.load();
    if (fd >= 0) ::close(fd);
  }

  // Sets `bits`; writes the descriptor when nothing was pending before.
  void raise(uint32_t bits) {
    if (bits == 0) return;
    const uint32_t before = pending_.fetch_or(bits, std::memory_order_acq_rel);
    if (before != 0) return;  // the descriptor is readable already
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t w;
    do {
      w = ::write(fd, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
  }

  // Every bit set since the last take, cleared. The descriptor is read by
  // its watcher, not here: a watcher reads it before taking, so a raise
  // between the two leaves it readable for one more (empty) wake rather than
  // losing a change.
  uint32_t take() { return pending_.exchange(0, std::memory_order_acq_rel); }

  // Bits pending now (tests).
  uint32_t pending() const { return pending_.load(std::memory_order_acquire); }

  // The eventfd (non-blocking, close-on-exec), created on first use; -1 when
  // none can be created. Bits pending at creation make it readable at once.
  int fd() {
    std::lock_guard<std::mutex> lock(create_mu_);
    int fd = fd_.load();
    if (fd >= 0) return fd;
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    fd_.store(fd, std::memory_order_release);
    // A raise before the store found no descriptor to write: what it left
    // pending makes the new one readable now (a spare wake is harmless).
    if (pending_.load(std::memory_order_acquire) != 0) {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
    return fd;
  }

 private:
  std::atomic<uint32_t> pending_{0};
  std::atomic<int> fd_{-1};
  std::mutex create_mu_;
};

}  // namespace qvr
