/*
 * Draws icons as cairo vector paths held in a table by name, and wraps one such drawing in a GTK
 * widget that follows the theme. A lookup by name yields a callable that strokes and fills in its
 * own small coordinate box, and drawBuiltinIcon maps that box onto the square the caller asks for.
 * The drawings set no colour themselves, so the source must be set on the context beforehand. The
 * widget takes that colour from its style, tries the table first and falls back to the icon theme
 * for names the table lacks.
 */
#include "app/theme/icon.h"

#include <cmath>
#include <functional>
#include <map>

#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

using Ctx = Cairo::RefPtr<Cairo::Context>;

// Adds the outline to the path without painting it, so the caller chooses stroke or fill. The four
// corner arcs run clockwise from the top right, and cairo joins each arc to the next with a
// straight line, which gives the sides. The radius should be at most half the shorter side: a
// height of 6 with radius 3 leaves no straight part at the ends and gives a capsule.
void roundRect(const Ctx& cr, double x, double y, double w, double h, double r) {
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

// Starting a new sub-path matters here: without it cairo would draw a line from the current point
// to the arc's start at the circle's right edge.
void circle(const Ctx& cr, double x, double y, double r) {
  cr->begin_new_sub_path();
  cr->arc(x, y, r, 0, 2 * M_PI);
}

// Strokes eight rays, 45 degrees apart, around the box centre (12, 12). Unlike the other shape
// helpers it paints at once, and the stroke would take in whatever path was still pending, so the
// sun's disc must be painted before the call. With 7.2 and 9.6 the first ray runs from (19.2, 12)
// to (21.6, 12).
void sunRays(const Ctx& cr, double inner, double outer) {
  for (int i = 0; i < 8; ++i) {
    const double a = i * M_PI / 4;
    cr->move_to(12 + inner * std::cos(a), 12 + inner * std::sin(a));
    cr->line_to(12 + outer * std::cos(a), 12 + outer * std::sin(a));
  }
  cr->stroke();
}

// Leaves the closed outline as the current path, so that the outlined and the filled icon share
// one shape and differ only in how they paint it.
void funnel(const Ctx& cr) {
  cr->move_to(4, 5);
  cr->line_to(20, 5);
  cr->line_to(14, 12.5);
  cr->line_to(14, 18.5);
  cr->line_to(10, 20.5);
  cr->line_to(10, 12.5);
  cr->close_path();
}

// Every drawing works in a 24 × 24 box with a 1.8 wide round stroke.
const std::map<std::string, std::function<void(const Ctx&)>>& drawings() {
  // Built once, on the first call, and never changed afterwards, so references and iterators into
  // it stay valid. To add an icon, add an entry that ends by painting its path: stroke and fill
  // clear the path, and a leftover would be painted by whatever draws next on the same context.
  static const std::map<std::string, std::function<void(const Ctx&)>> map = {
      {"input",  // an HDMI-style connector with its cable
       [](const Ctx& cr) {
         cr->move_to(4, 7);
         cr->line_to(20, 7);
         cr->line_to(20, 11.5);
         cr->line_to(17.5, 14.5);
         cr->line_to(6.5, 14.5);
         cr->line_to(4, 11.5);
         cr->close_path();
         cr->stroke();
         cr->move_to(8, 10.5);
         cr->line_to(16, 10.5);
         cr->stroke();
         cr->move_to(12, 14.5);
         cr->line_to(12, 20);
         cr->stroke();
         // The two short prongs end at y = 7, the top edge of the connector's body.
         cr->move_to(9, 4);
         cr->line_to(9, 7);
         cr->move_to(15, 4);
         cr->line_to(15, 7);
         cr->stroke();
       }},
      {"receipt",  // a long receipt
       [](const Ctx& cr) {
         cr->move_to(6, 3);
         cr->line_to(18, 3);
         // The lower edge zigzags between y = 21 and y = 19.5, which reads as torn paper.
         cr->line_to(18, 21);
         cr->line_to(16, 19.5);
         cr->line_to(14, 21);
         cr->line_to(12, 19.5);
         cr->line_to(10, 21);
         cr->line_to(8, 19.5);
         cr->line_to(6, 21);
         cr->close_path();
         cr->stroke();
         for (double y : {7.5, 11.0, 14.5}) {
           cr->move_to(9, y);
           cr->line_to(15, y);
         }
         cr->stroke();
       }},
      {"piano",
       [](const Ctx& cr) {
         roundRect(cr, 3, 5, 18, 14, 2.5);
         cr->stroke();
         // The dividers begin at 12.5, where the black keys end (5 + 7.5), so they show only below
         // them.
         for (double x : {9.0, 15.0}) {
           cr->move_to(x, 12.5);
           cr->line_to(x, 19);
         }
         cr->stroke();
         // Each black key is 3 wide and centred on a divider: 7.5 to 10.5 around 9, and 13.5 to
         // 16.5 around 15.
         for (double x : {7.5, 13.5}) {
           cr->rectangle(x, 5, 3, 7.5);
         }
         cr->rectangle(17.2, 5, 1.6, 7.5);
         cr->fill();
       }},
      {"send",  // a paper plane pointing right
       [](const Ctx& cr) {
         cr->move_to(3.5, 4.5);
         cr->line_to(21, 12);
         cr->line_to(3.5, 19.5);
         cr->line_to(6.5, 12);
         cr->close_path();
         cr->stroke();
         cr->move_to(6.5, 12);
         cr->line_to(13, 12);
         cr->stroke();
       }},
      {"tree",  // one node branching to two
       [](const Ctx& cr) {
         roundRect(cr, 3, 3.5, 7, 5.5, 1.2);
         roundRect(cr, 14, 9.5, 7, 5, 1.2);
         roundRect(cr, 14, 16.5, 7, 5, 1.2);
         cr->stroke();
         // The trunk leaves the parent's lower edge (3.5 + 5.5 = 9), and the branches meet the
         // children at half their height: 9.5 + 2.5 = 12 and 16.5 + 2.5 = 19. Moving a box means
         // moving these ends too.
         cr->move_to(6.5, 9);
         cr->line_to(6.5, 19);
         cr->line_to(14, 19);
         cr->move_to(6.5, 12);
         cr->line_to(14, 12);
         cr->stroke();
       }},
      {"graph",  // three ports joined by connections
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         cr->arc(5.5, 6, 2.5, 0, 2 * M_PI);
         cr->begin_new_sub_path();
         cr->arc(18.5, 6, 2.5, 0, 2 * M_PI);
         cr->begin_new_sub_path();
         cr->arc(12, 18.5, 2.5, 0, 2 * M_PI);
         cr->stroke();
         // The lines run from rim to rim, not from centre to centre, so the circles stay hollow:
         // 5.5 + 2.5 = 8 and 18.5 - 2.5 = 16.
         cr->move_to(8, 6);
         cr->line_to(16, 6);
         cr->move_to(6.8, 8.2);
         cr->line_to(10.7, 16.3);
         cr->move_to(17.2, 8.2);
         cr->line_to(13.3, 16.3);
         cr->stroke();
       }},
      {"metronome",  // a metronome's body with its arm leaning right
       [](const Ctx& cr) {
         cr->move_to(9, 3.5);
         cr->line_to(15, 3.5);
         cr->line_to(19.5, 20.5);
         cr->line_to(4.5, 20.5);
         cr->close_path();
         cr->stroke();
         cr->move_to(12, 16);
         cr->line_to(18, 6);
         cr->stroke();
         cr->move_to(6, 16);
         cr->line_to(18, 16);
         cr->stroke();
       }},
      {"gear",
       [](const Ctx& cr) {
         const int teeth = 8;
         // Sixteen arcs of 22.5 degrees alternate between the tooth radius 9.2 and the gap radius
         // 7.0. As arc first draws a line from the current point to its own start, each change of
         // radius produces a tooth's flank; close_path adds the last one, from the gap at i = 15
         // back to the tooth at i = 0.
         for (int i = 0; i < teeth * 2; ++i) {
           double a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
           double r = (i % 2 == 0) ? 9.2 : 7.0;
           if (i == 0) cr->move_to(12 + r * std::cos(a0), 12 + r * std::sin(a0));
           cr->arc(12, 12, r, a0, a1);
         }
         cr->close_path();
         cr->stroke();
         cr->begin_new_sub_path();
         cr->arc(12, 12, 3, 0, 2 * M_PI);
         cr->stroke();
       }},
      {"apple",  // a fruit with a bite and a leaf
       [](const Ctx& cr) {
         cr->move_to(12, 8.2);
         cr->curve_to(9.5, 6.2, 4.5, 6.8, 4.5, 12.5);
         cr->curve_to(4.5, 17, 7.5, 21, 9.5, 21);
         cr->curve_to(10.8, 21, 11, 20.3, 12, 20.3);
         cr->curve_to(13, 20.3, 13.2, 21, 14.5, 21);
         cr->curve_to(16.3, 21, 18.3, 18.4, 19.4, 15.8);
         // The two curves through (16.6, 12) bend inwards and form the bite. The shape is filled
         // and never stroked, so the line width has no effect on it.
         cr->curve_to(17.4, 14.8, 16.6, 13.4, 16.6, 12);
         cr->curve_to(16.6, 10.6, 17.3, 9.5, 18.6, 8.8);
         cr->curve_to(17.5, 7.3, 15.8, 6.8, 14.6, 6.8);
         cr->curve_to(13.4, 6.8, 12.8, 7.6, 12, 8.2);
         cr->close_path();
         cr->fill();
         cr->move_to(12.2, 6.3);
         cr->curve_to(12.2, 4.3, 13.7, 2.9, 15.6, 2.8);
         cr->curve_to(15.6, 4.8, 14.1, 6.2, 12.2, 6.3);
         cr->close_path();
         cr->fill();
       }},
      {"globe",
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         cr->arc(12, 12, 9, 0, 2 * M_PI);
         cr->stroke();
         // The meridian is a circle squeezed to 0.45 of its width, 4.05 on either side of the
         // centre. The matrix is restored before the stroke because the path keeps its shape while
         // the pen follows the matrix in force when stroking; stroked earlier, the ellipse would
         // have thin sides.
         cr->save();
         cr->translate(12, 12);
         cr->scale(0.45, 1);
         cr->begin_new_sub_path();
         cr->arc(0, 0, 9, 0, 2 * M_PI);
         cr->restore();
         cr->stroke();
         cr->move_to(3, 12);
         cr->line_to(21, 12);
         // These lines stop just inside the rim: at y = 7.5 the circle reaches from about 4.2 to
         // 19.8.
         cr->move_to(4.5, 7.5);
         cr->line_to(19.5, 7.5);
         cr->move_to(4.5, 16.5);
         cr->line_to(19.5, 16.5);
         cr->stroke();
       }},
      {"error",  // error outline: a circle with an exclamation mark
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         cr->arc(12, 12, 9, 0, 2 * M_PI);
         cr->stroke();
         // The mark is the "info" sign turned upside down: the stem from 7 to 13 and the dot at
         // 16.5 mirror 11 to 17 and 7.5 about y = 12.
         cr->move_to(12, 7);
         cr->line_to(12, 13);
         cr->stroke();
         cr->begin_new_sub_path();
         cr->arc(12, 16.5, 1.2, 0, 2 * M_PI);
         cr->fill();
       }},
      {"info",
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         cr->arc(12, 12, 9, 0, 2 * M_PI);
         cr->stroke();
         cr->move_to(12, 11);
         cr->line_to(12, 17);
         cr->stroke();
         cr->begin_new_sub_path();
         cr->arc(12, 7.5, 1.2, 0, 2 * M_PI);
         cr->fill();
       }},
      {"warning",
       [](const Ctx& cr) {
         cr->move_to(12, 3.5);
         cr->line_to(21.5, 20);
         cr->line_to(2.5, 20);
         cr->close_path();
         cr->stroke();
         cr->move_to(12, 9.5);
         cr->line_to(12, 14);
         cr->stroke();
         cr->begin_new_sub_path();
         cr->arc(12, 17, 1.1, 0, 2 * M_PI);
         cr->fill();
       }},
      {"close",
       [](const Ctx& cr) {
         cr->move_to(6, 6);
         cr->line_to(18, 18);
         cr->move_to(18, 6);
         cr->line_to(6, 18);
         cr->stroke();
       }},
      {"add",
       [](const Ctx& cr) {
         cr->move_to(12, 5);
         cr->line_to(12, 19);
         cr->move_to(5, 12);
         cr->line_to(19, 12);
         cr->stroke();
       }},
      {"check",
       [](const Ctx& cr) {
         cr->move_to(5, 12.5);
         cr->line_to(10, 17.5);
         cr->line_to(19, 7);
         cr->stroke();
       }},
      {"refresh",
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         // Angles grow clockwise on screen because y points down. From -36 to 288 degrees the arc
         // covers 324 degrees, leaving a gap of 36 degrees at the upper right, next to the arrow
         // head.
         cr->arc(12, 12, 7.5, -M_PI * 0.2, M_PI * 1.6);
         cr->stroke();
         cr->move_to(19.8, 3.8);
         cr->line_to(19.6, 8.2);
         cr->line_to(15.2, 8);
         cr->stroke();
       }},
      {"delete",
       [](const Ctx& cr) {
         cr->move_to(4, 6.5);
         cr->line_to(20, 6.5);
         cr->move_to(9.5, 6.5);
         cr->line_to(10, 3.5);
         cr->line_to(14, 3.5);
         cr->line_to(14.5, 6.5);
         cr->stroke();
         cr->move_to(6, 6.5);
         cr->line_to(7, 20.5);
         cr->line_to(17, 20.5);
         cr->line_to(18, 6.5);
         cr->stroke();
         cr->move_to(10, 10);
         cr->line_to(10, 17);
         cr->move_to(14, 10);
         cr->line_to(14, 17);
         cr->stroke();
       }},
      {"search",
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         cr->arc(10.5, 10.5, 6, 0, 2 * M_PI);
         cr->stroke();
         // The handle starts about 6.4 from the lens centre, just beyond its radius of 6, so the
         // two strokes touch without the handle entering the lens.
         cr->move_to(15, 15);
         cr->line_to(20, 20);
         cr->stroke();
       }},
      {"save",
       [](const Ctx& cr) {
         cr->move_to(12, 4);
         cr->line_to(12, 15);
         cr->move_to(7.5, 10.5);
         cr->line_to(12, 15);
         cr->line_to(16.5, 10.5);
         cr->stroke();
         cr->move_to(4.5, 15);
         cr->line_to(4.5, 19.5);
         cr->line_to(19.5, 19.5);
         cr->line_to(19.5, 15);
         cr->stroke();
       }},
      {"open",
       [](const Ctx& cr) {
         cr->move_to(3.5, 19);
         cr->line_to(3.5, 5.5);
         cr->line_to(9, 5.5);
         cr->line_to(11, 7.5);
         cr->line_to(19, 7.5);
         cr->line_to(19, 10);
         cr->stroke();
         cr->move_to(3.5, 19);
         cr->line_to(6.5, 11);
         cr->line_to(21, 11);
         cr->line_to(18, 19);
         cr->close_path();
         cr->stroke();
       }},
      {"copy",
       [](const Ctx& cr) {
         roundRect(cr, 8.5, 8.5, 11.5, 12, 2);
         cr->stroke();
         // The sheet behind is an open line that stops short of the front sheet, so nothing has to
         // be clipped or painted over where they overlap.
         cr->move_to(5.5, 15.5);
         cr->line_to(4.5, 15.5);
         cr->line_to(4.5, 4);
         cr->line_to(15.5, 4);
         cr->line_to(15.5, 5);
         cr->stroke();
       }},
      {"pause",
       [](const Ctx& cr) {
         cr->move_to(9, 5);
         cr->line_to(9, 19);
         cr->move_to(15, 5);
         cr->line_to(15, 19);
         cr->stroke();
       }},
      {"play",
       [](const Ctx& cr) {
         cr->move_to(7, 4.5);
         cr->line_to(19, 12);
         cr->line_to(7, 19.5);
         cr->close_path();
         cr->stroke();
       }},
      {"stop",
       [](const Ctx& cr) {
         roundRect(cr, 6, 6, 12, 12, 2);
         cr->stroke();
       }},
      {"chevron-down",
       [](const Ctx& cr) {
         cr->move_to(6, 9);
         cr->line_to(12, 15);
         cr->line_to(18, 9);
         cr->stroke();
       }},
      {"chevron-up",
       [](const Ctx& cr) {
         cr->move_to(6, 15);
         cr->line_to(12, 9);
         cr->line_to(18, 15);
         cr->stroke();
       }},
      {"filter",  // a funnel, outlined
       [](const Ctx& cr) {
         funnel(cr);
         cr->stroke();
       }},
      {"filter-filled",  // the funnel filled: a filter is in force
       [](const Ctx& cr) {
         funnel(cr);
         // Keeps the path for the stroke that follows; a plain fill would clear it. The stroke
         // makes the filled funnel as large as the outlined one, with the same rounded corners.
         cr->fill_preserve();
         cr->stroke();
       }},
      {"bolt",  // a lightning, filled
       [](const Ctx& cr) {
         cr->move_to(13.5, 2.5);
         cr->line_to(5.5, 13.5);
         cr->line_to(11.5, 13.5);
         cr->line_to(10.5, 21.5);
         cr->line_to(18.5, 10.5);
         cr->line_to(12.5, 10.5);
         cr->close_path();
         // Filling and then stroking the same path rounds the sharp points and thickens the shape
         // by half the line width all round.
         cr->fill_preserve();
         cr->stroke();
       }},
      {"link",
       [](const Ctx& cr) {
         cr->move_to(10, 14);
         cr->line_to(14, 10);
         cr->stroke();
         roundRect(cr, 3, 11.5, 9.5, 6, 3);
         cr->save();
         cr->restore();
         cr->stroke();
         roundRect(cr, 11.5, 6.5, 9.5, 6, 3);
         cr->stroke();
       }},
      {"link-off",  // the link's two halves pulled apart, with a slash
       [](const Ctx& cr) {
         roundRect(cr, 2.5, 12.5, 8.5, 6, 3);
         cr->stroke();
         roundRect(cr, 13, 5.5, 8.5, 6, 3);
         cr->stroke();
         cr->move_to(4, 4);
         cr->line_to(20, 20);
         cr->stroke();
       }},
      {"hourglass",
       [](const Ctx& cr) {
         cr->move_to(6, 3.5);
         cr->line_to(18, 3.5);
         cr->move_to(6, 20.5);
         cr->line_to(18, 20.5);
         cr->stroke();
         cr->move_to(7.5, 3.5);
         // Both sides pass through (12, 12), the neck, and mirror each other about x = 12 (7.5 and
         // 16.5).
         cr->curve_to(7.5, 9, 12, 10, 12, 12);
         cr->curve_to(12, 14, 7.5, 15, 7.5, 20.5);
         cr->move_to(16.5, 3.5);
         cr->curve_to(16.5, 9, 12, 10, 12, 12);
         cr->curve_to(12, 14, 16.5, 15, 16.5, 20.5);
         cr->stroke();
         cr->move_to(9, 19.5);
         cr->line_to(12, 16.5);
         cr->line_to(15, 19.5);
         cr->close_path();
         cr->fill();
       }},
      {"route",  // a line from a source dot to an arrow head
       [](const Ctx& cr) {
         circle(cr, 5.5, 17, 2.5);
         cr->stroke();
         cr->move_to(8, 17);
         // Each control point shares the height of its end of the curve, so the line leaves the
         // dot and reaches the arrow head horizontally.
         cr->curve_to(13, 17, 11, 7, 18, 7);
         cr->stroke();
         cr->move_to(15, 4);
         cr->line_to(19, 7);
         cr->line_to(15, 10);
         cr->stroke();
       }},
      {"brightness-auto",  // a sun whose disc is half filled
       [](const Ctx& cr) {
         circle(cr, 12, 12, 4.6);
         cr->stroke();
         cr->begin_new_sub_path();
         // From a quarter to three quarters of a turn the arc runs from the bottom over the left
         // side to the top; closing it adds the vertical diameter, so the left half is filled.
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
         cr->arc(12, 12, 8.2, -M_PI * 0.28, M_PI * 1.28);
         cr->arc_negative(15.6, 8.6, 6.2, M_PI * 0.78, -M_PI * 0.06);
         cr->close_path();
         cr->stroke();
       }},
      {"support-agent",  // a headset with its microphone
       [](const Ctx& cr) {
         cr->begin_new_sub_path();
         // With y pointing down, the angles from half a turn to a full one trace the upper half of
         // the circle, the headband.
         cr->arc(12, 12.5, 7.5, M_PI, 2 * M_PI);
         cr->stroke();
         cr->rectangle(3.6, 12.2, 3.2, 5.6);
         cr->rectangle(17.2, 12.2, 3.2, 5.6);
         cr->stroke();
         // The microphone's arm starts at the middle of the right ear cup's lower edge: 17.2 + 1.6
         // = 18.8 and 12.2 + 5.6 = 17.8.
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
         // Moving the origin to the note head's centre first makes the scale stretch the head
         // around that centre; scaling alone would also shift it sideways, from 7 to 8.75. The
         // head is 3.25 wide on either side, so its right edge at 10.25 overlaps the stem at 10.
         cr->translate(7, 17.5);
         cr->scale(1.25, 1);
         circle(cr, 0, 0, 2.6);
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

// True exactly for the names drawBuiltinIcon can draw, as both search the same table; the match is
// case-sensitive. False does not mean that an Icon of that name stays empty, since it may still
// come from the icon theme.
bool hasBuiltinIcon(const std::string& name) {
  return drawings().count(name) > 0;
}

// Draws into the square whose top left corner is (x, y), in the context's current source. An
// unknown name returns false before the context is touched, so the caller can go on with a
// fallback. Call it with no path pending: save and restore do not cover the path, and the
// drawing's first stroke or fill would include it.
bool drawBuiltinIcon(const Ctx& cr, const std::string& name, double x, double y, double size) {
  auto it = drawings().find(name);
  if (it == drawings().end()) return false;
  cr->save();
  cr->translate(x, y);
  cr->scale(size / 24.0, size / 24.0);
  // Measured in box units and scaled with the drawing: at size 36 the factor is 1.5 and lines come
  // out 2.7 wide, at size 16 they are 1.2 wide.
  cr->set_line_width(1.8);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  it->second(cr);
  cr->restore();
  return true;
}

// Centring on both axes keeps a roomy parent from stretching the widget. The constructor requests
// no size directly; that is left to updateSize in the callback given to onThemeChanged. The
// callback holds a plain pointer to this icon.
Icon::Icon(std::string name, double logicalSize)
    : name_(std::move(name)), logicalSize_(logicalSize) {
  get_style_context()->add_class("qvr-icon");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  onThemeChanged(*this, [this] { updateSize(); });
  show();
}

// Any name is accepted and is looked up only when drawing. A redraw is enough, because the
// requested size does not depend on the name.
void Icon::setName(const std::string& name) {
  if (name == name_) return;
  name_ = name;
  queue_draw();
}

void Icon::setTone(Tone tone) {
  if (tone == tone_) return;
  tone_ = tone;
  // The stylesheet's colour classes: the icon draws in its style colour.
  auto ctx = get_style_context();
  // Both classes are removed before one is added, so the two never apply together; a tone other
  // than accent or muted leaves the icon with the colour it gets from the rest of the style.
  ctx->remove_class("qvr-accent-text");
  ctx->remove_class("qvr-muted");
  if (tone == Tone::accent) ctx->add_class("qvr-accent-text");
  if (tone == Tone::muted) ctx->add_class("qvr-muted");
  queue_draw();
}

void Icon::setLogicalSize(double size) {
  logicalSize_ = size;
  updateSize();
}

// Turns the logical size into pixels of the current theme. The redraw is queued even if the pixel
// size stays the same, because a theme change may alter only the colour.
void Icon::updateSize() {
  int px = Theme::get().px(logicalSize_);
  set_size_request(px, px);
  queue_draw();
}

bool Icon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  // The request is only a minimum, so the area may be larger or not square. The icon takes the
  // largest square that fits and is centred: 40 by 24 gives size 24 at x = 8, y = 0.
  const double size = std::min(w, h);
  // Read anew at each draw, so changes of tone, theme or widget state show without a stored colour
  // having to be kept up to date.
  auto color = get_style_context()->get_color(get_style_context()->get_state());
  Gdk::Cairo::set_source_rgba(cr, color);
  const double x = (w - size) / 2, y = (h - size) / 2;
  if (drawBuiltinIcon(cr, name_, x, y, size)) return true;
  // Not drawn here: a symbolic icon of the icon theme in the same colour.
  try {
    auto theme = Gtk::IconTheme::get_default();
    // The forced size makes the theme's image fill the same square as a built-in drawing, even if
    // the theme has it only in other sizes. The cast loses nothing, as the size comes from whole
    // pixel counts.
    auto info = theme->lookup_icon(name_, static_cast<int>(size), Gtk::ICON_LOOKUP_FORCE_SIZE);
    if (info) {
      bool symbolic = false;
      // The one colour also stands in for the success, warning and error colours, so a symbolic
      // icon comes out in a single tone. An icon that is not symbolic keeps its own colours; the
      // flag reporting this is not used. A failed load throws Glib::Error, which is caught below
      // and leaves the area empty.
      auto pixbuf = info.load_symbolic(color, color, color, color, symbolic);
      if (pixbuf) {
        Gdk::Cairo::set_source_pixbuf(cr, pixbuf, x, y);
        cr->paint();
      }
    }
  } catch (const Glib::Error&) {
  }
  // Reports the draw as handled even when no icon was found, so an unknown name shows as blank
  // space of the requested size.
  return true;
}

}  // namespace qvr::ui
