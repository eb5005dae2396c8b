/*
 * Builds a stylesheet as text from the theme's palette and scale and loads it into a single CSS
 * provider for the default screen. useFilterStyle() registers that provider once, then refills the
 * same one at each theme signal, so styles never pile up. buildFilterCss() keeps no state between
 * calls.
 */
#include "app/features/monitor/filter/filter_style.h"

#include <fmt/format.h>
#include <gtkmm.h>

#include <cmath>
#include <string>

#include "app/features/monitor/views/channel_colors.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

std::string buildFilterCss(const Palette& p, double scale) {
  // Box sizes become whole pixels: 3 at a scale of 1.5 is 4.5 and gives 5px, as lround() rounds
  // halves away from zero.
  auto d = [scale](double logical) {
    return fmt::format("{}px", static_cast<long>(std::lround(logical * scale)));
  };
  // Font sizes keep two decimals instead: 11 at a scale of 1.25 gives 13.75px.
  auto f = [scale](double logical) { return fmt::format("{:.2f}px", logical * scale); };
  const Color white = Color::hex(0xFFFFFF);
  std::string css;
  // Doubled braces in the rule texts come out as single ones, because fmt takes a single brace for
  // a placeholder.
  auto rule = [&css](const std::string& text) {
    css += text;
    css += '\n';
  };
  // Flat toggles of the bar: no background of their own, not even checked.
  rule(fmt::format(
      "button.qvr-bar-toggle, button.qvr-bar-toggle:checked {{ background-color: transparent; "
      "border-color: transparent; color: {}; padding: {} {}; min-height: {}; }}",
      p.textSecondary.css(), d(3), d(8), d(20)));
  rule(fmt::format("button.qvr-bar-toggle:hover {{ background-color: {}; color: {}; }}",
                   p.surfaceHover.css(), p.text.css()));
  rule(fmt::format("button.qvr-bar-toggle label {{ font-size: {}; font-weight: 500; }}", f(12.5)));
  rule(fmt::format(
      ".qvr-filter-group-title {{ font-size: {}; font-weight: 600; color: {}; }}", f(12),
      p.textSecondary.css()));
  rule(fmt::format(".qvr-bar-note {{ font-size: {}; color: {}; }}", f(12), p.textSecondary.css()));
  // Channel toggles: small squares, filled with the channel's colour while on.
  rule(fmt::format(
      "button.qvr-channel-toggle {{ min-width: {0}; min-height: {0}; padding: 0; border-radius: "
      "{1}; background-color: {2}; border-color: {3}; color: {4}; font-size: {5}; "
      "font-weight: 600; }}",
      d(22), d(4), p.surface.css(), p.borderStrong.css(), p.textSecondary.css(), f(11)));
  for (int ch = 0; ch < 16; ++ch) {
    const Color c = channelColor(ch);
    // Dark figures on the light hues (yellows, greens), white on the rest.
    const double luminance = 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue();
    // With components from 0 to 1, pure green weighs 0.7152 and gets the dark figure, pure red
    // 0.2126 and gets white.
    const Color figure = luminance > 0.6 ? Color::hex(0x1A1A1F) : white;
    // channelColor() counts from 0 but the class names from 1, so index 0 styles qvr-ch-1.
    rule(fmt::format(
        "button.qvr-channel-toggle.qvr-ch-{0}:checked {{ background-color: {1}; border-color: "
        "{1}; color: {2}; }}",
        ch + 1, c.css(), figure.css()));
  }
  // Type chips: pills, highlighted while on.
  rule(fmt::format(
      "button.qvr-type-chip {{ border-radius: {}; padding: {} {}; min-height: {}; font-size: {}; "
      "background-color: {}; color: {}; }}",
      d(14), d(2), d(10), d(20), f(12), p.surface.css(), p.textSecondary.css()));
  rule(fmt::format(
      "button.qvr-type-chip:checked {{ background-color: {}; border-color: {}; color: {}; }}",
      p.accentSoft().css(), p.accent.css(), p.onAccentSoft().css()));
  // The value filter of a column header: a compact flat button.
  rule(fmt::format(
      "button.qvr-column-filter {{ background-color: transparent; border-color: transparent; "
      "padding: 0 {}; min-height: {}; min-width: {}; color: {}; font-size: {}; }}",
      d(3), d(16), d(16), p.text.css(), f(12)));
  rule(fmt::format("button.qvr-column-filter:hover {{ background-color: {}; }}",
                   p.surfaceHover.css()));
  rule(fmt::format(".qvr-accent-text {{ color: {}; }}", p.accent.css()));
  return css;
}

}  // namespace

void useFilterStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider) return;
  auto screen = Gdk::Screen::get_default();
  // Without a screen the provider stays empty, so a later call tries again.
  if (!screen) return;
  provider = Gtk::CssProvider::create();
  // One step above application priority, so these rules win over a provider added at that level.
  Gtk::StyleContext::add_provider_for_screen(screen, provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  // Captures nothing, since the provider is static, and asks for the theme on every run; this lets
  // it outlive the function as a signal handler.
  auto load = [] {
    const Theme& t = Theme::get();
    try {
      provider->load_from_data(buildFilterCss(t.palette(), t.scale()));
    } catch (const Glib::Error&) {
      // A stylesheet that does not load leaves the theme's own look.
    }
  };
  // Connecting does not run the handler, so the first load is made by hand.
  load();
  Theme::get().signalChanged().connect(load);
}

}  // namespace qvr::ui
