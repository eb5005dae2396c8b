// Colours of the application: the two palettes, derived colours and the
// colours of MIDI event kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvr::ui {

// An sRGB colour with 8-bit channels and a floating alpha (0..1).
struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  double a = 1.0;

  static constexpr Color hex(std::uint32_t rgb) {
    return Color{static_cast<std::uint8_t>((rgb >> 16) & 0xff),
                 static_cast<std::uint8_t>((rgb >> 8) & 0xff),
                 static_cast<std::uint8_t>(rgb & 0xff), 1.0};
  }
  constexpr Color withAlpha(double alpha) const { return Color{r, g, b, alpha}; }

  // "#RRGGBB" (upper case, alpha ignored).
  std::string hexString() const;
  // A CSS colour: "#RRGGBB" when opaque, "rgba(r,g,b,a)" otherwise.
  std::string css() const;
  double red() const { return r / 255.0; }
  double green() const { return g / 255.0; }
  double blue() const { return b / 255.0; }

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

enum class Brightness { light, dark };

// Sixteen colours and a brightness.
struct Palette {
  Brightness brightness = Brightness::light;
  Color bg, surface, surfaceRaised, surfaceHover, surfaceStrong;
  Color text, textSecondary, textMuted;
  Color border, borderStrong;
  Color accent, onAccent;
  Color success, warning, danger, onDanger;

  bool isDark() const { return brightness == Brightness::dark; }
  // Accent at 10 % (light) or 16 % (dark).
  Color accentSoft() const;
  Color onAccentSoft() const;
  // Danger at 12 % (light) or 16 % (dark).
  Color errorSoft() const;

  static const Palette& light();
  static const Palette& dark();
};

// Colour of each MIDI event kind; the same in both themes.
struct EventColors {
  static Color of(std::string_view kind);
};

// Colour of a MIDI channel 0-15 (shown as 1-16): sixteen hues spread evenly
// round the colour wheel, neighbouring channels far apart; the same in both
// themes. Any other number is taken modulo 16, so a value from a file never
// reaches outside the table.
Color channelColor(int channel);

}  // namespace qvr::ui
