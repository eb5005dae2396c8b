/*
 * Lays one revealer over the overlay's main content and reuses it for each message. showToast
 * replaces the text, reveals it and restarts the timer that hides it; showFor finds the overlay to
 * use by climbing from a widget.
 */
#include "app/widgets/toast_overlay.h"

namespace qvr::ui {

ToastOverlay::ToastOverlay() {
  label_.get_style_context()->add_class("qvr-toast");
  label_.set_line_wrap(true);
  label_.set_max_width_chars(60);
  revealer_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_CROSSFADE);
  revealer_.set_transition_duration(150);
  revealer_.add(label_);
  revealer_.set_halign(Gtk::ALIGN_CENTER);
  revealer_.set_valign(Gtk::ALIGN_END);
  revealer_.set_name("toast");
  add_overlay(revealer_);
  // Lets pointer events through to the content below the message.
  set_overlay_pass_through(revealer_, true);
  revealer_.show_all();
  revealer_.set_reveal_child(false);
}

void ToastOverlay::showToast(const Glib::ustring& text, int durationMs) {
  label_.set_text(text);
  revealer_.set_reveal_child(true);
  // Without this the earlier timer would cut the new message short. With 3000 ms each, a second
  // toast 2000 ms after the first stays until 5000, not 3000.
  timer_.disconnect();
  timer_ = lifetime_.after(std::chrono::milliseconds(durationMs),
                           [this] { revealer_.set_reveal_child(false); });
}

Glib::ustring ToastOverlay::currentText() const {
  // The reveal flag drops as the fade-out begins, so the text already counts as gone while it is
  // still fading.
  return revealer_.get_reveal_child() ? label_.get_text() : Glib::ustring();
}

bool ToastOverlay::showFor(Gtk::Widget& from, const Glib::ustring& text, int durationMs) {
  // The search starts at the widget itself and stops at the innermost overlay.
  for (Gtk::Widget* w = &from; w; w = w->get_parent()) {
    if (auto* overlay = dynamic_cast<ToastOverlay*>(w)) {
      overlay->showToast(text, durationMs);
      return true;
    }
  }
  return false;
}

}  // namespace qvr::ui
