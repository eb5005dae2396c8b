// Where the keys of the two-octave piano lie, and which key a point hits.
#pragma once

#include <array>
#include <optional>

namespace qvr::ui {

class PianoGeometry {
 public:
  static constexpr int kKeys = 24;
  static constexpr int kWhiteKeys = 14;

  // One key in keyboard coordinates (origin at the keyboard's top-left).
  struct Key {
    int offset = 0;  // semitones above the lowest key, 0–23
    bool black = false;
    double x = 0, y = 0, width = 0, height = 0;
  };

  // For a piano area of width W and height H: the keys are h = H − 6
  // (clamped to 100…400) high, the keyboard W − 20 wide and h + 6 high.
  PianoGeometry(double areaWidth, double areaHeight);

  double keyboardWidth() const { return width_; }
  double keyboardHeight() const { return keyHeight_ + 6; }
  double keyHeight() const { return keyHeight_; }
  // White key pitch: keyboardWidth / 14.
  double pitch() const { return pitch_; }
  // The keyboard's origin in the piano area (centred there; never negative).
  double originX() const { return originX_; }
  double originY() const { return originY_; }

  const Key& key(int offset) const { return keys_.at(offset); }
  static bool isBlack(int offset);

  // The key under a point of the keyboard: black keys first (their span and
  // y ≤ 0.62 × key height), then the white key ⌊x / pitch⌋; none outside
  // the keyboard.
  std::optional<int> keyAt(double x, double y) const;
  // The same for a point of the piano area.
  std::optional<int> keyAtArea(double x, double y) const {
    return keyAt(x - originX_, y - originY_);
  }

 private:
  double width_;
  double keyHeight_;
  double pitch_;
  double originX_;
  double originY_;
  std::array<Key, kKeys> keys_;
};

}  // namespace qvr::ui
