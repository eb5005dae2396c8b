/*
 * Lays out and paints the sequencer graph, and answers where its ports and connections are on
 * screen. Drawing, hit-testing, element keys and accessible items each compute a fresh layout from
 * the current picture and the allocated width, so they agree on positions without a stored copy.
 * Connections are addressed by their index in the picture's links, and the layout keeps its end
 * points in that same order. A click only emits that index; the highlight changes when the owner
 * calls back with a selection.
 */
#include "app/features/connections/graph_view.h"

#include <algorithm>
#include <cmath>

#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {
// Logical sizes; device pixels are these times the UI scale.
constexpr double kPad = 12;
constexpr double kHeading = 22;
// An upper limit: boxes shrink in a narrow widget but don't grow past this in a wide one.
constexpr double kBoxWidth = 250;
constexpr double kMinGap = 90;
constexpr double kBoxHead = 24;
constexpr double kRow = 22;
constexpr double kBoxFoot = 6;
constexpr double kBoxGap = 10;
constexpr double kHitDistance = 6;
constexpr double kHandle = 12;
// Straight pieces used to approximate one curve when measuring its distance from the pointer.
constexpr int kCurveSteps = 32;

// Unscaled height of one column. A box with two ports takes 24 + 2 * 22 + 6 + 10 = 84, the gap
// below it included. geometry() stacks boxes with the same constants, so a change to one must be
// made in both.
int columnHeight(const std::vector<GraphPicture::Box>& boxes) {
  double h = 0;
  for (const auto& b : boxes)
    h += kBoxHead + kRow * static_cast<double>(b.ports.size()) + kBoxFoot + kBoxGap;
  return static_cast<int>(h);
}
}  // namespace

// The type name makes GLib register a separate class for this widget, so the class initializer
// changes that class and not every drawing area.
GraphView::GraphView(const std::string& key)
    : Glib::ObjectBase("QvrConnectionsGraph"),
      Glib::ExtraClassInit([](void* klass, void*) { useItemsAccessible(klass); }),
      key_(key) {
  set_name(key);
  set_hexpand(true);
  // A drawing area gets no button events unless it asks for them.
  add_events(Gdk::BUTTON_PRESS_MASK);
  // A theme change can alter the UI scale, on which both the text layouts and the requested size
  // depend.
  onThemeChanged(*this, [this] {
    texts_.clear();
    queue_resize();
  });
  show();
}

// Detached here because the overrides that supply the items are gone once the base destructors
// run.
GraphView::~GraphView() {
  detachAccessibleItems();
}

void GraphView::setPicture(GraphPicture picture) {
  // An equal picture costs no redraw and no accessibility notice, so a reload that finds nothing
  // new stays quiet.
  if (picture == picture_) return;
  // The selection follows its connection; it ends when the connection does.
  std::optional<std::size_t> keep;
  // The index means something only in the old picture, so the connection is looked up by its two
  // ports before that picture is replaced. If link 2 is now first, the selection becomes 0.
  if (selected_ && *selected_ < picture_.links.size()) {
    const auto& was = picture_.links[*selected_];
    for (std::size_t i = 0; i < picture.links.size(); ++i)
      if (picture.links[i].sender == was.sender && picture.links[i].dest == was.dest) keep = i;
  }
  // Must be measured before the new picture is moved in. Only the height depends on the content,
  // so an unchanged height needs just a redraw.
  const int heightBefore = contentHeight();
  picture_ = std::move(picture);
  const bool resize = contentHeight() != heightBefore;
  selected_ = keep;
  if (resize)
    queue_resize();
  else
    queue_draw();
  // Comes last, so that whoever asks for items in response gets the new ones.
  accessibleItemsChanged(*this);
}

void GraphView::setSelected(std::optional<std::size_t> link) {
  // An index past the end counts as no selection: with three links, 3 clears it.
  if (link && *link >= picture_.links.size()) link.reset();
  if (link == selected_) return;
  selected_ = link;
  queue_draw();
}

int GraphView::contentHeight() const {
  // The taller column decides. With columns of 84 and 62 the height is 24 + 22 + 84 = 130 before
  // scaling.
  const int column = std::max(columnHeight(picture_.senders), columnHeight(picture_.receivers));
  return Theme::get().px(2 * kPad + kHeading + column);
}

void GraphView::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = Theme::get().px(2 * kPad + kMinGap + 2 * 160);
  natural = Theme::get().px(2 * kPad + 2 * kBoxWidth + 3 * kMinGap);
}

void GraphView::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = contentHeight();
}

