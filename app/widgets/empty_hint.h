#pragma once

#include <gtkmm.h>

#include <string>

#include "app/theme/icon.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// A muted icon and text for empty lists.
class EmptyHint : public Gtk::Box {
 public:
  EmptyHint(const Glib::ustring& text, const std::string& icon = "info");
  void setText(const Glib::ustring& text) { label_.set_text(text); }
  Gtk::Label& label() { return label_; }

 private:
  Icon icon_;
  Gtk::Label label_;
};

}  // namespace qvr::ui
