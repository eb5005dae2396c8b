/*
 * Draws one filled circle in the middle of its area, or nothing when off, while the requested size
 * stays the same.
 */
#include "app/widgets/event_dot.h"

namespace qvr::ui {

EventDot::EventDot(Color color, bool on) : color_(color), on_(on) {
  bindSize(*this, 8, 8);
  show();
}

void EventDot::set(Color color, bool on) {
  color_ = color;
  on_ = on;
  queue_draw();
}

bool EventDot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!on_) return true;
  const double w = get_allocated_width(), h = get_allocated_height();
  // At scale 1.5 the dot is 10.5 pixels wide.
  const double d = Theme::get().s(7);
  cr->set_source_rgba(color_.red(), color_.green(), color_.blue(), color_.a);
  cr->arc(w / 2, h / 2, d / 2, 0, 2 * M_PI);
  cr->fill();
  return true;
}

}  // namespace qvr::ui
