#include "app/features/monitor/views/channel_colors.h"

#include <array>
#include <cmath>

namespace qvr::ui {

namespace {

// HSL to an sRGB colour (h in degrees, s and l in 0..1).
constexpr Color fromHsl(double h, double s, double l) {
  const double c = (1 - (2 * l - 1 < 0 ? -(2 * l - 1) : 2 * l - 1)) * s;
  const double hp = h / 60.0;
  const double mod2 = hp - 2.0 * static_cast<int>(hp / 2.0);
  const double x = c * (1 - (mod2 - 1 < 0 ? -(mod2 - 1) : mod2 - 1));
  double r = 0, g = 0, b = 0;
  if (hp < 1) {
    r = c, g = x;
  } else if (hp < 2) {
    r = x, g = c;
  } else if (hp < 3) {
    g = c, b = x;
  } else if (hp < 4) {
    g = x, b = c;
  } else if (hp < 5) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  const double m = l - c / 2;
  auto byte = [](double v) { return static_cast<std::uint8_t>(v * 255.0 + 0.5); };
  return Color{byte(r + m), byte(g + m), byte(b + m), 1.0};
}

// Starting at blue so that channel 1 (the usual one) matches the accent
// family; lightness alternates slightly so that opposite neighbours on the
// wheel stay apart for colour-blind users too.
constexpr std::array<Color, 16> makeTable() {
  std::array<Color, 16> table{};
  for (int i = 0; i < 16; ++i) {
    const double hue = 220.0 + i * 22.5;
    const double h = hue >= 360 ? hue - 360 : hue;
    table[i] = fromHsl(h, 0.62, i % 2 == 0 ? 0.55 : 0.48);
  }
  return table;
}

constexpr std::array<Color, 16> kChannelColors = makeTable();

}  // namespace

Color channelColor(int channel) {
  return kChannelColors[static_cast<std::size_t>(((channel % 16) + 16) % 16)];
}

}  // namespace qvr::ui
