/*
 * Draws one of four small symbols, scaled to the widget's shorter side and centred, in a palette
 * colour or the text colour of its surroundings. The constructor ties the requested size to the
 * theme, set() records a new state and asks for a redraw, and on_draw() reads state and colours
 * afresh each time, so no drawing is kept between calls.
 */
#include "app/features/monitor/filter/filter_glyphs.h"

#include <algorithm>

#include "app/features/monitor/views/view_paint.h"
#include "app/theme/theme.h"

namespace qvr::ui {

FilterGlyph::FilterGlyph(Shape shape, double logicalSize) : shape_(shape), size_(logicalSize) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  onThemeChanged(*this, [this] {
    const int px = Theme::get().px(size_);
    set_size_request(px, px);
    queue_draw();
  });
  show();
}

void FilterGlyph::set(Shape shape, bool filled, Tone tone) {
  // An unchanged state returns early, so repeated calls with the same values cause no redraw.
  if (shape == shape_ && filled == filled_ && tone == tone_) return;
  shape_ = shape;
  filled_ = filled;
  tone_ = tone;
  queue_draw();
}

bool FilterGlyph::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  const double size = std::min(w, h);
  const Palette& p = Theme::get().palette();
  if (tone_ == Tone::accent) {
    paint::setColor(cr, p.accent);
  } else if (tone_ == Tone::muted) {
    paint::setColor(cr, p.textMuted);
  } else {
    auto ctx = get_style_context();
    Gdk::Cairo::set_source_rgba(cr, ctx->get_color(ctx->get_state()));
  }
  // Drawn in a 24 × 24 box with a 1.8 wide round stroke.
  cr->translate((w - size) / 2, (h - size) / 2);
  // The shift comes before the scale, so it counts in widget pixels: a 48 × 36 area gives size 36,
  // a shift of 6 to the right, a scale of 1.5 and a stroke 2.7 pixels wide.
  cr->scale(size / 24.0, size / 24.0);
  cr->set_line_width(1.8);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  switch (shape_) {
    case Shape::funnel:
      cr->move_to(4, 5);
      cr->line_to(20, 5);
      cr->line_to(14, 12.5);
      cr->line_to(14, 18.5);
      cr->line_to(10, 20.5);
      cr->line_to(10, 12.5);
      cr->close_path();
      break;
    case Shape::bolt:
      cr->move_to(13.5, 2.5);
      cr->line_to(5.5, 13.5);
      cr->line_to(11.5, 13.5);
      cr->line_to(10.5, 21.5);
      cr->line_to(18.5, 10.5);
      cr->line_to(12.5, 10.5);
      cr->close_path();
      break;
    case Shape::chevronDown:
      cr->move_to(7, 10);
      cr->line_to(12, 15);
      cr->line_to(17, 10);
      // The arrows are open lines, so they leave before the fill and filled_ has no effect on
      // them.
      cr->stroke();
      return true;
    case Shape::chevronUp:
      cr->move_to(7, 14);
      cr->line_to(12, 9);
      cr->line_to(17, 14);
      cr->stroke();
      return true;
  }
  if (filled_) {
    // Keeps the path for the stroke below; a plain fill() would clear it and lose the outline.
    cr->fill_preserve();
  }
  cr->stroke();
  return true;
}

}  // namespace qvr::ui
