#pragma once

#include <gtkmm.h>

#include "app/base/lifetime.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// An overlay that shows short floating messages at its bottom edge.
class ToastOverlay : public Gtk::Overlay {
 public:
  ToastOverlay();
  void showToast(const Glib::ustring& text, int durationMs = 3000);
  // The text shown now, empty when none.
  Glib::ustring currentText() const;
  // Shows the message in the nearest ToastOverlay around `from`; returns
  // false when there is none.
  static bool showFor(Gtk::Widget& from, const Glib::ustring& text, int durationMs = 3000);

 private:
  Gtk::Revealer revealer_;
  Gtk::Label label_;
  sigc::connection timer_;  // hides the shown message
  Lifetime lifetime_;
};

}  // namespace qvr::ui
