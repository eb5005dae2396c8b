/*
 * Shows the monitor's events in a tree view with fixed columns and fixed row height, and paints
 * most rows itself for speed. One table of fields feeds both paths: the tree view asks fill() for
 * cells when it measures or draws, while paintRows() reads the same texts through cellText() and
 * borrows the tree view's geometry. The selection belongs to the state: clicks go to it, and
 * syncSelection() copies it back into the tree. Signals of the list model make the view detach,
 * attach again, stay at the top or redraw. applyLayout() must set widths and fonts before the
 * columns have useful sizes.
 */
#include "app/features/monitor/event_list_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "app/features/monitor/cached_text_cell.h"
#include "app/features/monitor/dot_cell_renderer.h"
#include "app/theme/palette.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

// Tree column slots: padding, the list columns and the gaps where the
// header has its drag handles.
enum Slot {
  // The values index columns_ and give the order in which build() appends the columns, so they
  // must run from 0 without gaps.
  kPadLeft = 0,
  kTime = 1,
  kTimeGap = 2,
  kSeq = 3,
  kSeqGap = 4,
  kChannel = 5,
  kKind = 6,
  kKindGap = 7,
  kSource = 8,
  kSourceGap = 9,
  kDest = 10,
  kDestGap = 11,
  kDetails = 12,
  kHexGap = 13,
  kHex = 14,
  kPadRight = 15,
};

GdkRGBA rgba(const Color& c) {
  return GdkRGBA{c.red(), c.green(), c.blue(), c.a};
}

// Kind colours by EventKind, looked up once.
const std::array<GdkRGBA, 11>& kindColors() {
  // Indexed by the kind's number without a range check in cellText(), so the array needs an entry
  // for each EventKind.
  static const std::array<GdkRGBA, 11> colors = [] {
    std::array<GdkRGBA, 11> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = rgba(EventColors::of(eventKindName(static_cast<EventKind>(i))));
    return out;
  }();
  return colors;
}

Color kindColor(EventKind kind) {
  return EventColors::of(eventKindName(kind));
}

}  // namespace

int EventListView::slotOf(MonitorColumn c) {
  switch (c) {
    case MonitorColumn::time:
      return kTime;
    case MonitorColumn::seq:
      return kSeq;
    case MonitorColumn::channel:
      return kChannel;
    case MonitorColumn::kind:
      return kKind;
    case MonitorColumn::source:
      return kSource;
    case MonitorColumn::dest:
      return kDest;
    case MonitorColumn::details:
      return kDetails;
    case MonitorColumn::hex:
      return kHex;
  }
  // Reached just for a value outside the enumeration; the switch has no default, so the compiler
  // can warn about a new column.
  return kDetails;
}

// The columns are built before the model is set, and the signals are connected last, so that the
// set-up itself does not reach the state.
EventListView::EventListView(MonitorState& state, EventListModel& model)
    : state_(state), model_(model) {
  set_name("event-list");
  get_style_context()->add_class("qvr-monitor-list");
  set_headers_visible(false);
  set_enable_search(false);
  set_reorderable(false);
  set_rubber_banding(false);
  // Without this GTK does not emit the query-tooltip signal that onQueryTooltip() answers.
  set_has_tooltip(true);
  build();
  get_selection()->set_mode(Gtk::SELECTION_SINGLE);
  gtk_tree_view_set_model(gobj(), model_.gobj());

  lifetime_.hold(get_selection()->signal_changed().connect([this] { onSelectionChanged(); }));
  // Letting go of the model empties the tree's selection. onSelectionChanged() ignores an empty
  // one, so the state keeps its row and the attach handler can select it again.
  lifetime_.connect(model_.signalDetach(), [this] { gtk_tree_view_set_model(gobj(), nullptr); });
  lifetime_.connect(model_.signalAttach(), [this] {
    gtk_tree_view_set_model(gobj(), model_.gobj());
    syncSelection();
  });
  lifetime_.connect(state_.signalSelection(), [this] { syncSelection(); });
  lifetime_.connect(state_.signalNames(), [this] { queue_draw(); });
  model_.setShiftInPlace([this] { return rowsMayShift(); });
  // The tree view keeps the rows it shows in place when rows are inserted
  // above them. A list shown from its top keeps showing its top instead:
  // there the newest events arrive. A selected row keeps the view with it.
  lifetime_.connect(model_.signalPrepending(), [this] {
    // Noted before the insertions, because afterwards the tree view has moved its scroll position
    // to keep the old rows in place.
    keepTop_ = atTop() && !hasSelection();
  });
  // The flag is used up by the first change after the prepending signal, so a later filter change
  // or trim does not scroll the list by itself.
  lifetime_.connect(model_.signalChanged(), [this] {
    if (!keepTop_) return;
    keepTop_ = false;
    if (model_.size() == 0) return;
    GtkTreePath* first = gtk_tree_path_new_first();
    // Aligned with 0, the first row goes to the top edge even if it is already partly in view.
    gtk_tree_view_scroll_to_cell(gobj(), first, nullptr, TRUE, 0, 0);
    gtk_tree_path_free(first);
  });
  lifetime_.connect(model_.signalShifted(), [this] { rowsShifted(); });
  lifetime_.connect(Theme::get().signalChanged(), [this] { applyCss(); });
  // Connected ahead of the default handler, so that this answer is the one that counts when it
  // returns true.
  signal_query_tooltip().connect(sigc::mem_fun(*this, &EventListView::onQueryTooltip), false);
  applyCss();
}

