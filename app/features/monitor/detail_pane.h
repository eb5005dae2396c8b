// The detail pane of the Monitor's selected event, below the list: a divider,
// then the event's colour dot, title and meta line (time, Δ since the port's
// previous event, route, channel, sequence number) with Copy, Save SysEx (for
// SysEx) and Close, the values the event's parameter took, and its hex dump.
// Shown only while an event of the list is selected; Close clears the
// selection. The pane reads the state; the panel does what its buttons ask.
#pragma once

#include <gtkmm.h>

#include <cstdint>

#include "app/features/monitor/monitor_state.h"
#include "app/l10n/app_localizations.h"
#include "app/theme/icon.h"
#include "app/widgets/event_dot.h"

namespace qvr::ui {

class DetailPane : public Gtk::Box {
 public:
  explicit DetailPane(MonitorState& state);

  // Shows the selected event (hides the pane without one). `programFromOne`:
  // program numbers in the parameter history count from 1.
  void refresh(bool programFromOne);
  void retranslate(const AppLocalizations& t);

  // Copy was pressed.
  sigc::signal<void()>& signalCopy() { return copy_; }
  // Save SysEx was pressed for the row of this id.
  sigc::signal<void(std::uint64_t)>& signalSaveSysex() { return saveSysex_; }

 private:
  MonitorState& state_;
  Gtk::Separator divider_;
  Gtk::Box detail_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  EventDot dot_{Color{}};
  Gtk::Label title_;
  Gtk::Label meta_;
  Gtk::Button copyButton_;
  Gtk::Button saveSysexButton_;
  Gtk::Button close_;
  Icon closeIcon_{"close", 14};
  Gtk::Label history_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Label hex_;
  sigc::signal<void()> copy_;
  sigc::signal<void(std::uint64_t)> saveSysex_;
};

}  // namespace qvr::ui
