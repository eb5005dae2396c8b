// Note tracker.
#include "engine/src/note_tracker.h"

namespace qvr {

void NoteTracker::note_on(uint8_t channel, uint8_t note, uint8_t velocity) {
  if (velocity == 0) {
    note_off(channel, note);
    return;
  }
  // The set keeps no count, so after two note-ons for the same pair a single note_off releases it.
  held_.insert(HeldNote{channel, note});
}

void NoteTracker::note_off(uint8_t channel, uint8_t note) {
  held_.erase(HeldNote{channel, note});
}

std::vector<HeldNote> NoteTracker::active_notes(std::optional<uint8_t> channel) const {
  std::vector<HeldNote> out;
  // Room for every held pair, which is an upper bound when a channel filter is given.
  out.reserve(held_.size());
  for (const HeldNote& h : held_) {  // the set is ordered by channel, then note
    if (!channel || h.channel == *channel) out.push_back(h);
  }
  return out;
}

std::vector<Bytes> NoteTracker::release_all() {
  std::vector<Bytes> out;
  out.reserve(held_.size());
  for (const HeldNote& h : held_) {
    out.push_back(Bytes{static_cast<uint8_t>(0x80 | (h.channel & 0x0F)), h.note, 0x00});
  }
  // Cleared only after the loop has read every pair; a second call right away returns an empty
  // list.
  held_.clear();
  return out;
}

std::vector<Bytes> NoteTracker::panic(bool all_sound_off) {
  // Runs first, so the single note-offs lead the list and the tracker is already empty. With 3
  // pairs held and all_sound_off set, 3 + 32 = 35 messages result.
  std::vector<Bytes> out = release_all();
  out.reserve(out.size() + (all_sound_off ? 32 : 16));
  for (uint8_t n = 0; n < 16; ++n) out.push_back(Bytes{static_cast<uint8_t>(0xB0 | n), 0x7B, 0x00});
  if (all_sound_off) {
    for (uint8_t n = 0; n < 16; ++n) {
      out.push_back(Bytes{static_cast<uint8_t>(0xB0 | n), 0x78, 0x00});
    }
  }
  return out;
}

void NoteTracker::feed(const MIDIEvent& event) {
  if (const Note* n = std::get_if<Note>(&event)) {
    if (n->on) {
      note_on(n->channel, n->note, n->velocity);
    } else {
      note_off(n->channel, n->note);
    }
  }
}

}  // namespace qvr