EventListView::~EventListView() {
  lifetime_.end();
  // The callback holds this view; left in the model, it would be called for a view that is gone.
  model_.setShiftInPlace({});
  gtk_tree_view_set_model(gobj(), nullptr);
  // Deleted after the model is let go, as the cell functions read their binding each time the tree
  // view asks for a cell.
  for (Binding* b : bindings_) delete b;
}

// The model asks this before it shifts rows in place. It agrees if nothing is selected, the cursor
// is unset or on row 0, and the list is scrolled to its top; otherwise the model signals each row.
bool EventListView::rowsMayShift() {
  // Rows that move down under what the view keeps of them would take it
  // along: a selected row, the cursor below the top, a scrolled view.
  if (!get_realized()) return false;
  if (hasSelection()) return false;
  GtkTreePath* cursor = nullptr;
  gtk_tree_view_get_cursor(gobj(), &cursor, nullptr);
  const bool cursorOnTop = cursor == nullptr || (gtk_tree_path_get_depth(cursor) == 1 &&
                                                 gtk_tree_path_get_indices(cursor)[0] == 0);
  if (cursor) gtk_tree_path_free(cursor);
  if (!cursorOnTop) return false;
  return atTop();
}

bool EventListView::hasSelection() {
  return gtk_tree_selection_count_selected_rows(gtk_tree_view_get_selection(gobj())) > 0;
}

bool EventListView::atTop() {
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gobj()));
  // Compared with the adjustment's lower bound rather than 0; a view without an adjustment counts
  // as being at its top.
  return v == nullptr || gtk_adjustment_get_value(v) <= gtk_adjustment_get_lower(v);
}

void EventListView::rowsShifted() {
  // Every row shows another event now: the ones on screen say so (their
  // accessible cells read the new texts), and the view is drawn again.
  Gtk::TreeModel::Path start, end;
  if (get_visible_range(start, end) && !start.empty() && !end.empty()) {
    // The visible range includes its last row. The iterator is fetched anew for each row, because
    // the shift has raised the model's stamp.
    for (int i = start[0]; i <= end[0]; ++i) {
      GtkTreeIter iter;
      GtkTreePath* path = gtk_tree_path_new_from_indices(i, -1);
      if (gtk_tree_model_get_iter(model_.gobj(), &iter, path))
        gtk_tree_model_row_changed(model_.gobj(), path, &iter);
      gtk_tree_path_free(path);
    }
  }
  queue_draw();
}

// Creates the columns in slot order and packs the renderers into them. The gap and padding columns
// stay without a renderer: they take up the space of the header's handles and edges.
void EventListView::build() {
  for (int i = 0; i < kSlots; ++i) {
    auto* column = Gtk::manage(new Gtk::TreeViewColumn());
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    // A placeholder until applyLayout() knows the real widths.
    column->set_fixed_width(1);
    column->set_resizable(false);
    column->set_clickable(false);
    columns_[static_cast<std::size_t>(i)] = column;
    append_column(*column);
  }
  auto text = [] { return Gtk::manage(new CachedTextCell()); };
  time_ = text();
  seq_ = text();
  channelDot_ = Gtk::manage(new DotCellRenderer());
  channelText_ = text();
  kindDot_ = Gtk::manage(new DotCellRenderer());
  kindText_ = text();
  source_ = text();
  dest_ = text();
  details_ = text();
  hex_ = text();

  bind(*columns_[kTime], *time_, Field::time);
  bind(*columns_[kSeq], *seq_, Field::seq);
  // The dot is packed first and without expanding, so the text after it gets the rest of the
  // column.
  columns_[kChannel]->pack_start(*channelDot_, false);
  columns_[kChannel]->pack_start(*channelText_, true);
  bind(*columns_[kChannel], *channelDot_, Field::channelDot);
  bind(*columns_[kChannel], *channelText_, Field::channelText);
  columns_[kKind]->pack_start(*kindDot_, false);
  columns_[kKind]->pack_start(*kindText_, true);
  bind(*columns_[kKind], *kindDot_, Field::kindDot);
  bind(*columns_[kKind], *kindText_, Field::kindText);
  bind(*columns_[kSource], *source_, Field::source);
  bind(*columns_[kDest], *dest_, Field::dest);
  bind(*columns_[kDetails], *details_, Field::details);
  bind(*columns_[kHex], *hex_, Field::hex);
  // Set after the columns are appended: GTK wants each column to have fixed sizing in this mode,
  // which the loop above has seen to.
  set_fixed_height_mode(true);
}

