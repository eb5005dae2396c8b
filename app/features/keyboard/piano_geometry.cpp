/*
 * Lays out 24 keys once in the constructor and answers hit tests from that layout. Positions are
 * relative to the keyboard, and the origin places the keyboard in its area.
 */
#include "app/features/keyboard/piano_geometry.h"

#include <algorithm>
#include <cmath>

#include "app/core/midi_display.h"

namespace qvr::ui {

namespace {
constexpr double kBlackWidth = 0.58;
constexpr double kBlackHeight = 0.62;
}  // namespace

bool PianoGeometry::isBlack(int offset) {
  return isBlackKey(offset);
}

// The initialisers build on each other in the order the fields are declared: pitch_ needs width_,
// originY_ needs keyHeight_. An area of 720 × 206 gives width 700, key height 200, pitch 50 and
// origin (10, 0).
PianoGeometry::PianoGeometry(double areaWidth, double areaHeight)
    : width_(std::max(0.0, areaWidth - 20)),
      keyHeight_(std::clamp(areaHeight - 6, 100.0, 400.0)),
      pitch_(width_ / kWhiteKeys),
      originX_(std::max(0.0, (areaWidth - width_) / 2)),
      originY_(std::max(0.0, (areaHeight - (keyHeight_ + 6)) / 2)) {
  int whites = 0;  // white keys to the left of the current key
  for (int offset = 0; offset < kKeys; ++offset) {
    Key& k = keys_[offset];
    k.offset = offset;
    k.black = isBlack(offset);
    if (!k.black) {
      k.x = whites * pitch_;
      k.y = 4;
      k.width = std::max(0.0, pitch_ - 1);
      k.height = keyHeight_;
      ++whites;
    } else {
      // Centred a quarter white key left of the boundary after `whites`
      // white keys.
      k.width = kBlackWidth * pitch_;
      k.height = kBlackHeight * keyHeight_;
      // With pitch 50 the first black key is 29 wide and starts at 0.75 × 50 − 14.5 = 23, so it
      // ends at 52.
      k.x = (whites - 0.25) * pitch_ - k.width / 2;
      k.y = 0;
    }
  }
}

std::optional<int> PianoGeometry::keyAt(double x, double y) const {
  if (!(x >= 0 && x < width_ && y >= 0 && y <= keyboardHeight()) || pitch_ <= 0)
    return std::nullopt;
  for (const Key& k : keys_) {
    if (k.black && x >= k.x && x <= k.x + k.width && y <= kBlackHeight * keyHeight_) return k.offset;
  }
  // Uses the full pitch, so the one-unit gap between white keys still hits the key on its left.
  const int white = static_cast<int>(std::floor(x / pitch_));
  if (white < 0 || white >= kWhiteKeys) return std::nullopt;
  int seen = 0;
  for (const Key& k : keys_) {
    if (k.black) continue;
    if (seen++ == white) return k.offset;
  }
  return std::nullopt;
}

}  // namespace qvr::ui
