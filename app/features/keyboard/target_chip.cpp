/*
 * Paints a rounded translucent background behind a row of icon, name and two buttons, and turns a
 * primary press and its release into one tap signal. The constructor builds the row once, and
 * setTarget changes only the name. The two button handlers share pressed_, which the press sets
 * and the release consumes.
 */
#include "app/features/keyboard/target_chip.h"

#include <cmath>

#include "app/theme/theme.h"

namespace qvr::ui {

TargetChip::TargetChip() {
  set_name("output-selector-compact");
  // With no visible window of its own the box paints on its parent's window, so the translucent
  // fill blends with what lies beneath.
  set_visible_window(false);
  set_halign(Gtk::ALIGN_END);
  set_valign(Gtk::ALIGN_START);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  bindMargins(*this, 0, 6, 10, 0);
  bindMargins(row_, 10, 2, 4, 2);
  bindSpacing(row_, 6);
  name_.set_ellipsize(Pango::ELLIPSIZE_END);
  name_.set_single_line_mode(true);
  name_.set_max_width_chars(22);
  applyTextStyle(name_, TextStyle::labelMedium);
  for (Gtk::Button* button : {&refresh_, &computer_}) {
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_can_focus(false);
    button->set_focus_on_click(false);
    button->get_style_context()->add_class("qvr-icon-button");
  }
  refresh_.set_name("refresh-outputs");
  refresh_.add(refreshIcon_);
  computer_.set_name("computer-keyboard-toggle");
  computer_.add(computerIcon_);
  route_.get_style_context()->add_class("qvr-secondary");
  row_.pack_start(route_, Gtk::PACK_SHRINK);
  row_.pack_start(name_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(refresh_, Gtk::PACK_SHRINK);
  row_.pack_start(computer_, Gtk::PACK_SHRINK);
  add(row_);
  show_all();
}

void TargetChip::setTarget(const Glib::ustring& name) {
  name_.set_text(name);
  // The label cuts long names with an ellipsis; the tooltip still shows them whole.
  name_.set_tooltip_text(name);
}

bool TargetChip::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Palette& p = Theme::get().palette();
  const double w = get_allocated_width(), h = get_allocated_height();
  // Half the height caps the radius so the corner arcs cannot overlap: with s(12) at 12, a height
  // of 20 gives 10.
  const double r = std::min(h / 2, Theme::get().s(12));
  cr->begin_new_sub_path();
  cr->arc(w - r, r, r, -M_PI / 2, 0);
  cr->arc(w - r, h - r, r, 0, M_PI / 2);
  cr->arc(r, h - r, r, M_PI / 2, M_PI);
  cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  const Color fill = p.surfaceRaised.withAlpha(0.86);
  cr->set_source_rgba(fill.red(), fill.green(), fill.blue(), fill.a);
  cr->fill_preserve();
  cr->set_source_rgba(p.border.red(), p.border.green(), p.border.blue(), 1.0);
  cr->set_line_width(1);
  cr->stroke();
  // The base class draws the row, so it must come after the background.
  return Gtk::EventBox::on_draw(cr);
}

bool TargetChip::on_button_press_event(GdkEventButton* event) {
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) pressed_ = true;
  return true;
}

bool TargetChip::on_button_release_event(GdkEventButton* event) {
  if (event->button == 1 && pressed_) {
    pressed_ = false;
    tapped_.emit();
  }
  return true;
}

}  // namespace qvr::ui
