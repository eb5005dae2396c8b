// The Monitor panel: every MIDI message the engine captured or the
// application sent, newest first, fetched by a poll every 200 ms.
//
// Layout, top to bottom: a top block of at most 60 % of the panel's height
// (scrolling inside when it does not fit) with the header and its status
// line, a slot for the filter bar, the live section ("live-section") and the
// column header; the event list with its empty hints; a slot for the detail
// pane. The state (MonitorState) and the list model (EventListModel) are
// the places to extend: a filter is set on the model, the live views read
// the state after signalLiveData(), and the toolbar acts on both.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/base/async.h"
#include "app/base/lifetime.h"
#include "app/core/midi_client.h"
#include "app/features/monitor/column_header.h"
#include "app/features/monitor/event_list_model.h"
#include "app/features/monitor/event_list_view.h"
#include "app/features/monitor/monitor_state.h"
#include "app/features/panel_host.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/empty_hint.h"
#include "app/widgets/panel_header.h"

namespace qvr::ui {

class MonitorPanel : public Gtk::Box {
 public:
  static constexpr std::chrono::milliseconds kPollPeriod{200};
  // Events one lastEvents call returns at most: a full batch means more may
  // be waiting.
  static constexpr std::size_t kBatchLimit = 50;
  // lastEvents calls one poll makes at most before it applies what it has
  // (the next tick goes on from there).
  static constexpr int kMaxRounds = 200;

  explicit MonitorPanel(const PanelContext& context);
  ~MonitorPanel() override;

  MonitorState& state() { return state_; }
  EventListModel& listModel() { return model_; }
  EventListView& list() { return list_; }
  ColumnHeader& columnHeader() { return columnHeader_; }
  PanelHeader& header() { return *header_; }
  Gtk::Label& statusLabel() { return *status_; }
  // Where the filter bar goes (hidden while empty).
  Gtk::Box& filterSlot() { return filterSlot_; }
  // The live section (hidden while empty or while the live views are off).
  Gtk::Box& liveSection() { return liveSection_; }
  // Where the detail pane goes, below the list (hidden while empty).
  Gtk::Box& detailSlot() { return detailSlot_; }
  // Shows or hides the slots by their content; call after adding to one.
  void refreshSlots();
  Gtk::Menu& contextMenu() { return contextMenu_; }
  Glib::RefPtr<Gio::SimpleActionGroup> actions() { return actions_; }

  bool liveVisible() const { return liveVisible_; }
  void setLiveVisible(bool visible);
  // The widget "find" focuses (the search field).
  void setFindTarget(Gtk::Widget* widget) { findTarget_ = widget; }

  const ColumnWidths& columnWidths() const { return colWidths_; }
  // Sets a column's width (clamped to 50…400) and lays the columns out again.
  void setColumnWidth(MonitorColumn column, double width);
  // The optional columns shown at the current width.
  ColumnSet shownColumns() const { return shownCols_; }
  // Width of the channel column (logical pixels).
  double chWidth() const { return channelColumnWidth(prefs_.fontSize); }

  // One poll cycle (also run by the timer); returns at once while one runs.
  Task<void> poll();
  // Clear: empties everything shown and asks the engine to clear its store.
  void clearAll();
  // Copies the selected event's line; nothing without a selection.
  void copySelected();
  // A short message in the status line for 5 seconds.
  void showFeedback(const std::string& text);
  const std::optional<std::string>& feedback() const { return feedback_; }
  // The status line's text now.
  std::string statusText() const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void buildActions();
  void buildContextMenu(const AppLocalizations& t);
  void applyPreferences();
  void relayoutColumns(int widthPx, bool force = false);
  void refreshStatus();
  void refreshEmptyHint();
  void refreshCopyEnabled();
  void openContextMenu(const GdkEventButton* event);
  void copy(const std::string& text);
  Task<void> loadPortNames();
  Task<void> maybeReloadPortNames(std::set<std::string> ids);
  Task<void> clearEngine();
  Task<void> saveSysex(std::int64_t seq);
  // Failures of the periodic calls go to the log once until the call
  // succeeds again.
  void noteFailure(const std::string& operation, const std::string& text);
  void noteSuccess(const std::string& operation);

  PanelContext context_;
  MIDIClient& client_;
  MonitorPrefs prefs_;
  MonitorState state_;
  EventListModel model_;

  Gtk::ScrolledWindow topScroll_;
  Gtk::Box topBox_{Gtk::ORIENTATION_VERTICAL};
  PanelHeader* header_ = nullptr;
  Gtk::Label* status_ = nullptr;  // owned by the header
  Gtk::Separator headerDivider_;
  Gtk::Box filterSlot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Separator filterDivider_;
  Gtk::Box liveSection_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Separator liveDivider_;
  ColumnHeader columnHeader_;
  Gtk::Separator columnDivider_;
  Gtk::Overlay listOverlay_;
  Gtk::ScrolledWindow listScroll_;
  EventListView list_;
  EmptyHint emptyHint_;
  Gtk::Box detailSlot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Menu contextMenu_;
  Gtk::MenuItem menuCopy_;
  Gtk::MenuItem menuCopyHex_;
  Gtk::MenuItem menuSaveSysex_;

  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  Glib::RefPtr<Gio::SimpleAction> copyAction_;
  Gtk::Widget* findTarget_ = nullptr;

  ColumnWidths colWidths_;
  ColumnSet shownCols_;
  int laidOutWidth_ = -1;
  bool liveVisible_ = true;
  bool polling_ = false;
  bool mapped_ = false;
  std::optional<std::string> feedback_;
  bool statusAccent_ = false;
  sigc::connection feedbackTimer_;
  std::set<std::string> failing_;
  Lifetime lifetime_;
};

// The panel factory of the shell's destination table.
Gtk::Widget* createMonitorPanel(const PanelContext& context);

}  // namespace qvr::ui
