/*
 * Shows counts per kind as a wrapping row of entries, largest first. setKinds builds and sorts the
 * entries, then does only as much work as the change needs: nothing, a redraw, a new layout, or a
 * new size request. entries_, labelWidths_ and areas_ run index for index, so measure must follow
 * whenever the entries change their order or number. The height GTK is told and the rectangles
 * that are drawn both come from layoutFor, which keeps them in step for the same width.
 */
#include "app/features/monitor/views/kind_histogram.h"

#include <algorithm>
#include <cmath>

#include "app/core/midi_display.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

constexpr double kDot = 8;
constexpr double kGap = 6;        // inside an entry
constexpr double kLabelMax = 92;
constexpr double kBarW = 48;
constexpr double kBarH = 6;
constexpr double kCountGap = 4;   // bar | count
constexpr double kCountW = 26;
constexpr double kEntryGap = 14;  // between entries
constexpr double kLineGap = 2;    // between lines
constexpr double kLineH = 18;
constexpr double kTextSize = 11;

}  // namespace

KindHistogram::KindHistogram()
    : Glib::ObjectBase("QvrKindHistogram"),
      Glib::ExtraClassInit([](void* klass, void*) { useItemsAccessible(klass); }) {
  onThemeChanged(*this, [this] {
    // The label widths must be fresh before the resize, because the size request functions read
    // them.
    measure();
    queue_resize();
  });
  show();
}

KindHistogram::~KindHistogram() {
  detachAccessibleItems();
}

void KindHistogram::setKinds(const std::vector<KindCount>& kinds) {
  std::vector<Entry> next;
  next.reserve(kinds.size());
  // Starting at 1 avoids dividing by zero when all counts are 0. Counts of 200, 50 and 1 give
  // fractions 1, 0.25 and, raised from 0.005, 0.02.
  std::int64_t max = 1;
  for (const auto& k : kinds) max = std::max(max, k.count);
  for (const auto& k : kinds) {
    next.push_back(Entry{k.kind, eventLabel(k.kind, MidiBytes()), k.count,
                         std::clamp(static_cast<double>(k.count) / static_cast<double>(max), 0.02,
                                    1.0)});
  }
  // Stability also keeps kinds with equal counts from changing places between updates, which would
  // force a new layout below.
  std::stable_sort(next.begin(), next.end(),
                   [](const Entry& a, const Entry& b) { return a.count > b.count; });
  // Same kinds in the same order. Going from A 5, B 3 to A 6, B 3 keeps the shape; going to B 7, A
  // 5 does not, but still passes sameKinds below.
  const bool sameShape =
      next.size() == entries_.size() &&
      std::equal(next.begin(), next.end(), entries_.begin(),
                 [](const Entry& a, const Entry& b) { return a.kind == b.kind; });
  // The fractions need no comparison, since they follow from the counts.
  const bool sameAll =
      sameShape && std::equal(next.begin(), next.end(), entries_.begin(),
                              [](const Entry& a, const Entry& b) { return a.count == b.count; });
  if (sameAll) return;
  // A mere reorder leaves the minimum and natural width as they were, because one is a maximum and
  // the other a sum over the same entries. Only the height can differ.
  const bool sameKinds =
      next.size() == entries_.size() &&
      std::is_permutation(next.begin(), next.end(), entries_.begin(),
                          [](const Entry& a, const Entry& b) { return a.kind == b.kind; });
  // Must be read before measure() replaces areas_.
  const int heightBefore = areas_.empty() ? 0 : areas_.back().get_y() + areas_.back().get_height();
  entries_ = std::move(next);
  if (sameShape) {
    // Only counts changed: the count column has a fixed width, the layout
    // stays.
    queue_draw();
  } else {
    measure();
    // Counts that overtake each other only reorder the entries: the size
    // request changes only if the lines wrap to another height.
    const int heightAfter =
        areas_.empty() ? 0 : areas_.back().get_y() + areas_.back().get_height();
    if (sameKinds && heightAfter == heightBefore)
      queue_draw();
    else
      queue_resize();
  }
  accessibleItemsChanged(*this);
}

