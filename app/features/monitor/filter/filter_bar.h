// The Monitor's filter bar and, while expanded, its filter section.
#pragma once

#include <gtkmm.h>

#include <array>
#include <cstddef>

#include "app/base/lifetime.h"
#include "app/features/monitor/filter/event_filter.h"
#include "app/features/monitor/filter/wrap_pair.h"
#include "app/theme/icon.h"

namespace qvr::ui {

// The search field: monospace, as wide as it can be up to 340 logical
// pixels.
class SearchField : public Gtk::Entry {
 public:
  SearchField();

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
};

// One row under the Monitor's toolbar:
//   [funnel "Filter · 2 active" arrow] [reset] [search field]  …  "3 active notes" [⚡ "Live"]
// and below it, while expanded, the filter section with the channel toggles
// ("All" and 1-16) and the eight type chips. The "active notes" text and the
// "Live" label show only from 640 logical pixels of width.
//
// Element keys: "filter-toggle", "filter-reset", "hex-filter", "live-toggle",
// "filter-details", "channel-all", "channel-1" … "channel-16", "type-note" …
// "type-system".
//
// The bar shows and changes the settings of `filter`; it follows every
// change of them, whoever makes it. The live toggle and the active-note count
// belong to the Monitor: it sets them and hears the toggle.
class FilterBar : public Gtk::Box {
 public:
  explicit FilterBar(EventFilter& filter);

  void setActiveNoteCount(std::size_t count);
  void setLiveVisible(bool visible);
  bool liveVisible() const { return liveVisible_; }
  // The live toggle was tapped; carries the new state (already shown).
  sigc::signal<void(bool)>& signalLiveToggled() { return liveToggled_; }

  // Moves the keyboard focus into the search field (the Monitor's Find).
  void focusSearch();

  // Whether the last layout was at least 640 logical pixels wide.
  bool wide() const { return wide_; }
  Gtk::Label& activeNotesLabel() { return notes_; }
  Gtk::Label& liveLabel() { return liveLabel_; }
  const Icon& filterGlyph() const { return funnel_; }
  const Icon& liveGlyph() const { return bolt_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void build();
  void sync();
  void retranslate();
  void applyWidth(double logicalWidth);

  EventFilter& filter_;
  bool liveVisible_ = true;
  std::size_t noteCount_ = 0;
  bool wide_ = true;
  bool syncing_ = false;
  double pendingWidth_ = 0;

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::ToggleButton toggle_;
  Gtk::Box toggleContent_{Gtk::ORIENTATION_HORIZONTAL};
  Icon funnel_{"filter", 16};
  Gtk::Label toggleLabel_;
  Icon arrow_{"chevron-down", 16};
  Gtk::Button reset_;
  Icon resetIcon_{"refresh", 16};
  SearchField search_;
  Gtk::Box spacer_;
  Gtk::Label notes_;
  Gtk::ToggleButton live_;
  Gtk::Box liveContent_{Gtk::ORIENTATION_HORIZONTAL};
  Icon bolt_{"bolt", 16};
  Gtk::Label liveLabel_;

  Gtk::Box channelsGroup_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label channelsTitle_;
  Gtk::CheckButton all_;
  std::array<Gtk::ToggleButton, 16> channels_;
  Gtk::Box eventsGroup_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label eventsTitle_;
  std::array<Gtk::ToggleButton, kEventTypeCount> chips_;
  WrapPair section_{channelsGroup_, eventsGroup_, 24, 6};

  sigc::signal<void(bool)> liveToggled_;
  sigc::connection idle_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
