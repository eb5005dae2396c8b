/*
 * Arranges held notes, controller meters, a parameter list and a kind histogram in one band
 * according to its width. update() passes new data to the notes, meters and histogram and shows or
 * hides the histogram; the parameter list is filled through parameters() and sets its own
 * visibility. GTK asks for a height through heightFor(), then on_size_allocate() places the
 * children. Both must add up the same rows and gaps, or the children will not fit the height that
 * was requested.
 */
#include "app/features/monitor/views/live_section.h"

#include <algorithm>
#include <cmath>

#include "app/features/monitor/views/view_paint.h"
#include "app/theme/theme.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

constexpr double kPadX = 12;
constexpr double kPadY = 6;
constexpr double kSideGap = 12;   // between keys and meters side by side
constexpr double kRowGap = 4;     // between stacked rows, and above the histogram
constexpr double kRowH = 28;
constexpr double kWideFrom = 640;
// Four meters of 82 plus three gaps of 12: 364 logical pixels.
constexpr double kMetersMin = 4 * (30 + 6 + 16 + 6 + 24) + 3 * 12;

}  // namespace

LiveSection::LiveSection() {
  set_name("live-section");
  set_has_window(false);
  // GTK's own redraw after a resize is off, so on_size_allocate() has to queue one itself.
  set_redraw_on_allocate(false);
  keys_.set_parent(*this);
  meters_.set_parent(*this);
  histogram_.set_parent(*this);
  // Hidden until update() gets counts; the layout code leaves out a hidden histogram together with
  // its gap.
  histogram_.hide();
  params_.set_parent(*this);
  onThemeChanged(*this, [this] { queue_resize(); });
  show();
}

LiveSection::~LiveSection() {
  // The children are members: take out those the container still holds.
  for (Gtk::Widget* child : {static_cast<Gtk::Widget*>(&keys_), static_cast<Gtk::Widget*>(&meters_),
                             static_cast<Gtk::Widget*>(&histogram_), static_cast<Gtk::Widget*>(&params_)}) {
    if (child->gobj() && child->get_parent() == this) child->unparent();
  }
}

void LiveSection::update(const std::vector<ActiveNote>& notes, bool middleC3,
                         const std::map<int, int>& ccValues,
                         const std::optional<EngineStats>& stats) {
  keys_.setNotes(notes, middleC3);
  meters_.setValues(ccValues);
  const bool counts = stats && !stats->kinds.empty();
  histogram_.setKinds(counts ? stats->kinds : std::vector<KindCount>{});
  if (counts != histogram_.get_visible()) histogram_.set_visible(counts);
}

GType LiveSection::child_type_vfunc() const {
  return G_TYPE_NONE;  // its four children are fixed
}

// GTK reaches the children through this for drawing, mapping and destroying, so a child left out
// of the list would not appear. All four are reported whether or not internal children are asked
// for.
void LiveSection::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  for (Gtk::Widget* child : {static_cast<Gtk::Widget*>(&keys_), static_cast<Gtk::Widget*>(&meters_),
                             static_cast<Gtk::Widget*>(&histogram_), static_cast<Gtk::Widget*>(&params_)}) {
    if (child->gobj()) callback(child->gobj(), data);
  }
}

void LiveSection::on_add(Gtk::Widget*) {}

// GTK removes the children when the section is destroyed.
void LiveSection::on_remove(Gtk::Widget* widget) {
  if (widget && widget->get_parent() == this) widget->unparent();
}

bool LiveSection::wideAt(int width) const {
  return logicalWidth(width) >= kWideFrom;
}

// In logical pixels, a width of 640 gives 12 + 28 = 40 and anything narrower 12 + 2 × 28 + 4 = 72,
// before the visible lower rows are added.
int LiveSection::heightFor(int width) const {
  const auto& t = Theme::get();
  const int inner = std::max(0, width - 2 * t.px(kPadX));
  const int row = t.px(kRowH);
  int h = 2 * t.px(kPadY) + (wideAt(width) ? row : 2 * row + t.px(kRowGap));
  if (params_.get_visible()) {
    int pMin = 0, pNat = 0;
    params_.get_preferred_height_for_width(inner, pMin, pNat);
    h += t.px(kRowGap) + pNat;
  }
  if (histogram_.get_visible()) {
    int hMin = 0, hNat = 0;
    histogram_.get_preferred_height_for_width(inner, hMin, hNat);
    if (hNat > 0) h += t.px(kRowGap) + hNat;
  }
  return h;
}

