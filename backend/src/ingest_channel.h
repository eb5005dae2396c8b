// IngestChannel, the bounded hand-over ring of raw MIDI messages between the
// backend's reader thread (producer) and the engine (consumer). Header-only.
//
// Copying an IngestChannel copies the handle, not the ring: all copies push
// into and drain the same ring, which lives as long as the last handle. Every
// operation takes the channel's own mutex for its whole duration; no other
// lock is taken while it is held.
//
// The consumer sleeps until something happens: a push wakes a waiting
// consumer, and so does close(), the stop signal folded into the channel.
// Nothing polls. A closed channel accepts nothing more.
//
// A direct consumer may be installed before the channel is handed to a
// producer: offer() gives it a run of messages first, and only when it cannot
// take them at once (the engine is busy) are they pushed into the ring for
// the waiting consumer thread. That keeps a thread hand-off off the path of
// every message while the producer still never waits for the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/src/event.h"
#include "engine/src/ring.h"

namespace qvr {

// Nanoseconds since the Unix epoch now, 0 if the clock reads earlier.
inline Nanos epoch_now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? Nanos{0} : static_cast<Nanos>(ns);
}

class IngestChannel {
 public:
  // Takes a run of offered messages (moving out of the vector what it keeps)
  // and returns true, or returns false when it cannot take them now. It must
  // take them through take_with() so that older messages still in the ring
  // come first.
  using DirectConsumer = std::function<bool(IngestChannel&, std::vector<RawMessage>&)>;

  // A channel with an empty ring of that capacity. A capacity of 0 stops the
  // program with "capacity must be > 0".
  explicit IngestChannel(size_t capacity) : inner_(std::make_shared<Inner>(capacity)) {}

  // ---- Producer.

  // Pushes the message (moved in) and wakes a waiting consumer. Never blocks
  // on the consumer; a full ring overwrites its oldest message and counts the
  // loss. Discarded when the channel is closed.
  void push(RawMessage message) {
    {
      std::lock_guard<std::mutex> lock(inner_->mutex);
      if (inner_->closed) return;
      inner_->ring.push(std::move(message));
      ++inner_->accepted;
      if (inner_->waiting == 0) return;
    }
    inner_->ready.notify_all();
  }
  // The same, stamped with the current time.
  void push(Bytes message) { push(RawMessage{std::move(message), epoch_now_ns()}); }

  // Pushes every message of the run, in order, with one wake-up.
  void push_all(std::vector<RawMessage>&& messages) {
    if (messages.empty()) return;
    {
      std::lock_guard<std::mutex> lock(inner_->mutex);
      if (inner_->closed) return;
      for (RawMessage& m : messages) inner_->ring.push(std::move(m));
      inner_->accepted += messages.size();
      if (inner_->waiting == 0) return;
    }
    inner_->ready.notify_all();
  }

  // Hands a run of messages on: to the direct consumer when it takes them,
  // else into the ring.
  void offer(std::vector<RawMessage>&& messages) {
    if (messages.empty()) return;
    if (inner_->direct && inner_->direct(*this, messages)) return;
    push_all(std::move(messages));
  }

  // Installs the direct consumer; only before the channel is shared with a
  // producer.
  void set_direct_consumer(DirectConsumer consumer) { inner_->direct = std::move(consumer); }

  // ---- Consumer.

  // Removes and returns every stored message, oldest first.
  std::vector<RawMessage> drain() {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->ring.drain();
  }

  // For a direct consumer: unless the channel is closed, appends what the
  // ring holds and then `offered` to `out`, counts `offered` as accepted and
  // returns true (with the overflow count in `overflow`, when given). A
  // closed channel takes nothing and returns false.
  bool take_with(std::vector<RawMessage>& offered, std::vector<RawMessage>& out,
                 uint64_t* overflow = nullptr) {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    if (inner_->closed) return false;
    if (overflow) *overflow = inner_->ring.overflow();
    inner_->ring.drain_into(out);
    inner_->accepted += offered.size();
    for (RawMessage& m : offered) out.push_back(std::move(m));
    return true;
  }

  // Sleeps until the ring holds messages or the channel is closed; true when
  // there are messages, false once closed.
  bool wait() {
    std::unique_lock<std::mutex> lock(inner_->mutex);
    ++inner_->waiting;
    inner_->ready.wait(lock, [&] { return inner_->closed || !inner_->ring.empty(); });
    --inner_->waiting;
    return !inner_->closed;
  }

  // Sleeps until messages arrive or the channel is closed, then returns what
  // the ring holds (empty once closed).
  std::vector<RawMessage> recv() {
    std::unique_lock<std::mutex> lock(inner_->mutex);
    ++inner_->waiting;
    inner_->ready.wait(lock, [&] { return inner_->closed || !inner_->ring.empty(); });
    --inner_->waiting;
    return inner_->ring.drain();
  }

  // The same, giving up after `timeout`: an empty list means the timeout
  // passed without input (or the channel is closed).
  std::vector<RawMessage> recv_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(inner_->mutex);
    ++inner_->waiting;
    inner_->ready.wait_for(lock, timeout,
                           [&] { return inner_->closed || !inner_->ring.empty(); });
    --inner_->waiting;
    return inner_->ring.drain();
  }

  // The stop signal: wakes every waiter; later pushes and offers are
  // discarded. What the ring holds stays there for a last drain().
  void close() {
    {
      std::lock_guard<std::mutex> lock(inner_->mutex);
      inner_->closed = true;
    }
    inner_->ready.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->closed;
  }

  // Cumulative number of messages lost because the ring was full; never reset.
  uint64_t overflow_count() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->ring.overflow();
  }
  // Cumulative number of messages accepted while open (pushed, or taken by
  // the direct consumer).
  uint64_t accepted_count() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->accepted;
  }

  size_t capacity() const { return inner_->capacity; }

  // Whether two handles share one ring.
  bool same_channel(const IngestChannel& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    explicit Inner(size_t cap) : capacity(cap), ring(cap) {}
    const size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable ready;
    RingBuffer<RawMessage> ring;
    bool closed = false;
    int waiting = 0;
    uint64_t accepted = 0;
    DirectConsumer direct;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace qvr
