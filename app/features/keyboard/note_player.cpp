/*
 * Turns pointer, computer key and octave input into Note On and Note Off messages, with held_ as
 * the record of what is on. The pointer and the keys both start notes through noteOn, keep the
 * Played they get back (in glideNote_ or down_) and hand it in again to end the note. A duplicate
 * start gives back nothing, so a held note has one owner. changed_ fires once held_ is updated and
 * before the messages are queued.
 */
#include "app/features/keyboard/note_player.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "app/features/send_queue.h"

namespace qvr::ui {

namespace {

// Control, Alt or Meta (Super and Hyper count as Meta): the key belongs to
// a shortcut of the window.
constexpr unsigned kShortcutModifiers =
    GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK;

}  // namespace

NotePlayer::NotePlayer(std::shared_ptr<SendQueue> queue) : queue_(std::move(queue)) {}

// Held notes keep their pitch, since a Played stores the final note number. The limits keep the
// piano in the MIDI range: at +36 the lowest of its 24 keys is 96 and the highest 96 + 23 = 119.
bool NotePlayer::octaveDown() {
  if (shift_ <= kMinShift) return false;
  shift_ -= 12;
  changed_.emit();
  return true;
}

bool NotePlayer::octaveUp() {
  if (shift_ >= kMaxShift) return false;
  shift_ += 12;
  changed_.emit();
  return true;
}

std::optional<NotePlayer::Played> NotePlayer::noteOn(int note) {
  if (!target) return std::nullopt;
  Played played{target->id, channel, std::clamp(note, 0, 127)};
  // The second starter gets nothing to release: with 60 held by the A key, a click on 60 returns
  // none, and lifting the button leaves the note on until A goes up.
  if (std::find(held_.begin(), held_.end(), played) != held_.end()) return std::nullopt;
  held_.push_back(played);
  changed_.emit();
  // The low four bits of the status byte carry the channel, so channel 2 gives 0x92. Velocity
  // stays at 1 or more because MIDI reads a Note On with velocity 0 as a Note Off.
  queue_->send(played.target, {0x90 + played.channel, played.note, std::clamp(velocity, 1, 127)});
  return played;
}

void NotePlayer::noteOff(const Played& played) {
  auto it = std::find(held_.begin(), held_.end(), played);
  if (it == held_.end()) return;
  held_.erase(it);
  changed_.emit();
  queue_->send(played.target, {0x80 + played.channel, played.note, 0});
}

bool NotePlayer::isLit(int note) const {
  if (sounding_.count({channel, note})) return true;
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Played& p) { return p.channel == channel && p.note == note; });
}

// Does not emit changed_; the caller uses the result to decide whether to repaint.
bool NotePlayer::setSounding(std::set<std::pair<int, int>> sounding) {
  if (sounding == sounding_) return false;
  sounding_ = std::move(sounding);
  return true;
}

// glide_ has to be set first, as pointerMove ignores a device that is not gliding. A press beside
// the keys passes no note and ends the glide at once.
void NotePlayer::pointerDown(Pointer pointer, std::optional<int> note) {
  if (glide_) return;  // another pointer plays
  glide_ = pointer;
  pointerMove(pointer.device, note);
}

void NotePlayer::pointerMove(const void* device, std::optional<int> note) {
  if (!glide_ || glide_->device != device) return;
  if (!note) {
    cancelPointer();
    return;
  }
  // Compares the key and not glideNote_, so a key whose noteOn returned nothing is not tried again
  // on every motion event.
  if (glideKey_ == note) return;
  // Off for the previous note before On for the new one.
  if (glideNote_) noteOff(*glideNote_);
  glideKey_ = note;
  glideNote_ = noteOn(*note);
}

void NotePlayer::pointerUp(Pointer pointer) {
  if (!glide_ || glide_->device != pointer.device || glide_->button != pointer.button) return;
  cancelPointer();
}

void NotePlayer::cancelPointer() {
  glide_.reset();
  glideKey_.reset();
  if (auto played = std::exchange(glideNote_, std::nullopt)) noteOff(*played);
}

// The table runs in semitone order, so the index is the answer: A is 0, W is 1, K is 12, P is 15.
std::optional<int> NotePlayer::semitoneOf(unsigned keyval) {
  static constexpr unsigned kLetters[] = {GDK_KEY_a, GDK_KEY_w, GDK_KEY_s, GDK_KEY_e,
                                          GDK_KEY_d, GDK_KEY_f, GDK_KEY_t, GDK_KEY_g,
                                          GDK_KEY_y, GDK_KEY_h, GDK_KEY_u, GDK_KEY_j,
                                          GDK_KEY_k, GDK_KEY_o, GDK_KEY_l, GDK_KEY_p};
  const unsigned lower = gdk_keyval_to_lower(keyval);
  for (int i = 0; i < 16; ++i) {
    if (kLetters[i] == lower) return i;
  }
  return std::nullopt;
}

bool NotePlayer::keyDown(unsigned keyval, unsigned keycode, unsigned state) {
  if (state & kShortcutModifiers) return false;
  if (!computerKeys) return false;
  const unsigned lower = gdk_keyval_to_lower(keyval);
  const auto semitone = semitoneOf(lower);
  const bool octaveKey = lower == GDK_KEY_comma || lower == GDK_KEY_period;
  if (!semitone && !octaveKey) return false;
  if (down_.count(keycode)) return true;  // key repeat: nothing more
  if (octaveKey) {
    // At the limit the key is not recorded and the event counts as unhandled.
    if (!(lower == GDK_KEY_comma ? octaveDown() : octaveUp())) return false;
    down_[keycode] = DownKey{false, std::nullopt};
    return true;
  }
  // Recorded even when noteOn starts nothing, so repeats stay swallowed.
  down_[keycode] = DownKey{true, noteOn(lowNote() + *semitone)};
  return true;
}

bool NotePlayer::keyUp(unsigned keyval, unsigned keycode, unsigned state) {
  (void)keyval;
  // Looked up by physical key, because the keyval may differ from the one at the press, for
  // example with Shift.
  auto it = down_.find(keycode);
  if (it == down_.end()) return false;  // not pressed while we listened
  const DownKey key = it->second;
  down_.erase(it);
  // The note this key started ends, whatever else is down by now.
  if (key.started) noteOff(*key.started);
  return key.plays && key.started && !(state & kShortcutModifiers);
}

void NotePlayer::releaseComputerKeys() {
  const std::vector<Played> started = computerHeld();
  down_.clear();
  // In the order the notes were started.
  const std::vector<Played> held = held_;
  for (const Played& p : held) {
    if (std::find(started.begin(), started.end(), p) != started.end()) noteOff(p);
  }
}

std::vector<NotePlayer::Played> NotePlayer::computerHeld() const {
  std::vector<Played> out;
  for (const auto& [code, key] : down_) {
    if (key.started) out.push_back(*key.started);
  }
  return out;
}

void NotePlayer::releaseEverything() {
  glide_.reset();
  glideKey_.reset();
  down_.clear();
  releaseAll();
}

// glide_ and glideKey_ survive, so a resting pointer stays silent until it reaches another key.
void NotePlayer::releaseAll() {
  // The keys stay down (their repeats are still swallowed) but hold nothing.
  for (auto& [code, key] : down_) key.started.reset();
  glideNote_.reset();
  auto held = std::move(held_);
  held_.clear();
  if (!held.empty()) changed_.emit();
  for (const Played& p : held) queue_->send(p.target, {0x80 + p.channel, p.note, 0});
}

}  // namespace qvr::ui
