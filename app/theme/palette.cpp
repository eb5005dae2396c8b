/*
 * Supplies the fixed light and dark colour sets, the tints derived from them, and the colours that
 * mark MIDI event kinds and channels. Colours turn into stylesheet text through `css()`, which
 * picks the hex or the rgba form by alpha. Event and channel colours do not consult a palette, so
 * they stay the same when the theme changes.
 */
#include "app/theme/palette.h"

#include <fmt/format.h>

#include <cmath>

namespace qvr::ui {

std::string Color::hexString() const {
  return fmt::format("#{:02X}{:02X}{:02X}", r, g, b);
}

// An alpha of 1 or more gives the hex form and a negative one is written as 0. Three decimals are
// kept, so 0.16 becomes "0.160".
std::string Color::css() const {
  if (a >= 1.0) return hexString();
  return fmt::format("rgba({},{},{},{:.3f})", r, g, b, a < 0 ? 0.0 : a);
}

Color Palette::accentSoft() const {
  return accent.withAlpha(isDark() ? 0.16 : 0.10);
}
// Chosen per brightness, not computed from `accent`, so a change of accent does not carry over to
// these two.
Color Palette::onAccentSoft() const {
  return isDark() ? Color::hex(0xC9C8FF) : Color::hex(0x4A47C4);
}
Color Palette::errorSoft() const {
  return danger.withAlpha(isDark() ? 0.16 : 0.12);
}

const Palette& Palette::light() {
  // Designated initialisers must follow the order in which the struct declares its members; one
  // left out would silently become opaque black.
  static const Palette p{
      .brightness = Brightness::light,
      .bg = Color::hex(0xF7F7F8),
      .surface = Color::hex(0xFFFFFF),
      .surfaceRaised = Color::hex(0xFFFFFF),
      .surfaceHover = Color::hex(0xF0F0F3),
      .surfaceStrong = Color::hex(0xE9E9EE),
      .text = Color::hex(0x1A1A1F),
      .textSecondary = Color::hex(0x5B5B64),
      .textMuted = Color::hex(0x8A8A93),
      .border = Color::hex(0xE7E7EA),
      .borderStrong = Color::hex(0xD4D4DA),
      .accent = Color::hex(0x5B58D6),
      .onAccent = Color::hex(0xFFFFFF),
      .success = Color::hex(0x2F8F5B),
      .warning = Color::hex(0xB57F1A),
      .danger = Color::hex(0xD23F44),
      .onDanger = Color::hex(0xFFFFFF),
  };
  return p;
}

const Palette& Palette::dark() {
  static const Palette p{
      .brightness = Brightness::dark,
      .bg = Color::hex(0x101012),
      .surface = Color::hex(0x161619),
      .surfaceRaised = Color::hex(0x1C1C20),
      .surfaceHover = Color::hex(0x232328),
      .surfaceStrong = Color::hex(0x2A2A31),
      .text = Color::hex(0xF2F2F5),
      .textSecondary = Color::hex(0xA1A1AA),
      .textMuted = Color::hex(0x6E6E78),
      .border = Color::hex(0x26262D),
      .borderStrong = Color::hex(0x34343C),
      .accent = Color::hex(0x6360E6),
      .onAccent = Color::hex(0xFFFFFF),
      .success = Color::hex(0x4FB57E),
      .warning = Color::hex(0xD6A94E),
      .danger = Color::hex(0xE5565B),
      .onDanger = Color::hex(0xFFFFFF),
  };
  return p;
}

// Matches the whole name, case included; an unknown or empty kind gets the grey at the end.
Color EventColors::of(std::string_view kind) {
  if (kind == "note_on") return Color::hex(0x3FB96A);
  if (kind == "note_off") return Color::hex(0x2E8F57);
  if (kind == "control_change") return Color::hex(0x4E7BE0);
  if (kind == "program_change") return Color::hex(0x7C7AF0);
  if (kind == "pitch_bend") return Color::hex(0x27AEC4);
  if (kind == "aftertouch" || kind == "channel_pressure") return Color::hex(0xC99A3C);
  if (kind == "clock" || kind == "realtime") return Color::hex(0xCE6BA8);
  if (kind == "sysex") return Color::hex(0xE05A5F);
  if (kind == "song_position" || kind == "song_select" || kind == "system_common")
    return Color::hex(0x808090);
  return Color::hex(0x9A9AA6);
}

Color channelColor(int channel) {
  // Adding 16 before the second modulo handles negative numbers, whose remainder is negative in
  // C++: -1 becomes 15, and 17 becomes 1.
  const int ch = ((channel % 16) + 16) % 16;
  // Hue steps of 5/16 of the circle make neighbouring channels far apart.
  const double h = std::fmod(ch * 5.0 / 16.0, 1.0) * 6.0;
  // Fixed saturation and value, so channels differ only in hue. The rest is the usual HSV to RGB
  // conversion with `h` in 0 to 6: channel 1 has h 1.875, falls in sector 1 and yields (100, 219,
  // 83).
  const double s = 0.62, v = 0.86;
  const double c = v * s;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  const double m = v - c;
  double r = 0, g = 0, b = 0;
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
  // Adding `m` lifts every channel to the common base. Results stay between 83 and 219, so the
  // cast cannot overflow.
  auto byte = [m](double u) { return static_cast<std::uint8_t>(std::lround((u + m) * 255)); };
  return Color{byte(r), byte(g), byte(b), 1.0};
}

}  // namespace qvr::ui
