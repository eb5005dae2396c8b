/*
 * Builds a row of title cells with narrow drag handles between them and turns a drag on a handle
 * into width requests. applyLayout stores the current widths, sizes the cells and hides the
 * optional ones. A drag never resizes a cell directly: startDrag remembers the pointer and the
 * stored width, dragTo emits the new width through resize_, and cells change when applyLayout is
 * next called. So applyLayout has to run before a drag for the start width to be the current one.
 */
#include "app/features/monitor/column_header.h"

#include <cmath>
#include <string>

#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {
// A column's position here is its index into handles_ and handleLines_, so the order must match
// between them. Channel and details are absent because they have no handle.
constexpr std::array<MonitorColumn, 6> kHandleColumns = {
    MonitorColumn::time,   MonitorColumn::seq,  MonitorColumn::kind,
    MonitorColumn::source, MonitorColumn::dest, MonitorColumn::hex};
}  // namespace

// A negative width_ means no fixed width, and the box measures its children. Otherwise minimum and
// natural are equal, so a long title or a wide filter cannot push the column out of line.
void HeaderCell::get_preferred_width_vfunc(int& minimum, int& natural) const {
  if (width_ < 0) return Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  minimum = natural = width_;
}

// GTK may ask for the width through either request, so both must give the same answer.
void HeaderCell::get_preferred_width_for_height_vfunc(int height, int& minimum,
                                                      int& natural) const {
  if (width_ < 0) return Gtk::Box::get_preferred_width_for_height_vfunc(height, minimum, natural);
  minimum = natural = width_;
}

void ColumnHeader::addValueFilter(MonitorColumn c, Gtk::Widget& filter) {
  auto& box = cell(c);
  auto& label = title(c);
  // Lifts the one-character cap set in the constructor. The title now asks for its text's width
  // and stops expanding, which leaves the rest of the cell to the filter.
  label.set_max_width_chars(-1);
  gtk_box_set_child_packing(box.gobj(), GTK_WIDGET(label.gobj()), FALSE, FALSE, 0,
                            GTK_PACK_START);
  box.pack_start(filter, Gtk::PACK_EXPAND_WIDGET);
  // The cell keeps its column's width: the filter's wish to expand stays
  // inside it.
  box.set_hexpand(false);
  filter.show();
}

void ColumnHeader::setTitleAccent(MonitorColumn c, bool accent) {
  auto ctx = title(c).get_style_context();
  if (accent)
    ctx->add_class("qvr-accent-text");
  else
    ctx->remove_class("qvr-accent-text");
}

// Gives -1 for a column without a handle; handle() turns that into slot 0, the time handle, so it
// should be called only with columns from kHandleColumns.
int ColumnHeader::handleSlot(MonitorColumn c) {
  for (std::size_t i = 0; i < kHandleColumns.size(); ++i)
    if (kHandleColumns[i] == c) return static_cast<int>(i);
  return -1;
}

ColumnHeader::ColumnHeader() {
  set_name("monitor-column-header");
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
  get_style_context()->add_class("qvr-monitor-column-header");
  add(row_);

  for (MonitorColumn c : kMonitorColumns) {
    auto& box = cells_[static_cast<std::size_t>(c)];
    auto& title = titles_[static_cast<std::size_t>(c)];
    title.set_xalign(0);
    title.set_ellipsize(Pango::ELLIPSIZE_END);
    // With ellipsizing on, this keeps the natural width tiny, so the text does not influence the
    // cell's size.
    title.set_max_width_chars(1);
    applyTextStyle(title, TextStyle::labelSmall);
    box.pack_start(title, Gtk::PACK_EXPAND_WIDGET);
  }
  cells_[static_cast<std::size_t>(MonitorColumn::details)].set_hexpand(true);

  for (std::size_t i = 0; i < handles_.size(); ++i) {
    const MonitorColumn c = kHandleColumns[i];
    auto& h = handles_[i];
    h.set_name("col-handle-" + std::string(columnName(c)));
    h.set_visible_window(false);
    // Motion is requested only while button 1 is held, so plain hovering sends no motion events
    // here.
    h.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
    handleLines_[i].set_orientation(Gtk::ORIENTATION_VERTICAL);
    handleLines_[i].set_halign(Gtk::ALIGN_CENTER);
    h.add(handleLines_[i]);
    h.signal_realize().connect([&h] {
      if (auto w = h.get_window())
        w->set_cursor(Gdk::Cursor::create(h.get_display(), "col-resize"));
    });
    h.signal_button_press_event().connect(
        [this, c](GdkEventButton* e) {
          // A double click also delivers a GDK_2BUTTON_PRESS event; checking the type keeps it
          // from starting the drag again.
          if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
          startDrag(c, e->x_root);
          return true;
        },
        false);
    // The handle that was pressed keeps receiving the pointer events during a drag, so they are
    // forwarded to the header's own handlers, which hold the drag state.
    h.signal_motion_notify_event().connect(
        [this](GdkEventMotion* e) { return on_motion_notify_event(e); }, false);
    h.signal_button_release_event().connect(
        [this](GdkEventButton* e) { return on_button_release_event(e); }, false);
  }

  row_.pack_start(padLeft_, Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::time), Gtk::PACK_SHRINK);
  row_.pack_start(handle(MonitorColumn::time), Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::seq), Gtk::PACK_SHRINK);
  row_.pack_start(handle(MonitorColumn::seq), Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::channel), Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::kind), Gtk::PACK_SHRINK);
  row_.pack_start(handle(MonitorColumn::kind), Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::source), Gtk::PACK_SHRINK);
  row_.pack_start(handle(MonitorColumn::source), Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::dest), Gtk::PACK_SHRINK);
  row_.pack_start(handle(MonitorColumn::dest), Gtk::PACK_SHRINK);
  // Details takes all the spare width, which pins hex to the right edge. That is why the hex
  // handle comes before its column while the others follow theirs.
  row_.pack_start(cell(MonitorColumn::details), Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(handle(MonitorColumn::hex), Gtk::PACK_SHRINK);
  row_.pack_start(cell(MonitorColumn::hex), Gtk::PACK_SHRINK);
  row_.pack_start(padRight_, Gtk::PACK_SHRINK);
  // Must come before columns are hidden, since show_all would reveal them again.
  show_all();

  localize(*this, [this](const AppLocalizations& t) {
    title(MonitorColumn::time).set_text(t.monitorColTime());
    title(MonitorColumn::seq).set_text("#");
    title(MonitorColumn::channel).set_text(t.monitorColChannel());
    title(MonitorColumn::kind).set_text(t.monitorColType());
    title(MonitorColumn::source).set_text(t.monitorColSource());
    title(MonitorColumn::dest).set_text(t.monitorColDestination());
    title(MonitorColumn::details).set_text(t.monitorColDetails());
    title(MonitorColumn::hex).set_text(t.monitorColHex());
  });
}

