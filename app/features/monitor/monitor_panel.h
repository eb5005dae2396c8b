// The Monitor panel: every MIDI message the engine captured or the
// application sent, newest first, fetched by a poll every 200 ms and shown
// at every poll, or at most twice a second under heavy traffic (ShowPace).
//
// Layout, top to bottom: a top block of at most 60 % of the panel's height
// (scrolling inside when it does not fit) with the header and its status
// line, the filter bar (and its filter section while expanded), the live
// section (held notes, controller meters, kind histogram) and the column
// header with the source and destination value filters; the event list with
// its empty hints; the detail pane of the selected event (DetailPane).
//
// The state (MonitorState) holds the list; the filter (EventFilter) mirrors
// it through a FilterFeed and decides which rows the list model shows; the
// live section and the filter bar's note count are fed at every step shown.
//
// The code by role: monitor_panel.cpp lays the panel out and holds its
// toolbar, actions, context menu and status line; monitor_feed.cpp reads
// what the engine reports into the state (polls, port names, Clear);
// monitor_files.cpp saves, records and opens files (with the timing of a
// Standard MIDI File); detail_pane.h is the detail pane.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/base/lifetime.h"
#include "app/core/midi_client.h"
#include "app/features/monitor/capture_loader.h"
#include "app/features/monitor/column_header.h"
#include "app/features/monitor/detail_pane.h"
#include "app/features/monitor/event_list_model.h"
#include "app/features/monitor/event_list_view.h"
#include "app/features/monitor/filter/column_filter_button.h"
#include "app/features/monitor/filter/event_filter.h"
#include "app/features/monitor/filter/filter_bar.h"
#include "app/features/monitor/filter_feed.h"
#include "app/features/monitor/monitor_state.h"
#include "app/features/monitor/record_to_file.h"
#include "app/features/monitor/show_pace.h"
#include "app/features/monitor/views/live_section.h"
#include "app/features/panel_host.h"
#include "app/l10n/app_localizations.h"
#include "app/theme/icon.h"
#include "app/widgets/empty_hint.h"
#include "app/widgets/event_dot.h"
#include "app/widgets/header_action.h"
#include "app/widgets/panel_header.h"
#include "app/widgets/status_line.h"

namespace qvr::ui {

class MonitorPanel : public Gtk::Box {
 public:
  // The shortest time between the starts of two polls: notices that come
  // faster are gathered and read together, at most once a display frame.
  static constexpr std::chrono::milliseconds kFramePeriod{16};
  // How often the status line looks again whether a tempo readout has gone
  // stale, while one is shown.
  static constexpr std::chrono::milliseconds kTempoRecheck{250};
  // The shortest time between two updates of the status line and the live
  // views by arriving events. The list shows new rows every frame; the
  // counts, meters and held notes above it change at a pace a reader can
  // follow, and drawing them is as much work as drawing the list.
  static constexpr std::chrono::milliseconds kLivePeriod{200};
  // When a poll whose event read failed is tried again.
  static constexpr std::chrono::milliseconds kRetryPeriod{200};
  // Events one lastEvents call returns at most: a full batch means more may
  // be waiting.
  static constexpr std::size_t kBatchLimit = 50;
  // lastEvents calls one poll makes at most before it applies what it has
  // (the next tick goes on from there).
  static constexpr int kMaxRounds = 200;

  explicit MonitorPanel(const PanelContext& context);
  ~MonitorPanel() override;

  MonitorState& state() { return state_; }
  EventFilter& filter() { return filter_; }
  EventListModel& listModel() { return model_; }
  EventListView& list() { return list_; }
  ColumnHeader& columnHeader() { return columnHeader_; }
  PanelHeader& header() { return *header_; }
  StatusLine& statusLine() { return *status_; }
  FilterBar& filterBar() { return filterBar_; }
  ColumnFilterButton& sourceFilter() { return sourceFilter_; }
  ColumnFilterButton& destinationFilter() { return destinationFilter_; }
  // The live section (hidden while the live views are off).
  LiveSection& liveSection() { return live_; }
  // The detail pane below the list (hidden while no event is selected).
  DetailPane& detailPane() { return detail_; }
  Gtk::Menu& contextMenu() { return contextMenu_; }
  Glib::RefPtr<Gio::SimpleActionGroup> actions() { return actions_; }

  bool liveVisible() const { return liveVisible_; }
  void setLiveVisible(bool visible);
  // Moves the keyboard focus into the search field (monitor.find).
  void find();
  // The shown events over all events, when a filter is active.
  std::size_t shownCount() const { return model_.size(); }

