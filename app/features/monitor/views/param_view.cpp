/*
 * Shows a scrolling list of text lines under a title and a reset button, fetching lines when they
 * are needed instead of keeping a widget for each. ParamView holds the line count, a revision and
 * a function that returns an entry, and its adjustment holds the first line in view; ParamLines
 * reads these through owner_ to draw and describe the lines. In setEntries() a new count leads to
 * a new layout, a new revision alone to redrawing the lines in view whose text differs.
 */
#include "app/features/monitor/views/param_view.h"

#include <algorithm>
#include <cmath>

#include "app/l10n/l10n.h"
#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

constexpr double kLineH = 18;     // logical pixels per line
constexpr double kTextSize = 11;  // logical size of a line's text

}  // namespace

// ---- ParamLines

ParamLines::ParamLines(ParamView& owner)
    : Glib::ObjectBase("QvrParamLines"),
      Glib::ExtraClassInit([](void* klass, void*) { useItemsAccessible(klass); }),
      owner_(owner) {
  // The owner is still being constructed at this point, so nothing in this body may ask it for
  // lines.
  get_style_context()->add_class("qvr-mono");
  add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  set_has_tooltip(true);
  signal_query_tooltip().connect(sigc::mem_fun(*this, &ParamLines::queryTooltip), false);
  show();
}

ParamLines::~ParamLines() {
  detachAccessibleItems();
}

int ParamLines::lineHeight() const {
  // At least 1, because on_draw() and queryTooltip() divide by it.
  return std::max(1, Theme::get().px(kLineH));
}

Gdk::Rectangle ParamLines::lineArea(int index) const {
  const int h = lineHeight();
  return Gdk::Rectangle(0, (index - owner_.firstLine()) * h, get_allocated_width(), h);
}

std::vector<KeyedArea> ParamLines::keyedAreas() const {
  std::vector<KeyedArea> out;
  const int first = owner_.firstLine();
  const int end = std::min(static_cast<int>(owner_.count()), first + ParamView::kVisibleLines);
  for (int i = first; i < end; ++i) {
    const ParamView::Entry e = owner_.entry(static_cast<std::size_t>(i));
    const std::string text = owner_.lineText(e);
    out.push_back(KeyedArea{e.key, lineArea(i), text, text});
  }
  return out;
}

// Counts lines out of view too, unlike keyedAreas(); a line scrolled away gets an area outside the
// widget.
int ParamLines::accessibleItemCount() const {
  return static_cast<int>(owner_.count());
}

AccessibleItem ParamLines::accessibleItem(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= owner_.count()) return {};
  const ParamView::Entry e = owner_.entry(static_cast<std::size_t>(index));
  return AccessibleItem{owner_.lineText(e), {}, ATK_ROLE_LIST_ITEM, lineArea(index)};
}

std::string ParamLines::accessibleName() const {
  return l10n(owner_).monitorParameters();
}

bool ParamLines::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& t = Theme::get();
  const Palette& p = t.palette();
  const int h = lineHeight();
  const int width = get_allocated_width();
  const int first = owner_.firstLine();
  // Only the lines in view (and in the area asked to be drawn).
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cr->get_clip_extents(x1, y1, x2, y2);
  const int from = first + std::max(0, static_cast<int>(std::floor(y1 / h)));
  const int to = std::min({static_cast<int>(owner_.count()), first + ParamView::kVisibleLines,
                           first + static_cast<int>(std::ceil(y2 / h))});
  paint::setColor(cr, p.text);
  for (int i = from; i < to; ++i) {
    // Each slot remembers what was last painted at its place, for redrawChanged(). The upper bound
    // of the loop keeps the slot number below kVisibleLines.
    Drawn& drawn = drawn_[static_cast<std::size_t>(i - first)];
    drawn.index = i;
    drawn.text = owner_.lineText(owner_.entry(static_cast<std::size_t>(i)));
    const auto& layout = texts_.get(drawn.text, kTextSize);
    layout->set_width(width * PANGO_SCALE);
    layout->set_ellipsize(Pango::ELLIPSIZE_END);
    int lw = 0, lh = 0;
    layout->get_pixel_size(lw, lh);
    cr->move_to(0, (i - first) * h + (h - lh) / 2.0);
    layout->show_in_cairo_context(cr);
  }
  return true;
}

void ParamLines::redrawChanged() {
  const int first = owner_.firstLine();
  const int end = std::min(static_cast<int>(owner_.count()), first + ParamView::kVisibleLines);
  for (int i = first; i < end; ++i) {
    const Drawn& drawn = drawn_[static_cast<std::size_t>(i - first)];
    // The index is compared as well as the text, since after scrolling a slot can still describe
    // the line that was there before.
    if (drawn.index == i &&
        drawn.text == owner_.lineText(owner_.entry(static_cast<std::size_t>(i))))
      continue;
    const Gdk::Rectangle area = lineArea(i);
    queue_draw_area(area.get_x(), area.get_y(), area.get_width(), area.get_height());
  }
}

bool ParamLines::on_scroll_event(GdkEventScroll* event) {
  double lines = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      lines = -1;
      break;
    case GDK_SCROLL_DOWN:
      lines = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      // Smooth scrolling sends fractions: three deltas of 0.4 add up to 1.2, which moves one line
      // and keeps 0.2 for later. trunc() rounds towards zero, so upward movement works the same
      // way.
      scrollRest_ += event->delta_y;
      lines = std::trunc(scrollRest_);
      scrollRest_ -= lines;
      break;
    default:
      return false;
  }
  // When all lines fit, the event is passed on so that a scrollable parent can use it; a longer
  // list keeps it even at its ends.
  if (owner_.count() <= static_cast<std::size_t>(ParamView::kVisibleLines)) return false;
  owner_.scrollTo(owner_.firstLine() + static_cast<int>(lines));
  return true;
}

