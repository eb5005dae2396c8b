#pragma once

#include <gtkmm.h>

#include "app/theme/theme.h"

namespace qvr::ui {

// A rounded pill with a dot: success colours when active.
class StatusPill : public Gtk::Box {
 public:
  StatusPill(const Glib::ustring& text = {}, bool active = false);
  void set(const Glib::ustring& text, bool active);
  bool isActive() const { return active_; }
  Glib::ustring text() const { return label_.get_text(); }

 private:
  Gtk::Box dot_;
  Gtk::Label label_;
  bool active_ = false;
};

}  // namespace qvr::ui
