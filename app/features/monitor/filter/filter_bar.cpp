/*
 * Builds the filter bar's widgets once and then keeps them in step with an EventFilter. User input
 * goes one way: a widget's handler calls a setter on the filter, whose settings signal runs
 * sync(), which writes the filter's state back into the widgets. The syncing_ flag breaks the
 * loop, since writing to a widget fires the same handlers as a click. The live toggle and the note
 * count are held here instead and don't pass through the filter. Width changes take a path of
 * their own, from size allocation through an idle call to applyWidth().
 */
#include "app/features/monitor/filter/filter_bar.h"

#include <string>

#include "app/features/monitor/monitor_shortcuts.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

constexpr double kSearchMax = 340;
constexpr double kSearchMin = 120;
// In logical pixels, so a width must go through logicalWidth() before it is compared with this.
constexpr double kWideFrom = 640;

// Chip labels that are the same in every language.
const char* fixedChipLabel(EventType type) {
  switch (type) {
    case EventType::cc:
      return "CC";
    case EventType::pc:
      return "PC";
    case EventType::aftertouch:
      return "Aftertouch";
    case EventType::sysex:
      return "SysEx";
    case EventType::clock:
      return "Clock";
    case EventType::system:
      return "System";
    case EventType::note:
    case EventType::pb:
      break;
  }
  // The empty string tells build() to set no label; note and pb get translated ones in
  // retranslate().
  return "";
}

}  // namespace

// ---- SearchField

SearchField::SearchField() {
  set_name("hex-filter");
  get_style_context()->add_class("qvr-mono");
  set_hexpand(false);
  set_valign(Gtk::ALIGN_CENTER);
  set_width_chars(1);
  // px() results depend on the theme, so the width request has to be asked for again when it
  // changes.
  onThemeChanged(*this, [this] { queue_resize(); });
}

// Replaces the entry's own request entirely, so neither the font nor the typed text changes the
// width. The row can shrink the field from the natural width down to the minimum.
void SearchField::get_preferred_width_vfunc(int& minimum, int& natural) const {
  const auto& t = Theme::get();
  minimum = t.px(kSearchMin);
  natural = t.px(kSearchMax);
}

// ---- FilterBar

FilterBar::FilterBar(EventFilter& filter) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), filter_(filter) {
  // The filter is held by reference and must outlive the bar. The widgets have to be built before
  // any text or state is written to them, and the closing sync() picks up settings the filter
  // already had.
  build();
  localize(*this, [this](const AppLocalizations&) { retranslate(); });
  lifetime_.connect(filter_.signalSettingsChanged(), [this] { sync(); });
  sync();
}

