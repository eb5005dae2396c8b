/*
 * Turns a palette and a UI scale into one GTK stylesheet and keeps sizes set from code in step
 * with it. Control enters at Theme::apply, which stores the new state, has buildStylesheet write
 * the rules through CssWriter, reloads the CSS provider and then emits the change signal. The bind
 * helpers run a function at once and again on that signal. SystemAppearance separately tracks
 * whether the desktop prefers dark, from GTK's settings until the desktop portal answers over
 * D-Bus. Obtain it before the first Theme::apply, which overwrites the GTK property its starting
 * value is read from.
 */
#include "app/theme/theme.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "app/base/product.h"

namespace qvr::ui {

namespace {

// Row order is part of the contract: textStyleMetrics uses the integer value of a TextStyle as the
// index here, so a row and its enumerator must move together. Sizes and letter spacings are
// logical pixels; at scale 1.25 the first row becomes 30.00px with -0.50px spacing.
const TextStyleMetrics kTextStyles[] = {
    {"qvr-display-large", 24, 600, 1.2, -0.4, TextRole::text},
    {"qvr-display-medium", 22, 600, 1.2, -0.3, TextRole::text},
    {"qvr-display-small", 20, 600, 1.25, -0.2, TextRole::text},
    {"qvr-headline-medium", 18, 600, 1.3, -0.1, TextRole::text},
    {"qvr-headline-small", 16, 600, 1.35, -0.05, TextRole::text},
    {"qvr-title-large", 15, 600, 1.4, 0, TextRole::text},
    {"qvr-title-medium", 14, 600, 1.4, 0, TextRole::text},
    {"qvr-title-small", 13, 500, 1.4, 0, TextRole::text},
    {"qvr-body-large", 13.5, 400, 1.5, 0, TextRole::text},
    {"qvr-body-medium", 13, 400, 1.45, 0, TextRole::text},
    {"qvr-body-small", 12.5, 400, 1.4, 0, TextRole::textSecondary},
    {"qvr-label-large", 13, 500, 1.4, 0, TextRole::text},
    {"qvr-label-medium", 12.5, 500, 1.4, 0, TextRole::textSecondary},
    {"qvr-label-small", 11.5, 500, 1.3, 0.1, TextRole::textMuted},
};

// Moves each channel of a towards b by the fraction t, rounding to the nearest step; with t =
// 0.08, a channel of 200 becomes 184 towards black and 204 towards white. The subtraction happens
// in int, so a darker target gives a negative step rather than wrapping. The result is opaque
// whatever alpha went in.
Color mix(Color a, Color b, double t) {
  auto m = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(std::lround(x + (y - x) * t));
  };
  return Color{m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), 1.0};
}

// Builds the stylesheet text; `d` formats a logical length in device pixels.
class CssWriter {
 public:
  // Holds the scale exactly as given, so the caller must have made it finite and positive first,
  // as buildStylesheet does.
  CssWriter(const Palette& p, double scale) : p_(p), scale_(scale) {}

  // An integer length in px.
  std::string d(double logical) const {
    // Rounds halves away from zero, so 18 at scale 1.25 is 22.5 and becomes 23px. Theme::px rounds
    // the same way, which keeps sizes set from code equal to those in the stylesheet.
    return fmt::format("{}px", static_cast<long>(std::lround(logical * scale_)));
  }
  // A fractional length in px (fonts, letter spacing).
  std::string f(double logical) const { return fmt::format("{:.2f}px", logical * scale_); }
  // Translucent colours come out in rgba() form, so a rule can take a colour from withAlpha
  // without special treatment.
  std::string c(Color col) const { return col.css(); }

  // The text is an fmt format string, so literal CSS braces must be doubled. Numbered fields such
  // as {0} let one argument fill several places.
  template <typename... Args>
  void rule(fmt::format_string<Args...> format, Args&&... args) {
    out_ += fmt::format(format, std::forward<Args>(args)...);
    out_ += '\n';
  }
  // Moves the text out, so it is meant as the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  const Palette& p_;
  double scale_;
  std::string out_;
};

}  // namespace

const TextStyleMetrics& textStyleMetrics(TextStyle style) {
  return kTextStyles[static_cast<int>(style)];
}

// Leaves the widget with exactly one text style class, however often the style is changed.
void applyTextStyle(Gtk::Widget& widget, TextStyle style) {
  auto ctx = widget.get_style_context();
  // All style classes go first, because GTK keeps classes side by side and a leftover one would
  // still compete in the cascade. The loop variable hides the parameter of the same name only
  // inside the loop; the add_class below uses the requested style again.
  for (const auto& style : kTextStyles) ctx->remove_class(style.cssClass);
  ctx->add_class(textStyleMetrics(style).cssClass);
}

// Replaces a scale that cannot be multiplied with (zero, negative, NaN or infinite) by 1.0, and
// passes any other value through without limiting it.
double effectiveScale(double scale) {
  // The negated comparison is true for NaN as well as for zero and negative numbers, since every
  // comparison with NaN is false.
  if (!(scale > 0) || std::isnan(scale) || std::isinf(scale)) return 1.0;
  return scale;
}

// Limits the scale to 0.8 to 2.0. NaN needs its own answer because std::clamp would hand it back
// unchanged.
double clampScale(double scale) {
  if (std::isnan(scale)) return 1.0;
  return std::clamp(scale, 0.8, 2.0);
}

