#pragma once

#include <gtkmm.h>

#include <vector>

#include "app/widgets/count_badge.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// A titled card of rows separated by dividers.
class FormGroup : public Gtk::Box {
 public:
  FormGroup(const Glib::ustring& title = {}, CountBadge* badge = nullptr,
            std::vector<Gtk::Widget*> rows = {});
  void addRow(Gtk::Widget* row);
  void clearRows();
  Gtk::Box& card() { return card_; }

 private:
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL};
  int rows_ = 0;
};

}  // namespace qvr::ui