// Ties a renderer to the field it shows. Columns with a dot and a text are packed by build()
// beforehand, as their two renderers need different expand settings.
void EventListView::bind(Gtk::TreeViewColumn& column, Gtk::CellRenderer& cell, Field field) {
  // The single-renderer columns get their renderer here.
  if (field != Field::channelDot && field != Field::channelText && field != Field::kindDot &&
      field != Field::kindText)
    column.pack_start(cell, true);
  // GTK gets a plain pointer and no destroy function, so the binding stays owned by bindings_
  // until the destructor.
  auto* binding = new Binding{this, field};
  bindings_.push_back(binding);
  gtk_tree_view_column_set_cell_data_func(
      column.gobj(), cell.gobj(),
      [](GtkTreeViewColumn*, GtkCellRenderer* renderer, GtkTreeModel*, GtkTreeIter* iter,
         gpointer data) {
        auto* b = static_cast<Binding*>(data);
        b->view->fill(b->field, renderer, iter);
      },
      binding, nullptr);
}

// Gives the text of a field, either from `buffer` or straight from the state's own strings. The
// caller must use it before it changes the buffer or asks for the next text. `color` stays null
// when the row's normal text colour applies.
const char* EventListView::cellText(Field field, const MonitorRow& row, std::string& buffer,
                                    const GdkRGBA*& color) const {
  color = nullptr;
  switch (field) {
    case Field::time:
      buffer = state_.time(row);
      return buffer.c_str();
    case Field::seq:
      buffer = fmt::format_int(row.seq).str();
      return buffer.c_str();
    case Field::channelText:
      if (!row.channel) return "";
      // Channels are stored from 0 and shown from 1: channel 0 reads "1", the same number as in
      // the tooltip.
      buffer = fmt::format_int(*row.channel + 1).str();
      return buffer.c_str();
    case Field::kindText:
      if (colorCode_) color = &kindColors()[static_cast<std::size_t>(row.type)];
      return state_.label(row).c_str();
    case Field::source:
      return state_.sourceName(row).c_str();
    case Field::dest: {
      const std::string& dest = state_.destination(row);
      if (!dest.empty()) return dest.c_str();
      // Points at the member, not at a copy, so the pointer outlives this call.
      color = &mutedColor_;
      return "—";
    }
    case Field::details:
      return state_.details(row).c_str();
    case Field::hex:
      buffer = state_.hex(row);
      return buffer.c_str();
    case Field::channelDot:
    case Field::kindDot:
      break;
  }
  return "";
}

// The tree view's way to a cell: called for the row it is about to measure, draw or describe. A
// stale iterator gives no row, which leads to an empty text or a hidden dot.
void EventListView::fill(Field field, GtkCellRenderer* cell, GtkTreeIter* iter) {
  const MonitorRow* row = model_.rowAt(iter);
  if (field == Field::channelDot) {
    // The row is tested before its channel, and a row without a channel turns the dot off, so the
    // default colour is never seen.
    channelDot_->set(row && row->channel ? channelColor(*row->channel) : Color{},
                     row && row->channel.has_value());
    return;
  }
  if (field == Field::kindDot) {
    kindDot_->set(row ? kindColor(row->type) : Color{}, row && colorCode_);
    return;
  }
  std::string buffer;
  const GdkRGBA* color = nullptr;
  const char* text = row ? cellText(field, *row, buffer, color) : "";
  // One renderer serves all rows of its column, so a row without a colour must switch the
  // foreground off, or it would keep the colour of the row filled before it.
  if (color)
    g_object_set(cell, "text", text, "foreground-rgba", color, nullptr);
  else
    g_object_set(cell, "text", text, "foreground-set", FALSE, nullptr);
}

// ---- Painting ---------------------------------------------------------------------
//
// The rows on screen are painted here rather than by the tree view: it would
// set every cell's properties through its attribute machinery and save and
// restore the style for every cell of every row, which costs many times the
// drawing itself. The geometry (columns, renderer allocations, inner cell
// areas, row positions) is the tree view's own, taken once per paint; the
// texts come shaped from the cells' caches. The tree view still measures,
// scrolls, selects and serves the accessible table through the same cell
// renderers and cell functions.

