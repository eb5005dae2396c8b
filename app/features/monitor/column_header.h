// The header row above the Monitor's list: one cell per shown column, with
// the same widths as the rows, and a thin drag handle after the time, seq,
// kind, source and destination columns and before the hex column. Dragging a
// handle asks for a new width of its column.
//
// The source and destination cells are boxes: the column's value filter can
// be added into them next to the title.
#pragma once

#include <gtkmm.h>

#include <array>
#include <optional>

#include "app/base/lifetime.h"
#include "app/features/monitor/monitor_columns.h"

namespace qvr::ui {

// A header cell of a set width, whatever its content asks for (titles are
// cut with an ellipsis), so that it lines up with the list's column.
class HeaderCell : public Gtk::Box {
 public:
  HeaderCell() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {}
  // Device pixels; negative: the content's own width.
  void setWidth(int width) {
    if (width == width_) return;
    width_ = width;
    queue_resize();
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum,
                                            int& natural) const override;

 private:
  int width_ = -1;
};

class ColumnHeader : public Gtk::EventBox {
 public:
  ColumnHeader();

  void applyLayout(const ColumnWidths& widths, ColumnSet shown, double channelWidth);
  // The cell of a column (a horizontal box holding its title).
  HeaderCell& cell(MonitorColumn c) { return cells_[static_cast<std::size_t>(c)]; }
  Gtk::Label& title(MonitorColumn c) { return titles_[static_cast<std::size_t>(c)]; }
  // Puts a column's value filter next to its title, filling the rest of the
  // cell; the title then keeps its natural width.
  void addValueFilter(MonitorColumn c, Gtk::Widget& filter);
  // Draws a column's title in the accent colour (its filter is set).
  void setTitleAccent(MonitorColumn c, bool accent);
  // The drag handle of a resizable column (named "col-handle-<column>").
  Gtk::EventBox& handle(MonitorColumn c);

  // A drag asks for this width (logical pixels, not yet clamped).
  sigc::signal<void(MonitorColumn, double)>& signalResize() { return resize_; }

 protected:
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  static int handleSlot(MonitorColumn c);
  void startDrag(MonitorColumn c, double xRoot);
  void dragTo(double xRoot);

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box padLeft_;
  Gtk::Box padRight_;
  std::array<HeaderCell, 8> cells_;
  std::array<Gtk::Label, 8> titles_;
  // time, seq, kind, source, dest, hex
  std::array<Gtk::EventBox, 6> handles_;
  std::array<Gtk::Separator, 6> handleLines_;
  ColumnWidths widths_;
  std::optional<MonitorColumn> dragging_;
  double dragStartX_ = 0;
  double dragStartWidth_ = 0;
  sigc::signal<void(MonitorColumn, double)> resize_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
