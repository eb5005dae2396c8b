// The process-wide theme: the active palette, the UI scale and the one
// generated stylesheet that styles every widget of the application.
#pragma once

#include <gtkmm.h>

#include <string>

#include "app/theme/palette.h"

namespace qvr::ui {

// The type scale. Each style is a CSS class of the generated stylesheet.
enum class TextStyle {
  displayLarge,
  displayMedium,
  displaySmall,
  headlineMedium,
  headlineSmall,
  titleLarge,
  titleMedium,
  titleSmall,
  bodyLarge,
  bodyMedium,
  bodySmall,
  labelLarge,
  labelMedium,
  labelSmall,
};

enum class TextRole { text, textSecondary, textMuted };

struct TextStyleMetrics {
  const char* cssClass;  // "qvr-title-large"
  double size;           // logical pixels
  int weight;            // 400 normal, 500 medium, 600 semi-bold
  double height;         // line height factor
  double letterSpacing;  // logical pixels
  TextRole role;
};

const TextStyleMetrics& textStyleMetrics(TextStyle style);
// Adds the style's CSS class to a widget (a label normally).
void applyTextStyle(Gtk::Widget& widget, TextStyle style);

// A scale that is not greater than 0 or not a number counts as 1.0.
double effectiveScale(double scale);
// The UI scale used for drawing: clamped to [0.8, 2.0].
double clampScale(double scale);

// The stylesheet for one palette at one scale; every size is multiplied by
// the scale.
std::string buildStylesheet(const Palette& palette, double scale);

// The light and the dark theme: both built from the same builder.
struct AppTheme {
  const Palette* palette;
  static AppTheme light() { return AppTheme{&Palette::light()}; }
  static AppTheme dark() { return AppTheme{&Palette::dark()}; }
  std::string stylesheet(double scale) const { return buildStylesheet(*palette, scale); }
};

// The active theme of the process. Custom drawings read the palette and the
// scale from here; everything sized in code listens to changed().
class Theme {
 public:
  static Theme& get();

  const Palette& palette() const { return dark_ ? Palette::dark() : Palette::light(); }
  bool isDark() const { return dark_; }
  double scale() const { return scale_; }
  // A logical size in device pixels at the current scale.
  double s(double logical) const { return logical * scale_; }
  int px(double logical) const;

  // Makes the theme active on the default screen: regenerates the stylesheet
  // when brightness or scale changed and notifies listeners.
  void apply(bool dark, double scale);
  // Parse errors of the last stylesheet (empty when it loaded cleanly).
  const std::string& cssErrors() const { return cssErrors_; }
  const std::string& stylesheet() const { return css_; }

  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  Theme() = default;
  bool dark_ = false;
  double scale_ = 1.0;
  bool applied_ = false;
  std::string css_;
  std::string cssErrors_;
  Glib::RefPtr<Gtk::CssProvider> provider_;
  sigc::signal<void()> changed_;
};

// Calls `fn` now and whenever the theme changes, for as long as `owner` lives.
void onThemeChanged(sigc::trackable& owner, std::function<void()> fn);
// Keeps a box's spacing at `logical` × scale.
void bindSpacing(Gtk::Box& box, double logical);
// Keeps a widget's size request at logical sizes × scale (-1 keeps natural).
void bindSize(Gtk::Widget& widget, double width, double height);
// Keeps a widget's margins (left, top, right, bottom) at logical × scale.
void bindMargins(Gtk::Widget& widget, double left, double top, double right, double bottom);

// The desktop's light/dark preference: the freedesktop appearance setting
// when the desktop offers it, GTK's own setting otherwise.
class SystemAppearance {
 public:
  static SystemAppearance& get();
  bool prefersDark() const { return dark_; }
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  SystemAppearance();
  void setDark(bool dark);
  void onPortalSignal(const Glib::ustring& sender, const Glib::ustring& signal,
                      const Glib::VariantContainerBase& params);
  bool dark_ = false;
  bool portal_ = false;
  Glib::RefPtr<Gio::DBus::Proxy> proxy_;
  sigc::signal<void()> changed_;
};

}  // namespace qvr::ui
