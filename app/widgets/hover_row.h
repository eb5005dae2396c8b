#pragma once

#include <gtkmm.h>

#include <functional>

#include "app/theme/theme.h"

namespace qvr::ui {

// A row that highlights under the pointer and calls onTap when clicked.
class HoverRow : public Gtk::EventBox {
 public:
  // The type name of the rows: a class of its own, whose accessible offers
  // the "click" action (a class deriving from it names it too).
  static constexpr const char* kTypeName = "QvrHoverRow";
  HoverRow(Gtk::Widget* row, std::function<void()> onTap);
  bool isHovered() const { return hovered_; }
  Gtk::Box& inner() { return inner_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  void on_realize() override;

 private:
  void setHovered(bool hovered);
  Gtk::Box inner_{Gtk::ORIENTATION_HORIZONTAL};
  std::function<void()> onTap_;
  bool hovered_ = false;
  // Set by a plain press of button 1 and cleared by the release of any button, so one press gives
  // at most one tap.
  bool pressed_ = false;
};

}  // namespace qvr::ui