void KindHistogram::measure() {
  labelWidths_.clear();
  const int max = Theme::get().px(kLabelMax);
  for (const auto& e : entries_) {
    // The layout drawn, ellipsized at the same width the label is capped at.
    const auto& layout = texts_.get(e.label, kTextSize);
    layout->set_width(static_cast<int>(Theme::get().s(kLabelMax) * PANGO_SCALE));
    layout->set_ellipsize(Pango::ELLIPSIZE_END);
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    labelWidths_.push_back(std::min(w, max));
  }
  // Laid out at once for the current width, because when setKinds only queues a redraw no size
  // allocation follows to do it.
  areas_ = layoutFor(get_allocated_width());
}

int KindHistogram::entryWidth(std::size_t index) const {
  const auto& t = Theme::get();
  // At scale 1 a label 40 wide gives 14 + 40 + 84 = 138.
  return t.px(kDot + kGap) + labelWidths_[index] + t.px(kGap + kBarW + kCountGap + kCountW);
}

std::vector<Gdk::Rectangle> KindHistogram::layoutFor(int width) const {
  const auto& t = Theme::get();
  std::vector<Gdk::Rectangle> out;
  const int lineH = t.px(kLineH);
  const int entryGap = t.px(kEntryGap);
  const int lineGap = t.px(kLineGap);
  int x = 0, y = 0;
  for (std::size_t i = 0; i < entries_.size() && i < labelWidths_.size(); ++i) {
    const int w = entryWidth(i);
    // The test on x keeps an entry wider than the whole line at the line's start instead of
    // leaving an empty line above it. With width 300 and three entries of 138, the second ends at
    // 290 and fits; the third would end at 442 and moves to y = 20.
    if (x > 0 && x + w > width) {
      x = 0;
      y += lineH + lineGap;
    }
    out.emplace_back(x, y, w, lineH);
    x += w + entryGap;
  }
  return out;
}

int KindHistogram::heightFor(int width) const {
  auto areas = layoutFor(width);
  if (areas.empty()) return 0;
  // Entries are placed top to bottom, so the last one lies on the lowest line: 20 + 18 = 38 in a
  // two-line layout at scale 1.
  return areas.back().get_y() + areas.back().get_height();
}

Gtk::SizeRequestMode KindHistogram::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void KindHistogram::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  for (std::size_t i = 0; i < labelWidths_.size(); ++i) {
    // The minimum is the widest single entry and the natural width is all entries on one line:
    // three of 138 ask for 138 and 442.
    minimum = std::max(minimum, entryWidth(i));
    natural += entryWidth(i) + (i > 0 ? Theme::get().px(kEntryGap) : 0);
  }
}

void KindHistogram::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minW = 0, natW = 0;
  get_preferred_width_vfunc(minW, natW);
  minimum = heightFor(minW);
  natural = heightFor(natW);
}

void KindHistogram::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                          int& natural) const {
  minimum = natural = heightFor(width);
}

void KindHistogram::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::DrawingArea::on_size_allocate(allocation);
  // The width finally granted may differ from the one asked about, so the rectangles are rebuilt
  // for it.
  areas_ = layoutFor(allocation.get_width());
}

Gdk::Rectangle KindHistogram::entryArea(int index) const {
  // Gives an empty rectangle for an entry that has not been laid out.
  if (index < 0 || index >= static_cast<int>(areas_.size())) return {};
  return areas_[static_cast<std::size_t>(index)];
}

