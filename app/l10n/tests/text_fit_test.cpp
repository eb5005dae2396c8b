// Every text in every language must be drawable with the installed fonts
// (no missing-glyph boxes), and the navigation rail's labels must fit its
// width. Measured with Pango and the fonts the stylesheet asks for, so a
// too-long translation or a missing CJK font fails here rather than on a
// user's screen.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>

#include "app/l10n/app_localizations.h"
#include "app/l10n/tests/message_probe.h"

namespace qvr::ui {
namespace {

// The application's font stack (see the stylesheet in app/theme).
constexpr const char* kFamilies = "Noto Sans, DejaVu Sans, sans-serif";

struct Measured {
  int width;
  int unknownGlyphs;
  std::string firstFamily;  // family of the font Pango picked for the first run
};

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, decltype(&g_object_unref)>;
using FontDescPtr = std::unique_ptr<PangoFontDescription,
                                    Deleter<PangoFontDescription, pango_font_description_free>>;

Measured measure(const std::string& text, const std::string& language, double px,
                 PangoWeight weight, const std::string& families = kFamilies) {
  static PangoFontMap* map = pango_cairo_font_map_get_default();
  GObjectPtr<PangoContext> ctx(pango_font_map_create_context(map), g_object_unref);
  pango_context_set_language(ctx.get(), pango_language_from_string(language.c_str()));
  GObjectPtr<PangoLayout> layout(pango_layout_new(ctx.get()), g_object_unref);
  FontDescPtr desc(pango_font_description_from_string(families.c_str()));
  pango_font_description_set_absolute_size(desc.get(), px * PANGO_SCALE);
  pango_font_description_set_weight(desc.get(), weight);
  pango_layout_set_font_description(layout.get(), desc.get());
  pango_layout_set_text(layout.get(), text.c_str(), -1);
  Measured m{0, 0, {}};
  int h = 0;
  pango_layout_get_pixel_size(layout.get(), &m.width, &h);
  m.unknownGlyphs = pango_layout_get_unknown_glyphs_count(layout.get());
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), 0);
  if (line && line->runs) {
    auto* run = static_cast<PangoLayoutRun*>(line->runs->data);
    FontDescPtr used(pango_font_describe(run->item->analysis.font));
    if (const char* family = pango_font_description_get_family(used.get())) m.firstFamily = family;
  }
  return m;
}

TEST(TextFit, EveryTextHasGlyphsInTheInstalledFonts) {
  for (const auto& locale : supportedLocales()) {
    const auto& set = lookupAppLocalizations(locale);
    for (const auto& m : testing::probeMessages(set)) {
      EXPECT_EQ(measure(m.text, locale.languageCode, 13, PANGO_WEIGHT_NORMAL).unknownGlyphs, 0)
          << locale.languageCode << " " << m.key << ": \"" << m.text << "\"";
    }
  }
}

// The rail is 72 logical pixels wide; its buttons keep 2 on each side and
// the selected label is drawn at 11 px, medium weight.
TEST(TextFit, RailLabelsFitTheRail) {
  constexpr int kRoom = 72 - 2 * 2;
  const int english =
      measure(lookupAppLocalizations(Locale{"en"}).navDevices(), "en", 11, PANGO_WEIGHT_MEDIUM)
          .width;
  ASSERT_GT(english, 20) << "the font stack did not resolve";
  for (const auto& locale : supportedLocales()) {
    const auto& s = lookupAppLocalizations(locale);
    for (const std::string& label : {s.navDevices(), s.navMonitor(), s.navKeyboard(), s.navSender(),
                                     s.navRouting(), s.promoRailLabel()}) {
      int width = measure(label, locale.languageCode, 11, PANGO_WEIGHT_MEDIUM).width;
      EXPECT_LE(width, kRoom) << locale.languageCode << ": \"" << label << "\" is " << width
                              << " px wide";
    }
  }
}

// Han characters are drawn in the forms of the language shown when the
// stylesheet lists the language's regional family.
TEST(TextFit, RegionalFontFamiliesAreInstalledAndDrawTheirLanguage) {
  for (const auto& locale : supportedLocales()) {
    const std::string family(regionalFontFamily(locale));
    const auto& s = lookupAppLocalizations(locale);
    if (locale.languageCode == "ja" || locale.languageCode == "ko" || locale.languageCode == "zh") {
      ASSERT_FALSE(family.empty()) << locale.languageCode;
      // Measured in an English context: the stylesheet, not the process
      // locale, must decide the forms.
      auto m = measure(s.prefsTitle(), "en", 13, PANGO_WEIGHT_NORMAL, "Noto Sans, " + family);
      EXPECT_EQ(m.firstFamily, family) << locale.languageCode;
      EXPECT_EQ(m.unknownGlyphs, 0) << locale.languageCode;
    } else {
      EXPECT_TRUE(family.empty()) << locale.languageCode;
    }
  }
}

}  // namespace
}  // namespace qvr::ui
