/*
 * Shows a timeline of port changes as a two-column list, with the last recorded entry on top. The
 * view redraws on the timeline's change signal and on localization; each redraw sets the badge,
 * swaps between the empty hint and the scrolled list, and has the list rebuild its rows. Each row
 * also stores a number, from which the list builds the keys of the areas it reports for the rows
 * on screen.
 */
#include "app/features/devices/port_timeline_view.h"

#include "app/core/midi_display.h"
#include "app/l10n/l10n.h"

namespace qvr::ui {

std::string timelineText(const AppLocalizations& t, const PortChange& c) {
  switch (c.kind) {
    case PortChange::Kind::appeared:
      return t.devicesTimelineAppeared(c.name, c.id);
    case PortChange::Kind::gone:
      return t.devicesTimelineGone(c.name, c.id);
    case PortChange::Kind::returned:
      return t.devicesTimelineReturned(c.name, c.id, c.oldId);
  }
  // Reached only by a value outside the three cases above.
  return c.name;
}

PortTimelineList::PortTimelineList() : store_(Gtk::ListStore::create(columns_)) {
  set_name("devices-timeline-list");
  set_model(store_);
  set_headers_visible(true);
  set_enable_search(false);
  append_column("", columns_.time);
  append_column("", columns_.change);
  timeColumn_ = get_column(0);
  changeColumn_ = get_column(1);
  for (Gtk::TreeViewColumn* c : {timeColumn_, changeColumn_}) {
    c->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    c->set_resizable(true);
  }
  timeColumn_->set_fixed_width(120);
  changeColumn_->set_expand(true);
  // GTK accepts this mode only when every column has fixed sizing, so it must follow the loop
  // above.
  set_fixed_height_mode(true);
}

void PortTimelineList::show(const PortTimeline& timeline, const AppLocalizations& t) {
  timeColumn_->set_title(t.devicesTimelineTime());
  changeColumn_->set_title(t.devicesTimelineChange());
  // Rebuilt whole: at most PortTimeline::kLimit rows, and only on a change.
  store_->clear();
  const auto& entries = timeline.entries();
  // Counts down from the total while the entries are walked backwards: with a total of 12 and 3
  // entries, the rows get 12, 11 and 10.
  guint64 number = timeline.total();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it, --number) {
    auto row = *store_->append();
    row[columns_.time] = clockTime(LocalDateTime::fromUnixMicros(it->unixMicros));
    row[columns_.change] = timelineText(t, *it);
    row[columns_.number] = number;
  }
}

// Covers only the rows in view; the result is empty before the list is realized or while no row is
// visible.
std::vector<KeyedArea> PortTimelineList::keyedAreas() const {
  std::vector<KeyedArea> out;
  if (!get_realized()) return out;
  Gtk::TreeModel::Path start, end;
  if (!const_cast<PortTimelineList*>(this)->get_visible_range(start, end) || start.empty() ||
      end.empty())
    return out;
  for (int i = start[0]; i <= end[0]; ++i) {
    Gtk::TreeModel::Path path;
    path.push_back(i);
    const auto iter = store_->get_iter(path);
    if (!iter) break;
    Gdk::Rectangle first, last;
    get_background_area(path, *timeColumn_, first);
    get_background_area(path, *changeColumn_, last);
    int x = 0, y = 0;
    // The cell areas are in bin window coordinates, which leave out the column headers and move
    // with scrolling.
    const_cast<PortTimelineList*>(this)->convert_bin_window_to_widget_coords(first.get_x(),
                                                                             first.get_y(), x, y);
    const Glib::ustring time = (*iter)[columns_.time];
    const Glib::ustring change = (*iter)[columns_.change];
    const guint64 number = (*iter)[columns_.number];
    // One area spans both columns: with time at x 0 and change at x 120, 300 wide, the width is
    // 120 + 300 - 0 = 420.
    out.push_back({"devices-timeline-" + std::to_string(number),
                   Gdk::Rectangle(x, y, last.get_x() + last.get_width() - first.get_x(),
                                  first.get_height()),
                   time + " " + change, ""});
  }
  return out;
}

PortTimelineView::PortTimelineView(PortTimeline& timeline)
    : PortTimelineView(timeline, new CountBadge(0)) {}

// Takes the badge as a parameter because the base class needs it before badge_ can be set.
PortTimelineView::PortTimelineView(PortTimeline& timeline, CountBadge* badge)
    : FormGroup(" ", badge), timeline_(timeline), badge_(badge) {
  set_name("devices-timeline");
  badge_->set_name("devices-timeline-count");
  empty_ = Gtk::manage(new EmptyHint(""));
  empty_->set_name("devices-timeline-empty");
  list_ = Gtk::manage(new PortTimelineList());
  scroller_ = Gtk::manage(new Gtk::ScrolledWindow());
  scroller_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_->set_min_content_height(160);
  scroller_->add(*list_);
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  box->pack_start(*empty_, Gtk::PACK_SHRINK);
  box->pack_start(*scroller_, Gtk::PACK_EXPAND_WIDGET);
  addRow(box);
  show_all();
  // Set after show_all(), which would otherwise skip both widgets and leave the list inside the
  // scroller hidden. From here on, a parent's show_all() can't undo the visibility redraw() chose.
  empty_->set_no_show_all(true);
  scroller_->set_no_show_all(true);
  localize(*this, [this](const AppLocalizations& t) {
    setTitle(t.devicesTimeline());
    empty_->setText(t.devicesTimelineEmpty());
    redraw();
  });
  lifetime_.connect(timeline_.signalChanged(), [this] { redraw(); });
}

void PortTimelineView::redraw() {
  const AppLocalizations& t = l10n(*this);
  const bool none = timeline_.entries().empty();
  badge_->setCount(static_cast<long long>(timeline_.total()));
  empty_->set_visible(none);
  scroller_->set_visible(!none);
  list_->show(timeline_, t);
}

}  // namespace qvr::ui
