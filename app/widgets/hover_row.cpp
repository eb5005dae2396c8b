/*
 * Wraps a row in an event box that toggles a highlight class and runs one callback for both a left
 * click and accessible activation. A press only arms the row, and the next release disarms it and
 * decides whether the click counts. Crossing events drive the highlight independently of that.
 */
#include "app/widgets/hover_row.h"
#include "app/theme/accessibility.h"

namespace qvr::ui {

HoverRow::HoverRow(Gtk::Widget* row, std::function<void()> onTap)
    : Glib::ObjectBase(kTypeName), onTap_(std::move(onTap)) {
  set_visible_window(false);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK |
             Gdk::BUTTON_RELEASE_MASK);
  inner_.get_style_context()->add_class("qvr-hover-row");
  row = Gtk::manage(row);
  row->set_hexpand(true);
  inner_.pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  add(inner_);
  show_all();
  a11y::makeActivatable(*this, [this] {
    if (onTap_) onTap_();
  });
}

void HoverRow::on_realize() {
  Gtk::EventBox::on_realize();
  // The event box has an input-only window of its own: give it the hand.
  if (auto window = get_window()) {
    window->set_cursor(Gdk::Cursor::create(get_display(), "pointer"));
  }
}

void HoverRow::setHovered(bool hovered) {
  hovered_ = hovered;
  auto ctx = inner_.get_style_context();
  if (hovered)
    ctx->add_class("qvr-hover");
  else
    ctx->remove_class("qvr-hover");
}

bool HoverRow::on_enter_notify_event(GdkEventCrossing* event) {
  // An inferior crossing is a move to or from a child window, so the pointer is still within the
  // row.
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(true);
  return false;
}

bool HoverRow::on_leave_notify_event(GdkEventCrossing* event) {
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(false);
  return false;
}

bool HoverRow::on_button_press_event(GdkEventButton* event) {
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) pressed_ = true;
  return false;
}

bool HoverRow::on_button_release_event(GdkEventButton* event) {
  const bool wasPressed = pressed_;
  // Cleared before the early returns, so an abandoned press can't turn a later release into a
  // click.
  pressed_ = false;
  if (event->button != 1 || !wasPressed) return false;
  // A release can arrive after the pointer was dragged off the row; x = -3, for example, cancels
  // the click.
  if (event->x < 0 || event->y < 0 || event->x > get_allocated_width() ||
      event->y > get_allocated_height())
    return false;
  if (onTap_) onTap_();
  return true;
}

}  // namespace qvr::ui
