// Small drawing helpers shared by the Monitor's custom-drawn views: palette
// colours into cairo, rounded rectangles and text laid out in the theme's
// font at a logical size.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "app/theme/palette.h"

namespace qvr::ui::paint {

void setColor(const Cairo::RefPtr<Cairo::Context>& cr, const Color& color, double alpha = 1.0);
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                 double r);

// A text layout for the widget in the family of `base` (its style font,
// which the caller reads once: reading it from the style costs more than
// laying out a short text) at `logicalSize` × UI scale. weight: 400 normal,
// 500 medium, 700 bold. `tabular` asks for figures of equal width.
Glib::RefPtr<Pango::Layout> textLayout(Gtk::Widget& widget, const Pango::FontDescription& base,
                                       const std::string& text, double logicalSize, int weight,
                                       bool tabular);

// The laid-out texts one widget draws again and again (labels, values,
// counts): laid out once by textLayout() and kept until the widget's style,
// its font context or the UI scale changes, or the cache is full. A caller
// may set a layout's width and ellipsizing, the same each time for a text.
class TextCache : public sigc::trackable {
 public:
  explicit TextCache(Gtk::Widget& widget);
  const Glib::RefPtr<Pango::Layout>& get(const std::string& text, double logicalSize,
                                         int weight = 400, bool tabular = false);
  void clear() {
    layouts_.clear();
    font_.reset();
  }
  std::size_t size() const { return layouts_.size(); }

  // Beyond this many texts the cache starts again empty.
  static constexpr std::size_t kLimit = 256;

 private:
  Gtk::Widget& widget_;
  std::unordered_map<std::string, Glib::RefPtr<Pango::Layout>> layouts_;
  std::string key_;  // reused for lookups
  // The widget's style font, read at the first layout after a clear.
  std::optional<Pango::FontDescription> font_;
  const void* context_ = nullptr;
  unsigned serial_ = 0;
  double scale_ = 0;
};

// Whether the desktop wants animations (off under the test harness).
bool animationsEnabled(Gtk::Widget& widget);

}  // namespace qvr::ui::paint
