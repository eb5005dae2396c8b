#pragma once

#include <gtkmm.h>

#include "app/theme/icon.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// Stands where a view element failed to build.
class MidiVelmoraErrorWidget : public Gtk::Box {
 public:
  MidiVelmoraErrorWidget(const Glib::ustring& title, const Glib::ustring& body);

 private:
  Icon icon_{"error", 36};
  Gtk::Label title_;
  Gtk::Label body_;
};

}  // namespace qvr::ui
