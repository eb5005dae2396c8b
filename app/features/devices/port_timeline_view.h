// The Devices panel's timeline of ports coming and going: a titled group with
// the number of changes, a hint while there are none, and a list (newest
// first) in a tree view in fixed-height mode, so only the rows on screen are
// measured and drawn and screen readers read every cell through the tree
// view's accessible table.
//
// Keys: "devices-timeline" (the group), "devices-timeline-count",
// "devices-timeline-empty", "devices-timeline-list"; the list publishes its
// shown rows as "devices-timeline-<n>", n counting the changes from 1.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/core/port_timeline.h"
#include "app/theme/element_keys.h"
#include "app/widgets/count_badge.h"
#include "app/widgets/empty_hint.h"
#include "app/widgets/form_group.h"

namespace qvr::ui {

class AppLocalizations;

// The text of one change, in the shown language.
std::string timelineText(const AppLocalizations& t, const PortChange& change);

class PortTimelineList : public Gtk::TreeView, public KeyedAreaProvider {
 public:
  PortTimelineList();
  // Shows `timeline`'s entries, newest first.
  void show(const PortTimeline& timeline, const AppLocalizations& t);
  std::vector<KeyedArea> keyedAreas() const override;

 private:
  struct Columns : Gtk::TreeModelColumnRecord {
    Columns() {
      add(time);
      add(change);
      add(number);
    }
    Gtk::TreeModelColumn<Glib::ustring> time;
    Gtk::TreeModelColumn<Glib::ustring> change;
    Gtk::TreeModelColumn<guint64> number;
  };
  Columns columns_;
  Glib::RefPtr<Gtk::ListStore> store_;
  Gtk::TreeViewColumn* timeColumn_ = nullptr;
  Gtk::TreeViewColumn* changeColumn_ = nullptr;
};

class PortTimelineView : public FormGroup {
 public:
  explicit PortTimelineView(PortTimeline& timeline);

 private:
  // `badge` goes to the group's title line.
  PortTimelineView(PortTimeline& timeline, CountBadge* badge);
  void redraw();

  PortTimeline& timeline_;
  CountBadge* badge_ = nullptr;
  EmptyHint* empty_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  PortTimelineList* list_ = nullptr;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