bool ParamLines::queryTooltip(int, int y, bool keyboard,
                              const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  if (keyboard) return false;
  const int index = owner_.firstLine() + y / lineHeight();
  if (index < 0 || index >= static_cast<int>(owner_.count())) return false;
  tooltip->set_text(owner_.lineText(owner_.entry(static_cast<std::size_t>(index))));
  return true;
}

// ---- ParamView

ParamView::ParamView()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      adjustment_(Gtk::Adjustment::create(0, 0, 0, 1, kVisibleLines, 0)),
      lines_(*this),
      scrollbar_(adjustment_, Gtk::ORIENTATION_VERTICAL) {
  set_name("live-parameters");
  set_spacing(Theme::get().px(2));
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qvr-muted");
  header_.set_spacing(Theme::get().px(8));
  header_.pack_start(title_, Gtk::PACK_SHRINK);
  resetButton_.set_name("param-reset");
  resetButton_.signal_clicked().connect([this] { reset_.emit(); });
  header_.pack_end(resetButton_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
  lines_.set_name("param-lines");
  scrollbar_.set_name("param-scroll");
  body_.pack_start(lines_, Gtk::PACK_EXPAND_WIDGET);
  body_.pack_start(scrollbar_, Gtk::PACK_SHRINK);
  pack_start(body_, Gtk::PACK_SHRINK);
  header_.show_all();
  body_.show();
  // A parent's show_all() must not reveal these two: relayout() decides on the scrollbar and
  // linesChanged() on the whole view.
  scrollbar_.set_no_show_all(true);
  set_no_show_all(true);
  adjustment_->signal_value_changed().connect([this] {
    // Whole lines only: the first line in view is always drawn whole.
    const double whole = std::round(adjustment_->get_value());
    // Dragged to 3.4, the value is set to 3 and this handler runs again for it; returning here
    // avoids a redraw for the fraction.
    if (whole != adjustment_->get_value()) {
      adjustment_->set_value(whole);
      return;
    }
    lines_.queue_draw();
    accessibleItemsChanged(lines_);  // their places changed
  });
  onThemeChanged(*this, [this] { relayout(); });
  localize(*this, [this](const AppLocalizations& t) {
    title_.set_text(t.monitorParameters());
    resetButton_.set_label(t.monitorParametersReset());
    resetButton_.set_tooltip_text(t.monitorParametersResetTooltip());
    lines_.queue_draw();
    accessibleItemsChanged(lines_);
  });
  hide();
}

// Channels count from 0 in an entry and from 1 in the text; a negative channel means the entry has
// none, and that part is left out.
std::string ParamView::lineText(const Entry& e) const {
  if (e.channel < 0) return e.source + " \u00b7 " + e.text;
  return e.source + " \u00b7 " + l10n(*this).monitorChannelTooltip(e.channel + 1) + " \u00b7 " +
         e.text;
}

int ParamView::firstLine() const {
  return static_cast<int>(adjustment_->get_value());
}

void ParamView::scrollTo(int index) {
  const int last = std::max(0, static_cast<int>(count_) - kVisibleLines);
  adjustment_->set_value(std::clamp(index, 0, last));
}

// The caller must change the revision whenever a text changes, or the old lines stay on screen.
// entryAt is kept for later reads, so whatever it refers to must live as long. It is replaced even
// when count and revision are the same.
void ParamView::setEntries(std::size_t count, std::uint64_t revision, EntryAt entryAt) {
  entries_.clear();
  entryAt_ = std::move(entryAt);
  if (count == count_ && revision == revision_) return;
  const bool sized = count != count_;
  count_ = count;
  revision_ = revision;
  if (!sized) {
    // The same lines with new values: only those in view that read
    // otherwise are drawn again, nothing to lay out.
    textsChanged();
    return;
  }
  linesChanged();
}

void ParamView::textsChanged() {
  if (!entryAt_) return;
  lines_.redrawChanged();
  accessibleItemsChanged(lines_);
}

void ParamView::setEntries(std::vector<Entry> entries) {
  // The size check matters after the other overload, which empties entries_: with 3 lines from a
  // function, an empty list equals entries_, but 0 differs from 3 and the view is still cleared.
  if (entries == entries_ && entries_.size() == count_) return;
  entries_ = std::move(entries);
  count_ = entries_.size();
  ++revision_;
  entryAt_ = [this](std::size_t i) { return entries_.at(i); };
  linesChanged();
}

void ParamView::linesChanged() {
  // Comes first because it pulls the first line back into range, and the line areas depend on
  // that.
  relayout();
  lines_.queue_draw();
  accessibleItemsChanged(lines_);
  set_visible(count_ > 0);
}

void ParamView::relayout() {
  const int n = static_cast<int>(count_);
  const int shown = std::min(n, kVisibleLines);
  adjustment_->configure(std::clamp(adjustment_->get_value(), 0.0,
                                    static_cast<double>(std::max(0, n - kVisibleLines))),
                         0, n, 1, kVisibleLines, kVisibleLines);
  lines_.set_size_request(-1, shown * lines_.lineHeight());
  scrollbar_.set_visible(n > kVisibleLines);
}

}  // namespace qvr::ui
