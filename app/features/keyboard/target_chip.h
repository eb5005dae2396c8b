// The Keyboard's target in its compact form: a small rounded translucent
// chip with a route icon, the target's name, a refresh icon and a small
// computer-keys toggle. A tap elsewhere on the chip asks for the target
// dialog.
#pragma once

#include <gtkmm.h>

#include "app/theme/icon.h"

namespace qvr::ui {

class TargetChip : public Gtk::EventBox {
 public:
  TargetChip();

  void setTarget(const Glib::ustring& name);
  Glib::ustring targetText() const { return name_.get_text(); }
  Gtk::Button& refresh() { return refresh_; }
  Gtk::Button& computerKeys() { return computer_; }
  Icon& computerIcon() { return computerIcon_; }

  // A tap on the chip outside its buttons.
  sigc::signal<void()>& signalTapped() { return tapped_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Icon route_{"send", 14};
  Gtk::Label name_;
  Gtk::Button refresh_;
  Icon refreshIcon_{"refresh", 14};
  Gtk::Button computer_;
  Icon computerIcon_{"input-keyboard-symbolic", 14};
  bool pressed_ = false;
  sigc::signal<void()> tapped_;
};

}  // namespace qvr::ui
