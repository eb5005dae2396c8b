// What the Keyboard plays: the notes it holds, the one gliding pointer and
// the computer keys.
//
// Every note it starts is recorded with the target, channel and note it was
// started on, and each physical key and the gliding pointer remember the note
// they started: releasing them sends exactly that Note Off, whatever the
// target, channel or octave shift are by then. All sends go through one
// SendQueue, so they reach the engine in the order they were made.
#pragma once

#include <gdk/gdk.h>
#include <sigc++/signal.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/core/midi_dto.h"

namespace qvr::ui {

class SendQueue;

class NotePlayer {
 public:
  static constexpr int kMinShift = -36;
  static constexpr int kMaxShift = 36;

  // A note this player started.
  struct Played {
    PortId target;
    int channel = 0;
    int note = 0;
    bool operator==(const Played&) const = default;
  };

  // One pointer: its device and the button that went down.
  struct Pointer {
    const void* device = nullptr;
    unsigned button = 0;
  };

  explicit NotePlayer(std::shared_ptr<SendQueue> queue);

  // Settings used for the next Note On.
  std::optional<PortInfo> target;
  int channel = 0;   // 0–15
  int velocity = 100;  // 1–127
  bool computerKeys = true;

  int shift() const { return shift_; }
  // The lowest note of the keyboard: 60 + shift.
  int lowNote() const { return 60 + shift_; }
  // Moves the shift by an octave; false at the limit.
  bool octaveDown();
  bool octaveUp();

  // Starts note n on the current target and channel; nothing without a
  // target or when that very note is held already. Returns what it started.
  std::optional<Played> noteOn(int note);
  // Releases exactly that note, if it is held.
  void noteOff(const Played& played);
  const std::vector<Played>& held() const { return held_; }

  // Lit: held here on the current channel, or sounding in the engine on it.
  bool isLit(int note) const;
  // The engine's active notes (channel, note); true when they changed.
  bool setSounding(std::set<std::pair<int, int>> sounding);

  // Mouse or touch: one pointer plays at a time; `note` is the key under it.
  void pointerDown(Pointer pointer, std::optional<int> note);
  void pointerMove(const void* device, std::optional<int> note);
  void pointerUp(Pointer pointer);
  // The pointer is gone (grab broken, widget hidden): its note ends.
  void cancelPointer();
  bool gliding() const { return glide_.has_value(); }

  // Computer keys. `keycode` identifies the physical key. Returns whether
  // the event counts as handled (never with Control, Alt or Meta down).
  bool keyDown(unsigned keyval, unsigned keycode, unsigned state);
  bool keyUp(unsigned keyval, unsigned keycode, unsigned state);
  // The semitone above the lowest key that a letter plays, or none.
  static std::optional<int> semitoneOf(unsigned keyval);
  // Releases the notes held by computer keys (focus lost, keys turned off).
  void releaseComputerKeys();
  // Notes started by computer keys and not released.
  std::vector<Played> computerHeld() const;

  // Every held note's Note Off, in the order the notes were started.
  void releaseAll();
  // Releases everything and forgets the pointer and the keys that are down
  // (the piano is hidden or goes away: their releases will not be seen).
  void releaseEverything();

  // Held notes or the octave shift changed.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  struct DownKey {
    bool plays = false;  // a mapped letter (not "," or ".")
    std::optional<Played> started;
  };

  std::shared_ptr<SendQueue> queue_;
  int shift_ = 0;
  std::vector<Played> held_;
  std::set<std::pair<int, int>> sounding_;
  std::map<unsigned, DownKey> down_;
  std::optional<Pointer> glide_;
  std::optional<int> glideKey_;
  std::optional<Played> glideNote_;
  sigc::signal<void()> changed_;
};

}  // namespace qvr::ui
