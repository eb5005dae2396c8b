/*
 * Paints a small set of named icons as Cairo paths and hands every other name to the base Icon
 * class. A table maps each name to a function that strokes or fills shapes in a 24 × 24 coordinate
 * box. on_draw looks up the widget's name, sets colour, scale, line width, caps and joins once,
 * and then runs the function, so the drawing functions rely on that setup and do not repeat it.
 * drawsOwn asks the same table, which keeps its answer in step with what on_draw does.
 */
#include "app/features/preferences/prefs_icons.h"

#include <cmath>
#include <functional>
#include <map>

namespace qvr::ui {

namespace {

using Ctx = Cairo::RefPtr<Cairo::Context>;

// Only adds to the path; the caller strokes or fills it. The new sub-path drops the current point,
// since arc would otherwise draw a line from there to the circle.
void circle(const Ctx& cr, double x, double y, double r) {
  cr->begin_new_sub_path();
  cr->arc(x, y, r, 0, 2 * M_PI);
}

// Eight rays, 45 degrees apart, around the centre (12, 12). With inner 7.4 and outer 9.6 the first
// one runs from (19.4, 12) to (21.6, 12).
void sunRays(const Ctx& cr, double inner, double outer) {
  for (int i = 0; i < 8; ++i) {
    const double a = i * M_PI / 4;
    cr->move_to(12 + inner * std::cos(a), 12 + inner * std::sin(a));
    cr->line_to(12 + outer * std::cos(a), 12 + outer * std::sin(a));
  }
  cr->stroke();
}

// Drawings in a 24 × 24 box with a 1.8 wide round stroke, like the shared set.
const std::map<std::string, std::function<void(const Ctx&)>>& drawings() {
  // Built on the first call and kept until the program ends, so iterators into it stay valid
  // between calls.
  static const std::map<std::string, std::function<void(const Ctx&)>> map = {
      {"brightness-auto",  // a sun whose disc is half filled
       [](const Ctx& cr) {
         circle(cr, 12, 12, 4.6);
         cr->stroke();
         cr->begin_new_sub_path();
         // With y growing downwards, the angles run from the bottom over the left side to the top,
         // so the left half gets filled.
         cr->arc(12, 12, 4.6, M_PI / 2, 3 * M_PI / 2);
         cr->close_path();
         cr->fill();
         sunRays(cr, 7.4, 9.6);
       }},
      {"sun",
       [](const Ctx& cr) {
         circle(cr, 12, 12, 4.2);
         cr->stroke();
         sunRays(cr, 7.2, 9.6);
       }},
      {"moon",  // a crescent
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         // The outer arc runs through the bottom with growing angles; the inner one comes back
         // with falling angles, which makes both a single closed outline.
         cr->arc(12, 12, 8.2, -M_PI * 0.28, M_PI * 1.28);
         cr->arc_negative(15.6, 8.6, 6.2, M_PI * 0.78, -M_PI * 0.06);
         cr->close_path();
         cr->stroke();
       }},
      {"support-agent",  // a headset with its microphone
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         cr->arc(12, 12.5, 7.5, M_PI, 2 * M_PI);
         cr->stroke();
         cr->rectangle(3.6, 12.2, 3.2, 5.6);
         cr->rectangle(17.2, 12.2, 3.2, 5.6);
         cr->stroke();
         // The arm starts at the middle of the right ear pad's lower edge: 17.2 + 3.2 / 2 = 18.8
         // and 12.2 + 5.6 = 17.8.
         cr->move_to(18.8, 17.8);
         cr->curve_to(18.8, 20.2, 16.8, 21, 14, 21);
         cr->stroke();
         circle(cr, 12.8, 21, 1.1);
         cr->fill();
       }},
      {"document",  // a page with a folded corner and lines of text
       [](const Ctx& cr) {
         cr->move_to(6, 3);
         cr->line_to(14, 3);
         cr->line_to(19, 8);
         cr->line_to(19, 21);
         cr->line_to(6, 21);
         cr->close_path();
         cr->stroke();
         cr->move_to(14, 3);
         cr->line_to(14, 8);
         cr->line_to(19, 8);
         cr->stroke();
         for (double y : {12.0, 15.0, 18.0}) {
           cr->move_to(9, y);
           cr->line_to(16, y);
         }
         cr->stroke();
       }},
      {"privacy",  // a shield with a check mark
       [](const Ctx& cr) {
         cr->move_to(12, 2.8);
         cr->line_to(19.5, 5.8);
         cr->curve_to(19.5, 13, 17, 18.5, 12, 21.2);
         cr->curve_to(7, 18.5, 4.5, 13, 4.5, 5.8);
         cr->close_path();
         cr->stroke();
         cr->move_to(8.8, 12);
         cr->line_to(11.2, 14.4);
         cr->line_to(15.4, 9.6);
         cr->stroke();
       }},
      {"music-note",  // a beamed pair of eighth notes
       [](const Ctx& cr) {
         cr->save();
         cr->translate(7, 17.5);
         cr->scale(1.25, 1);
         circle(cr, 0, 0, 2.6);
         // The path keeps its stretched shape after restore: a note head with radii 3.25 and 2.6.
         cr->restore();
         cr->fill();
         cr->save();
         cr->translate(16.5, 15.5);
         cr->scale(1.25, 1);
         circle(cr, 0, 0, 2.6);
         cr->restore();
         cr->fill();
         cr->move_to(10, 17);
         cr->line_to(10, 5.5);
         cr->line_to(19.5, 3.5);
         cr->line_to(19.5, 15);
         cr->stroke();
         cr->move_to(10, 8.6);
         cr->line_to(19.5, 6.6);
         cr->stroke();
       }},
  };
  return map;
}

}  // namespace

bool PrefsIcon::drawsOwn(const std::string& name) {
  return drawings().count(name) > 0;
}

bool PrefsIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto it = drawings().find(name());
  if (it == drawings().end()) return Icon::on_draw(cr);
  const double w = get_allocated_width(), h = get_allocated_height();
  const double size = std::min(w, h);
  auto color = get_style_context()->get_color(get_style_context()->get_state());
  Gdk::Cairo::set_source_rgba(cr, color);
  cr->save();
  // Centres the square box: a 30 × 24 widget gives size 24 and an offset of 3 at the left. The
  // move comes before the scaling, so it counts in widget units.
  cr->translate((w - size) / 2, (h - size) / 2);
  cr->scale(size / 24.0, size / 24.0);
  // Set after the scaling, so the stroke grows with the icon: at size 48 it is 3.6 wide.
  cr->set_line_width(1.8);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  it->second(cr);
  cr->restore();
  return true;
}

}  // namespace qvr::ui
