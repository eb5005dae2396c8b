/*
 * Gives each channel a hue and converts it from HSV to an opaque RGB colour.
 */
#include "app/features/monitor/views/channel_colors.h"

#include <cmath>
#include <cstdint>

namespace qvr::ui {

Color channelColor(int channel) {
  // In C++ the remainder of a negative number is negative, so 16 is added: -1 becomes 15.
  const int ch = ((channel % 16) + 16) % 16;
  // Hue steps of 5/16 of the circle make neighbouring channels far apart.
  const double h = std::fmod(ch * 5.0 / 16.0, 1.0) * 6.0;
  const double s = 0.62, v = 0.86;
  const double c = v * s;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  const double m = v - c;
  double r = 0, g = 0, b = 0;
  // Channel 1 has h = 1.875, so sector 1 applies and the result is (100, 219, 83).
  switch (static_cast<int>(h)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  auto byte = [m](double u) { return static_cast<std::uint8_t>(std::lround((u + m) * 255)); };
  return Color{byte(r), byte(g), byte(b), 1.0};
}

}  // namespace qvr::ui