  const ColumnWidths& columnWidths() const { return colWidths_; }
  // Sets a column's width (clamped to 50…400) and lays the columns out again.
  void setColumnWidth(MonitorColumn column, double width);
  // The optional columns shown at the current width.
  ColumnSet shownColumns() const { return shownCols_; }
  // Width of the channel column (logical pixels).
  double chWidth() const { return channelColumnWidth(prefs_.fontSize); }

  // ---- Toolbar and files. The list is in one of three modes: live, frozen
  // (new events wait in a buffer) or showing an opened file (new events wait
  // likewise, the live list is kept aside until "Back to live").
  enum class SaveFormat { log, csv, smf };
  bool frozen() const { return state_.frozen(); }
  const std::optional<std::string>& loadedFile() const { return loadedFile_; }
  void toggleFreeze();
  void closeFile();
  Task<void> panic();
  Task<void> save(SaveFormat format);
  // Opens a log: the file is read on a thread of its own while the window
  // goes on, with its progress in the status line and a Cancel button.
  Task<void> open();
  // Whether a file is being read, and how far (0 to 1).
  bool opening() const { return loading_ != nullptr; }
  double openProgress() const { return loading_ ? loading_->fraction() : 0.0; }
  // Stops reading the file; the list stays as it was.
  void cancelOpen();
  HeaderAction& freezeButton() { return *freeze_; }

  // ---- Record to file (the Save menu's check item, action monitor.record):
  // every event the polls fetch, also those the list does not show or no
  // longer holds, streamed to a JSON Lines or CSV file. Off: asks for the
  // file and starts; on: stops and closes the file.
  Task<void> toggleRecording();
  const RecordToFile& recording() const { return recording_; }
  // The Save menu's entry "Record to file…", checked while recording.
  Gtk::CheckMenuItem& recordItem() { return recordItem_; }
  Gtk::Label& recordStatus() { return *recordLabel_; }
  Gtk::Menu& saveMenu() { return saveMenu_; }

  // One poll cycle (run when the engine's notice says something changed);
  // returns at once while one runs. What it fetched is shown at once, or,
  // under heavy traffic, with the next step (see ShowPace).
  Task<void> poll();
  // A poll now, or, while one runs or the last one started less than a frame
  // ago, one as soon as that allows. Requests meanwhile make one poll.
  void requestPoll();
  // Shows at once what the polls fetched and did not show yet.
  void showFetched();
  // Clear: empties everything shown and asks the engine to clear its store.
  void clearAll();
  // Copies the selected event's line; nothing without a selection.
  void copySelected();
  // A short message in the status line for 5 seconds.
  void showFeedback(const std::string& text);
  // "Saved …" or the failure, after a save through the file dialog.
  void showSaveResult(const std::string& error, const std::optional<std::string>& saved);
  const std::optional<std::string>& feedback() const { return feedback_; }
  // The status line's text now.
  std::string statusText() const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;
  void on_unmap() override;

 private:
  // ---- Layout, toolbar, actions and the status line (monitor_panel.cpp).
  void buildActions();
  void buildToolbar();
  void retranslateToolbar(const AppLocalizations& t);
  void refreshToolbar();
  void buildContextMenu(const AppLocalizations& t);
  void applyPreferences();
  void relayoutColumns(int widthPx, bool force = false);
  void refreshSlots();
  void refreshStatus();
  void refreshLive();
  // The status line and the live views after new events: at once when the
  // last such update is kLivePeriod old, else when it is (one update for
  // everything meanwhile).
  void refreshLiveSoon();
  void refreshLiveNow();
  void filterChanged();
  void refreshEmptyHint();
  void refreshCopyEnabled();
  void openContextMenu(const GdkEventButton* event);
  void copy(const std::string& text);

  // ---- The feed: engine → state (monitor_feed.cpp).
  Task<void> loadPortNames();
  Task<void> maybeReloadPortNames(std::set<std::string> ids);
  // Lists the ports again for their names (after a change of ports, or for
  // ids not named yet).
  Task<void> reloadPortNames(bool portsChanged);
  bool namesAgain_ = false;
  Task<void> clearEngine();
  // Failures of the periodic calls go to the log once until the call
  // succeeds again.
  void noteFailure(const std::string& operation, const std::string& text);
  void noteSuccess(const std::string& operation);

  // ---- Files: save, record, open (monitor_files.cpp).
  static std::vector<std::uint8_t> smfOf(const std::deque<MonitorRow>& newestFirst);
  void refreshRecording();
  // Writes what a poll fetched to the recording (a failure stops it).
  void record(const std::vector<RecordedEvent>& events, const LocalDateTime& arrivedAt);
  Task<void> saveSysex(std::uint64_t rowId);

