// EventHistory: the newest events the engine recorded, oldest first, in a
// ring of fixed capacity whose slots are reused. Once full, recording an
// event assigns it over the oldest one: the history allocates nothing more
// (an event's texts and bytes reuse the slot's storage), so its memory stays
// the same however long traffic runs and whichever thread records. Not
// thread-safe by itself: the engine's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/src/event.h"

namespace qvr {

class EventHistory {
 public:
  // A capacity of 0 keeps nothing.
  explicit EventHistory(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

  // The i-th oldest event held (0 is the oldest); i < size().
  const EngineEvent& operator[](size_t i) const { return slots_[slot(i)]; }

  // Appends the event; a full history drops its oldest event.
  template <class E>
  void push_back(E&& event) {
    if (capacity_ == 0) return;
    if (slots_.size() < capacity_) {
      // The room for every slot is taken at the first event, so filling the
      // history never moves what it holds. Pages are only touched as slots
      // fill.
      if (slots_.capacity() < capacity_) slots_.reserve(capacity_);
      slots_.push_back(std::forward<E>(event));
      return;
    }
    slots_[oldest_] = std::forward<E>(event);
    oldest_ = oldest_ + 1 == capacity_ ? 0 : oldest_ + 1;
  }

  // The index of the first event whose sequence number is greater than
  // `seq`, size() if none. The history must be in ascending order of seq.
  size_t first_after(uint64_t seq) const {
    size_t low = 0, high = size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if ((*this)[mid].seq <= seq) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  // Drops every event. The slots' room is kept for the events to come.
  void clear() {
    slots_.clear();
    oldest_ = 0;
  }

 private:
  size_t slot(size_t i) const {
    const size_t s = oldest_ + i;
    return s >= slots_.size() ? s - slots_.size() : s;
  }

  size_t capacity_;
  std::vector<EngineEvent> slots_;
  size_t oldest_ = 0;  // the slot of the oldest event once full, else 0
};

}  // namespace qvr