// Rows point into picture_, so a result must not be kept across setPicture().
GraphView::Geometry GraphView::geometry() const {
  const Theme& t = Theme::get();
  Geometry g;
  const double width = get_allocated_width();
  // At scale 1, a width of 600 gives boxes of (600 - 24 - 90) / 2 = 243, while 900 gives 393, cut
  // to 250.
  const double boxW =
      std::clamp((width - 2 * t.s(kPad) - t.s(kMinGap)) / 2, t.s(120), t.s(kBoxWidth));
  const double leftX = t.s(kPad);
  // The right column is aligned to the right edge, but keeps at least half the minimum gap from
  // the left one. At width 300 the boxes are 120 wide and the column starts at 177 instead of 168.
  const double rightX = std::max(leftX + boxW + t.s(kMinGap) / 2, width - t.s(kPad) - boxW);
  const auto column = [&](const std::vector<GraphPicture::Box>& boxes, double x,
                          std::vector<Gdk::Rectangle>& boxAreas, std::vector<Geometry::Row>& rows) {
    // Positions stay fractional and are cut to whole pixels only in the rectangles, so rounding
    // doesn't add up down the column.
    double y = t.s(kPad + kHeading);
    for (const auto& b : boxes) {
      const double h = t.s(kBoxHead + kRow * static_cast<double>(b.ports.size()) + kBoxFoot);
      boxAreas.emplace_back(static_cast<int>(x), static_cast<int>(y), static_cast<int>(boxW),
                            static_cast<int>(h));
      double ry = y + t.s(kBoxHead);
      for (const auto& p : b.ports) {
        rows.push_back({&p, Gdk::Rectangle(static_cast<int>(x), static_cast<int>(ry),
                                           static_cast<int>(boxW), static_cast<int>(t.s(kRow)))});
        ry += t.s(kRow);
      }
      y += h + t.s(kBoxGap);
    }
  };
  column(picture_.senders, leftX, g.senderBoxes, g.senderRows);
  column(picture_.receivers, rightX, g.receiverBoxes, g.receiverRows);
  const auto rowOf = [](const std::vector<Geometry::Row>& rows,
                        const PortId& id) -> const Gdk::Rectangle* {
    for (const auto& r : rows)
      if (r.port->id == id) return &r.area;
    return nullptr;
  };
  // Each link adds exactly one entry, drawable or not, because callers use ends[i] for links[i].
  for (const auto& link : picture_.links) {
    const Gdk::Rectangle* from = rowOf(g.senderRows, link.sender);
    const Gdk::Rectangle* to = rowOf(g.receiverRows, link.dest);
    if (!from || !to) {
      // A connection whose port is not drawn (the listing changed under
      // it): a point, which nothing can hit.
      g.ends.push_back({{-1e6, -1e6}, {-1e6, -1e6}});
      continue;
    }
    g.ends.push_back({{from->get_x() + from->get_width(), from->get_y() + from->get_height() / 2.0},
                      {static_cast<double>(to->get_x()), to->get_y() + to->get_height() / 2.0}});
  }
  return g;
}

std::pair<double, double> GraphView::pointOn(const std::pair<double, double>& a,
                                             const std::pair<double, double>& b, double t) {
  // The cubic curve drawn for a link: it leaves and enters horizontally.
  const double dx = std::max(20.0, (b.first - a.first) / 2);
  // The control points lie level with their ends, which makes the curve horizontal there. From
  // (262, 100) to (638, 200) dx is 188, both control points have x = 450, and t = 0.5 gives (450,
  // 150).
  const double c1x = a.first + dx, c2x = b.first - dx;
  const double u = 1 - t;
  const double x = u * u * u * a.first + 3 * u * u * t * c1x + 3 * u * t * t * c2x + t * t * t * b.first;
  const double y = u * u * u * a.second + 3 * u * u * t * a.second + 3 * u * t * t * b.second +
                   t * t * t * b.second;
  return {x, y};
}

std::optional<std::size_t> GraphView::linkAt(double x, double y) const {
  const Geometry g = geometry();
  const double reach = Theme::get().s(kHitDistance);
  std::optional<std::size_t> best;
  double bestDistance = reach;
  for (std::size_t i = 0; i < g.ends.size(); ++i) {
    auto prev = pointOn(g.ends[i].first, g.ends[i].second, 0);
    for (int s = 1; s <= kCurveSteps; ++s) {
      const auto next = pointOn(g.ends[i].first, g.ends[i].second, s / double(kCurveSteps));
      // Distance from (x, y) to the segment prev → next.
      const double vx = next.first - prev.first, vy = next.second - prev.second;
      const double len2 = vx * vx + vy * vy;
      // k is where the pointer projects onto the segment, as a fraction of its length; the clamp
      // holds it between the ends. For (0, 0) to (10, 0) and a pointer at (15, 0), 1.5 becomes 1
      // and the distance is 5. A segment without length would divide by zero.
      double k = len2 > 0 ? ((x - prev.first) * vx + (y - prev.second) * vy) / len2 : 0;
      k = std::clamp(k, 0.0, 1.0);
      const double d = std::hypot(x - (prev.first + k * vx), y - (prev.second + k * vy));
      // The second test lets a first hit lie exactly at the limit. After that only a strictly
      // nearer curve wins, so a tie keeps the lower index.
      if (d < bestDistance || (!best && d <= bestDistance)) {
        best = i;
        bestDistance = d;
      }
      prev = next;
    }
  }
  return best;
}

