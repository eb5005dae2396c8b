// Palettes, event colours, scale rules and the generated stylesheet (no
// display needed).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {
namespace {

// Checks colours, scale limits, type metrics and stylesheet text as plain values. buildStylesheet
// gets its palette and scale as arguments, so one test can compare several themes or sizes without
// changing an active theme. The stylesheet tests search for exact fragments of CSS, which means
// that a change in spacing, property order or number format fails them just as a wrong value does.
TEST(EventColorsTest, EveryKindHasItsColourAndUnknownKindsAreGrey) {
  // Kinds are matched by their whole name and by case. "poly_aftertouch" and "system_realtime" get
  // the fallback grey although "aftertouch" and "realtime" have colours of their own, and
  // "NOTE_ON" is not "note_on".
  const std::pair<const char*, const char*> table[] = {
      {"note_on", "#3FB96A"},
      {"note_off", "#2E8F57"},
      {"control_change", "#4E7BE0"},
      {"program_change", "#7C7AF0"},
      {"pitch_bend", "#27AEC4"},
      {"aftertouch", "#C99A3C"},
      {"channel_pressure", "#C99A3C"},
      {"clock", "#CE6BA8"},
      {"realtime", "#CE6BA8"},
      {"sysex", "#E05A5F"},
      {"song_position", "#808090"},
      {"song_select", "#808090"},
      {"system_common", "#808090"},
      {"active_sensing", "#9A9AA6"},
      {"poly_aftertouch", "#9A9AA6"},
      {"system_realtime", "#9A9AA6"},
      {"", "#9A9AA6"},
      {"NOTE_ON", "#9A9AA6"},
  };
  for (const auto& [kind, hex] : table) EXPECT_EQ(EventColors::of(kind).hexString(), hex) << kind;
}

TEST(PaletteTest, DerivedColoursDependOnBrightness) {
  const Palette& light = Palette::light();
  const Palette& dark = Palette::dark();
  EXPECT_FALSE(light.isDark());
  EXPECT_TRUE(dark.isDark());
  // The soft colours are a base colour with an alpha, and the dark palette uses a higher alpha
  // than the light one.
  EXPECT_EQ(light.accentSoft(), Color::hex(0x5B58D6).withAlpha(0.10));
  EXPECT_EQ(dark.accentSoft(), Color::hex(0x6360E6).withAlpha(0.16));
  EXPECT_EQ(light.onAccentSoft().hexString(), "#4A47C4");
  EXPECT_EQ(dark.onAccentSoft().hexString(), "#C9C8FF");
  EXPECT_EQ(light.errorSoft(), Color::hex(0xD23F44).withAlpha(0.12));
  EXPECT_EQ(dark.errorSoft(), Color::hex(0xE5565B).withAlpha(0.16));
  EXPECT_EQ(light.success.hexString(), "#2F8F5B");
  EXPECT_EQ(dark.success.hexString(), "#4FB57E");
  // 0x5B, 0x58 and 0xD6 are written as 91, 88 and 214, and the alpha gets three decimals.
  EXPECT_EQ(light.accentSoft().css(), "rgba(91,88,214,0.100)");
}

TEST(ScaleTest, ClampAndEffectiveScale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(clampScale(0.5), 0.8);
  EXPECT_EQ(clampScale(5), 2.0);
  EXPECT_EQ(clampScale(1.25), 1.25);
  // NaN needs its own case, since it compares false with both limits and would pass through a
  // plain clamp.
  EXPECT_EQ(clampScale(nan), 1.0);
  EXPECT_EQ(effectiveScale(0), 1.0);
  // Zero, negative and NaN scales fall back to 1.0, not to the lower limit of 0.8.
  EXPECT_EQ(effectiveScale(-2), 1.0);
  EXPECT_EQ(effectiveScale(nan), 1.0);
  EXPECT_EQ(effectiveScale(1.5), 1.5);
}

TEST(StylesheetTest, EverySizeFollowsTheScale) {
  const std::string at1 = buildStylesheet(Palette::light(), 1.0);
  const std::string at2 = buildStylesheet(Palette::light(), 2.0);
  const std::string at08 = buildStylesheet(Palette::light(), 0.8);
  // The panel header's 32-high row and the panel title's 15 px type.
  EXPECT_NE(at1.find(".qvr-panel-header { margin: 8px 12px 6px 16px; min-height: 32px; }"),
            std::string::npos);
  // Each length is doubled: the margins 8, 12, 6 and 16 become 16, 24, 12 and 32, and the height
  // 32 becomes 64.
  EXPECT_NE(at2.find(".qvr-panel-header { margin: 16px 24px 12px 32px; min-height: 64px; }"),
            std::string::npos);
  // 32 * 0.8 is 25.6, which is rounded to whole pixels as 26. Font sizes keep two decimals
  // instead, so 15 * 0.8 is written as 12.00.
  EXPECT_NE(at08.find("min-height: 26px; }"), std::string::npos);
  EXPECT_NE(at2.find(".qvr-panel-title { font-size: 30.00px;"), std::string::npos);
  EXPECT_NE(at08.find(".qvr-panel-title { font-size: 12.00px;"), std::string::npos);
}

TEST(StylesheetTest, ThemesTakeTheirPalette) {
  const std::string light = buildStylesheet(Palette::light(), 1.0);
  const std::string dark = buildStylesheet(Palette::dark(), 1.0);
  EXPECT_NE(light.find("background-color: #F7F7F8"), std::string::npos);
  EXPECT_NE(dark.find("background-color: #101012"), std::string::npos);
  // Finding the light background in the dark sheet would mean that a rule ignores the palette it
  // was given.
  EXPECT_EQ(dark.find("#F7F7F8"), std::string::npos);
  // The active pill is success-coloured in each palette.
  EXPECT_NE(light.find(".qvr-pill.qvr-active .qvr-pill-dot { background-color: #2F8F5B; }"),
            std::string::npos);
  EXPECT_NE(dark.find(".qvr-pill.qvr-active .qvr-pill-dot { background-color: #4FB57E; }"),
            std::string::npos);
}

TEST(TypeScaleTest, StylesMatchTheScale) {
  const auto& label = textStyleMetrics(TextStyle::labelSmall);
  EXPECT_STREQ(label.cssClass, "qvr-label-small");
  // textStyleMetrics takes no scale, so these are the unscaled sizes. 11.5 and 24 are exact in
  // binary, which makes the plain equality check reliable.
  EXPECT_EQ(label.size, 11.5);
  EXPECT_EQ(label.weight, 500);
  EXPECT_EQ(label.role, TextRole::textMuted);
  EXPECT_EQ(textStyleMetrics(TextStyle::displayLarge).size, 24);
  EXPECT_EQ(textStyleMetrics(TextStyle::bodySmall).role, TextRole::textSecondary);
}

}  // namespace
}  // namespace qvr::ui