Gtk::SizeRequestMode LiveSection::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void LiveSection::get_preferred_width_vfunc(int& minimum, int& natural) const {
  const auto& t = Theme::get();
  int hMin = 0, hNat = 0;
  if (histogram_.get_visible()) histogram_.get_preferred_width(hMin, hNat);
  const int pad = 2 * t.px(kPadX);
  // With a narrow histogram the minimum is 24 + 364 = 388 logical pixels, which gives the stacked
  // layout; the natural width starts where side by side begins.
  minimum = pad + std::max(t.px(kMetersMin), hMin);
  natural = std::max(t.px(kWideFrom), pad + hNat);
}

void LiveSection::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minW = 0, natW = 0;
  get_preferred_width_vfunc(minW, natW);
  // Narrower means stacked, so taller: the natural height is never below
  // the minimum.
  const int atMin = heightFor(minW), atNat = heightFor(natW);
  minimum = std::min(atMin, atNat);
  natural = std::max(atMin, atNat);
}

void LiveSection::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                        int& natural) const {
  minimum = natural = heightFor(width);
}

void LiveSection::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void LiveSection::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const auto& t = Theme::get();
  const int x0 = allocation.get_x() + t.px(kPadX);
  int y = allocation.get_y() + t.px(kPadY);
  const int inner = std::max(0, allocation.get_width() - 2 * t.px(kPadX));
  const int row = t.px(kRowH);
  // Decided on the full width, as in heightFor(). Testing the padded inner width here would stack
  // the rows between 640 and 664 although the height was requested for one row.
  sideBySide_ = wideAt(allocation.get_width());

  // Children are asked for their sizes before they are given one.
  int ignoreMin = 0, ignoreNat = 0;
  // The results are dropped because the band sets both widths itself; GTK can warn about a widget
  // that is allocated without a size query first.
  keys_.get_preferred_width(ignoreMin, ignoreNat);
  meters_.get_preferred_width(ignoreMin, ignoreNat);
  if (sideBySide_) {
    const int gap = t.px(kSideGap);
    // An inner width of 616 less the gap of 12 is 604: the keys get 274.5 rounded to 275 and the
    // meters the remaining 329, so rounding loses no pixel.
    const int keysW = static_cast<int>(std::lround((inner - gap) * 5.0 / 11.0));
    Gtk::Allocation keys(x0, y, keysW, row);
    Gtk::Allocation meters(x0 + keysW + gap, y, std::max(0, inner - gap - keysW), row);
    keys_.size_allocate(keys);
    meters_.size_allocate(meters);
    y += row;
  } else {
    Gtk::Allocation keys(x0, y, inner, row);
    keys_.size_allocate(keys);
    y += row + t.px(kRowGap);
    Gtk::Allocation meters(x0, y, inner, row);
    meters_.size_allocate(meters);
    y += row;
  }
  if (params_.get_visible()) {
    int pMin = 0, pNat = 0;
    params_.get_preferred_width(ignoreMin, ignoreNat);
    params_.get_preferred_height_for_width(inner, pMin, pNat);
    y += t.px(kRowGap);
    Gtk::Allocation params(x0, y, inner, pNat);
    params_.size_allocate(params);
    y += pNat;
  }
  if (histogram_.get_visible()) {
    int hMin = 0, hNat = 0;
    histogram_.get_preferred_width(ignoreMin, ignoreNat);
    histogram_.get_preferred_height_for_width(inner, hMin, hNat);
    Gtk::Allocation hist(x0, y + t.px(kRowGap), inner, hNat);
    histogram_.size_allocate(hist);
  }
  queue_draw();
}

bool LiveSection::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Filled before the base class draws the children, which the fill would otherwise cover. The
  // context starts at the widget's own corner, so the allocation's offset is not added here.
  paint::setColor(cr, Theme::get().palette().surface);
  cr->rectangle(0, 0, get_allocated_width(), get_allocated_height());
  cr->fill();
  return Gtk::Container::on_draw(cr);
}

}  // namespace qvr::ui