bool GraphView::on_button_press_event(GdkEventButton* event) {
  // GDK sends an extra double-click event besides the plain presses; it is ignored here. Returning
  // false lets the event travel on to the parents.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return false;
  const auto link = linkAt(event->x, event->y);
  if (!link) return false;
  linkPressed_.emit(*link);
  return true;
}

bool GraphView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  ++draws_;
  const Theme& t = Theme::get();
  const Palette& p = t.palette();
  const double width = get_allocated_width();
  paint::roundedRect(cr, 0, 0, width, get_allocated_height(), t.s(6));
  paint::setColor(cr, p.surfaceHover);
  cr->fill();
  const Geometry g = geometry();

  const auto text = [&](const std::string& s, double x, double y, double w, double size,
                        int weight, const Color& color) {
    const auto& layout = texts_.get(s, size, weight);
    // Set on every use, since the cached layout may last have served another width. The minimum of
    // 1 matters because Pango takes a width of -1 as no limit.
    layout->set_width(static_cast<int>(std::max(1.0, w) * PANGO_SCALE));
    layout->set_ellipsize(Pango::ELLIPSIZE_END);
    int lw = 0, lh = 0;
    layout->get_pixel_size(lw, lh);
    paint::setColor(cr, color);
    cr->move_to(x, y - lh / 2.0);
    layout->show_in_cairo_context(cr);
  };

  // Column headings.
  if (!g.senderBoxes.empty() || !g.receiverBoxes.empty()) {
    const double hy = t.s(kPad + kHeading / 2);
    const double boxW = !g.senderBoxes.empty() ? g.senderBoxes[0].get_width()
                                                : g.receiverBoxes[0].get_width();
    text(picture_.sendersTitle, t.s(kPad), hy, boxW, 11, 500, p.textMuted);
    const double rx = !g.receiverBoxes.empty() ? g.receiverBoxes[0].get_x()
                                                : width - t.s(kPad) - boxW;
    text(picture_.receiversTitle, rx, hy, boxW, 11, 500, p.textMuted);
  }

  // Boxes with their ports.
  const auto boxes = [&](const std::vector<GraphPicture::Box>& list,
                         const std::vector<Gdk::Rectangle>& areas,
                         const std::vector<Geometry::Row>& rows) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Gdk::Rectangle& a = areas[i];
      // The half-pixel inset puts a one-pixel border on whole pixels and inside the area.
      paint::roundedRect(cr, a.get_x() + 0.5, a.get_y() + 0.5, a.get_width() - 1,
                         a.get_height() - 1, t.s(6));
      paint::setColor(cr, p.surface);
      cr->fill_preserve();
      cr->set_line_width(list[i].flagged ? t.s(2) : t.s(1));
      paint::setColor(cr, list[i].flagged ? p.warning : p.border);
      cr->stroke();
      text(list[i].title, a.get_x() + t.s(8), a.get_y() + t.s(kBoxHead / 2),
           a.get_width() - t.s(16), 12, 600, p.text);
    }
    for (const auto& r : rows) {
      const Gdk::Rectangle& a = r.area;
      const double cy = a.get_y() + a.get_height() / 2.0;
      double x = a.get_x() + t.s(8);
      if (r.port->flagged) {
        // A warning dot in front of a flagged port.
        paint::setColor(cr, p.warning);
        cr->arc(x + t.s(3), cy, t.s(3), 0, 2 * M_PI);
        cr->fill();
      }
      // Added for unflagged ports too, so that names line up with or without a dot.
      x += t.s(10);
      text(r.port->name, x, cy, a.get_x() + a.get_width() - x - t.s(8), 11, 400,
           r.port->flagged ? p.text : p.textSecondary);
    }
  };
  boxes(picture_.senders, g.senderBoxes, g.senderRows);
  boxes(picture_.receivers, g.receiverBoxes, g.receiverRows);

  // Links: the selected one last, on top.
  const auto curve = [&](std::size_t i) {
    const auto& [a, b] = g.ends[i];
    if (a.first < -1e5) return;
    const auto& link = picture_.links[i];
    const bool chosen = selected_ && *selected_ == i;
    // The same control points as in pointOn(); if they differ, clicks and handles miss the drawn
    // curve.
    const double dx = std::max(20.0, (b.first - a.first) / 2);
    // Selection takes precedence over a flag in the colour, so a selected flagged link shows the
    // accent.
    paint::setColor(cr, chosen ? p.accent : link.flagged ? p.warning : p.textMuted,
                    chosen ? 1.0 : 0.85);
    // Keeps the dash and line width from reaching later strokes. The colour is set before the
    // save, so the arrow head and end dot still use it.
    cr->save();
    cr->move_to(a.first, a.second);
    cr->curve_to(a.first + dx, a.second, b.first - dx, b.second, b.first, b.second);
    cr->set_line_width(chosen ? t.s(3) : t.s(1.5));
    if (link.tapped) cr->set_dash(std::vector<double>{t.s(5), t.s(3)}, 0);
    cr->stroke();
    cr->restore();
    // The arrow head at the destination.
    const double h = t.s(chosen ? 7 : 5);
    cr->move_to(b.first, b.second);
    cr->line_to(b.first - h, b.second - h * 0.6);
    cr->line_to(b.first - h, b.second + h * 0.6);
    cr->close_path();
    cr->fill();
    // The ends on the ports.
    cr->arc(a.first, a.second, t.s(2.5), 0, 2 * M_PI);
    cr->fill();
  };
  for (std::size_t i = 0; i < g.ends.size(); ++i)
    if (!selected_ || *selected_ != i) curve(i);
  if (selected_ && *selected_ < g.ends.size()) curve(*selected_);
  return true;
}

