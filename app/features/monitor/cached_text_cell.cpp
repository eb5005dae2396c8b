#include "app/features/monitor/cached_text_cell.h"

#include <algorithm>

namespace qvr::ui {

CachedTextCell::CachedTextCell()
    : Glib::ObjectBase(typeid(CachedTextCell)), Gtk::CellRendererText() {
  property_ellipsize() = Pango::ELLIPSIZE_END;
  property_xalign() = 0.0f;
  property_single_paragraph_mode() = true;
}

void CachedTextCell::setFont(const Pango::FontDescription& font) {
  property_font_desc() = font;
  // As the text renderer does: the font's fields over the widget's font.
  attrs_ = Pango::AttrList();
  auto attr = Pango::Attribute::create_attr_font_desc(font);
  attrs_.insert(attr);
  clearCache();
}

void CachedTextCell::clearCache() {
  cache_.clear();
}

const CachedTextCell::Shaped& CachedTextCell::shaped(Gtk::Widget& widget, const std::string& text,
                                                     int width) {
  // Whatever changes the shape of every text drops them all: another
  // width, another font context or a change inside it (fonts, options,
  // resolution).
  PangoContext* context = gtk_widget_get_pango_context(widget.gobj());
  const unsigned serial = pango_context_get_serial(context);
  if (width != cacheWidth_ || context != cacheContext_ || serial != cacheSerial_ ||
      cache_.size() >= kCacheLimit) {
    cache_.clear();
    cacheWidth_ = width;
    cacheContext_ = context;
    cacheSerial_ = serial;
  }
  auto it = cache_.find(text);
  if (it != cache_.end()) return it->second;
  Shaped s;
  s.layout = Glib::wrap(pango_layout_new(context));
  s.layout->set_text(text);
  s.layout->set_attributes(attrs_);
  s.layout->set_ellipsize(Pango::ELLIPSIZE_END);
  s.layout->set_single_paragraph_mode(true);
  s.layout->set_alignment(Pango::ALIGN_LEFT);
  s.layout->set_width(width);
  Pango::Rectangle ink, logical;
  s.layout->get_pixel_extents(ink, logical);
  s.height = logical.get_height();
  return cache_.emplace(text, std::move(s)).first->second;
}

void CachedTextCell::draw(cairo_t* cr, Gtk::Widget& widget, const Gdk::Rectangle& cell,
                          const std::string& text, const GdkRGBA& color) {
  if (text.empty()) return;
  int xpad = 0, ypad = 0;
  get_padding(xpad, ypad);
  const Shaped& s = shaped(widget, text, std::max(0, cell.get_width() - 2 * xpad) * PANGO_SCALE);
  // Vertically centred like the text renderer (yalign 0.5, whole pixels).
  const int yOffset = std::max(
      0, static_cast<int>(0.5f * static_cast<float>(cell.get_height() - (s.height + 2 * ypad))));
  cairo_save(cr);
  cairo_rectangle(cr, cell.get_x(), cell.get_y(), cell.get_width(), cell.get_height());
  cairo_clip(cr);
  gdk_cairo_set_source_rgba(cr, &color);
  cairo_move_to(cr, cell.get_x() + xpad, cell.get_y() + yOffset + ypad);
  pango_cairo_show_layout(cr, s.layout->gobj());
  cairo_restore(cr);
}

}  // namespace qvr::ui