// Rules are written in cascade order: where two selectors weigh the same, the later one wins.
// Several groups below rely on that, so moving a rule can change how a state looks. The text
// depends on the arguments alone and no theme state is touched.
std::string buildStylesheet(const Palette& p, double scale) {
  // Only unusable values are replaced here. The range limit belongs to Theme::apply, so a direct
  // call with 3.0 really yields a stylesheet at three times the size.
  scale = effectiveScale(scale);
  CssWriter w(p, scale);
  const bool dark = p.isDark();
  const Color white = Color::hex(0xFFFFFF);
  // Hover shades move away from the theme's background brightness: lighter in the dark theme,
  // darker in the light one.
  const Color accentHover = mix(p.accent, dark ? white : Color::hex(0x000000), 0.08);
  const Color dangerHover = mix(p.danger, dark ? white : Color::hex(0x000000), 0.08);
  const Color shadow = Color::hex(0x000000).withAlpha(dark ? 0.45 : 0.10);
  // The last branch takes every role that is neither text nor textSecondary, so a role added later
  // would appear muted until it gets a branch here.
  auto role = [&](TextRole r) {
    return r == TextRole::text            ? p.text
           : r == TextRole::textSecondary ? p.textSecondary
                                          : p.textMuted;
  };

  // A leading CSS comment records theme and scale, which identifies a dumped stylesheet. The scale
  // printed is the one after effectiveScale.
  w.rule("/* {} — generated stylesheet ({} theme, scale {:.2f}) */", kProductName,
         dark ? "dark" : "light", scale);

  // ---- Base: window, text, selection, focus.
  w.rule(
      "window, .qvr-root {{ background-color: {}; color: {}; font-family: \"Noto Sans\", \"DejaVu "
      "Sans\", sans-serif; font-size: {}; }}",
      w.c(p.bg), w.c(p.text), w.f(13));
  w.rule("window.background, .qvr-page {{ background-color: {}; }}", w.c(p.bg));
  w.rule("label {{ color: inherit; }}");
  w.rule("label:disabled {{ color: {}; }}", w.c(p.textMuted));
  w.rule(
      "selection, label selection, entry selection, textview text selection {{ background-color: "
      "{}; color: {}; }}",
      w.c(p.accentSoft()), w.c(p.text));
  w.rule("*:focus {{ outline-color: {}; outline-style: solid; outline-width: 1px; }}",
         w.c(p.accent.withAlpha(0.55)));
  // Rows that take the keyboard focus without a window of their own.
  w.rule(".qvr-keyboard-focus {{ box-shadow: inset 0 0 0 1px {}; }}",
         w.c(p.accent.withAlpha(0.55)));
  // Separators and borders are written as a literal 1px instead of going through the writer, so
  // they stay hairlines at every scale.
  w.rule("separator {{ background-color: {}; min-width: 1px; min-height: 1px; }}", w.c(p.border));
  w.rule("scrolledwindow, viewport {{ background-color: transparent; border: none; }}");
  w.rule("scrollbar {{ background-color: transparent; border: none; }}");
  // Both minimum sizes are set because the same rule serves vertical and horizontal scrollbars;
  // each uses one of them as its thickness.
  w.rule(
      "scrollbar slider {{ background-color: {}; border: none; border-radius: {}; min-width: {}; "
      "min-height: {}; }}",
      w.c(p.textMuted.withAlpha(0.55)), w.d(4), w.d(6), w.d(6));
  w.rule("scrollbar slider:hover {{ background-color: {}; }}", w.c(p.textSecondary));

  // ---- Type scale.
  for (const auto& s : kTextStyles) {
    // The class names come from the same table applyTextStyle uses, so a style added there gets
    // its rule without a change here. Sizes and spacing keep two decimals, because whole pixels
    // would merge neighbouring steps such as 12.5 and 13.
    w.rule(".{} {{ font-size: {}; font-weight: {}; letter-spacing: {}; color: {}; }}", s.cssClass,
           w.f(s.size), s.weight, w.f(s.letterSpacing), w.c(role(s.role)));
  }
  w.rule(".qvr-semibold {{ font-weight: 600; }}");
  w.rule(".qvr-secondary {{ color: {}; }}", w.c(p.textSecondary));
  w.rule(".qvr-muted {{ color: {}; }}", w.c(p.textMuted));
  w.rule(".qvr-error-text {{ color: {}; }}", w.c(p.danger));
  w.rule(".qvr-success-text {{ color: {}; }}", w.c(p.success));
  w.rule(".qvr-accent-text {{ color: {}; }}", w.c(p.accent));
  w.rule(".qvr-warning-text {{ color: {}; }}", w.c(p.warning));
  w.rule(".qvr-mono {{ font-family: \"DejaVu Sans Mono\", monospace; }}");

  // ---- Buttons: outlined by default, filled, danger, text and icon buttons.
  w.rule(
      "button {{ background-image: none; background-color: {}; color: {}; border: 1px solid {}; "
      "border-radius: {}; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; "
      "padding: {} {}; min-height: {}; min-width: {}; font-size: {}; font-weight: 500; "
      "transition: background-color 120ms ease-out, border-color 120ms ease-out; }}",
      w.c(p.surface), w.c(p.text), w.c(p.borderStrong), w.d(6), w.d(6), w.d(12), w.d(18), w.d(16),
      w.f(13));
  w.rule("button:hover {{ background-color: {}; }}", w.c(p.surfaceHover));
  // Weighs the same as the hover rule above and follows it, so a pressed or checked button keeps
  // its stronger fill under the pointer.
  w.rule("button:active, button:checked {{ background-color: {}; }}", w.c(p.surfaceStrong));
  w.rule("button:disabled {{ color: {}; background-color: {}; border-color: {}; }}",
         w.c(p.textMuted), w.c(p.surface), w.c(p.border));
  w.rule("button label {{ color: inherit; font-weight: inherit; }}");
  // One class weighs as much as one state such as :hover, so these variants must come after the
  // generic button states to keep their own colours. Each variant then adds its own hover rule,
  // which outweighs both.
  w.rule(
      "button.qvr-filled, button.suggested-action {{ background-color: {}; color: {}; "
      "border-color: {}; }}",
      w.c(p.accent), w.c(white), w.c(p.accent));
  w.rule(
      "button.qvr-filled:hover, button.suggested-action:hover {{ background-color: {}; "
      "border-color: {}; }}",
      w.c(accentHover), w.c(accentHover));
  w.rule(
      "button.qvr-filled:disabled, button.suggested-action:disabled {{ background-color: {}; "
      "border-color: transparent; color: {}; }}",
      w.c(p.accent.withAlpha(0.40)), w.c(white.withAlpha(0.60)));
  w.rule(
      "button.qvr-danger, button.destructive-action {{ background-color: {}; color: {}; "
      "border-color: {}; }}",
      w.c(p.danger), w.c(p.onDanger), w.c(p.danger));
  w.rule(
      "button.qvr-danger:hover, button.destructive-action:hover {{ background-color: {}; "
      "border-color: {}; }}",
      w.c(dangerHover), w.c(dangerHover));
  w.rule("button.qvr-danger:disabled {{ background-color: {}; color: {}; }}",
         w.c(p.danger.withAlpha(0.40)), w.c(white.withAlpha(0.60)));
  // Comes after the generic checked rule at equal weight, so a flat button stays transparent even
  // while checked.
  w.rule(
      "button.qvr-text, button.flat {{ background-color: transparent; border-color: transparent; "
      "color: {}; padding: {} {}; min-height: {}; }}",
      w.c(p.textSecondary), w.d(4), w.d(10), w.d(18));
  w.rule("button.qvr-text:hover, button.flat:hover {{ background-color: {}; color: {}; }}",
         w.c(p.surfaceHover), w.c(p.text));
  w.rule(
      "button.qvr-icon-button {{ background-color: transparent; border-color: transparent; "
      "color: {}; padding: {}; min-width: {}; min-height: {}; }}",
      w.c(p.textSecondary), w.d(6), w.d(18), w.d(18));
  w.rule("button.qvr-icon-button:hover {{ background-color: {}; color: {}; }}", w.c(p.surfaceHover),
         w.c(p.text));
  // Equal in weight to the icon button's hover rule above and placed after it, so the danger
  // colour also holds under the pointer.
  w.rule("button.qvr-icon-button.qvr-danger-icon {{ color: {}; }}", w.c(p.danger));
  w.rule("button.qvr-header-action {{ font-size: {}; padding: {} {}; min-height: {}; }}", w.f(12.5),
         w.d(4), w.d(10), w.d(20));
  // Needs both classes on the button and therefore outweighs the separate header-action and
  // icon-button rules, whatever their order.
  w.rule(
      "button.qvr-header-action.qvr-icon-button {{ padding: {}; min-height: {}; min-width: {}; }}",
      w.d(5), w.d(18), w.d(18));
  // Segmented controls: linked toggle buttons.
  w.rule(".linked > button {{ border-radius: 0; }}");
  // Restores the outer corners that the rule above squared off. A lone button in a linked box is
  // both first and last child, so it gets all four corners back.
  w.rule(
      ".linked > button:first-child {{ border-top-left-radius: {0}; border-bottom-left-radius: "
      "{0}; }}",
      w.d(6));
  w.rule(
      ".linked > button:last-child {{ border-top-right-radius: {0}; border-bottom-right-radius: "
      "{0}; }}",
      w.d(6));
  w.rule(".linked > button:checked {{ background-color: {}; color: {}; }}", w.c(p.accentSoft()),
         w.c(p.onAccentSoft()));

  // ---- Inputs.
  w.rule(
      "entry, spinbutton, textview.qvr-input {{ background-image: none; background-color: {}; "
      "color: {}; border: 1px solid {}; border-radius: {}; box-shadow: none; padding: {} {}; "
      "min-height: {}; font-size: {}; caret-color: {}; }}",
      w.c(p.surface), w.c(p.text), w.c(p.border), w.d(6), w.d(5), w.d(10), w.d(20), w.f(13),
      w.c(p.accent));
  // The entry inside a spin button also matches the general entry rule, so its frame, padding and
  // minimum height are removed here; otherwise a second frame would sit inside the outer one.
  w.rule(
      "spinbutton entry {{ border: none; box-shadow: none; background-color: transparent; "
      "padding: 0; min-height: 0; }}");
  w.rule(
      "spinbutton button {{ border: none; background-color: transparent; min-height: 0; "
      "padding: {} {}; }}",
      w.d(2), w.d(6));
  // The ring width goes through the fractional formatter because 0.4 rounded to whole pixels would
  // be 0px at scale 1. As an inset shadow it takes no space, so focusing does not shift the
  // layout.
  w.rule("entry:focus, spinbutton:focus {{ border-color: {}; box-shadow: inset 0 0 0 {} {}; }}",
         w.c(p.accent), w.f(0.4), w.c(p.accent));
  w.rule("entry.error, entry.qvr-error {{ border-color: {}; }}", w.c(p.danger));
  w.rule("entry:disabled {{ color: {}; background-color: {}; }}", w.c(p.textMuted), w.c(p.bg));
  w.rule("entry image {{ color: {}; }}", w.c(p.textMuted));
  w.rule("textview, textview text {{ background-color: {}; color: {}; }}", w.c(p.surface),
         w.c(p.text));

  // ---- Check boxes, radios, switches, sliders, progress.
  w.rule(
      "check, radio {{ background-image: none; background-color: {}; border: 1px solid {}; "
      "box-shadow: none; min-width: {}; min-height: {}; color: transparent; "
      "-gtk-icon-shadow: none; }}",
      w.c(p.surface), w.c(p.borderStrong), w.d(14), w.d(14));
  w.rule("check {{ border-radius: {}; }}", w.d(4));
  w.rule("radio {{ border-radius: 100%; }}");
  w.rule(
      "check:checked, check:indeterminate {{ background-color: {}; border-color: {}; color: {}; "
      "}}",
      w.c(p.accent), w.c(p.accent), w.c(white));
  w.rule("radio:checked {{ background-color: {}; border-color: {}; color: {}; }}", w.c(p.surface),
         w.c(p.accent), w.c(p.accent));
  w.rule("checkbutton, radiobutton {{ font-size: {}; }}", w.f(13));
  // The height is the knob plus its margins, 16 + 2 * 3 = 22, so these numbers must change
  // together. The radius exceeds half the height, which rounds the ends fully. Zero font size and
  // transparent colour hide anything the switch would draw as text.
  w.rule(
      "switch {{ background-image: none; background-color: {}; border: none; border-radius: "
      "{}; box-shadow: none; min-width: {}; min-height: {}; font-size: 0; color: transparent; "
      "}}",
      w.c(p.surfaceHover), w.d(14), w.d(40), w.d(22));
  w.rule("switch:checked {{ background-color: {}; }}", w.c(p.accent));
  w.rule(
      "switch slider {{ background-image: none; background-color: {}; border: none; "
      "border-radius: 100%; box-shadow: none; min-width: {}; min-height: {}; margin: {}; }}",
      w.c(p.borderStrong), w.d(16), w.d(16), w.d(3));
  w.rule("switch:checked slider {{ background-color: {}; }}", w.c(white));
  w.rule("switch:disabled {{ opacity: 0.5; }}");
  w.rule("scale {{ padding: {} 0; }}", w.d(8));
  w.rule(
      "scale trough {{ background-image: none; background-color: {}; border: none; "
      "border-radius: {}; min-height: {}; min-width: {}; box-shadow: none; }}",
      w.c(p.surfaceHover), w.d(2), w.d(4), w.d(4));
  w.rule(
      "scale highlight {{ background-image: none; background-color: {}; border: none; "
      "border-radius: {}; }}",
      w.c(p.accent), w.d(2));
  // The negative margin lets the knob overhang the trough without making it taller: a 16 px knob
  // on a 4 px trough sticks out (16 - 4) / 2 = 6 on each side. Change one of the three and the
  // other two must follow.
  w.rule(
      "scale slider {{ background-image: none; background-color: {}; border: none; "
      "border-radius: 100%; box-shadow: none; min-width: {}; min-height: {}; margin: -{}; "
      "transition: box-shadow 120ms ease-out; }}",
      w.c(p.accent), w.d(16), w.d(16), w.d(6));
  // A shadow with no offset or blur and only a spread forms a solid halo, which leaves the
  // slider's size alone.
  w.rule("scale slider:hover, scale slider:active {{ box-shadow: 0 0 0 {} {}; }}", w.d(6),
         w.c(p.accentSoft()));
  w.rule(
      "progressbar trough {{ background-color: {}; border: none; border-radius: {}; "
      "min-height: {}; }}",
      w.c(p.surfaceHover), w.d(2), w.d(4));
  w.rule(
      "progressbar progress {{ background-image: none; background-color: {}; border: none; "
      "border-radius: {}; min-height: {}; }}",
      w.c(p.accent), w.d(2), w.d(4));
  w.rule("levelbar block.filled {{ background-color: {}; border: none; }}", w.c(p.accent));
  w.rule("levelbar block.empty {{ background-color: {}; border: none; }}", w.c(p.surfaceHover));

  // ---- Menus, popovers, combo boxes, tooltips, cards, dialogs, toasts.
  w.rule(
      "menu, .menu, .context-menu, popover, popover.background {{ background-color: {}; "
      "border: 1px solid {}; border-radius: {}; box-shadow: 0 {} {} {}; padding: {}; }}",
      w.c(p.surfaceRaised), w.c(p.border), w.d(8), w.d(4), w.d(16), w.c(shadow), w.d(4));
  w.rule(
      "menuitem, modelbutton {{ color: {}; padding: {} {}; border-radius: {}; min-height: {}; "
      "font-size: {}; }}",
      w.c(p.text), w.d(6), w.d(10), w.d(6), w.d(16), w.f(13));
  w.rule("menuitem:hover, modelbutton:hover {{ background-color: {}; color: {}; }}",
         w.c(p.surfaceHover), w.c(p.text));
  w.rule("combobox button.combo {{ padding: {} {}; }}", w.d(5), w.d(10));
  w.rule("combobox arrow {{ color: {}; min-width: {}; min-height: {}; }}", w.c(p.textSecondary),
         w.d(16), w.d(16));
  w.rule("combobox window menu {{ padding: {}; }}", w.d(4));
  w.rule(
      "tooltip, tooltip.background {{ background-color: {}; border: 1px solid {}; "
      "border-radius: {}; box-shadow: none; text-shadow: none; padding: {} {}; }}",
      w.c(p.surfaceRaised), w.c(p.borderStrong), w.d(6), w.d(6), w.d(10));
  w.rule(
      "tooltip label, tooltip * {{ color: {}; font-size: {}; font-weight: 500; text-shadow: "
      "none; }}",
      w.c(p.text), w.f(12));
  w.rule(".qvr-card {{ background-color: {}; border: 1px solid {}; border-radius: {}; }}",
         w.c(p.surfaceRaised), w.c(p.border), w.d(10));
  w.rule(
      "dialog, dialog.background, messagedialog.background {{ background-color: {}; color: {}; "
      "}}",
      w.c(p.surfaceRaised), w.c(p.text));
  w.rule("dialog .dialog-action-area {{ padding: {}; }}", w.d(12));
  w.rule(
      "headerbar {{ background-image: none; background-color: {}; border: none; "
      "border-bottom: 1px solid {}; box-shadow: none; min-height: {}; padding: 0 {}; }}",
      w.c(p.bg), w.c(p.border), w.d(40), w.d(8));
  w.rule("headerbar .title {{ font-size: {}; font-weight: 600; color: {}; }}", w.f(15),
         w.c(p.text));
  // Two element names weigh less than an element with a class, so filled and danger buttons in a
  // header bar keep their own background.
  w.rule("headerbar button {{ background-color: transparent; border-color: transparent; }}");
  w.rule("headerbar button:hover {{ background-color: {}; }}", w.c(p.surfaceHover));
  w.rule(
      ".qvr-toast {{ background-color: {}; color: {}; border: 1px solid {}; border-radius: {}; "
      "padding: {} {}; margin: {}; box-shadow: 0 {} {} {}; font-size: {}; }}",
      w.c(p.surfaceRaised), w.c(p.text), w.c(p.border), w.d(8), w.d(10), w.d(14), w.d(16), w.d(4),
      w.d(16), w.c(shadow), w.f(13));

  // ---- Tabs.
  w.rule("notebook, notebook stack {{ background-color: transparent; border: none; }}");
  w.rule(
      "notebook header, notebook header.top {{ background-color: transparent; border: none; "
      "box-shadow: none; }}");
  w.rule(
      "notebook tab {{ color: {}; font-size: {}; font-weight: 500; padding: {} {}; "
      "border: none; box-shadow: none; min-height: {}; }}",
      w.c(p.textSecondary), w.f(13), w.d(8), w.d(12), w.d(18));
  w.rule("notebook tab:hover {{ color: {}; box-shadow: none; }}", w.c(p.text));
  // The underline is an inset shadow shifted up from the bottom edge, so the tab does not change
  // height when selected. Placed after the equally weighted hover rule, whose box-shadow is none,
  // it also survives hovering.
  w.rule("notebook tab:checked {{ color: {}; box-shadow: inset 0 -{} {}; }}", w.c(p.text), w.d(2),
         w.c(p.accent));
  w.rule("notebook tab label {{ color: inherit; font-weight: inherit; }}");

  // ---- Navigation rail.
  w.rule(".qvr-rail {{ background-color: {}; padding: {} 0 {} 0; }}", w.c(p.surface), w.d(8),
         w.d(12));
  w.rule(
      "button.qvr-rail-item {{ background-color: transparent; border: none; color: {}; padding: {} "
      "{}; min-height: 0; min-width: 0; border-radius: {}; }}",
      w.c(p.textSecondary), w.d(4), w.d(2), w.d(8));
  // Cancels the generic hover fill on the whole button; the highlight goes to the indicator inside
  // it instead.
  w.rule("button.qvr-rail-item:hover {{ background-color: transparent; }}");
  w.rule(
      ".qvr-rail-indicator {{ border-radius: {}; padding: {} {}; transition: background-color "
      "150ms ease-out; }}",
      w.d(8), w.d(5), w.d(14));
  w.rule(".qvr-rail-item:hover .qvr-rail-indicator {{ background-color: {}; }}",
         w.c(p.surfaceHover));
  w.rule("button.qvr-rail-item.qvr-selected {{ color: {}; }}", w.c(p.text));
  // Same weight as the indicator's hover rule above, so it must stay below it for the selected
  // item to keep its accent fill under the pointer.
  w.rule(".qvr-rail-item.qvr-selected .qvr-rail-indicator {{ background-color: {}; }}",
         w.c(p.accentSoft()));
  w.rule(".qvr-rail-label {{ font-size: {}; font-weight: 400; margin-top: {}; }}", w.f(11), w.d(4));
  w.rule(".qvr-rail-item.qvr-selected .qvr-rail-label {{ font-weight: 500; }}");
  w.rule(
      "button.qvr-rail-foot-button {{ background-color: transparent; border-color: transparent; "
      "color: {}; border-radius: {}; padding: {} {}; }}",
      w.c(p.textSecondary), w.d(10), w.d(6), w.d(8));
  w.rule("button.qvr-rail-foot-button:hover {{ background-color: {}; color: {}; }}",
         w.c(p.surfaceHover), w.c(p.text));
  w.rule(
      ".qvr-promo-rail-label {{ font-size: {}; font-weight: 500; letter-spacing: {}; "
      "color: {}; margin-top: {}; }}",
      w.f(11.5), w.f(0.1), w.c(p.textMuted), w.d(4));

  // ---- Shared components.
  w.rule(".qvr-panel-header {{ margin: {} {} {} {}; min-height: {}; }}", w.d(8), w.d(12), w.d(6),
         w.d(16), w.d(32));
  w.rule(".qvr-panel-title {{ font-size: {}; font-weight: 600; letter-spacing: {}; color: {}; }}",
         w.f(15), w.f(-0.1), w.c(p.text));
  w.rule(".qvr-panel-status {{ font-size: {}; color: {}; }}", w.f(12), w.c(p.textSecondary));
  // CSS order is top, right, bottom, left, here 4, 16, 24, 16. bindMargins takes left, top, right,
  // bottom, so values cannot be copied across unchanged.
  w.rule(".qvr-panel-body {{ margin: {} {} {} {}; }}", w.d(4), w.d(16), w.d(24), w.d(16));
  w.rule(".qvr-form-group {{ margin-top: {}; }}", w.d(12));
  w.rule(".qvr-form-group-header {{ margin: 0 {} {} {}; }}", w.d(4), w.d(6), w.d(4));
  w.rule(
      ".qvr-form-group-title {{ font-size: {}; font-weight: 600; letter-spacing: {}; color: {}; "
      "}}",
      w.f(12), w.f(0.2), w.c(p.textSecondary));
  w.rule(".qvr-form-card {{ background-color: {}; border: 1px solid {}; border-radius: {}; }}",
         w.c(p.surface), w.c(p.border), w.d(10));
  w.rule(".qvr-form-row {{ padding: {} {}; min-height: {}; }}", w.d(6), w.d(12), w.d(32));
  w.rule(".qvr-form-row.qvr-link-selected {{ background-color: {}; }}", w.c(p.accentSoft()));
  w.rule(".qvr-form-label {{ font-size: {}; color: {}; }}", w.f(13), w.c(p.text));
  w.rule(".qvr-form-help {{ font-size: {}; color: {}; }}", w.f(11), w.c(p.textMuted));
  // The border names no colour here and so follows the text colour until the active or inactive
  // class sets one.
  w.rule(".qvr-pill {{ border-radius: {}; padding: {} {}; border: 1px solid; }}", w.d(20), w.d(3),
         w.d(8));
  w.rule(".qvr-pill label {{ font-size: {}; font-weight: 500; }}", w.f(11.5));
  w.rule(".qvr-pill-dot {{ min-width: {0}; min-height: {0}; border-radius: 100%; }}", w.d(6));
  w.rule(".qvr-pill.qvr-active {{ background-color: {}; border-color: {}; color: {}; }}",
         w.c(p.success.withAlpha(0.14)), w.c(p.success.withAlpha(0.28)), w.c(p.success));
  w.rule(".qvr-pill.qvr-active .qvr-pill-dot {{ background-color: {}; }}", w.c(p.success));
  w.rule(".qvr-pill.qvr-inactive {{ background-color: {}; border-color: {}; color: {}; }}",
         w.c(p.textMuted.withAlpha(0.10)), w.c(p.textMuted.withAlpha(0.28)), w.c(p.textSecondary));
  w.rule(".qvr-pill.qvr-inactive .qvr-pill-dot {{ background-color: {}; }}", w.c(p.textMuted));
  w.rule(
      ".qvr-count-badge {{ font-size: {}; font-weight: 600; color: {}; background-color: {}; "
      "border-radius: {}; padding: {} {}; font-feature-settings: \"tnum\"; }}",
      w.f(11), w.c(p.textSecondary), w.c(p.surfaceHover), w.d(6), w.d(2), w.d(6));
  w.rule(".qvr-empty-hint {{ margin: {}; color: {}; }}", w.d(12), w.c(p.textMuted));
  w.rule(".qvr-empty-hint label {{ font-size: {}; color: {}; }}", w.f(12.5), w.c(p.textMuted));
  w.rule(
      ".qvr-hover-row {{ padding: {} {}; background-color: transparent; transition: "
      "background-color 160ms ease-out; }}",
      w.d(8), w.d(12));
  // The highlight depends on the qvr-hover class, not on the :hover state, so code has to add and
  // remove that class.
  w.rule(".qvr-hover-row.qvr-hover {{ background-color: {}; }}", w.c(p.surfaceHover));
  w.rule(".qvr-error-widget {{ margin: {}; }}", w.d(24));
  w.rule(".qvr-error-title {{ font-size: {}; font-weight: 600; color: {}; }}", w.f(15),
         w.c(p.text));
  w.rule(".qvr-error-body {{ font-size: {}; color: {}; }}", w.f(12.5), w.c(p.text.withAlpha(0.7)));
  w.rule(".qvr-error-icon {{ color: {}; }}", w.c(p.text.withAlpha(0.6)));
  w.rule(".qvr-placeholder-title {{ font-size: {}; font-weight: 600; color: {}; }}", w.f(18),
         w.c(p.textMuted));

  // ---- Monitor filter controls.
  // Flat toggles of the filter bar: no background of their own, not even checked.
  w.rule(
      "button.qvr-bar-toggle, button.qvr-bar-toggle:checked {{ background-color: transparent; "
      "border-color: transparent; color: {}; padding: {} {}; min-height: {}; }}",
      w.c(p.textSecondary), w.d(3), w.d(8), w.d(20));
  w.rule("button.qvr-bar-toggle:hover {{ background-color: {}; color: {}; }}",
         w.c(p.surfaceHover), w.c(p.text));
  w.rule("button.qvr-bar-toggle label {{ font-size: {}; font-weight: 500; }}", w.f(12.5));
  w.rule(".qvr-filter-group-title {{ font-size: {}; font-weight: 600; color: {}; }}", w.f(12),
         w.c(p.textSecondary));
  w.rule(".qvr-bar-note {{ font-size: {}; color: {}; }}", w.f(12), w.c(p.textSecondary));
  // Channel toggles: small squares, filled with the channel's colour while on.
  w.rule(
      "button.qvr-channel-toggle {{ min-width: {0}; min-height: {0}; padding: 0; border-radius: "
      "{1}; background-color: {2}; border-color: {3}; color: {4}; font-size: {5}; "
      "font-weight: 600; }}",
      w.d(22), w.d(4), w.c(p.surface), w.c(p.borderStrong), w.c(p.textSecondary), w.f(11));
  // Channels count from 0 for channelColor but from 1 in the class name, so channel 0 is styled by
  // qvr-ch-1 and channel 15 by qvr-ch-16. Widgets must use the 1-based number.
  for (int ch = 0; ch < 16; ++ch) {
    const Color c = channelColor(ch);
    // Dark figures on the light hues (yellows, greens), white on the rest.
    const double luminance = 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue();
    // The weights add up to 1, so the brightness runs from 0 to 1. Pure green gives 0.7152 and
    // gets dark figures, while pure red gives 0.2126 and gets white ones.
    const Color figure = luminance > 0.6 ? Color::hex(0x1A1A1F) : white;
    // The extra channel class and state outweigh the off colours set above for all channel
    // toggles.
    w.rule(
        "button.qvr-channel-toggle.qvr-ch-{0}:checked {{ background-color: {1}; border-color: "
        "{1}; color: {2}; }}",
        ch + 1, w.c(c), w.c(figure));
  }
  // Type chips: pills, highlighted while on.
  w.rule(
      "button.qvr-type-chip {{ border-radius: {}; padding: {} {}; min-height: {}; font-size: {}; "
      "background-color: {}; color: {}; }}",
      w.d(14), w.d(2), w.d(10), w.d(20), w.f(12), w.c(p.surface), w.c(p.textSecondary));
  w.rule("button.qvr-type-chip:checked {{ background-color: {}; border-color: {}; color: {}; }}",
         w.c(p.accentSoft()), w.c(p.accent), w.c(p.onAccentSoft()));
  // The value filter of a column header: a compact flat button.
  w.rule(
      "button.qvr-column-filter {{ background-color: transparent; border-color: transparent; "
      "padding: 0 {}; min-height: {}; min-width: {}; color: {}; font-size: {}; }}",
      w.d(3), w.d(16), w.d(16), w.c(p.text), w.f(12));
  w.rule("button.qvr-column-filter:hover {{ background-color: {}; }}", w.c(p.surfaceHover));
  w.rule(".qvr-accent-text {{ color: {}; }}", w.c(p.accent));

  // ---- Promotion card.
  w.rule(
      ".qvr-promo-card {{ background-color: {}; border: 1px solid {}; border-radius: {}; "
      "padding: {}; }}",
      w.c(p.surfaceRaised), w.c(p.border), w.d(10), w.d(16));
  w.rule(".qvr-promo-title {{ font-size: {}; font-weight: 500; letter-spacing: {}; color: {}; }}",
         w.f(11.5), w.f(0.8), w.c(p.textMuted));
  w.rule(".qvr-promo-dialog-box {{ padding: {}; }}", w.d(12));
  return w.take();
}