void EventListView::on_style_updated() {
  Gtk::TreeView::on_style_updated();
  // paintRows() looks the colour up again on its next run.
  textColor_.reset();
}

// Paints the background and then the rows through paintRows(), which hands back the rows it leaves
// to the tree view. Before the view is realized, and for right-to-left text, the tree view draws
// everything, since the geometry here is worked out from left to right.
bool EventListView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto bin = get_bin_window();
  if (!bin || !get_realized() || get_direction() == Gtk::TEXT_DIR_RTL)
    return Gtk::TreeView::on_draw(cr);
  cairo_t* c = cr->cobj();
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(gobj()));
  // One draw call may cover the widget's own window, the bin window with the rows, or both, so
  // each is asked about separately.
  const bool widgetWindow = gtk_cairo_should_draw_window(c, get_window()->gobj());
  if (widgetWindow)
    gtk_render_background(style, c, 0, 0, get_allocated_width(), get_allocated_height());
  if (gtk_cairo_should_draw_window(c, bin->gobj())) {
    cairo_save(c);
    gtk_cairo_transform_to_window(c, GTK_WIDGET(gobj()), bin->gobj());
    // Needed when the call covers the bin window alone; otherwise the background has been painted
    // already and would go on twice.
    if (!widgetWindow)
      gtk_render_background(style, c, 0, 0, bin->get_width(), bin->get_height());
    const std::vector<Gdk::Rectangle> leftOut = paintRows(c);
    cairo_restore(c);
    // After the restore the context is back in widget coordinates, while the rows were reported in
    // those of the bin window.
    for (const Gdk::Rectangle& row : leftOut) {
      // Only that row, drawn by the tree view.
      int x = 0, y = 0;
      convert_bin_window_to_widget_coords(row.get_x(), row.get_y(), x, y);
      cairo_save(c);
      cairo_rectangle(c, x, y, row.get_width(), row.get_height());
      cairo_clip(c);
      // The tree view would paint over all rows; the clip confines it to this one.
      Gtk::TreeView::on_draw(cr);
      cairo_restore(c);
    }
  }
  return false;
}

