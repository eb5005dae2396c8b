// The value filter of the Monitor's source or destination column header.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/features/monitor/filter/event_filter.h"
#include "app/theme/icon.h"

namespace qvr::ui {

// A compact drop-down without arrow for a header cell. Closed, it shows an
// outlined, muted funnel while the column has no filter, the chosen value
// while it has one, and only a filled funnel when the chosen value no
// longer occurs in the list (the filter stays in force until changed).
// Tooltip "Filter by {column title}". Its menu, worked out when it opens,
// holds "All" and the column's values sorted; choosing sets the filter.
class ColumnFilterButton : public Gtk::Button {
 public:
  ColumnFilterButton(EventFilter& filter, FilterColumn column);

  // Opens the value menu, as a click does.
  void open();
  Gtk::Menu& menu() { return menu_; }
  // The entries of the menu as it was last opened ("All" first).
  std::vector<std::string> entries() const;
  // Chooses entry `index` of the open menu, as a click on it does.
  void choose(int index);

  // What the closed button shows: the value, or nothing when it shows the
  // funnel only.
  std::string shownValue() const;
  const Icon& glyph() const { return glyph_; }

 private:
  void refresh();
  std::string columnTitle() const;

  EventFilter& filter_;
  FilterColumn column_;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL};
  Icon glyph_{"filter", 13};
  Gtk::Label value_;
  Gtk::Menu menu_;
  std::vector<std::string> values_;  // "" for "All", then the values
  std::vector<Gtk::MenuItem*> items_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
