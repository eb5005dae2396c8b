// A text cell renderer for the Monitor's list that keeps the shaped text of
// what it drew: a screen of rows is drawn again and again with texts that
// mostly repeat (channel numbers, kinds, port names, one arrival time per
// poll), and shaping a text costs far more than drawing it.
//
// It is a GtkCellRendererText: sizes, tooltips and the tree view's
// accessible cells read its properties as usual. The list paints its rows
// itself through draw(), which draws a text from the cache the way the text
// renderer would: the cell's font merged into the widget's, ellipsized at
// the end to the cell's width, left-aligned, centred vertically.
#pragma once

#include <gtkmm.h>

#include <string>
#include <unordered_map>

namespace qvr::ui {

class CachedTextCell : public Gtk::CellRendererText {
 public:
  CachedTextCell();

  // The font of every text (also set as the renderer's font); drops the
  // cache.
  void setFont(const Pango::FontDescription& font);
  // Draws `text` in `cell` (the renderer's inner cell area, in the
  // coordinates of `cr`) in `color`.
  void draw(cairo_t* cr, Gtk::Widget& widget, const Gdk::Rectangle& cell, const std::string& text,
            const GdkRGBA& color);
  // Forgets every shaped text (the widget's fonts or options changed).
  void clearCache();
  // Shaped texts kept now.
  std::size_t cached() const { return cache_.size(); }

  // The cache keeps at most this many texts; beyond it starts again empty.
  static constexpr std::size_t kCacheLimit = 512;

 private:
  struct Shaped {
    Glib::RefPtr<Pango::Layout> layout;
    int height = 0;  // logical height in pixels
  };
  const Shaped& shaped(Gtk::Widget& widget, const std::string& text, int width);

  Pango::AttrList attrs_;
  std::unordered_map<std::string, Shaped> cache_;
  // The layout width (Pango units) and the widget's font context the cache
  // was made for.
  int cacheWidth_ = -1;
  const void* cacheContext_ = nullptr;
  unsigned cacheSerial_ = 0;
};

}  // namespace qvr::ui
