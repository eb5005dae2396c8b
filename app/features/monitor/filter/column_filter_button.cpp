/*
 * Lets the user restrict the event list to one source or destination name from a header button
 * that also shows the current choice. The EventFilter holds the choice; the button keeps only the
 * entries of its last opened menu. open() rebuilds those entries, choose() turns an index into a
 * filter value, and the filter's signals then lead back to refresh(), which redraws the button. A
 * filter changed elsewhere therefore shows up here in the same way.
 */
#include "app/features/monitor/filter/column_filter_button.h"

#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

ColumnFilterButton::ColumnFilterButton(EventFilter& filter, FilterColumn column)
    : filter_(filter), column_(column) {
  get_style_context()->add_class("qvr-column-filter");
  set_relief(Gtk::RELIEF_NONE);
  set_hexpand(true);
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_CENTER);
  value_.set_ellipsize(Pango::ELLIPSIZE_END);
  value_.set_xalign(0);
  value_.set_single_line_mode(true);
  value_.set_hexpand(true);
  content_.pack_start(glyph_, Gtk::PACK_SHRINK);
  content_.pack_start(value_, Gtk::PACK_EXPAND_WIDGET);
  add(content_);
  // Must come before refresh(): show_all() makes both the glyph and the label visible, and
  // refresh() then hides one of them.
  content_.show_all();
  menu_.attach_to_widget(*this);
  signal_clicked().connect([this] { open(); });
  localize(*this, [this](const AppLocalizations& t) {
    set_tooltip_text(t.monitorFilterBy(columnTitle()));
    get_accessible()->set_name(t.monitorFilterBy(columnTitle()));
  });
  lifetime_.connect(filter_.signalSettingsChanged(), [this] { refresh(); });
  // Rows coming and going can make the chosen value appear in or vanish from the list, which
  // switches the button between value and filled funnel without any setting changing.
  lifetime_.connect(filter_.signalRowsChanged(), [this] { refresh(); });
  refresh();
  show();
}

std::string ColumnFilterButton::columnTitle() const {
  const AppLocalizations& t = l10n(*this);
  return column_ == FilterColumn::source ? t.monitorColSource() : t.monitorColDestination();
}

void ColumnFilterButton::refresh() {
  const auto chosen = filter_.columnFilter(column_);
  const bool present = chosen && filter_.valuePresent(column_, *chosen);
  // Asked on every poll: a label given a text, even its own, lays the
  // window out again.
  if (chosen && present) {
    if (value_.get_text() != *chosen) value_.set_text(*chosen);
    value_.show();
    glyph_.hide();
  } else {
    if (!value_.get_text().empty()) value_.set_text("");
    value_.hide();
    glyph_.show();
    // No filter: an outlined, muted funnel; a filter whose value is gone:
    // a filled one.
    glyph_.setName(chosen ? "filter-filled" : "filter");
    glyph_.setTone(chosen ? Icon::Tone::accent : Icon::Tone::muted);
  }
}

// Relies on refresh() showing the label only while it carries a chosen value that is present.
std::string ColumnFilterButton::shownValue() const {
  return value_.get_visible() ? std::string(value_.get_text()) : std::string();
}

void ColumnFilterButton::open() {
  // The items are managed: taking them out of the menu destroys them.
  for (auto* item : items_) menu_.remove(*item);
  items_.clear();
  // The empty string in slot 0 stands for "All", so indexes into values_ and items_ match. With
  // values "Keys" and "Pads", entry 2 is "Pads".
  values_ = {std::string()};
  for (auto& v : filter_.uniqueValues(column_)) values_.push_back(std::move(v));
  const auto chosen = filter_.columnFilter(column_).value_or(std::string());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    auto* item = Gtk::manage(new Gtk::MenuItem(i == 0 ? l10n(*this).monitorFilterAll() : values_[i]));
    // With no filter, chosen is empty and equals slot 0, so "All" gets the accent. A chosen value
    // that has left the list accents nothing.
    if (values_[i] == chosen) {
      if (auto* label = dynamic_cast<Gtk::Label*>(item->get_child()))
        label->get_style_context()->add_class("qvr-accent-text");
    }
    item->signal_activate().connect([this, i] { choose(static_cast<int>(i)); });
    menu_.append(*item);
    items_.push_back(item);
  }
  menu_.show_all();
  menu_.popup_at_widget(this, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

// Empty until open() has run once, since that is what fills values_.
std::vector<std::string> ColumnFilterButton::entries() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < values_.size(); ++i)
    out.push_back(i == 0 ? l10n(*this).monitorFilterAll() : values_[i]);
  return out;
}

void ColumnFilterButton::choose(int index) {
  // The index refers to the menu as last built, so anything outside it is ignored. Choosing entry
  // 0 passes an empty value, which removes the column's filter.
  if (index < 0 || index >= static_cast<int>(values_.size())) return;
  const std::string value = values_[static_cast<std::size_t>(index)];
  menu_.popdown();
  filter_.setColumnFilter(column_, value);
}

}  // namespace qvr::ui