// Paints the visible rows and returns the rectangles, in bin window coordinates, of those it
// skipped. The geometry is measured once on the first visible row and moved down for the others,
// which holds because all rows have the same height.
std::vector<Gdk::Rectangle> EventListView::paintRows(cairo_t* cr) {
  Gtk::TreeModel::Path start, end;
  std::vector<Gdk::Rectangle> leftOut;
  if (model_.size() == 0 || !get_visible_range(start, end) || start.empty() || end.empty())
    return leftOut;
  GtkWidget* widget = GTK_WIDGET(gobj());
  GtkStyleContext* style = gtk_widget_get_style_context(widget);

  // Where each renderer draws in a row: the tree view's cell area of its
  // column, the renderer's part of it, less the cell area's focus line.
  struct Part {
    Field field;
    CachedTextCell* text;
    DotCellRenderer* dot;
    Gdk::Rectangle area;  // in the first row
  };
  std::vector<Part> parts;
  parts.reserve(10);
  const std::pair<int, Field> textCells[] = {
      {kTime, Field::time},     {kSeq, Field::seq},        {kChannel, Field::channelText},
      {kKind, Field::kindText}, {kSource, Field::source},  {kDest, Field::dest},
      {kDetails, Field::details}, {kHex, Field::hex}};
  // Works out where a renderer draws in the first visible row and adds it to the parts; a hidden
  // column adds none, so the row loop needs no visibility check.
  auto place = [&](int slot, Gtk::CellRenderer& renderer, Field field, CachedTextCell* text,
                   DotCellRenderer* dot) {
    Gtk::TreeViewColumn& column = *columns_[static_cast<std::size_t>(slot)];
    if (!column.get_visible()) return;
    Gdk::Rectangle cell;
    // Must use the first visible row, as the loop below adds its offsets to this position.
    get_cell_area(start, column, cell);
    int offset = 0, width = cell.get_width();
    column.get_cell_position(renderer, offset, width);
    GdkRectangle alloc{cell.get_x() + offset, cell.get_y(), width, cell.get_height()};
    GdkRectangle inner;
    // Takes the padding and focus line off as GTK does, so that texts painted here line up with
    // rows the tree view draws.
    gtk_cell_area_inner_cell_area(gtk_cell_layout_get_area(GTK_CELL_LAYOUT(column.gobj())), widget,
                                  &alloc, &inner);
    parts.push_back({field, text, dot, Gdk::Rectangle(&inner)});
  };
  for (auto [slot, field] : textCells) {
    CachedTextCell* cell = textCell(field);
    if (field == Field::channelText)
      place(slot, *channelDot_, Field::channelDot, nullptr, channelDot_);
    if (field == Field::kindText) place(slot, *kindDot_, Field::kindDot, nullptr, kindDot_);
    place(slot, *cell, field, cell, nullptr);
  }

  // The rows have one height (fixed-height mode).
  Gdk::Rectangle first;
  // The background area spans the full height of a row, so adding it row by row leaves no gaps.
  get_background_area(start, *columns_[kPadLeft], first);
  const int rowHeight = first.get_height();

  // An unselected cell's state, as the tree view gives it.
  const auto base = static_cast<GtkStateFlags>(
      gtk_widget_get_state_flags(widget) &
      ~(GTK_STATE_FLAG_FOCUSED | GTK_STATE_FLAG_PRELIGHT | GTK_STATE_FLAG_SELECTED |
        GTK_STATE_FLAG_DROP_ACTIVE));
  // The style's text colour, looked up again only when the style or the
  // state changed.
  if (!textColor_ || textColorState_ != base) {
    GdkRGBA color;
    gtk_style_context_get_color(style, base, &color);
    textColor_ = color;
    textColorState_ = base;
  }
  const GdkRGBA normalColor = *textColor_;
  // The selected row, and the cursor row while the list has the focus (it
  // may carry the focus outline), are left to the tree view itself: their
  // state layers are the theme's business.
  const MonitorRow* selected = nullptr;
  if (GtkTreeIter iter; gtk_tree_selection_get_selected(gtk_tree_view_get_selection(gobj()), nullptr,
                                                        &iter))
    selected = model_.rowAt(&iter);
  // No row has this position, so without focus or a cursor the comparison below does not match.
  int cursor = -1;
  if (has_focus()) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(gobj(), &path, nullptr);
    if (path) {
      if (gtk_tree_path_get_depth(path) == 1) cursor = gtk_tree_path_get_indices(path)[0];
      gtk_tree_path_free(path);
    }
  }

  std::string buffer;
  // The texts that lie inside their cells are drawn together at the end,
  // one call per font and colour; nothing else drawn here overlaps them.
  GlyphBatch batch;
  for (int i = start[0]; i <= end[0]; ++i) {
    const MonitorRow* row = model_.rowAt(static_cast<std::size_t>(i));
    // Guards against a visible range that reaches past the rows of the model.
    if (!row) break;
    // With rows of 24 pixels and row 10 on top, row 12 lies (12 - 10) * 24 = 48 pixels below the
    // measured one.
    const int dy = (i - start[0]) * rowHeight;
    if (row == selected || i == cursor) {
      // As wide as the whole widget, so the selected background is drawn from edge to edge.
      leftOut.emplace_back(first.get_x(), first.get_y() + dy, get_allocated_width(), rowHeight);
      continue;
    }
    for (const Part& part : parts) {
      const Gdk::Rectangle area(part.area.get_x(), part.area.get_y() + dy, part.area.get_width(),
                                part.area.get_height());
      if (part.dot) {
        if (part.field == Field::channelDot)
          part.dot->set(row->channel ? channelColor(*row->channel) : Color{},
                        row->channel.has_value());
        else
          part.dot->set(kindColor(row->type), colorCode_);
        // Dots are collected here and drawn per column after the loop. set() has to come right
        // before it, as keep() takes the colour set last.
        part.dot->keep(cr, area);
        continue;
      }
      const GdkRGBA* color = nullptr;
      const char* text = cellText(part.field, *row, buffer, color);
      if (!*text) continue;
      // draw() is given the buffer, so a text from the state is copied into it. A text already
      // there must not be assigned to itself.
      if (text != buffer.c_str()) buffer.assign(text);
      part.text->draw(cr, *this, area, buffer, color ? *color : normalColor, &batch);
    }
  }
  // Both dot renderers must be flushed before this returns: they keep plain positions of this
  // paint, which would turn up in the next one.
  channelDot_->flush(cr);
  kindDot_->flush(cr);
  batch.flush(cr);
  return leftOut;
}

// The dot fields have no text cell and give null; paintRows() asks with text fields alone and uses
// the result unchecked.
CachedTextCell* EventListView::textCell(Field field) const {
  switch (field) {
    case Field::time:
      return time_;
    case Field::seq:
      return seq_;
    case Field::channelText:
      return channelText_;
    case Field::kindText:
      return kindText_;
    case Field::source:
      return source_;
    case Field::dest:
      return dest_;
    case Field::details:
      return details_;
    case Field::hex:
      return hex_;
    default:
      return nullptr;
  }
}