Gdk::Rectangle KindHistogram::filledArea(int index) const {
  const auto& t = Theme::get();
  Gdk::Rectangle e = entryArea(index);
  // Repeats the offsets that entryWidth adds up, so the two must change together. The index must
  // be that of an existing entry, as it is used unchecked here.
  const int barX = e.get_x() + t.px(kDot + kGap) + labelWidths_[static_cast<std::size_t>(index)] +
                   t.px(kGap);
  const int barH = t.px(kBarH);
  const int barW = t.px(kBarW);
  const double fraction = entries_[static_cast<std::size_t>(index)].fraction;
  // At scale 1 the smallest fraction gives 48 × 0.02 = 0.96, rounded to 1. The lower limit keeps
  // the bar visible where a smaller scale would round to 0.
  return Gdk::Rectangle(barX, e.get_y() + (e.get_height() - barH) / 2,
                        std::max(1, static_cast<int>(std::lround(barW * fraction))), barH);
}

bool KindHistogram::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& t = Theme::get();
  const Palette& p = t.palette();
  for (std::size_t i = 0; i < entries_.size() && i < areas_.size(); ++i) {
    const Entry& entry = entries_[i];
    const Gdk::Rectangle& e = areas_[i];
    const double cy = e.get_y() + e.get_height() / 2.0;
    const Color color = EventColors::of(entry.kind);

    // Without a new sub-path, cairo would join the arc with a line to the current point left by
    // the previous entry's text.
    cr->begin_new_sub_path();
    cr->arc(e.get_x() + t.s(kDot) / 2, cy, t.s(3.5), 0, 2 * M_PI);
    paint::setColor(cr, color);
    cr->fill();

    const auto& label = texts_.get(entry.label, kTextSize);
    label->set_width(static_cast<int>(t.s(kLabelMax) * PANGO_SCALE));
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    int lw = 0, lh = 0;
    label->get_pixel_size(lw, lh);
    paint::setColor(cr, p.textSecondary);
    cr->move_to(e.get_x() + t.px(kDot + kGap), cy - lh / 2.0);
    label->show_in_cairo_context(cr);

    Gdk::Rectangle filled = filledArea(static_cast<int>(i));
    // The full-width track takes its left and top from the filled part and is painted first, so
    // the fill lies over it.
    paint::roundedRect(cr, filled.get_x(), filled.get_y(), t.s(kBarW), filled.get_height(),
                       t.s(kBarH) / 2);
    paint::setColor(cr, p.surfaceHover);
    cr->fill();
    // The radius is held to half the fill's width; a fill 1 pixel wide gets 0.5, since larger
    // corners would overlap.
    paint::roundedRect(cr, filled.get_x(), filled.get_y(), filled.get_width(),
                       filled.get_height(), std::min(t.s(kBarH) / 2, filled.get_width() / 2.0));
    paint::setColor(cr, color, 0.85);
    cr->fill();

    const auto& count = texts_.get(std::to_string(entry.count), kTextSize, 700, true);
    int cw = 0, ch = 0;
    count->get_pixel_size(cw, ch);
    paint::setColor(cr, p.text);
    cr->move_to(e.get_x() + e.get_width() - cw, cy - ch / 2.0);
    count->show_in_cairo_context(cr);
  }
  return true;
}

std::vector<KeyedArea> KindHistogram::keyedAreas() const {
  std::vector<KeyedArea> out;
  for (std::size_t i = 0; i < entries_.size() && i < areas_.size(); ++i) {
    const Entry& e = entries_[i];
    out.push_back(
        KeyedArea{"kind-" + e.kind, areas_[i], e.label + " " + std::to_string(e.count), {}});
  }
  return out;
}

int KindHistogram::accessibleItemCount() const {
  return static_cast<int>(entries_.size());
}

AccessibleItem KindHistogram::accessibleItem(int index) const {
  // The index must be below accessibleItemCount(); only the rectangle lookup tolerates one that
  // has no area.
  const Entry& e = entries_[static_cast<std::size_t>(index)];
  return AccessibleItem{e.label + ": " + std::to_string(e.count), e.kind, ATK_ROLE_LIST_ITEM,
                        entryArea(index)};
}

}  // namespace qvr::ui
