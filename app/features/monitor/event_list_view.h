// The Monitor's event list: a tree view in fixed-height mode over the
// EventListModel, so only the rows on screen are measured and drawn, and
// screen readers read every cell through the tree view's own accessible
// table. Cells are filled from the rows directly (no per-row model values).
//
// It publishes its rows and cells as keyed areas: "row-<seq>" (the whole
// row), "event-<seq>" (its content), "time-", "seq-", "chan-" and "hex-"
// followed by the seq for those cells.
#pragma once

#include <gtkmm.h>

#include <array>
#include <string>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/base/lifetime.h"
#include "app/core/preferences.h"
#include "app/features/monitor/event_list_model.h"
#include "app/features/monitor/monitor_columns.h"
#include "app/theme/element_keys.h"

namespace qvr::ui {

class DotCellRenderer;
class CachedTextCell;

class EventListView : public Gtk::TreeView, public KeyedAreaProvider {
 public:
  EventListView(MonitorState& state, EventListModel& model);
  ~EventListView() override;

  // Column widths and shown columns (logical pixels) for a list `widthPx`
  // device pixels wide (the details column takes what the others leave),
  // text sizes, padding and colouring from the monitor preferences.
  void applyLayout(const ColumnWidths& widths, ColumnSet shown, const MonitorPrefs& prefs,
                   int widthPx);
  // Shows the state's selected event as selected (when it is shown).
  void syncSelection();
  // The tree column of a list column.
  Gtk::TreeViewColumn& column(MonitorColumn c) { return *columns_[slotOf(c)]; }
  // Row height in device pixels (0 before the first layout).
  int rowHeight() const;
  // The shown row under a point of the widget, if any.
  const MonitorRow* rowAtPoint(int x, int y) const;

  std::vector<KeyedArea> keyedAreas() const override;

  // A secondary tap on a row (already selected): the pointer event.
  sigc::signal<void(const GdkEventButton*)>& signalContextMenu() { return contextMenu_; }

  // Cell fields, used by the cell functions.
  enum class Field : std::uint8_t {
    time,
    seq,
    channelDot,
    channelText,
    kindDot,
    kindText,
    source,
    dest,
    details,
    hex,
  };
  void fill(Field field, GtkCellRenderer* cell, GtkTreeIter* iter);

 protected:
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_style_updated() override;

 private:
  // Whether the model may move its rows down without a signal per row, and
  // what the view does when it did.
  bool rowsMayShift();
  void rowsShifted();
  // Whether the list is shown from its first row.
  bool atTop();
  // Whether a row is selected.
  bool hasSelection();
  struct Binding {
    EventListView* view;
    Field field;
  };
  // Tree columns, including the padding and handle gaps: see slotOf().
  static constexpr int kSlots = 16;
  static int slotOf(MonitorColumn c);
  void build();
  void bind(Gtk::TreeViewColumn& column, Gtk::CellRenderer& cell, Field field);
  // A text cell's text of a row (in `buffer` when it is made for the call)
  // and its own colour (none: the style's).
  const char* cellText(Field field, const MonitorRow& row, std::string& buffer,
                       const GdkRGBA*& color) const;
  CachedTextCell* textCell(Field field) const;
  // Paints the rows on screen but the selected and the focused cursor row;
  // returns where those are (bin window coordinates).
  std::vector<Gdk::Rectangle> paintRows(cairo_t* cr);
  void onSelectionChanged();
  void applyCss();
  bool onQueryTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip);
  Gdk::Rectangle cellRect(const Gtk::TreeModel::Path& path, int slot) const;

  MonitorState& state_;
  EventListModel& model_;
  std::array<Gtk::TreeViewColumn*, kSlots> columns_{};
  std::vector<Binding*> bindings_;
  CachedTextCell* time_ = nullptr;
  CachedTextCell* seq_ = nullptr;
  DotCellRenderer* channelDot_ = nullptr;
  CachedTextCell* channelText_ = nullptr;
  DotCellRenderer* kindDot_ = nullptr;
  CachedTextCell* kindText_ = nullptr;
  CachedTextCell* source_ = nullptr;
  CachedTextCell* dest_ = nullptr;
  CachedTextCell* details_ = nullptr;
  CachedTextCell* hex_ = nullptr;
  bool colorCode_ = true;
  bool syncing_ = false;
  // The list was shown from its top when new rows began to go on top.
  bool keepTop_ = false;
  // The colour of "—" (no destination), from the palette.
  GdkRGBA mutedColor_{};
  // The style's text colour for unselected rows, and the state it is for.
  std::optional<GdkRGBA> textColor_;
  GtkStateFlags textColorState_ = GTK_STATE_FLAG_NORMAL;
  Glib::RefPtr<Gtk::CssProvider> css_;
  sigc::signal<void(const GdkEventButton*)> contextMenu_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