// Sets the column widths for a list `widthPx` device pixels wide, then the fonts and padding if
// they differ. It can be called on each resize, because unchanged values are skipped and the
// costly new measuring happens just for a new text size or row padding.
void EventListView::applyLayout(const ColumnWidths& widths, ColumnSet shown,
                                const MonitorPrefs& prefs, int widthPx) {
  const Theme& theme = Theme::get();
  // At least 1 pixel, so rounding a small width cannot leave a column with none.
  auto px = [&](double logical) { return std::max(1, theme.px(logical)); };
  int used = 0;
  auto setColumn = [&](int slot, bool visible, int width) {
    Gtk::TreeViewColumn& c = *columns_[static_cast<std::size_t>(slot)];
    // Setting a property again would make GTK lay the columns out once more for nothing.
    if (c.get_visible() != visible) c.set_visible(visible);
    if (c.get_fixed_width() != width) c.set_fixed_width(width);
  };
  // A hidden column still receives its width but is not counted in `used`, so its space goes to
  // the details.
  auto place = [&](int slot, bool visible, double width) {
    setColumn(slot, visible, px(width));
    if (visible) used += px(width);
  };
  const bool time = shown.has(MonitorColumn::time), seq = shown.has(MonitorColumn::seq);
  const bool source = shown.has(MonitorColumn::source), dest = shown.has(MonitorColumn::dest);
  const bool hex = shown.has(MonitorColumn::hex);
  place(kPadLeft, true, kRowPadLeft);
  place(kTime, time, widths.get(MonitorColumn::time));
  place(kTimeGap, time, kHandleWidth);
  place(kSeq, seq, widths.get(MonitorColumn::seq));
  place(kSeqGap, seq, kHandleWidth);
  // Channel and kind are shown whatever the set of shown columns says.
  place(kChannel, true, channelColumnWidth(prefs.fontSize));
  place(kKind, true, widths.get(MonitorColumn::kind));
  place(kKindGap, true, kHandleWidth);
  place(kSource, source, widths.get(MonitorColumn::source));
  place(kSourceGap, source, kHandleWidth);
  place(kDest, dest, widths.get(MonitorColumn::dest));
  place(kDestGap, dest, kHandleWidth);
  place(kHexGap, hex, kHandleWidth);
  place(kHex, hex, widths.get(MonitorColumn::hex));
  place(kPadRight, true, kRowPadRight);
  // Details take the rest. Set as a width of its own rather than by
  // expanding: the tree keeps the space it gave expanding columns until its
  // own width changes, which would push hex off the edge after a resize of
  // another column.
  setColumn(kDetails, true, std::max(1, widthPx - used));

  // Text sizes and padding: a change needs the fixed row height measured
  // again.
  const double s = monitorTextScale(prefs.fontSize);
  // Pango counts in 1/1024 of a pixel here: a size of 13 pixels becomes 13312. Rounding to whole
  // units lets the comparison below be exact.
  const int textPx = static_cast<int>(std::lround(theme.s(13 * s) * PANGO_SCALE));
  const int monoPx = static_cast<int>(std::lround(theme.s(12 * s) * PANGO_SCALE));
  const int ypad = theme.px(prefs.compact ? 1 : 3);
  // Stored before the early return, so that switching the colours alone takes effect with a
  // redraw.
  colorCode_ = prefs.colorCode;
  int oldX = 0, oldY = -1;
  details_->get_padding(oldX, oldY);
  const auto oldFont = details_->property_font_desc().get_value();
  // The details cell stands for all cells, since their fonts and padding are set together below.
  // The check for an absolute size keeps a font given in points from passing as equal.
  if (oldY == ypad && oldFont.get_size() == textPx && oldFont.get_size_is_absolute()) {
    queue_draw();
    return;
  }
  Pango::FontDescription text;
  text.set_absolute_size(textPx);
  Pango::FontDescription bold = text;
  bold.set_weight(Pango::WEIGHT_BOLD);
  Pango::FontDescription mono;
  mono.set_family("DejaVu Sans Mono, monospace");
  mono.set_absolute_size(monoPx);
  for (auto* cell : {source_, dest_, details_}) cell->setFont(text);
  details_->setWordRuns(true);
  kindText_->setFont(bold);
  for (auto* cell : {time_, seq_, channelText_, hex_}) {
    cell->setFont(mono);
    cell->setGlyphRuns(true);
  }
  // Every renderer gets the same vertical padding, dots included, so the texts and dots of a row
  // stay on one line.
  for (Gtk::CellRenderer* cell : std::initializer_list<Gtk::CellRenderer*>{
           time_, seq_, channelDot_, channelText_, kindDot_, kindText_, source_, dest_, details_,
           hex_})
    cell->set_padding(0, ypad);
  columns_[kChannel]->set_spacing(theme.px(4));
  columns_[kKind]->set_spacing(theme.px(6));
  // The fixed row height is measured on fresh rows: take the model again.
  gtk_tree_view_set_model(gobj(), nullptr);
  gtk_tree_view_set_model(gobj(), model_.gobj());
  // Taking the model away has cleared the tree's selection; the state still knows the selected
  // row.
  syncSelection();
}

