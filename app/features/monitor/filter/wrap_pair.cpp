/*
 * Chooses between one line and two from the children's natural widths and the width on offer. GTK
 * asks for widths, then for a height at a width, then allocates; the same width test decides in
 * the last two steps, so the height reported matches the layout given. Allocation also records the
 * outcome in oneLine_.
 */
#include "app/features/monitor/filter/wrap_pair.h"

#include <algorithm>

#include "app/theme/theme.h"

namespace qvr::ui {

WrapPair::WrapPair(Gtk::Widget& first, Gtk::Widget& second, double columnGap, double lineGap)
    : first_(&first), second_(&second), columnGap_(columnGap), lineGap_(lineGap) {
  // Without a GdkWindow of its own the pair shares its parent's coordinates, which is why
  // on_size_allocate offsets both children by the allocation's x and y.
  set_has_window(false);
  set_redraw_on_allocate(false);
  first_->set_parent(*this);
  second_->set_parent(*this);
  // The gaps go through Theme::px at each measurement, so a theme change can alter the size
  // request.
  onThemeChanged(*this, [this] { queue_resize(); });
}

WrapPair::~WrapPair() {
  // A child may already be destroyed (gobj() is null) or sit in another parent; both are left
  // alone.
  for (Gtk::Widget* child : {first_, second_})
    if (child->gobj() && child->get_parent() == this) child->unparent();
}

// G_TYPE_NONE tells GTK that no further child can be added, in line with the empty on_add.
GType WrapPair::child_type_vfunc() const {
  return G_TYPE_NONE;
}

void WrapPair::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  for (Gtk::Widget* child : {first_, second_}) {
    if (child && child->gobj()) callback(child->gobj(), data);
  }
}

void WrapPair::on_add(Gtk::Widget*) {}

// GTK removes the children when the pair is destroyed.
void WrapPair::on_remove(Gtk::Widget* widget) {
  if (widget && widget->get_parent() == this) widget->unparent();
}

bool WrapPair::fitsOneLine(int width) const {
  int m1 = 0, n1 = 0, m2 = 0, n2 = 0;
  first_->get_preferred_width(m1, n1);
  second_->get_preferred_width(m2, n2);
  // An exact fit counts: naturals of 100 and 150 with a gap of 10 share a line at 260 and stack at
  // 259.
  return n1 + Theme::get().px(columnGap_) + n2 <= width;
}

int WrapPair::heightFor(int width) const {
  int m1 = 0, n1 = 0, m2 = 0, n2 = 0;
  if (fitsOneLine(width)) {
    first_->get_preferred_height(m1, n1);
    second_->get_preferred_height(m2, n2);
    return std::max(n1, n2);
  }
  // Stacked, each child has the full width to itself, so its height is asked for at that width.
  first_->get_preferred_height_for_width(width, m1, n1);
  second_->get_preferred_height_for_width(width, m2, n2);
  return n1 + Theme::get().px(lineGap_) + n2;
}

Gtk::SizeRequestMode WrapPair::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void WrapPair::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int m1 = 0, n1 = 0, m2 = 0, n2 = 0;
  first_->get_preferred_width(m1, n1);
  second_->get_preferred_width(m2, n2);
  // Stacking is the narrowest layout, so the wider child sets the minimum, while the natural width
  // is that of one line.
  minimum = std::max(m1, m2);
  natural = n1 + Theme::get().px(columnGap_) + n2;
}

void WrapPair::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minW = 0, natW = 0;
  get_preferred_width_vfunc(minW, natW);
  minimum = heightFor(minW);
  natural = heightFor(natW);
}

void WrapPair::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = heightFor(width);
}

void WrapPair::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void WrapPair::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const int x = allocation.get_x(), y = allocation.get_y(), w = allocation.get_width();
  int m1 = 0, n1 = 0, m2 = 0, n2 = 0;
  first_->get_preferred_width(m1, n1);
  second_->get_preferred_width(m2, n2);
  // Must stay the same test as fitsOneLine, or the height reported would belong to the other
  // layout.
  oneLine_ = n1 + Theme::get().px(columnGap_) + n2 <= w;
  if (oneLine_) {
    int hm = 0, h1 = 0, h2 = 0;
    first_->get_preferred_height(hm, h1);
    second_->get_preferred_height(hm, h2);
    const int h = std::max(h1, h2);
    Gtk::Allocation a(x, y, n1, h);
    // The second child takes the rest of the line, which the test above makes at least n2.
    Gtk::Allocation b(x + n1 + Theme::get().px(columnGap_), y, w - n1 - Theme::get().px(columnGap_),
                      h);
    first_->size_allocate(a);
    second_->size_allocate(b);
  } else {
    int hm = 0, h1 = 0, h2 = 0;
    first_->get_preferred_height_for_width(w, hm, h1);
    second_->get_preferred_height_for_width(w, hm, h2);
    // A child narrower than its minimum is not allowed, so it may reach past the allocation
    // instead.
    Gtk::Allocation a(x, y, std::max(w, m1), h1);
    Gtk::Allocation b(x, y + h1 + Theme::get().px(lineGap_), std::max(w, m2), h2);
    first_->size_allocate(a);
    second_->size_allocate(b);
  }
}

}  // namespace qvr::ui
