/*
 * Turns the views' colours, shapes and texts into cairo and Pango calls. Text drawn repeatedly
 * goes through TextCache::get(), which first compares the font context, its serial and the UI
 * scale with those of its stored layouts and empties itself on a difference or at the entry limit.
 * It calls textLayout() just for a key it does not hold.
 */
#include "app/features/monitor/views/view_paint.h"

#include <cmath>

#include "app/theme/theme.h"

namespace qvr::ui::paint {

void setColor(const Cairo::RefPtr<Cairo::Context>& cr, const Color& color, double alpha) {
  cr->set_source_rgba(color.red(), color.green(), color.blue(), color.a * alpha);
}

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                 double r) {
  // A radius above half the shorter side would make the corner arcs overlap: a 48 by 6 bar asked
  // for 5 gets 3.
  r = std::min({r, w / 2, h / 2});
  // Keeps cairo from joining the first arc to a point left by earlier drawing.
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

Glib::RefPtr<Pango::Layout> textLayout(Gtk::Widget& widget, const Pango::FontDescription& base,
                                       const std::string& text, double logicalSize, int weight,
                                       bool tabular) {
  auto layout = widget.create_pango_layout(text);
  Pango::FontDescription font = base;
  font.set_absolute_size(Theme::get().s(logicalSize) * PANGO_SCALE);
  font.set_weight(static_cast<Pango::Weight>(weight));
  layout->set_font_description(font);
  if (tabular) {
    Pango::AttrList attrs;
    PangoAttribute* features = pango_attr_font_features_new("tnum");
    // The list takes ownership of the attribute, so it is not freed here.
    pango_attr_list_insert(attrs.gobj(), features);
    layout->set_attributes(attrs);
  }
  return layout;
}

TextCache::TextCache(Gtk::Widget& widget) : widget_(widget) {
  widget.signal_style_updated().connect(sigc::mem_fun(*this, &TextCache::clear));
}

const Glib::RefPtr<Pango::Layout>& TextCache::get(const std::string& text, double logicalSize,
                                                  int weight, bool tabular) {
  PangoContext* context = gtk_widget_get_pango_context(widget_.gobj());
  const unsigned serial = pango_context_get_serial(context);
  const double scale = Theme::get().scale();
  if (context != context_ || serial != serial_ || scale != scale_ || layouts_.size() >= kLimit) {
    clear();
    context_ = context;
    serial_ = serial;
    scale_ = scale;
  }
  key_.assign(text);
  key_ += '\0';
  // Sizes are told apart to a hundredth: 10.5 becomes 1050.
  key_ += std::to_string(static_cast<int>(logicalSize * 100));
  key_ += tabular ? 't' : 'p';
  key_ += std::to_string(weight);
  auto it = layouts_.find(key_);
  if (it == layouts_.end()) {
    if (!font_) font_ = widget_.get_style_context()->get_font();
    it = layouts_.emplace(key_, textLayout(widget_, *font_, text, logicalSize, weight, tabular))
             .first;
  }
  // The reference points into the map, so a later call that clears the cache ends it.
  return it->second;
}

bool animationsEnabled(Gtk::Widget& widget) {
  auto settings = widget.get_settings();
  return settings && settings->property_gtk_enable_animations().get_value();
}

}  // namespace qvr::ui::paint