// Runs once at the start and again on each theme change, and replaces the previous style sheet.
void EventListView::applyCss() {
  const Palette& p = Theme::get().palette();
  mutedColor_ = rgba(p.textMuted);
  // The doubled braces are fmt's way to write a single one. The separators are set to zero so that
  // a row is as high as its cells and their padding, and columns meet without extra space.
  const std::string css = fmt::format(
      "treeview.view.qvr-monitor-list {{ background-color: {0}; color: {1}; "
      "-GtkTreeView-horizontal-separator: 0; -GtkTreeView-vertical-separator: 0; "
      "-GtkTreeView-grid-line-width: 0; outline-width: 0; }}\n"
      "treeview.view.qvr-monitor-list:selected, treeview.view.qvr-monitor-list:selected:focus "
      "{{ background-color: {2}; color: {1}; }}\n",
      p.surface.css(), p.text.css(), p.accentSoft().css());
  auto ctx = get_style_context();
  // Without this, one more provider would pile up on the widget with every theme change.
  if (css_) ctx->remove_provider(css_);
  css_ = Gtk::CssProvider::create();
  try {
    css_->load_from_data(css);
  } catch (const Glib::Error&) {
  }
  // One step above the application's priority, so these rules win over application-wide sheets
  // that match the same nodes.
  ctx->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

// Measured on row 0; the result is 0 while the list is empty or not realized, so callers have to
// expect that.
int EventListView::rowHeight() const {
  if (model_.size() == 0 || !get_realized()) return 0;
  Gdk::Rectangle rect;
  Gtk::TreeModel::Path path;
  path.push_back(0);
  get_background_area(path, *columns_[kDetails], rect);
  return rect.get_height();
}

// Copies the state's selection into the tree. A selected event that the filter hides has no
// position here, so the tree shows no selection while the state keeps it.
void EventListView::syncSelection() {
  // The selection signal fires inside the calls below; the flag stops onSelectionChanged() from
  // sending the change back to the state.
  syncing_ = true;
  auto selection = get_selection();
  std::optional<std::size_t> index;
  if (auto id = state_.selectedRow()) index = model_.indexOf(*id);
  if (index) {
    Gtk::TreeModel::Path path;
    path.push_back(static_cast<int>(*index));
    selection->select(path);
  } else {
    selection->unselect_all();
  }
  syncing_ = false;
}

// Passes on selections that the tree view makes on its own, such as moving with the arrow keys.
// Mouse clicks go to the state directly in on_button_press_event().
void EventListView::onSelectionChanged() {
  if (syncing_) return;
  GList* selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(gobj()),
                                                         nullptr);
  // Emptied by the list itself (the row went away or is filtered out): the
  // state decides whether the selection stays.
  if (!selected) return;
  const int index = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(selected->data))[0];
  g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  // The state is told the row's id, not its position, because positions change whenever new rows
  // arrive on top.
  if (const MonitorRow* row = model_.rowAt(static_cast<std::size_t>(index))) state_.select(row->id);
}

// Takes widget coordinates and gives null where there is no row. The conversion to the bin window
// accounts for scrolling; it is not a const method, hence the cast.
const MonitorRow* EventListView::rowAtPoint(int x, int y) const {
  int bx = 0, by = 0;
  const_cast<EventListView*>(this)->convert_widget_to_bin_window_coords(x, y, bx, by);
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!get_path_at_pos(bx, by, path, column, cx, cy) || path.empty()) return nullptr;
  return model_.rowAt(static_cast<std::size_t>(path[0]));
}

// Replaces the tree view's own click handling for the rows, so that a second click on the selected
// row can clear the selection. Clicks on its other windows go to the base class.
bool EventListView::on_button_press_event(GdkEventButton* event) {
  auto bin = get_bin_window();
  if (!bin || event->window != bin->gobj()) return Gtk::TreeView::on_button_press_event(event);
  // Double and triple clicks add nothing to the first click.
  if (event->type != GDK_BUTTON_PRESS) return true;
  // Returning false lets other buttons travel on to parent widgets.
  if (event->button != 1 && event->button != 3) return false;
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path, column, cx,
                       cy) ||
      path.empty())
    return true;
  const MonitorRow* row = model_.rowAt(static_cast<std::size_t>(path[0]));
  if (!row) return true;
  // Kept by value, because the calls below run signal handlers that may change the list.
  const std::uint64_t id = row->id;
  // Taken before the focus moves here: a tree view that gets the focus
  // selects its cursor row (the top one at first) on its own.
  const bool wasSelected = state_.selectedRow() == id;
  grab_focus();
  if (event->button == 1) {
    // A tap selects the row, or clears the selection when it was selected.
    state_.select(wasSelected ? std::nullopt : std::optional<std::uint64_t>(id));
  } else {
    // A right click selects and does not toggle, so the menu's handlers find the clicked row
    // selected in the state.
    state_.select(id);
    contextMenu_.emit(event);
  }
  return true;
}

