// RingBuffer<T>, a bounded ring that overwrites its
// oldest element when full and counts the loss. Not thread-safe by itself;
// IngestChannel (backend/src/ingest_channel.h) puts it behind a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace qvr {

namespace detail {
// A misuse that no input can cause: stop the program with a message.
[[noreturn]] inline void ring_capacity_zero() {
  std::fputs("capacity must be > 0\n", stderr);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

template <class T>
class RingBuffer {
 public:
  // All slots empty, head = tail = len = overflow = 0. A capacity of 0 stops
  // the program with "capacity must be > 0".
  explicit RingBuffer(size_t capacity) {
    if (capacity == 0) detail::ring_capacity_zero();
    slots_.resize(capacity);  // allocated once, for the full capacity
  }

  // Stores the element; a full ring drops its oldest element (counted in
  // overflow()), never the newest. Never fails, never blocks.
  void push(T element) {
    const size_t cap = slots_.size();
    const bool was_full = len_ == cap;
    if (was_full) ++overflow_;
    slots_[head_] = std::move(element);  // an element still stored there is destroyed
    head_ = head_ + 1 == cap ? 0 : head_ + 1;
    if (was_full) {
      tail_ = head_;
    } else {
      ++len_;
    }
  }

  // Removes and returns every stored element, oldest first.
  std::vector<T> drain() {
    std::vector<T> out;
    drain_into(out);
    return out;
  }

  // Same, appending to `out`. Returns the number of elements appended.
  size_t drain_into(std::vector<T>& out) {
    const size_t cap = slots_.size();
    out.reserve(out.size() + len_);
    size_t taken = 0;
    const size_t n = len_;
    for (size_t i = 0; i < n; ++i) {
      std::optional<T>& slot = slots_[tail_];
      if (!slot.has_value()) break;  // unexpectedly empty: stop here
      out.push_back(std::move(*slot));
      slot.reset();
      tail_ = tail_ + 1 == cap ? 0 : tail_ + 1;
      --len_;
      ++taken;
    }
    return taken;
  }

  // Number of elements overwritten because the ring was full; only grows.
  uint64_t overflow() const { return overflow_; }
  size_t capacity() const { return slots_.size(); }
  size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t head() const { return head_; }
  size_t tail() const { return tail_; }

 private:
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t len_ = 0;
  uint64_t overflow_ = 0;
};

}  // namespace qvr
