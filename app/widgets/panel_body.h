#pragma once

#include <gtkmm.h>

#include <vector>

#include "app/theme/theme.h"

namespace qvr::ui {

// A scrolling column at most 760 logical pixels wide, anchored top-left.
class PanelBody : public Gtk::ScrolledWindow {
 public:
  explicit PanelBody(std::vector<Gtk::Widget*> children = {});
  void add(Gtk::Widget* child);
  Gtk::Box& column() { return column_; }

 private:
  class Capped : public Gtk::Box {
   public:
    Capped() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}

   protected:
    void on_size_allocate(Gtk::Allocation& allocation) override;
  };
  Capped capped_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
};

}  // namespace qvr::ui