Gtk::EventBox& ColumnHeader::handle(MonitorColumn c) {
  const int slot = handleSlot(c);
  return handles_[static_cast<std::size_t>(slot < 0 ? 0 : slot)];
}

void ColumnHeader::applyLayout(const ColumnWidths& widths, ColumnSet shown, double channelWidth) {
  widths_ = widths;
  const Theme& theme = Theme::get();
  // At least one pixel, so a tiny or negative width never reaches setWidth as a negative value,
  // which would mean unset.
  auto px = [&](double logical) { return std::max(1, theme.px(logical)); };
  const int vpad = theme.px(4);
  row_.set_margin_top(vpad);
  row_.set_margin_bottom(vpad);
  padLeft_.set_size_request(px(kRowPadLeft), -1);
  padRight_.set_size_request(px(kRowPadRight), -1);
  for (MonitorColumn c : kMonitorColumns) {
    auto& box = cell(c);
    const bool optional = c == MonitorColumn::time || c == MonitorColumn::seq ||
                          c == MonitorColumn::source || c == MonitorColumn::dest ||
                          c == MonitorColumn::hex;
    const bool visible = !optional || shown.has(c);
    box.set_visible(visible);
    if (c == MonitorColumn::details) continue;
    const double w = c == MonitorColumn::channel ? channelWidth : widths.get(c);
    box.setWidth(px(w));
  }
  for (MonitorColumn c : kHandleColumns) {
    auto& h = handle(c);
    // Kind cannot be hidden, so its handle stays whatever the set says.
    h.set_visible(c == MonitorColumn::kind || shown.has(c));
    h.set_size_request(px(kHandleWidth), -1);
  }
}

void ColumnHeader::startDrag(MonitorColumn c, double xRoot) {
  dragging_ = c;
  dragStartX_ = xRoot;
  dragStartWidth_ = widths_.get(c);
}

// Works from the drag's start rather than the last event, so rounding does not add up. Root
// coordinates are used because the handle itself moves as columns resize. At scale 2, a start
// width of 80 and a move of 30 pixels right give 95, or 65 for hex.
void ColumnHeader::dragTo(double xRoot) {
  if (!dragging_) return;
  const double dx = (xRoot - dragStartX_) / Theme::get().scale();
  // The hex handle is the left edge of a column anchored on the right:
  // moving it left makes the column wider.
  const double width =
      *dragging_ == MonitorColumn::hex ? dragStartWidth_ - dx : dragStartWidth_ + dx;
  resize_.emit(*dragging_, width);
}

bool ColumnHeader::on_motion_notify_event(GdkEventMotion* event) {
  if (!dragging_) return false;
  dragTo(event->x_root);
  return true;
}

bool ColumnHeader::on_button_release_event(GdkEventButton* event) {
  if (!dragging_ || event->button != 1) return false;
  // The final position is sent before the reset, because dragTo does nothing once dragging_ is
  // empty.
  dragTo(event->x_root);
  dragging_.reset();
  return true;
}

}  // namespace qvr::ui
