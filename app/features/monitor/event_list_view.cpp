#include "app/features/monitor/event_list_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/theme/palette.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// A dot of 7 logical pixels in an 8 × 8 box, in the colour its cell function
// gives it; transparent when off.
class DotCellRenderer : public Gtk::CellRenderer {
 public:
  DotCellRenderer() : Glib::ObjectBase(typeid(DotCellRenderer)), Gtk::CellRenderer() {}
  void set(const Color& color, bool on) {
    color_ = color;
    on_ = on;
  }

 protected:
  void get_preferred_width_vfunc(Gtk::Widget&, int& minimum, int& natural) const override {
    int xpad = 0, ypad = 0;
    get_padding(xpad, ypad);
    minimum = natural = Theme::get().px(8) + 2 * xpad;
  }
  void get_preferred_height_vfunc(Gtk::Widget&, int& minimum, int& natural) const override {
    int xpad = 0, ypad = 0;
    get_padding(xpad, ypad);
    minimum = natural = Theme::get().px(8) + 2 * ypad;
  }
  void render_vfunc(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget&, const Gdk::Rectangle&,
                    const Gdk::Rectangle& cell, Gtk::CellRendererState) override {
    if (!on_) return;
    const double d = Theme::get().s(7);
    cr->set_source_rgba(color_.red(), color_.green(), color_.blue(), color_.a);
    cr->arc(cell.get_x() + cell.get_width() / 2.0, cell.get_y() + cell.get_height() / 2.0, d / 2,
            0, 2 * M_PI);
    cr->fill();
  }

 private:
  Color color_;
  bool on_ = false;
};