void FilterBar::build() {
  // ---- The bar.
  bindSpacing(row_, 8);
  bindMargins(row_, 12, 4, 12, 4);

  toggle_.set_name("filter-toggle");
  toggle_.get_style_context()->add_class("qvr-bar-toggle");
  bindSpacing(toggleContent_, 6);
  toggleContent_.pack_start(funnel_, Gtk::PACK_SHRINK);
  toggleContent_.pack_start(toggleLabel_, Gtk::PACK_SHRINK);
  toggleContent_.pack_start(arrow_, Gtk::PACK_SHRINK);
  toggle_.add(toggleContent_);
  toggle_.set_valign(Gtk::ALIGN_CENTER);
  toggle_.signal_toggled().connect([this] {
    if (!syncing_) filter_.setExpanded(toggle_.get_active());
  });
  row_.pack_start(toggle_, Gtk::PACK_SHRINK);

  reset_.set_name("filter-reset");
  reset_.get_style_context()->add_class("qvr-icon-button");
  reset_.add(resetIcon_);
  reset_.set_valign(Gtk::ALIGN_CENTER);
  reset_.signal_clicked().connect([this] { filter_.clearAllFilters(); });
  row_.pack_start(reset_, Gtk::PACK_SHRINK);

  search_.signal_changed().connect([this] {
    if (!syncing_) filter_.setSearchText(search_.get_text().raw());
  });
  row_.pack_start(search_, Gtk::PACK_SHRINK);

  // Takes the spare width, which pushes the note count and the live toggle to the far end of the
  // row.
  spacer_.set_hexpand(true);
  row_.pack_start(spacer_, Gtk::PACK_EXPAND_WIDGET);

  notes_.get_style_context()->add_class("qvr-bar-note");
  notes_.set_single_line_mode(true);
  // The wide-only texts ask for no width of their own: a bar laid out
  // narrow before it hides them must not widen the window.
  notes_.set_ellipsize(Pango::ELLIPSIZE_END);
  liveLabel_.set_ellipsize(Pango::ELLIPSIZE_END);
  notes_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(notes_, Gtk::PACK_SHRINK);

  live_.set_name("live-toggle");
  live_.get_style_context()->add_class("qvr-bar-toggle");
  bindSpacing(liveContent_, 6);
  liveContent_.pack_start(bolt_, Gtk::PACK_SHRINK);
  liveContent_.pack_start(liveLabel_, Gtk::PACK_SHRINK);
  live_.add(liveContent_);
  live_.set_valign(Gtk::ALIGN_CENTER);
  // Set before the handler is connected, so the initial state is not announced as a toggle. The
  // handler therefore doesn't colour the bolt either, and that is done separately below.
  live_.set_active(liveVisible_);
  live_.signal_toggled().connect([this] {
    if (syncing_) return;
    // State and colour are updated before the signal goes out, so a listener that calls
    // liveVisible() reads the new value.
    liveVisible_ = live_.get_active();
    bolt_.setTone(liveVisible_ ? Icon::Tone::accent : Icon::Tone::inherit);
    liveToggled_.emit(liveVisible_);
  });
  bolt_.setTone(Icon::Tone::accent);
  row_.pack_start(live_, Gtk::PACK_SHRINK);
  pack_start(row_, Gtk::PACK_SHRINK);

  // ---- The section: channels, then event types.
  bindSpacing(channelsGroup_, 4);
  channelsTitle_.get_style_context()->add_class("qvr-filter-group-title");
  channelsTitle_.set_margin_end(4);
  channelsGroup_.pack_start(channelsTitle_, Gtk::PACK_SHRINK);
  all_.set_name("channel-all");
  all_.set_valign(Gtk::ALIGN_CENTER);
  all_.signal_toggled().connect([this] {
    // With channel 1 off, sync() shows this box unchecked; a click then checks it and brings all
    // 16 channels back. A click on the checked box hides all 16.
    if (!syncing_) filter_.setAllChannels(all_.get_active());
  });
  channelsGroup_.pack_start(all_, Gtk::PACK_SHRINK);
  for (int ch = 1; ch <= 16; ++ch) {
    Gtk::ToggleButton& b = channels_[static_cast<std::size_t>(ch - 1)];
    b.set_name("channel-" + std::to_string(ch));
    b.set_label(std::to_string(ch));
    b.get_style_context()->add_class("qvr-channel-toggle");
    b.get_style_context()->add_class("qvr-ch-" + std::to_string(ch));
    b.set_valign(Gtk::ALIGN_CENTER);
    // The captured reference stays valid because the buttons sit in a fixed-size member array that
    // never moves them.
    b.signal_toggled().connect([this, ch, &b] {
      if (!syncing_) filter_.setChannelShown(ch, b.get_active());
    });
    channelsGroup_.pack_start(b, Gtk::PACK_SHRINK);
  }

  bindSpacing(eventsGroup_, 4);
  eventsTitle_.get_style_context()->add_class("qvr-filter-group-title");
  eventsTitle_.set_margin_end(4);
  eventsGroup_.pack_start(eventsTitle_, Gtk::PACK_SHRINK);
  for (EventType type : kEventTypes) {
    // The enum value is the index, so the values of EventType must stay below kEventTypeCount.
    Gtk::ToggleButton& chip = chips_[static_cast<std::size_t>(type)];
    chip.set_name("type-" + std::string(eventTypeName(type)));
    chip.get_style_context()->add_class("qvr-type-chip");
    chip.set_valign(Gtk::ALIGN_CENTER);
    if (*fixedChipLabel(type)) chip.set_label(fixedChipLabel(type));
    chip.signal_toggled().connect([this, type, &chip] {
      if (!syncing_) filter_.setTypeShown(type, chip.get_active());
    });
    eventsGroup_.pack_start(chip, Gtk::PACK_SHRINK);
  }

  section_.set_name("filter-details");
  bindMargins(section_, 12, 2, 12, 8);
  pack_start(section_, Gtk::PACK_SHRINK);
  // The order matters: show_all() skips a widget marked no-show-all together with its children.
  // Marking the section afterwards leaves its contents visible inside it, while a later show_all()
  // from a parent can't open a collapsed section.
  show_all();
  section_.set_no_show_all(true);
}

