// NoteTracker — which notes are held, per channel, and the
// note-off / panic messages that end them. No locking of its own.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "engine/src/event.h"

namespace qvr {

// One held (channel, note) pair, ordered by channel, then note.
struct HeldNote {
  uint8_t channel = 0;
  uint8_t note = 0;
  auto operator<=>(const HeldNote&) const = default;
};

class NoteTracker {
 public:
  NoteTracker() = default;

  // Adds the pair; a velocity of 0 acts as note_off. A pair already held stays
  // held once.
  void note_on(uint8_t channel, uint8_t note, uint8_t velocity);
  // Removes the pair if held; otherwise nothing happens.
  void note_off(uint8_t channel, uint8_t note);
  // All held pairs, or only those of `channel`, ascending by channel, then note.
  std::vector<HeldNote> active_notes(std::optional<uint8_t> channel = std::nullopt) const;
  // Empties the tracker; returns one note-off (8n note 00) per held pair, in
  // ascending order.
  std::vector<Bytes> release_all();
  // release_all(), then Bn 7B 00 for n = 0..15, then (if all_sound_off)
  // Bn 78 00 for n = 0..15.
  std::vector<Bytes> panic(bool all_sound_off);

  // Feeds a decoded event: note_on for a Note with `on`, note_off for a Note
  // without it; other events are ignored.
  void feed(const MIDIEvent& event);

  const std::set<HeldNote>& held() const { return held_; }
  bool empty() const { return held_.empty(); }
  size_t size() const { return held_.size(); }

 private:
  std::set<HeldNote> held_;
};

}  // namespace qvr