namespace {

// Tree column slots: padding, the list columns and the gaps where the
// header has its drag handles.
enum Slot {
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

void setText(GtkCellRenderer* cell, const char* text) {
  g_object_set(cell, "text", text, nullptr);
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
  return kDetails;
}

EventListView::EventListView(MonitorState& state, EventListModel& model)
    : state_(state), model_(model) {
  set_name("event-list");
  get_style_context()->add_class("qvr-monitor-list");
  set_headers_visible(false);
  set_enable_search(false);
  set_reorderable(false);
  set_rubber_banding(false);
  set_has_tooltip(true);
  build();
  get_selection()->set_mode(Gtk::SELECTION_SINGLE);
  gtk_tree_view_set_model(gobj(), model_.gobj());

  lifetime_.hold(get_selection()->signal_changed().connect([this] { onSelectionChanged(); }));
  lifetime_.connect(model_.signalDetach(), [this] { gtk_tree_view_set_model(gobj(), nullptr); });
  lifetime_.connect(model_.signalAttach(), [this] {
    gtk_tree_view_set_model(gobj(), model_.gobj());
    syncSelection();
  });
  lifetime_.connect(state_.signalSelection(), [this] { syncSelection(); });
  lifetime_.connect(state_.signalNames(), [this] { queue_draw(); });
  lifetime_.connect(Theme::get().signalChanged(), [this] { applyCss(); });
  signal_query_tooltip().connect(sigc::mem_fun(*this, &EventListView::onQueryTooltip), false);
  applyCss();
}

EventListView::~EventListView() {
  lifetime_.end();
  gtk_tree_view_set_model(gobj(), nullptr);
  for (Binding* b : bindings_) delete b;
}

void EventListView::build() {
  for (int i = 0; i < kSlots; ++i) {
    auto* column = Gtk::manage(new Gtk::TreeViewColumn());
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    column->set_fixed_width(1);
    column->set_resizable(false);
    column->set_clickable(false);
    columns_[static_cast<std::size_t>(i)] = column;
    append_column(*column);
  }
  auto text = [] {
    auto* cell = Gtk::manage(new Gtk::CellRendererText());
    cell->property_ellipsize() = Pango::ELLIPSIZE_END;
    cell->property_xalign() = 0.0f;
    cell->property_single_paragraph_mode() = true;
    return cell;
  };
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
  set_fixed_height_mode(true);
}

void EventListView::bind(Gtk::TreeViewColumn& column, Gtk::CellRenderer& cell, Field field) {
  // The single-renderer columns get their renderer here.
  if (field != Field::channelDot && field != Field::channelText && field != Field::kindDot &&
      field != Field::kindText)
    column.pack_start(cell, true);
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

void EventListView::fill(Field field, GtkCellRenderer* cell, GtkTreeIter* iter) {
  const MonitorRow* row = model_.rowAt(iter);
  if (!row) {
    if (field == Field::channelDot)
      channelDot_->set(Color{}, false);
    else if (field == Field::kindDot)
      kindDot_->set(Color{}, false);
    else
      setText(cell, "");
    return;
  }
  switch (field) {
    case Field::time:
      setText(cell, state_.time(*row).c_str());
      break;
    case Field::seq:
      setText(cell, fmt::format_int(row->seq).c_str());
      break;
    case Field::channelDot:
      channelDot_->set(row->channel ? channelColor(*row->channel) : Color{},
                       row->channel.has_value());
      break;
    case Field::channelText:
      setText(cell, row->channel ? fmt::format_int(*row->channel + 1).c_str() : "");
      break;
    case Field::kindDot:
      kindDot_->set(kindColor(row->type), colorCode_);
      break;
    case Field::kindText:
      if (colorCode_) {
        const GdkRGBA& color = kindColors()[static_cast<std::size_t>(row->type)];
        g_object_set(cell, "text", state_.label(*row).c_str(), "foreground-rgba", &color,
                     nullptr);
      } else {
        g_object_set(cell, "text", state_.label(*row).c_str(), "foreground-set", FALSE, nullptr);
      }
      break;
    case Field::source:
      setText(cell, state_.sourceName(*row).c_str());
      break;
    case Field::dest: {
      const std::string& dest = state_.destination(*row);
      if (dest.empty()) {
        const GdkRGBA muted = rgba(Theme::get().palette().textMuted);
        g_object_set(cell, "text", "—", "foreground-rgba", &muted, nullptr);
      } else {
        g_object_set(cell, "text", dest.c_str(), "foreground-set", FALSE, nullptr);
      }
      break;
    }
    case Field::details:
      setText(cell, state_.details(*row).c_str());
      break;
    case Field::hex:
      setText(cell, state_.hex(*row).c_str());
      break;
  }
}

void EventListView::applyLayout(const ColumnWidths& widths, ColumnSet shown,
                                const MonitorPrefs& prefs, int widthPx) {
  const Theme& theme = Theme::get();
  auto px = [&](double logical) { return std::max(1, theme.px(logical)); };
  int used = 0;
  auto setColumn = [&](int slot, bool visible, int width) {
    Gtk::TreeViewColumn& c = *columns_[static_cast<std::size_t>(slot)];
    if (c.get_visible() != visible) c.set_visible(visible);
    if (c.get_fixed_width() != width) c.set_fixed_width(width);
  };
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
  const int textPx = static_cast<int>(std::lround(theme.s(13 * s) * PANGO_SCALE));
  const int monoPx = static_cast<int>(std::lround(theme.s(12 * s) * PANGO_SCALE));
  const int ypad = theme.px(prefs.compact ? 1 : 3);
  colorCode_ = prefs.colorCode;
  int oldX = 0, oldY = -1;
  details_->get_padding(oldX, oldY);
  const auto oldFont = details_->property_font_desc().get_value();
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
  for (auto* cell : {source_, dest_, details_}) cell->property_font_desc() = text;
  kindText_->property_font_desc() = bold;
  for (auto* cell : {time_, seq_, channelText_, hex_}) cell->property_font_desc() = mono;
  for (Gtk::CellRenderer* cell : std::initializer_list<Gtk::CellRenderer*>{
           time_, seq_, channelDot_, channelText_, kindDot_, kindText_, source_, dest_, details_,
           hex_})
    cell->set_padding(0, ypad);
  columns_[kChannel]->set_spacing(theme.px(4));
  columns_[kKind]->set_spacing(theme.px(6));
  // The fixed row height is measured on fresh rows: take the model again.
  gtk_tree_view_set_model(gobj(), nullptr);
  gtk_tree_view_set_model(gobj(), model_.gobj());
  syncSelection();
}

void EventListView::applyCss() {
  const Palette& p = Theme::get().palette();
  const std::string css = fmt::format(
      "treeview.view.qvr-monitor-list {{ background-color: {0}; color: {1}; "
      "-GtkTreeView-horizontal-separator: 0; -GtkTreeView-vertical-separator: 0; "
      "-GtkTreeView-grid-line-width: 0; outline-width: 0; }}\n"
      "treeview.view.qvr-monitor-list:selected, treeview.view.qvr-monitor-list:selected:focus "
      "{{ background-color: {2}; color: {1}; }}\n",
      p.surface.css(), p.text.css(), p.accentSoft().css());
  auto ctx = get_style_context();
  if (css_) ctx->remove_provider(css_);
  css_ = Gtk::CssProvider::create();
  try {
    css_->load_from_data(css);
  } catch (const Glib::Error&) {
  }
  ctx->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

int EventListView::rowHeight() const {
  if (model_.size() == 0 || !get_realized()) return 0;
  Gdk::Rectangle rect;
  Gtk::TreeModel::Path path;
  path.push_back(0);
  get_background_area(path, *columns_[kDetails], rect);
  return rect.get_height();
}

void EventListView::syncSelection() {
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

void EventListView::onSelectionChanged() {
  if (syncing_) return;
  GList* selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(gobj()),
                                                         nullptr);
  // Emptied by the list itself (the row went away or is filtered out): the
  // state decides whether the selection stays.
  if (!selected) return;
  const int index = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(selected->data))[0];
  g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  if (const MonitorRow* row = model_.rowAt(static_cast<std::size_t>(index))) state_.select(row->id);
}

const MonitorRow* EventListView::rowAtPoint(int x, int y) const {
  int bx = 0, by = 0;
  const_cast<EventListView*>(this)->convert_widget_to_bin_window_coords(x, y, bx, by);
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!get_path_at_pos(bx, by, path, column, cx, cy) || path.empty()) return nullptr;
  return model_.rowAt(static_cast<std::size_t>(path[0]));
}

bool EventListView::on_button_press_event(GdkEventButton* event) {
  auto bin = get_bin_window();
  if (!bin || event->window != bin->gobj()) return Gtk::TreeView::on_button_press_event(event);
  // Double and triple clicks add nothing to the first click.
  if (event->type != GDK_BUTTON_PRESS) return true;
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
  const std::uint64_t id = row->id;
  // Taken before the focus moves here: a tree view that gets the focus
  // selects its cursor row (the top one at first) on its own.
  const bool wasSelected = state_.selectedRow() == id;
  grab_focus();
  if (event->button == 1) {
    // A tap selects the row, or clears the selection when it was selected.
    state_.select(wasSelected ? std::nullopt : std::optional<std::uint64_t>(id));
  } else {
    state_.select(id);
    contextMenu_.emit(event);
  }
  return true;
}

bool EventListView::onQueryTooltip(int x, int y, bool keyboard,
                                   const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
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
  set_tooltip_cell(tooltip, &path, column, nullptr);
  return true;
}

Gdk::Rectangle EventListView::cellRect(const Gtk::TreeModel::Path& path, int slot) const {
  Gdk::Rectangle rect;
  get_background_area(path, *columns_[static_cast<std::size_t>(slot)], rect);
  int wx = 0, wy = 0;
  const_cast<EventListView*>(this)->convert_bin_window_to_widget_coords(rect.get_x(),
                                                                        rect.get_y(), wx, wy);
  return Gdk::Rectangle(wx, wy, rect.get_width(), rect.get_height());
}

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
    const Gdk::Rectangle first = cellRect(path, kPadLeft);
    const Gdk::Rectangle last = cellRect(path, kPadRight);
    out.push_back({"row-" + seq,
                   Gdk::Rectangle(first.get_x(), first.get_y(),
                                  last.get_x() + last.get_width() - first.get_x(),
                                  first.get_height()),
                   state_.eventLine(*row), ""});
    const int contentX = first.get_x() + first.get_width();
    out.push_back({"event-" + seq,
                   Gdk::Rectangle(contentX, first.get_y(), last.get_x() - contentX,
                                  first.get_height()),
                   state_.label(*row) + " " + state_.details(*row), ""});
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