// ---- Theme

Theme& Theme::get() {
  // Created on the first call and shared by the whole process, so every binding listens to the
  // same signal.
  static Theme theme;
  return theme;
}

// Uses the scale stored by the last apply. Small lengths can vanish: 0.4 at scale 1 gives 0.
int Theme::px(double logical) const {
  return static_cast<int>(std::lround(logical * scale_));
}

// Safe to call with unchanged settings: it then returns without rebuilding or notifying. Otherwise
// listeners are told last, when scale, palette and stylesheet already agree.
void Theme::apply(bool dark, double scale) {
  // The order matters: 0 or infinity first becomes 1.0, where clamping alone would give 0.8 or
  // 2.0. Usable values are only limited, so 0.5 becomes 0.8 and 3 becomes 2.0.
  scale = clampScale(effectiveScale(scale));
  // The comparison uses the limited scale, so 2.5 after 3 counts as no change, both being 2.0. The
  // applied_ flag lets the first call through even when its values equal the initial members.
  if (applied_ && dark == dark_ && scale == scale_) return;
  dark_ = dark;
  scale_ = scale;
  applied_ = true;
  css_ = buildStylesheet(palette(), scale_);
  // Cleared before loading because the parsing handler appends; afterwards the text describes the
  // current stylesheet only.
  cssErrors_.clear();
  // Without a display there is no screen. The stylesheet is still built and listeners still run;
  // only the GTK part is skipped.
  auto screen = Gdk::Screen::get_default();
  if (screen) {
    // One provider is registered once and reloaded on later changes. Loading replaces its previous
    // rules, so old themes do not pile up on the screen.
    if (!provider_) {
      provider_ = Gtk::CssProvider::create();
      provider_->signal_parsing_error().connect(
          [this](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
            cssErrors_ += fmt::format("line {}: {}\n", section ? section->get_start_line() + 1 : 0,
                                      error.what().raw());
          });
      // Application priority places these rules above the desktop theme's but below the user's own
      // GTK stylesheet.
      Gtk::StyleContext::add_provider_for_screen(screen, provider_,
                                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // Asks the desktop theme for its matching variant, so parts the stylesheet leaves alone suit
    // the palette. gtkPrefersDark reads this same property.
    if (auto settings = Gtk::Settings::get_default()) {
      settings->property_gtk_application_prefer_dark_theme() = dark_;
    }
    // A load failure is recorded instead of thrown, so apply carries on and still notifies its
    // listeners.
    try {
      provider_->load_from_data(css_);
    } catch (const Glib::Error& e) {
      cssErrors_ += e.what().raw();
    }
  }
  // Last on purpose: listeners call Theme::px and must see the new scale.
  changed_.emit();
}

// Runs fn immediately, so a new widget is sized without waiting for a change, then again on each
// one. Tracking the owner drops the connection when it is destroyed; the bind helpers need this
// because their functions hold plain references to the widget. Anything else fn refers to must
// live at least as long as the owner.
void onThemeChanged(sigc::trackable& owner, std::function<void()> fn) {
  fn();
  Theme::get().signalChanged().connect(sigc::track_obj([fn] { fn(); }, owner));
}

void bindSpacing(Gtk::Box& box, double logical) {
  onThemeChanged(box, [&box, logical] { box.set_spacing(Theme::get().px(logical)); });
}

// A negative width or height means no request in that direction. With 200 and -1 at scale 1.5, GTK
// receives 300 and -1.
void bindSize(Gtk::Widget& widget, double width, double height) {
  onThemeChanged(widget, [&widget, width, height] {
    auto& t = Theme::get();
    // Negative values must bypass the scaling: -1 at scale 2 would become -2, while GTK only knows
    // -1 as unset.
    widget.set_size_request(width < 0 ? -1 : t.px(width), height < 0 ? -1 : t.px(height));
  });
}

// Left and right are applied as start and end, so they swap sides in right-to-left layouts.
void bindMargins(Gtk::Widget& widget, double left, double top, double right, double bottom) {
  onThemeChanged(widget, [&widget, left, top, right, bottom] {
    auto& t = Theme::get();
    widget.set_margin_start(t.px(left));
    widget.set_margin_top(t.px(top));
    widget.set_margin_end(t.px(right));
    widget.set_margin_bottom(t.px(bottom));
  });
}

// ---- SystemAppearance

namespace {
// The freedesktop colour-scheme value: 1 prefers dark, 2 prefers light, 0 no preference.
std::optional<bool> darkFromPortalValue(const Glib::VariantBase& value) {
  Glib::VariantBase v = value;
  // Unwraps however many variant layers there are, so the reply to Read and the change signal can
  // share this function even if they nest the value differently.
  while (v.is_of_type(Glib::VARIANT_TYPE_VARIANT)) {
    v = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::VariantBase>>(v).get();
  }
  if (v.is_of_type(Glib::VARIANT_TYPE_UINT32)) {
    auto n = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(v).get();
    if (n == 1) return true;
    if (n == 2) return false;
    // Zero and unknown numbers count as no preference, as does a value of another type below. Both
    // callers turn that into light.
    return std::nullopt;
  }
  return std::nullopt;
}

// Dark if GTK's preference flag is set or, failing that, if the theme name ends in "-dark" in any
// letter case, as "Adwaita-dark" does. Without GTK settings the answer is light.
bool gtkPrefersDark() {
  auto settings = Gtk::Settings::get_default();
  if (!settings) return false;
  if (settings->property_gtk_application_prefer_dark_theme().get_value()) return true;
  Glib::ustring name = settings->property_gtk_theme_name().get_value();
  auto lower = name.lowercase();
  // The length test comes first because size() is unsigned: for a four-letter name, size() - 5
  // would wrap to a huge position.
  return lower.size() >= 5 && lower.substr(lower.size() - 5) == "-dark";
}
}  // namespace

// The first call also starts the portal query. The instance lives until the process exits, which
// matters because the asynchronous callbacks hold a plain pointer to it.
SystemAppearance& SystemAppearance::get() {
  static SystemAppearance appearance;
  return appearance;
}

// Gives a usable answer at once from GTK and lets the portal correct it later through setDark. The
// first value is stored directly, as nobody can be connected to the signal yet.
SystemAppearance::SystemAppearance() {
  // GTK's own setting as configured before this process changes it.
  dark_ = gtkPrefersDark();
  if (auto settings = Gtk::Settings::get_default()) {
    settings->property_gtk_theme_name().signal_changed().connect([this] {
      // Theme name changes count only until the portal has given an answer; after that they are
      // ignored.
      if (!portal_) setDark(gtkPrefersDark());
    });
  }
  // The freedesktop appearance setting, asked asynchronously; only when a
  // session bus is configured (no bus is started just for this).
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable is treated like an unset one.
  if (!bus || !*bus) return;
  Gio::DBus::Proxy::create_for_bus(
      Gio::DBus::BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop",
      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      [this](Glib::RefPtr<Gio::AsyncResult>& result) {
        try {
          // Finishing throws if the proxy could not be created. Returning then leaves portal_
          // false, so GTK's setting keeps deciding.
          proxy_ = Gio::DBus::Proxy::create_for_bus_finish(result);
        } catch (const Glib::Error&) {
          return;
        }
        // Subscribed before the current value is requested, so a change made while the request is
        // under way is not missed.
        proxy_->signal_signal().connect(sigc::mem_fun(*this, &SystemAppearance::onPortalSignal));
        auto params = Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<Glib::ustring>::create("org.freedesktop.appearance"),
             Glib::Variant<Glib::ustring>::create("color-scheme")});
        // Does not block: the answer arrives on the main loop, and after 2000 ms without one the
        // call ends in an error, handled like a missing portal.
        proxy_->call(
            "Read",
            [this](Glib::RefPtr<Gio::AsyncResult>& r) {
              try {
                auto reply = proxy_->call_finish(r);
                Glib::VariantBase value;
                // The reply is a tuple whose first child is the value. portal_ is set only after
                // this succeeds, so a failed call does not silence the GTK handler.
                reply.get_child(value, 0);
                // The portal answers: it decides from now on ("no
                // preference" means light).
                portal_ = true;
                setDark(darkFromPortalValue(value).value_or(false));
              } catch (const Glib::Error&) {
                // No portal: GTK's setting stays in charge.
              }
            },
            params, 2000);
      });
}

// Follows later changes. The signal carries namespace, key and value in that order, and it fires
// for every portal setting, so all but the colour scheme are filtered out.
void SystemAppearance::onPortalSignal(const Glib::ustring&, const Glib::ustring& signal,
                                      const Glib::VariantContainerBase& params) {
  if (signal != "SettingChanged") return;
  // Parameters of an unexpected type throw while being read, and such a signal is ignored. Both
  // handlers are needed because Glib::Error does not derive from std::exception in this glibmm
  // generation.
  try {
    Glib::Variant<Glib::ustring> ns, key;
    params.get_child(ns, 0);
    params.get_child(key, 1);
    if (ns.get() != "org.freedesktop.appearance" || key.get() != "color-scheme") return;
    Glib::VariantBase value;
    params.get_child(value, 2);
    // Set here as well, so a portal whose first reply failed still takes over as soon as it
    // reports a change.
    portal_ = true;
    setDark(darkFromPortalValue(value).value_or(false));
  } catch (const std::exception&) {
  } catch (const Glib::Error&) {
  }
}

// Notifies only on a real change, so repeated reports of the same preference cause no work. The
// member is updated before the signal, so listeners that query it see the new value.
void SystemAppearance::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  changed_.emit();
}

}  // namespace qvr::ui
