// IngestChannel, the bounded hand-over ring of raw MIDI messages
// between a backend reader thread (producer) and an engine capture thread
// (consumer). Header-only.
//
// Copying an IngestChannel copies the handle, not the ring: all copies push
// into and drain the same ring, which lives as long as the last handle. Every
// operation takes the channel's own mutex for its whole duration and no other
// lock; recv_timeout never holds it while sleeping. The channel polls: pushes
// never wake a waiting consumer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/src/event.h"
#include "engine/src/ring.h"

namespace qvr {

class IngestChannel {
 public:
  // Pause between polls of recv_timeout, and the grace period after the first
  // non-empty drain that lets a burst still arriving travel in the same batch.
  static constexpr std::chrono::microseconds kPollInterval{500};

  // A channel with an empty ring of that capacity. A capacity of 0 stops the
  // program with "capacity must be > 0".
  explicit IngestChannel(size_t capacity) : inner_(std::make_shared<Inner>(capacity)) {}

  // Locks the ring and pushes the message (moved in). Never blocks on the
  // consumer; a full ring overwrites its oldest message and counts the loss.
  void push(Bytes message) {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    inner_->ring.push(std::move(message));
  }

  // Locks the ring and drains it; an empty list when nothing is stored.
  std::vector<Bytes> drain() {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->ring.drain();
  }

  // Waits up to `timeout` for the first messages, then returns a batch; an
  // empty list means the timeout passed without input.
  std::vector<Bytes> recv_timeout(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<Bytes> batch = drain();
      if (!batch.empty()) {
        std::this_thread::sleep_for(kPollInterval);
        std::lock_guard<std::mutex> lock(inner_->mutex);
        inner_->ring.drain_into(batch);
        return batch;
      }
      if (std::chrono::steady_clock::now() >= deadline) return batch;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // Cumulative number of messages lost because the ring was full; never reset.
  uint64_t overflow_count() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->ring.overflow();
  }

  size_t capacity() const { return inner_->capacity; }

  // Whether two handles share one ring.
  bool same_channel(const IngestChannel& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    explicit Inner(size_t cap) : capacity(cap), ring(cap) {}
    const size_t capacity;
    mutable std::mutex mutex;
    RingBuffer<Bytes> ring;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace qvr