bool EventListView::onQueryTooltip(int x, int y, bool keyboard,
                                   const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  // Without a pointer position there is no cell to look up, so tooltips asked for by keyboard get
  // no answer.
  if (keyboard) return false;
  int bx = 0, by = 0;
  convert_widget_to_bin_window_coords(x, y, bx, by);
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!get_path_at_pos(bx, by, path, column, cx, cy) || path.empty() ||
      column != columns_[kChannel])
    return false;
  const MonitorRow* row = model_.rowAt(static_cast<std::size_t>(path[0]));
  if (!row || !row->channel) return false;
  tooltip->set_text(l10n(*this).monitorChannelTooltip(*row->channel + 1));
  // Ties the tooltip to this cell: once the pointer leaves it, GTK asks again, so the next row
  // does not keep the old text.
  set_tooltip_cell(tooltip, &path, column, nullptr);
  return true;
}

// Gives a cell in widget coordinates. It uses the background area, so neighbouring cells touch and
// together cover the row.
Gdk::Rectangle EventListView::cellRect(const Gtk::TreeModel::Path& path, int slot) const {
  Gdk::Rectangle rect;
  get_background_area(path, *columns_[static_cast<std::size_t>(slot)], rect);
  int wx = 0, wy = 0;
  const_cast<EventListView*>(this)->convert_bin_window_to_widget_coords(rect.get_x(),
                                                                        rect.get_y(), wx, wy);
  return Gdk::Rectangle(wx, wy, rect.get_width(), rect.get_height());
}

// Describes the visible rows as named rectangles with their texts, one for the row, one for its
// content and one for several of its cells. Empty until the view is realized, as there is no
// geometry before that.
std::vector<KeyedArea> EventListView::keyedAreas() const {
  std::vector<KeyedArea> out;
  if (!get_realized()) return out;
  Gtk::TreeModel::Path start, end;
  if (!get_visible_range(start, end) || start.empty() || end.empty()) return out;
  const auto& t = l10n(*this);
  for (int i = start[0]; i <= end[0]; ++i) {
    const MonitorRow* row = model_.rowAt(static_cast<std::size_t>(i));
    if (!row) break;
    Gtk::TreeModel::Path path;
    path.push_back(i);
    const std::string seq = row->keySuffix();
    // The two padding columns are always shown, so they mark the row's edges whichever other
    // columns are hidden.
    const Gdk::Rectangle first = cellRect(path, kPadLeft);
    const Gdk::Rectangle last = cellRect(path, kPadRight);
    out.push_back({"row-" + seq,
                   Gdk::Rectangle(first.get_x(), first.get_y(),
                                  last.get_x() + last.get_width() - first.get_x(),
                                  first.get_height()),
                   state_.eventLine(*row), ""});
    // The content lies between the paddings: with the left one at 0 and 12 wide and the right one
    // at 988, it starts at 12 and is 976 wide.
    const int contentX = first.get_x() + first.get_width();
    out.push_back({"event-" + seq,
                   Gdk::Rectangle(contentX, first.get_y(), last.get_x() - contentX,
                                  first.get_height()),
                   state_.label(*row) + " " + state_.details(*row), ""});
    // A hidden column has no cell to point at, so its area is left out. The channel needs no such
    // check, because applyLayout() always shows it.
    if (columns_[kTime]->get_visible())
      out.push_back({"time-" + seq, cellRect(path, kTime), state_.time(*row), ""});
    if (columns_[kSeq]->get_visible())
      out.push_back({"seq-" + seq, cellRect(path, kSeq), std::to_string(row->seq), ""});
    out.push_back({"chan-" + seq, cellRect(path, kChannel),
                   row->channel ? std::to_string(*row->channel + 1) : std::string(),
                   row->channel ? t.monitorChannelTooltip(*row->channel + 1) : std::string()});
    if (columns_[kHex]->get_visible())
      out.push_back({"hex-" + seq, cellRect(path, kHex), state_.hex(*row), ""});
  }
  return out;
}

}  // namespace qvr::ui