  PanelContext context_;
  MIDIClient& client_;
  MonitorPrefs prefs_;
  MonitorState state_;
  EventFilter filter_;
  // Connected to the state before the model is.
  FilterFeed feed_{state_, filter_};
  EventListModel model_;

  Gtk::ScrolledWindow topScroll_;
  Gtk::Box topBox_{Gtk::ORIENTATION_VERTICAL};
  PanelHeader* header_ = nullptr;
  // Owned by the header: the status line, with the opened file's name in
  // front of it while a file is shown.
  Gtk::Box* statusBox_ = nullptr;
  Icon* fileIcon_ = nullptr;
  Gtk::Label* fileLabel_ = nullptr;
  StatusLine* status_ = nullptr;
  // While a file is read: its progress and Cancel.
  Gtk::ProgressBar* openProgress_ = nullptr;
  Gtk::Button* cancelOpen_ = nullptr;
  Gtk::MenuButton* saveButton_ = nullptr;
  Gtk::Button* openButton_ = nullptr;
  HeaderAction* freeze_ = nullptr;
  HeaderAction* closeFile_ = nullptr;
  HeaderAction* panic_ = nullptr;
  HeaderAction* clear_ = nullptr;
  Gtk::Label* recordLabel_ = nullptr;
  RecordToFile recording_;
  bool choosingRecordFile_ = false;
  Gtk::Menu saveMenu_;
  Gtk::MenuItem saveLog_;
  Gtk::MenuItem saveCsv_;
  Gtk::MenuItem saveMid_;
  Gtk::SeparatorMenuItem recordSeparator_;
  Gtk::CheckMenuItem recordItem_;
  // Set while the item's check mark is put right by the panel itself.
  bool settingRecordItem_ = false;
  Gtk::Separator headerDivider_;
  FilterBar filterBar_{filter_};
  Gtk::Separator filterDivider_;
  LiveSection live_;
  Gtk::Separator liveDivider_;
  ColumnHeader columnHeader_;
  ColumnFilterButton sourceFilter_{filter_, FilterColumn::source};
  ColumnFilterButton destinationFilter_{filter_, FilterColumn::destination};
  Gtk::Separator columnDivider_;
  Gtk::Overlay listOverlay_;
  Gtk::ScrolledWindow listScroll_;
  EventListView list_;
  EmptyHint emptyHint_;
  // Below the list: the selected event (hidden while none is).
  DetailPane detail_{state_};
  Gtk::Menu contextMenu_;
  Gtk::MenuItem menuCopy_;
  Gtk::MenuItem menuCopyHex_;
  Gtk::MenuItem menuSaveSysex_;
  Gtk::SeparatorMenuItem menuSeparator_;
  // The Note On of velocity 0 read as a Note Off (the preference of that name).
  Gtk::CheckMenuItem menuZeroVelocityOff_;

  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  Glib::RefPtr<Gio::SimpleAction> copyAction_;

  ColumnWidths colWidths_;
  ColumnSet shownCols_;
  int laidOutWidth_ = -1;
  bool liveVisible_ = true;
  bool polling_ = false;
  // A notice came while a poll ran: one more poll follows it.
  bool pollAgain_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastPollStart_;
  // Runs only while a requested poll waits for its frame.
  sigc::connection paceTimer_;
  // Runs only while a tempo readout is shown.
  sigc::connection tempoTimer_;
  // Runs only while an update of the live views waits for its turn.
  sigc::connection liveTimer_;
  std::optional<std::chrono::steady_clock::time_point> lastLive_;
  // The parameters the live view lists, in its order: copied from the
  // tracker only when its set of parameters changed.
  std::vector<ParamId> paramIds_;
  std::optional<std::uint64_t> paramKeys_;
  sigc::connection retryTimer_;
  // Polls fetched and not shown yet, oldest first, and the timer that shows
  // them when their step is due.
  ShowPace pace_;
  std::vector<MonitorState::FetchedPoll> fetched_;
  sigc::connection showTimer_;
  bool mapped_ = false;
  std::optional<std::string> feedback_;
  std::optional<std::string> loadedFile_;
  // The live list while a file is shown (kept from the first file opened).
  std::optional<std::deque<MonitorRow>> liveBackup_;
  // The file being read (shared with its reading thread) and its name.
  std::shared_ptr<CaptureLoad> loading_;
  std::string loadingName_;
  sigc::connection loadingTimer_;
  sigc::connection feedbackTimer_;
  std::set<std::string> failing_;
  Lifetime lifetime_;
};

// The panel factory of the shell's destination table.
Gtk::Widget* createMonitorPanel(const PanelContext& context);

}  // namespace qvr::ui