std::vector<KeyedArea> GraphView::keyedAreas() const {
  const Geometry g = geometry();
  std::vector<KeyedArea> out;
  for (const auto* rows : {&g.senderRows, &g.receiverRows})
    for (const auto& r : *rows) out.push_back(KeyedArea{r.port->key, r.area, r.port->name, {}});
  // A connection's area is a small square around the middle of its curve:
  // pressing it presses the curve.
  const int half = static_cast<int>(Theme::get().s(kHandle) / 2);
  for (std::size_t i = 0; i < picture_.links.size(); ++i) {
    // Links without drawn ports get no area here, though they remain accessible items.
    if (g.ends[i].first.first < -1e5) continue;
    const auto [x, y] = pointOn(g.ends[i].first, g.ends[i].second, 0.5);
    out.push_back(KeyedArea{picture_.links[i].key,
                            Gdk::Rectangle(static_cast<int>(std::lround(x)) - half,
                                           static_cast<int>(std::lround(y)) - half, 2 * half,
                                           2 * half),
                            picture_.links[i].a11y, {}});
  }
  return out;
}

// Must match the order and extent of accessibleItem(). A port in both columns counts twice, and
// links that can't be drawn count as well.
int GraphView::accessibleItemCount() const {
  std::size_t n = picture_.links.size();
  for (const auto* boxes : {&picture_.senders, &picture_.receivers})
    for (const auto& b : *boxes) n += b.ports.size();
  return static_cast<int>(n);
}

AccessibleItem GraphView::accessibleItem(int index) const {
  // Senders' ports, receivers' ports, then the connections.
  const Geometry g = geometry();
  // The index is reduced by each list it passes. With three sender rows and two receiver rows, 4
  // is the second receiver and 5 the first link.
  auto i = static_cast<std::size_t>(index);
  for (const auto* rows : {&g.senderRows, &g.receiverRows}) {
    if (i < rows->size()) {
      const auto& r = (*rows)[i];
      return AccessibleItem{r.port->a11y, r.port->key, ATK_ROLE_LIST_ITEM, r.area};
    }
    i -= rows->size();
  }
  if (i < picture_.links.size()) {
    // Stays empty for a link whose ports aren't drawn; its text and key are still reported.
    Gdk::Rectangle area;
    if (g.ends[i].first.first > -1e5) {
      const auto& [a, b] = g.ends[i];
      // The curve may run up or down, so the top is the smaller y. The added pixel gives a level
      // connection a height of 1.
      area = Gdk::Rectangle(static_cast<int>(a.first), static_cast<int>(std::min(a.second, b.second)),
                            static_cast<int>(b.first - a.first) + 1,
                            static_cast<int>(std::abs(b.second - a.second)) + 1);
    }
    return AccessibleItem{picture_.links[i].a11y, picture_.links[i].key, ATK_ROLE_LIST_ITEM, area};
  }
  return {};
}

}  // namespace qvr::ui