void FilterBar::retranslate() {
  const AppLocalizations& t = l10n(*this);
  toggle_.set_tooltip_text(t.monitorToggleFilters());
  reset_.set_tooltip_text(t.monitorResetFilters());
  // The button holds only an icon, so assistive tools need the name set explicitly.
  reset_.get_accessible()->set_name(t.monitorResetFilters());
  search_.set_placeholder_text(t.monitorSearchHint());
  search_.set_tooltip_text(withShortcut(t.monitorHexTooltip(), monitorAccels(), "find"));
  live_.set_tooltip_text(t.monitorLiveToggle());
  live_.get_accessible()->set_name(t.monitorLiveToggle());
  liveLabel_.set_text(t.monitorLive());
  channelsTitle_.set_text(t.monitorChannels());
  channelsTitle_.set_tooltip_text(t.monitorChannelsTooltip());
  all_.set_label(t.monitorFilterAll());
  for (int ch = 1; ch <= 16; ++ch)
    channels_[static_cast<std::size_t>(ch - 1)].set_tooltip_text(t.monitorChannelTooltip(ch));
  eventsTitle_.set_text(t.monitorEvents());
  eventsTitle_.set_tooltip_text(t.monitorEventsTooltip());
  chips_[static_cast<std::size_t>(EventType::note)].set_label(t.monitorTypeNote());
  chips_[static_cast<std::size_t>(EventType::pb)].set_label(t.monitorTypePitch());
  // The toggle's label and the note count are put together from translated parts in sync(), so
  // they need a refresh too.
  sync();
}

void FilterBar::sync() {
  // set_active() and set_text() fire the change handlers; without the flag they would call back
  // into the filter halfway through this update.
  syncing_ = true;
  const AppLocalizations& t = l10n(*this);
  const int active = filter_.activeFilterCount();
  std::string label = t.monitorFilter();
  if (active >= 1) label += " · " + t.monitorFiltersActive(active);
  toggleLabel_.set_text(label);
  funnel_.setName(active >= 1 ? "filter-filled" : "filter");
  funnel_.setTone(active >= 1 ? Icon::Tone::accent : Icon::Tone::inherit);
  arrow_.setName(filter_.expanded() ? "chevron-up" : "chevron-down");
  toggle_.set_active(filter_.expanded());
  reset_.set_visible(active >= 1);

  // The field keeps what was typed (blanks, capitals) unless the search was
  // changed elsewhere (Reset).
  if (normalizeSearch(search_.get_text().raw()) != filter_.search()) search_.set_text(filter_.search());

  section_.set_visible(filter_.expanded());
  all_.set_active(filter_.allChannelsShown());
  for (int ch = 1; ch <= 16; ++ch)
    channels_[static_cast<std::size_t>(ch - 1)].set_active(filter_.channelShown(ch));
  for (EventType type : kEventTypes)
    chips_[static_cast<std::size_t>(type)].set_active(filter_.typeShown(type));

  notes_.set_text(t.monitorActiveNotes(static_cast<std::int64_t>(noteCount_)));
  syncing_ = false;
}

void FilterBar::setActiveNoteCount(std::size_t count) {
  if (count == noteCount_) return;
  noteCount_ = count;
  notes_.set_text(l10n(*this).monitorActiveNotes(static_cast<std::int64_t>(count)));
}

// Unlike a click, this emits no signalLiveToggled(), because the handler returns early under
// syncing_. The bolt's colour is set here for the same reason.
void FilterBar::setLiveVisible(bool visible) {
  if (visible == liveVisible_) return;
  liveVisible_ = visible;
  syncing_ = true;
  live_.set_active(visible);
  syncing_ = false;
  bolt_.setTone(visible ? Icon::Tone::accent : Icon::Tone::inherit);
}

void FilterBar::focusSearch() {
  search_.grab_focus();
}

void FilterBar::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // Showing or hiding the wide-only texts asks for a new size, so it is
  // applied once this allocation has finished.
  const double w = logicalWidth(allocation.get_width());
  // At 600 logical pixels with wide_ still true the first test fails and a change is scheduled.
  // The second test catches a note label whose visibility disagrees with wide_, as after a
  // show_all() on a parent while the bar is narrow.
  if ((w >= kWideFrom) == wide_ && notes_.get_visible() == wide_) return;
  pendingWidth_ = w;
  // While one idle call is waiting, further allocations queue no second one.
  if (!idle_.connected()) idle_ = lifetime_.idle([this] { applyWidth(pendingWidth_); });
}

// The resize leads to another allocation, which finds wide_ and the label's visibility already
// matching the width and returns early, so the cycle ends.
void FilterBar::applyWidth(double logicalWidth) {
  wide_ = logicalWidth >= kWideFrom;
  notes_.set_visible(wide_);
  liveLabel_.set_visible(wide_);
  queue_resize();
}

}  // namespace qvr::ui
