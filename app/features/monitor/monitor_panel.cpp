#include "app/features/monitor/monitor_panel.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "app/core/app_log.h"
#include "app/core/desktop_services.h"
#include "app/core/midi_log.h"
#include "app/core/shortcuts.h"
#include "app/features/monitor/monitor_shortcuts.h"
#include "app/core/support_report.h"
#include "app/core/smf_export.h"
#include "app/core/preferences_controller.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {
// The top block (toolbar, filters, live section, column header) takes at
// most this share of the panel's height.
constexpr double kTopShare = 0.6;
constexpr int kFeedbackMs = 5000;
const std::string kLogExtension = "midilog";

// The lastEvents calls of one poll that are in flight, oldest window first.
// A window is the batch after one sequence number; the next window starts
// kBatchLimit numbers further on. After every full batch twice as many
// windows are kept in flight as before, up to kDepth: a slow stream costs
// one call per tick, a fast one keeps the engine's workers busy.
class EventWindows {
 public:
  static constexpr std::size_t kDepth = 8;

  explicit EventWindows(std::int64_t since) : next_(since) {}
  bool empty() const { return calls_.empty(); }
  std::int64_t frontBase() const { return calls_.front().base; }
  Task<std::vector<RecordedEvent>> take() {
    Task<std::vector<RecordedEvent>> call = std::move(calls_.front().call);
    calls_.pop_front();
    return call;
  }
  void issue(MIDIClient& client) { start(client); }
  // After a full batch that ended at `since`.
  void refill(MIDIClient& client, std::int64_t since) {
    // A jump (numbers evicted before they were read) moves the windows on.
    if (next_ < since) next_ = since;
    depth_ = std::min(depth_ * 2, kDepth);
    while (calls_.size() < depth_ && issued_ < MonitorPanel::kMaxRounds) start(client);
  }

 private:
  struct Window {
    std::int64_t base;
    Task<std::vector<RecordedEvent>> call;
  };
  void start(MIDIClient& client) {
    Task<std::vector<RecordedEvent>> call = client.lastEvents(next_);
    calls_.push_back(Window{next_, std::move(call)});
    next_ += static_cast<std::int64_t>(MonitorPanel::kBatchLimit);
    ++issued_;
  }

  std::deque<Window> calls_;
  std::int64_t next_;
  std::size_t depth_ = 1;
  int issued_ = 0;
};

}  // namespace

MonitorPanel::MonitorPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      client_(context.client),
      prefs_(context.preferences.current().monitor),
      model_(state_),
      list_(state_, model_),
      emptyHint_("", "view-list-symbolic") {
  set_name("monitor-panel");
  get_style_context()->add_class("qvr-page");
  state_.setDisplayPreferences(prefs_.middleC3, prefs_.programFromOne,
                              prefs_.zeroVelocityAsNoteOff);
  state_.setTimeMicros(prefs_.timeMicros);

  // ---- Top block: header with the status line, filter bar, live section,
  // column header.
  buildToolbar();
  topBox_.pack_start(*header_, Gtk::PACK_SHRINK);
  topBox_.pack_start(headerDivider_, Gtk::PACK_SHRINK);
  topBox_.pack_start(filterBar_, Gtk::PACK_SHRINK);
  topBox_.pack_start(filterDivider_, Gtk::PACK_SHRINK);
  topBox_.pack_start(live_, Gtk::PACK_SHRINK);
  topBox_.pack_start(liveDivider_, Gtk::PACK_SHRINK);
  columnHeader_.addValueFilter(MonitorColumn::source, sourceFilter_);
  columnHeader_.addValueFilter(MonitorColumn::dest, destinationFilter_);
  topBox_.pack_start(columnHeader_, Gtk::PACK_SHRINK);
  topBox_.pack_start(columnDivider_, Gtk::PACK_SHRINK);
  topScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Its height is set from its content's height at the panel's width (see
  // on_size_allocate): the natural height a scrolled window asks its
  // content for is the one at the content's narrowest, where the live
  // section stacks and wraps, and would leave an empty band above the list.
  topScroll_.set_propagate_natural_height(false);
  topScroll_.add(topBox_);
  pack_start(topScroll_, Gtk::PACK_SHRINK);

  // ---- The list, with its hints in the middle of it.
  listScroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  // A classic scrollbar: the list changes on every poll while traffic
  // runs, and an overlay indicator would fade in and out with it, a frame
  // of the window every 16 ms.
  listScroll_.set_overlay_scrolling(false);
  // A growing list asks for more height at every poll. Its scrolled window
  // lays it out within the room it has instead of the whole window doing
  // so: a scrolled window's own size does not follow its content's.
  g_object_set(listScroll_.gobj(), "resize-mode", GTK_RESIZE_QUEUE, nullptr);
  listScroll_.add(list_);
  listOverlay_.add(listScroll_);
  emptyHint_.set_name("monitor-empty");
  emptyHint_.set_halign(Gtk::ALIGN_CENTER);
  emptyHint_.set_valign(Gtk::ALIGN_CENTER);
  emptyHint_.set_no_show_all(true);
  listOverlay_.add_overlay(emptyHint_);
  listOverlay_.set_overlay_pass_through(emptyHint_, true);
  pack_start(listOverlay_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(detailSlot_, Gtk::PACK_SHRINK);
  buildDetail();
  show_all();
  refreshSlots();

  // ---- Behaviour.
  columnHeader_.signalResize().connect(
      [this](MonitorColumn c, double width) { setColumnWidth(c, width); });
  list_.signalContextMenu().connect([this](const GdkEventButton* e) { openContextMenu(e); });
  lifetime_.connect(model_.signalChanged(), [this] {
    refreshEmptyHint();
    refreshDetail();
    refreshLiveSoon();
  });
  lifetime_.connect(state_.signalLiveData(), [this] { refreshLiveSoon(); });
  // A later message completed the value rows already shown read.
  lifetime_.connect(state_.signalRowsUpdated(), [this](const std::vector<std::int64_t>&) {
    list_.queue_draw();
    refreshDetail();
  });
  lifetime_.connect(live_.parameters().signalReset(), [this] { state_.resetParameters(); });
  // The Parameters lines name their ports as they are called now.
  lifetime_.connect(state_.signalNames(), [this] { live_.parameters().textsChanged(); });
  lifetime_.connect(filter_.signalChanged(), [this] { filterChanged(); });
  lifetime_.connect(filter_.signalSettingsChanged(), [this] {
    columnHeader_.setTitleAccent(MonitorColumn::source,
                                 filter_.columnFilter(FilterColumn::source).has_value());
    columnHeader_.setTitleAccent(MonitorColumn::dest,
                                 filter_.columnFilter(FilterColumn::destination).has_value());
  });
  lifetime_.connect(filterBar_.signalLiveToggled(), [this](bool on) { setLiveVisible(on); });
  lifetime_.connect(state_.signalSelection(), [this] {
    refreshCopyEnabled();
    refreshDetail();
  });
  lifetime_.connect(context_.preferences.signalChanged(), [this] {
    if (context_.preferences.current().monitor == prefs_) return;
    prefs_ = context_.preferences.current().monitor;
    applyPreferences();
  });
  lifetime_.connect(Theme::get().signalChanged(), [this] { relayoutColumns(get_allocated_width(), true); });
  buildActions();
  localize(*this, [this](const AppLocalizations& t) {
    state_.setTapLabel([&t](const std::string& source, const std::string& target) {
      return t.monitorTapOf(source, target);
    });
    header_->setTitle(t.navMonitor());
    header_->setSubtitle(t.monitorSubtitle());
    retranslateToolbar(t);
    buildContextMenu(t);
    detailCopy_.set_label(t.monitorCopy());
    detailSaveSysex_.set_label(t.monitorSaveSysex());
    detailClose_.set_tooltip_text(t.monitorCloseDetail());
    detailClose_.get_accessible()->set_name(t.monitorCloseDetail());
    refreshDetail();
    refreshStatus();
    refreshEmptyHint();
  });
  applyPreferences();

  // ---- Start: port names and a first poll; then a poll whenever the engine
  // says events, routes or held notes changed (names of ports first seen in
  // events are looked up then), and the names again when ports changed: a
  // client that takes the number of one that went gives its own name to its
  // rows. Nothing runs while nothing arrives.
  detach(loadPortNames());
  lifetime_.connect(client_.signalNotice(), [this](unsigned bits) {
    if (bits & notice::ports) detach(reloadPortNames(true));
    if (bits & (notice::events | notice::routes | notice::notes)) requestPoll();
  });
  requestPoll();
}

MonitorPanel::~MonitorPanel() {
  // A file still being read stops at its next step.
  if (loading_) loading_->cancelled = true;
  lifetime_.end();
}

// ---- Layout ---------------------------------------------------------------------

void MonitorPanel::on_size_allocate(Gtk::Allocation& allocation) {
  relayoutColumns(allocation.get_width());
  // The top block asks for its natural height up to 60 % of the panel's
  // (the list takes the rest); beyond that it scrolls inside.
  const int topMax = std::max(1, static_cast<int>(allocation.get_height() * kTopShare));
  if (topScroll_.get_max_content_height() != topMax) topScroll_.set_max_content_height(topMax);
  int topMin = 0, topNatural = 0;
  topBox_.get_preferred_height_for_width(allocation.get_width(), topMin, topNatural);
  const int top = std::min(topNatural, topMax);
  if (topScroll_.get_min_content_height() != top) topScroll_.set_min_content_height(top);
  Gtk::Box::on_size_allocate(allocation);
}

void MonitorPanel::relayoutColumns(int widthPx, bool force) {
  // The rows are as wide as the panel less the list's scrollbar, whether it
  // shows or not, so the columns do not move when it comes and goes; the
  // column header above keeps the same width.
  if (Gtk::Scrollbar* bar = listScroll_.get_vscrollbar()) {
    int barMin = 0, barNatural = 0;
    bar->get_preferred_width(barMin, barNatural);
    widthPx -= barNatural;
    if (columnHeader_.get_margin_end() != barNatural) columnHeader_.set_margin_end(barNatural);
  }
  if (widthPx <= 1) return;
  const double logical = widthPx / Theme::get().scale();
  const ColumnSet shown = visibleColumns(logical, prefs_, colWidths_);
  if (!force && shown == shownCols_ && widthPx == laidOutWidth_) return;
  laidOutWidth_ = widthPx;
  shownCols_ = shown;
  list_.applyLayout(colWidths_, shownCols_, prefs_, widthPx);
  columnHeader_.applyLayout(colWidths_, shownCols_, chWidth());
}

void MonitorPanel::setColumnWidth(MonitorColumn column, double width) {
  if (!colWidths_.set(column, width)) return;
  relayoutColumns(get_allocated_width(), true);
}

void MonitorPanel::applyPreferences() {
  state_.setDisplayPreferences(prefs_.middleC3, prefs_.programFromOne,
                              prefs_.zeroVelocityAsNoteOff);
  menuZeroVelocityOff_.set_active(prefs_.zeroVelocityAsNoteOff);
  if (prefs_.timeMicros != state_.timeMicros()) {
    state_.setTimeMicros(prefs_.timeMicros);
    // Three more digits: a Time column of the width made for milliseconds
    // grows to fit them, and shrinks back with them.
    const double width = colWidths_.get(MonitorColumn::time);
    if (prefs_.timeMicros && width < kTimeMicrosWidth) {
      colWidths_.set(MonitorColumn::time, kTimeMicrosWidth);
    } else if (!prefs_.timeMicros && width == kTimeMicrosWidth) {
      colWidths_.set(MonitorColumn::time, ColumnWidths().get(MonitorColumn::time));
    }
  }
  filter_.setDisplayOptions(prefs_.middleC3, prefs_.programFromOne);
  refreshLive();
  relayoutColumns(get_allocated_width(), true);
  list_.queue_draw();
}

void MonitorPanel::setLiveVisible(bool visible) {
  if (visible == liveVisible_) return;
  liveVisible_ = visible;
  filterBar_.setLiveVisible(visible);
  refreshSlots();
  refreshLive();
}

void MonitorPanel::refreshSlots() {
  live_.set_visible(liveVisible_);
  liveDivider_.set_visible(liveVisible_);
}

void MonitorPanel::refreshLive() {
  filterBar_.setActiveNoteCount(state_.activeNotes().size());
  // Hidden views are not fed; showing them again feeds them at once.
  if (!liveVisible_) return;
  live_.update(state_.activeNotes(), prefs_.middleC3, state_.ccValues(), state_.stats());
  // The view asks for the lines it shows, so a poll formats at most a
  // screen of them however many parameters there are.
  const ParamTracker& tracker = state_.parameters();
  if (paramKeys_ != tracker.keyRevision()) {
    paramKeys_ = tracker.keyRevision();
    paramIds_ = tracker.ids();
  }
  live_.parameters().setEntries(
      paramIds_.size(), tracker.revision() * 2 + (prefs_.programFromOne ? 1 : 0),
      [this](std::size_t i) {
        static constexpr std::string_view kKindKeys[] = {"rpn", "nrpn", "cc14", "program", "mtc"};
        // The ids stay as given until the next update (a reset meanwhile
        // leaves their values empty).
        const ParamId& id = paramIds_.at(i);
        const ParamTracker::Latest* latest = state_.parameters().find(id);
        const ParamReading reading{id, latest ? latest->value : ParamValue{}};
        // The time of a port has no channel.
        const bool timecode = id.kind == ParamKind::timecode;
        return ParamView::Entry{
            timecode ? fmt::format("param-{}-mtc", state_.sourceId(id.port))
                     : fmt::format("param-{}-{}-{}-{}", state_.sourceId(id.port), id.channel + 1,
                                   kKindKeys[static_cast<std::size_t>(id.kind)], id.number),
            state_.resolveName(std::string_view(state_.sourceId(id.port))),
            timecode ? -1 : static_cast<int>(id.channel), paramText(reading, prefs_.programFromOne)};
      });
}

void MonitorPanel::refreshLiveSoon() {
  if (liveTimer_.connected()) return;  // the waiting update shows this too
  const auto now = std::chrono::steady_clock::now();
  if (!lastLive_ || now - *lastLive_ >= kLivePeriod) {
    refreshLiveNow();
    return;
  }
  liveTimer_ = lifetime_.after(
      std::chrono::ceil<std::chrono::milliseconds>(*lastLive_ + kLivePeriod - now), [this] {
        liveTimer_.disconnect();
        refreshLiveNow();
      });
}

void MonitorPanel::refreshLiveNow() {
  liveTimer_.disconnect();
  lastLive_ = std::chrono::steady_clock::now();
  refreshLive();
  refreshStatus();
}

void MonitorPanel::filterChanged() {
  // Without an active filter every row is shown and the model asks nothing.
  if (filter_.hasActiveFilters())
    model_.setFilter(
        [this](const MonitorRow&, std::size_t position) { return filter_.isShownAt(position); });
  else
    model_.setFilter({});
  // The count of shown rows follows the user's change at once.
  refreshStatus();
}

void MonitorPanel::find() {
  context_.reveal();
  filterBar_.focusSearch();
}

// ---- Status line and hints ----------------------------------------------------------

std::string MonitorPanel::statusText() const {
  const AppLocalizations& t = l10n(*this);
  // Feedback first: the failure of a second file must show over the first.
  if (feedback_) return *feedback_;
  if (loading_) return t.monitorOpening(loadingName_);
  if (loadedFile_)
    return t.monitorViewingFile(*loadedFile_, static_cast<std::int64_t>(state_.events().size()));
  const auto& stats = state_.stats();
  if (!stats) return t.monitorWaiting();
  std::string text = t.monitorStats(stats->total, stats->dropped, stats->activeNotes);
  if (auto bpm = state_.tempo(std::chrono::steady_clock::now()))
    text += fmt::format(" · ♩ {:.1f} BPM", *bpm);
  if (filter_.hasActiveFilters())
    text += t.monitorStatsFiltered(static_cast<std::int64_t>(model_.size()),
                                   static_cast<std::int64_t>(state_.events().size()));
  if (state_.missed() > 0) text += t.monitorMissed(state_.missed());
  return text;
}

void MonitorPanel::refreshStatus() {
  // Every poll asks; the line is drawn again only when its text or look
  // changes, and never lays the header out again.
  const std::string text = statusText();
  // A file shown: its name in front, with a document icon, in the status's
  // place.
  const bool file = loadedFile_.has_value() && !feedback_ && !loading_;
  fileIcon_->set_visible(file);
  fileLabel_->set_visible(file);
  status_->set_visible(!file);
  openProgress_->set_visible(loading_ != nullptr);
  cancelOpen_->set_visible(loading_ != nullptr);
  if (file) {
    if (fileLabel_->get_text().raw() != text) fileLabel_->set_text(text);
    return;
  }
  status_->setText(text);
  // Feedback stands out in the accent colour, bold.
  status_->setAccent(feedback_.has_value());
  // A tempo readout goes once its clocks stop: while one is shown, the line
  // looks again now and then (the timer ends with the readout).
  if (!tempoTimer_.connected() && state_.tempo(std::chrono::steady_clock::now()))
    tempoTimer_ = lifetime_.after(kTempoRecheck, [this] {
      tempoTimer_.disconnect();  // ends now, so the look below may start the next
      refreshStatus();
    });
}

void MonitorPanel::refreshEmptyHint() {
  const AppLocalizations& t = l10n(*this);
  const bool empty = model_.size() == 0;
  if (empty) {
    emptyHint_.setText(state_.events().empty()
                           ? t.monitorNoEvents()
                           : t.monitorNoEventsFiltered(
                                 static_cast<std::int64_t>(state_.events().size())));
  }
  emptyHint_.set_visible(empty);
  if (empty) emptyHint_.show_all();
}

void MonitorPanel::showFeedback(const std::string& text) {
  feedbackTimer_.disconnect();
  feedback_ = text;
  refreshStatus();
  feedbackTimer_ = lifetime_.after(std::chrono::milliseconds(kFeedbackMs), [this] {
    feedback_.reset();
    refreshStatus();
  });
}

// ---- Actions and the context menu -------------------------------------------------

void MonitorPanel::buildActions() {
  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("save-log", [this] {
    context_.reveal();
    detach(save(SaveFormat::log));
  });
  actions_->add_action("save-csv", [this] {
    context_.reveal();
    detach(save(SaveFormat::csv));
  });
  actions_->add_action("open-log", [this] {
    context_.reveal();
    detach(open());
  });
  actions_->add_action("record", [this] {
    context_.reveal();
    detach(toggleRecording());
  });
  actions_->add_action("find", [this] { find(); });
  actions_->add_action("clear", [this] {
    context_.reveal();
    clearAll();
  });
  copyAction_ = actions_->add_action("copy", [this] { copySelected(); });
  refreshCopyEnabled();
  context_.actions.install("monitor", actions_, monitorAccels());
}

void MonitorPanel::refreshCopyEnabled() {
  // Copy works while the Monitor is shown and an event is selected; else
  // the key is left to whatever else wants it.
  if (copyAction_) copyAction_->set_enabled(mapped_ && state_.selectedEvent() != nullptr);
}

void MonitorPanel::on_map() {
  Gtk::Box::on_map();
  mapped_ = true;
  refreshCopyEnabled();
}

void MonitorPanel::on_unmap() {
  mapped_ = false;
  refreshCopyEnabled();
  Gtk::Box::on_unmap();
}

void MonitorPanel::buildContextMenu(const AppLocalizations& t) {
  if (menuCopy_.get_parent() == nullptr) {
    contextMenu_.set_name("monitor-context-menu");
    menuCopy_.set_name("menu-copy");
    menuCopyHex_.set_name("menu-copy-hex");
    menuSaveSysex_.set_name("menu-save-syx");
    contextMenu_.append(menuCopy_);
    contextMenu_.append(menuCopyHex_);
    contextMenu_.append(menuSaveSysex_);
    menuZeroVelocityOff_.set_name("menu-zero-velocity-off");
    contextMenu_.append(menuSeparator_);
    contextMenu_.append(menuZeroVelocityOff_);
    contextMenu_.attach_to_widget(list_);
    menuZeroVelocityOff_.signal_toggled().connect([this] {
      const bool on = menuZeroVelocityOff_.get_active();
      if (on == context_.preferences.current().monitor.zeroVelocityAsNoteOff) return;
      detach(context_.preferences.setMonitor(
          context_.preferences.current().monitor.copyWith({.zeroVelocityAsNoteOff = on})));
    });
    menuCopy_.signal_activate().connect([this] { copySelected(); });
    menuCopyHex_.signal_activate().connect([this] {
      if (const MonitorRow* row = state_.selectedEvent()) copy(state_.hex(*row));
    });
    menuSaveSysex_.signal_activate().connect([this] {
      if (const MonitorRow* row = state_.selectedEvent()) detach(saveSysex(row->id));
    });
    contextMenu_.show_all();
  }
  menuCopy_.set_label(t.monitorCopy());
  menuCopyHex_.set_label(t.monitorCopyHex());
  menuSaveSysex_.set_label(t.monitorSaveSysex());
  menuZeroVelocityOff_.set_label(t.prefsZeroVelocityOff());
  menuZeroVelocityOff_.set_tooltip_text(t.prefsZeroVelocityOffTooltip());
}

void MonitorPanel::openContextMenu(const GdkEventButton* event) {
  const MonitorRow* row = state_.selectedEvent();
  if (!row) return;
  menuSaveSysex_.set_visible(row->type == EventKind::sysex);
  menuZeroVelocityOff_.set_active(prefs_.zeroVelocityAsNoteOff);
  contextMenu_.popup_at_pointer(reinterpret_cast<const GdkEvent*>(event));
}

void MonitorPanel::copy(const std::string& text) {
  Gtk::Clipboard::get()->set_text(text);
  showFeedback(l10n(*this).monitorCopied());
}

void MonitorPanel::copySelected() {
  if (const MonitorRow* row = state_.selectedEvent()) copy(state_.eventLine(*row));
}

Task<void> MonitorPanel::saveSysex(std::uint64_t rowId) {
  AliveToken alive = lifetime_.token();
  const MonitorRow* row = state_.findRow(rowId);
  if (!row) co_return;
  const std::int64_t seq = row->seq;
  std::string name(sysexManufacturer(MidiBytes(row->bytes)).value_or("SysEx"));
  std::replace(name.begin(), name.end(), ' ', '_');
  std::vector<std::uint8_t> bytes = row->bytes;
  std::optional<std::string> saved;
  std::string error;
  try {
    saved = co_await context_.files.saveBytes(std::move(bytes), "syx",
                                              name + "-" + std::to_string(seq) + ".syx",
                                              l10n(*this).dialogSaveSysex());
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!alive) co_return;
  showSaveResult(error, saved);
}

void MonitorPanel::showSaveResult(const std::string& error,
                                  const std::optional<std::string>& saved) {
  if (!error.empty())
    showFeedback(l10n(*this).monitorSaveFailed(error));
  else if (saved)
    showFeedback(l10n(*this).monitorSaved(*saved));
}

// ---- Clear ---------------------------------------------------------------------------

void MonitorPanel::clearAll() {
  feedbackTimer_.disconnect();
  feedback_.reset();
  state_.clearAll();
  // What was fetched before the Clear and not shown yet only moves the
  // position on.
  showFetched();
  // The emptied counts and views show at once, not at the next turn.
  refreshLiveNow();
  detach(clearEngine());
}

Task<void> MonitorPanel::clearEngine() {
  AliveToken alive = lifetime_.token();
  try {
    co_await client_.clearEvents();
  } catch (...) {
    // The list is cleared anyway.
    if (alive)
      AppLog::instance().add("monitor", "clearEvents failed: " +
                                            describeFailure(std::current_exception()));
  }
  if (!alive) co_return;
  state_.clearFinished();
}

// ---- The poll --------------------------------------------------------------------------

void MonitorPanel::noteFailure(const std::string& operation, const std::string& text) {
  if (!failing_.insert(operation).second) return;
  AppLog::instance().add("monitor", operation + " failed: " + text);
}

void MonitorPanel::noteSuccess(const std::string& operation) {
  failing_.erase(operation);
}

void MonitorPanel::requestPoll() {
  if (polling_) {
    pollAgain_ = true;
    return;
  }
  if (paceTimer_.connected()) return;  // the waiting poll reads this too
  const auto now = std::chrono::steady_clock::now();
  if (lastPollStart_ && now - *lastPollStart_ < kFramePeriod) {
    // A one-shot timer that exists only while a notice waits for its frame:
    // a stream of notices is read at most at the display's pace.
    paceTimer_ = lifetime_.after(
        std::chrono::ceil<std::chrono::milliseconds>(*lastPollStart_ + kFramePeriod - now),
        [this] { detach(poll()); });
    return;
  }
  detach(poll());
}

Task<void> MonitorPanel::poll() {
  if (polling_) co_return;
  polling_ = true;
  paceTimer_.disconnect();
  lastPollStart_ = std::chrono::steady_clock::now();
  AliveToken alive = lifetime_.token();
  MonitorState::PollResult result;
  result.generation = state_.generation();

  // Each call stands on its own: a failing one leaves its part out and the
  // rest of the poll is applied all the same. The calls that do not depend
  // on each other are in flight together (the engine answers these reads at
  // once while it is free, and otherwise hands them to its workers together
  // rather than one round trip per call): the routes with the first window
  // of events, the statistics with the held notes once the events are read,
  // so that the counts cover every event shown.
  Task<std::vector<RouteInfo>> routesCall = client_.listRoutes();

  // Events: ask again while a full batch came back, so that a fast stream
  // is read to its end at every tick instead of falling behind. Sequence
  // numbers run without holes, so the windows after a full batch (since,
  // since + 50, since + 100, …) are asked for ahead, several in flight at
  // once, instead of one round trip after another.
  // Polls fetched and not shown yet have moved the position on.
  std::int64_t since = state_.lastSeq();
  for (const MonitorState::FetchedPoll& f : fetched_)
    if (!f.result.events.empty()) since = std::max(since, f.result.events.back().seq);
  EventWindows windows(since);
  windows.issue(client_);
  bool caughtUp = false;
  bool failed = false;
  while (!windows.empty()) {
    std::int64_t base = windows.frontBase();
    Task<std::vector<RecordedEvent>> call = windows.take();
    std::vector<RecordedEvent> batch;
    std::optional<std::string> failure;
    try {
      batch = co_await call;
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    // Once caught up or failed (or closed), the windows still in flight are
    // awaited and what they bring is left for the next tick.
    if (!alive || caughtUp || failed) continue;
    if (failure) {
      noteFailure("lastEvents", *failure);
      failed = true;
      continue;
    }
    noteSuccess("lastEvents");
    // A window only counts while it starts at or before what was received:
    // then it holds every event after it (up to its limit), and gaps in it
    // are real. A window past that (the one before came back short) is left
    // for the next tick.
    if (base > since) {
      caughtUp = true;
      continue;
    }
    const bool full = batch.size() >= kBatchLimit;
    for (RecordedEvent& e : batch) {
      if (e.seq <= since) continue;  // read already through an earlier window
      since = e.seq;
      result.events.push_back(std::move(e));
    }
    if (!full) {
      caughtUp = true;
      continue;
    }
    windows.refill(client_, since);
  }
  // Events left unread (the rounds ran out): the next poll goes on from
  // there as soon as the pace allows. A failed read is tried again shortly,
  // by a one-shot timer that exists only while that read is pending.
  if (alive && !caughtUp && !failed) pollAgain_ = true;
  if (alive && failed && !retryTimer_.connected())
    retryTimer_ = lifetime_.after(kRetryPeriod, [this] { requestPoll(); });
  try {
    result.routes = co_await routesCall;
    if (alive) noteSuccess("listRoutes");
  } catch (...) {
    if (alive) noteFailure("listRoutes", describeFailure(std::current_exception()));
  }
  if (!alive) co_return;

  if (!result.events.empty()) {
    std::set<std::string> ids;
    for (const auto& e : result.events) {
      ids.insert(e.source);
      ids.insert(e.destination);
    }
    detach(maybeReloadPortNames(std::move(ids)));
  }

  Task<EngineStats> statsCall = client_.stats();
  Task<std::vector<ActiveNote>> notesCall = client_.activeNotes();
  try {
    result.stats = co_await statsCall;
    if (alive) noteSuccess("stats");
  } catch (...) {
    if (alive) noteFailure("stats", describeFailure(std::current_exception()));
  }
  try {
    result.notes = co_await notesCall;
    if (alive) noteSuccess("activeNotes");
  } catch (...) {
    if (alive) noteFailure("activeNotes", describeFailure(std::current_exception()));
  }
  if (!alive) co_return;

  const ShowPace::Clock::time_point now = ShowPace::Clock::now();
  pace_.fetched(result.events.size(), now);
  const LocalDateTime arrivedAt = LocalDateTime::now();
  record(result.events, arrivedAt);
  fetched_.push_back(MonitorState::FetchedPoll{std::move(result), arrivedAt});
  polling_ = false;
  if (std::exchange(pollAgain_, false)) requestPoll();
  const std::chrono::milliseconds wait = pace_.wait(now);
  if (wait.count() == 0)
    showFetched();
  else if (!showTimer_.connected())
    showTimer_ = lifetime_.after(wait, [this] { showFetched(); });
}

void MonitorPanel::showFetched() {
  showTimer_.disconnect();
  if (fetched_.empty()) return;
  pace_.shown(ShowPace::Clock::now());
  std::vector<MonitorState::FetchedPoll> polls = std::move(fetched_);
  fetched_.clear();
  state_.applyPolls(std::move(polls));
}

Task<void> MonitorPanel::loadPortNames() {
  AliveToken alive = lifetime_.token();
  try {
    auto inputs = co_await client_.listInputs();
    if (!alive) co_return;
    auto outputs = co_await client_.listOutputs();
    if (!alive) co_return;
    state_.setPortNames(inputs, outputs);
    noteSuccess("port lists");
  } catch (...) {
    // Rows show the raw port ids meanwhile.
    if (alive) noteFailure("port lists", describeFailure(std::current_exception()));
  }
}

Task<void> MonitorPanel::maybeReloadPortNames(std::set<std::string> ids) {
  if (state_.takeUntriedPortIds(ids).empty()) co_return;
  co_await reloadPortNames(false);
}

Task<void> MonitorPanel::reloadPortNames(bool portsChanged) {
  // One listing at a time; a change of ports meanwhile lists once more (ids
  // not named yet are named by the listing under way).
  if (state_.reloadingNames()) {
    namesAgain_ = namesAgain_ || portsChanged;
    co_return;
  }
  AliveToken alive = lifetime_.token();
  state_.setReloadingNames(true);
  do {
    namesAgain_ = false;
    co_await loadPortNames();
    if (!alive) co_return;
  } while (namesAgain_);
  state_.forgetNamedTriedIds();
  state_.setReloadingNames(false);
}

// ---- Detail pane ---------------------------------------------------------------

void MonitorPanel::buildDetail() {
  detailSlot_.pack_start(detailDivider_, Gtk::PACK_SHRINK);
  detail_.set_name("event-detail");
  bindMargins(detail_, 12, 6, 8, 8);
  bindSpacing(detail_, 4);
  bindSpacing(detailRow_, 8);
  detailDot_.set_valign(Gtk::ALIGN_CENTER);
  detailRow_.pack_start(detailDot_, Gtk::PACK_SHRINK);
  detailTitle_.set_xalign(0);
  detailTitle_.set_ellipsize(Pango::ELLIPSIZE_END);
  applyTextStyle(detailTitle_, TextStyle::titleSmall);
  detailRow_.pack_start(detailTitle_, Gtk::PACK_SHRINK);
  detailMeta_.set_xalign(0);
  detailMeta_.set_ellipsize(Pango::ELLIPSIZE_END);
  detailMeta_.get_style_context()->add_class("qvr-muted");
  detailRow_.pack_start(detailMeta_, Gtk::PACK_EXPAND_WIDGET);
  detailCopy_.set_name("detail-copy");
  detailCopy_.signal_clicked().connect([this] { copySelected(); });
  detailSaveSysex_.set_name("detail-save-syx");
  detailSaveSysex_.set_no_show_all(true);
  detailSaveSysex_.signal_clicked().connect([this] {
    if (const MonitorRow* row = state_.selectedEvent()) detach(saveSysex(row->id));
  });
  detailClose_.set_name("detail-close");
  detailClose_.get_style_context()->add_class("qvr-icon-button");
  detailClose_.add(detailCloseIcon_);
  detailClose_.signal_clicked().connect([this] { state_.select(std::nullopt); });
  for (Gtk::Button* b : {&detailCopy_, &detailSaveSysex_, &detailClose_}) {
    b->set_valign(Gtk::ALIGN_CENTER);
    detailRow_.pack_start(*b, Gtk::PACK_SHRINK);
  }
  detail_.pack_start(detailRow_, Gtk::PACK_SHRINK);
  detailHistory_.set_name("detail-history");
  detailHistory_.set_xalign(0);
  detailHistory_.set_line_wrap(true);
  detailHistory_.set_selectable(true);
  detailHistory_.get_style_context()->add_class("qvr-muted");
  detailHistory_.set_no_show_all(true);
  detail_.pack_start(detailHistory_, Gtk::PACK_SHRINK);
  detailHex_.set_name("detail-hex");
  detailHex_.set_selectable(true);
  detailHex_.set_xalign(0);
  detailHex_.set_yalign(0);
  detailHex_.get_style_context()->add_class("qvr-mono");
  detailScroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  detailScroll_.set_propagate_natural_height(true);
  detailScroll_.add(detailHex_);
  onThemeChanged(detailScroll_, [this] { detailScroll_.set_max_content_height(Theme::get().px(120)); });
  detail_.pack_start(detailScroll_, Gtk::PACK_SHRINK);
  detailSlot_.pack_start(detail_, Gtk::PACK_SHRINK);
  detailDivider_.show();
  detail_.show_all();
  // Shown only while an event of the list is selected.
  detailSlot_.set_no_show_all(true);
}

void MonitorPanel::refreshDetail() {
  const MonitorRow* row = state_.selectedEvent();
  if (!row) {
    detailSlot_.hide();
    return;
  }
  const AppLocalizations& t = l10n(*this);
  detailDot_.set(EventColors::of(row->kind()), true);
  detailTitle_.set_text(state_.label(*row) + "  " + state_.details(*row));
  std::vector<std::string> meta;
  if (std::string time = MonitorState::fullTime(*row); !time.empty()) {
    meta.push_back(std::move(time));
    // Since the previous event of the same port, as the engine measured it.
    meta.push_back(fmt::format("\u0394 {:.3f} ms", row->deltaMs));
  }
  std::string route = state_.sourceName(*row);
  if (!state_.destination(*row).empty()) route += " → " + state_.destination(*row);
  meta.push_back(std::move(route));
  if (row->channel) meta.push_back(t.monitorChannelTooltip(*row->channel + 1));
  meta.push_back("#" + std::to_string(row->seq));
  std::string line;
  for (const auto& part : meta) line += (line.empty() ? "" : " · ") + part;
  detailMeta_.set_text(line);
  detailSaveSysex_.set_visible(row->type == EventKind::sysex);
  detailHex_.set_text(hexDump(MidiBytes(row->bytes)));
  // The values the row's parameter took, oldest first, this row's marked.
  const auto history = state_.parameterHistory(*row);
  if (history.empty()) {
    detailHistory_.hide();
  } else {
    std::string text = t.monitorParameterHistory() + ":";
    for (const auto& entry : history) {
      text += (entry.covers(row->seq) ? "\n▸ " : "\n  ") +
              paramValueText(ParamReading{row->param->id, entry.value}, prefs_.programFromOne) +
              " (#" + std::to_string(entry.seq) + ")";
    }
    detailHistory_.set_text(text);
    detailHistory_.show();
  }
  detailSlot_.show();
}

// ---- Standard MIDI file ------------------------------------------------------

namespace {

double millisOf(const LocalDateTime& t) {
  using namespace std::chrono;
  const sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                       std::chrono::day{static_cast<unsigned>(t.day)};
  const double seconds = static_cast<double>(day.time_since_epoch().count()) * 86400.0 +
                         t.hour * 3600.0 + t.minute * 60.0 + t.second;
  return seconds * 1000.0 + t.microsecond / 1000.0;
}

}  // namespace

// Times relative to the first saved event, oldest first. An event the
// engine timed is placed at its own time, to the microsecond (the file's
// tick is 0.52 ms). Rows of an opened file may share one time per poll (an
// older version saved them so): there an event that follows another of the
// same port is placed by its deltaMs after that one (the engine's own
// timing), the first of a port by its stored time, and an event with
// neither keeps the previous event's time. Times never go back.
std::vector<std::uint8_t> MonitorPanel::smfOf(const std::deque<MonitorRow>& newestFirst) {
  std::vector<SmfEvent> events;
  events.reserve(newestFirst.size());
  std::unordered_map<TextId, double> lastOfPort;
  std::optional<double> firstArrival;
  double previous = 0;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    const MonitorRow& row = *it;
    double t = previous;
    if (row.timeNs && row.arrivedAt) {
      const double at = millisOf(*row.arrivedAt);
      if (!firstArrival) firstArrival = at - previous;
      t = at - *firstArrival;
    } else if (auto port = lastOfPort.find(row.source);
               port != lastOfPort.end() && row.deltaMs > 0) {
      t = port->second + row.deltaMs;
    } else if (row.arrivedAt) {
      const double at = millisOf(*row.arrivedAt);
      if (!firstArrival) firstArrival = at - previous;
      t = at - *firstArrival;
    }
    t = std::max(t, previous);
    previous = t;
    lastOfPort[row.source] = t;
    events.push_back(SmfEvent{t, row.bytes});
  }
  return standardMidiFile(events);
}

// ---- Toolbar ----------------------------------------------------------------------

void MonitorPanel::buildToolbar() {
  statusBox_ = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL);
  statusBox_->set_spacing(Theme::get().px(6));
  fileIcon_ = Gtk::manage(new Icon("document", 14));
  fileIcon_->setTone(Icon::Tone::accent);
  fileLabel_ = Gtk::manage(new Gtk::Label());
  fileLabel_->set_name("loaded-file");
  fileLabel_->set_ellipsize(Pango::ELLIPSIZE_END);
  fileLabel_->set_xalign(0);
  fileLabel_->get_style_context()->add_class("qvr-accent-text");
  Pango::AttrList bold;
  auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
  bold.insert(weight);
  fileLabel_->set_attributes(bold);
  status_ = Gtk::manage(new StatusLine());
  status_->set_name("monitor-status");
  statusBox_->pack_start(*fileIcon_, Gtk::PACK_SHRINK);
  statusBox_->pack_start(*fileLabel_, Gtk::PACK_EXPAND_WIDGET);
  statusBox_->pack_start(*status_, Gtk::PACK_EXPAND_WIDGET);
  fileIcon_->set_no_show_all(true);
  fileLabel_->set_no_show_all(true);
  openProgress_ = Gtk::manage(new Gtk::ProgressBar());
  openProgress_->set_name("open-progress");
  openProgress_->set_valign(Gtk::ALIGN_CENTER);
  openProgress_->set_size_request(Theme::get().px(120), -1);
  openProgress_->set_no_show_all(true);
  cancelOpen_ = Gtk::manage(new Gtk::Button());
  cancelOpen_->set_name("open-cancel");
  cancelOpen_->set_valign(Gtk::ALIGN_CENTER);
  cancelOpen_->set_no_show_all(true);
  cancelOpen_->signal_clicked().connect([this] { cancelOpen(); });
  statusBox_->pack_start(*openProgress_, Gtk::PACK_SHRINK);
  statusBox_->pack_start(*cancelOpen_, Gtk::PACK_SHRINK);

  // Save (a menu of formats) and Open, as icon buttons.
  saveButton_ = Gtk::manage(new Gtk::MenuButton());
  saveButton_->set_name("save-button");
  saveButton_->get_style_context()->add_class("qvr-icon-button");
  saveButton_->add(*Gtk::manage(new Icon("save", 18)));
  saveLog_.set_name("save-midilog");
  saveCsv_.set_name("save-csv");
  saveMenu_.append(saveLog_);
  saveMenu_.append(saveCsv_);
  saveMid_.set_name("save-mid");
  saveMenu_.append(saveMid_);
  saveMid_.signal_activate().connect([this] { detach(save(SaveFormat::smf)); });
  saveMenu_.show_all();
  saveButton_->set_popup(saveMenu_);
  saveLog_.signal_activate().connect([this] { detach(save(SaveFormat::log)); });
  saveCsv_.signal_activate().connect([this] { detach(save(SaveFormat::csv)); });
  openButton_ = Gtk::manage(new Gtk::Button());
  openButton_->set_name("open-button");
  openButton_->get_style_context()->add_class("qvr-icon-button");
  openButton_->add(*Gtk::manage(new Icon("open", 18)));
  openButton_->signal_clicked().connect([this] { detach(open()); });

  freeze_ = Gtk::manage(new HeaderAction("pause", "", [this] { toggleFreeze(); }, "",
                                         "freeze-button"));
  // The amber of a frozen list comes with the shared warning colour; the
  // weight is this button's own.
  auto frozenLook = Gtk::CssProvider::create();
  try {
    frozenLook->load_from_data("button.qvr-warning-text { font-weight: bold; }");
  } catch (const Glib::Error&) {
  }
  freeze_->get_style_context()->add_provider(frozenLook,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  closeFile_ =
      Gtk::manage(new HeaderAction("close", "", [this] { closeFile(); }, "", "close-file"));
  closeFile_->set_no_show_all(true);
  panic_ = Gtk::manage(new HeaderAction("warning", "", [this] { detach(panic()); }, "",
                                        "panic-button", HeaderActionStyle::danger));
  clear_ =
      Gtk::manage(new HeaderAction("delete", "", [this] { clearAll(); }, "", "clear-button"));
  // Record to file: a check item of the Save menu, and beside the status
  // line the file's name, size and events written while it records.
  recordItem_.set_name("save-record");
  saveMenu_.append(recordSeparator_);
  saveMenu_.append(recordItem_);
  saveMenu_.show_all();
  recordItem_.signal_toggled().connect([this] {
    if (!settingRecordItem_) detach(toggleRecording());
  });
  recordLabel_ = Gtk::manage(new Gtk::Label());
  recordLabel_->set_name("record-status");
  recordLabel_->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  recordLabel_->set_max_width_chars(48);
  recordLabel_->get_style_context()->add_class("qvr-accent-text");
  recordLabel_->set_no_show_all(true);
  statusBox_->pack_end(*recordLabel_, Gtk::PACK_SHRINK);
  header_ = Gtk::manage(new PanelHeader("", "", statusBox_, {saveButton_, openButton_},
                                        {freeze_, closeFile_, panic_, clear_}, 860));
}

void MonitorPanel::retranslateToolbar(const AppLocalizations& t) {
  saveButton_->set_tooltip_text(withShortcut(t.monitorSaveTooltip(), monitorAccels(), "save-log"));
  saveButton_->get_accessible()->set_name(t.monitorSaveTooltip());
  saveLog_.set_label(t.monitorSaveLog());
  saveCsv_.set_label(t.monitorSaveCsv());
  saveMid_.set_label(t.monitorSaveMid());
  cancelOpen_->set_label(t.monitorOpenCancel());
  openButton_->set_tooltip_text(withShortcut(t.monitorOpenTooltip(), monitorAccels(), "open-log"));
  openButton_->get_accessible()->set_name(t.monitorOpenTooltip());
  closeFile_->setLabel(t.monitorCloseFile());
  closeFile_->set_tooltip_text(t.monitorCloseFileTooltip());
  panic_->setLabel(t.monitorPanic());
  panic_->set_tooltip_text(t.monitorPanicTooltip());
  clear_->setLabel(t.monitorClear());
  clear_->set_tooltip_text(withShortcut(t.monitorClearTooltip(), monitorAccels(), "clear"));
  refreshToolbar();
  refreshRecording();
}

void MonitorPanel::refreshRecording() {
  const AppLocalizations& t = l10n(*this);
  const bool on = recording_.active();
  // The check mark follows the recording (a cancelled chooser leaves it off).
  settingRecordItem_ = true;
  recordItem_.set_active(on);
  settingRecordItem_ = false;
  recordItem_.set_label(t.monitorRecord());
  recordItem_.set_tooltip_text(on ? t.monitorRecordStopTooltip() : t.monitorRecordTooltip());
  recordLabel_->set_visible(on);
  if (on) {
    gchar* size = g_format_size(recording_.size());
    recordLabel_->set_text(t.monitorRecording(recording_.fileName(), size,
                                              static_cast<std::int64_t>(recording_.events())));
    g_free(size);
  }
}

void MonitorPanel::record(const std::vector<RecordedEvent>& events,
                          const LocalDateTime& arrivedAt) {
  if (!recording_.active() || events.empty()) return;
  const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  try {
    recording_.write(events, arrivedAt, micros,
                     [this](const std::string& id) { return state_.resolveName(id); });
  } catch (const CaptureFileError& e) {
    AppLog::instance().add("monitor", std::string("recording stopped: ") + e.what());
    showFeedback(l10n(*this).monitorRecordFailed(e.what()));
  }
  refreshRecording();
}

Task<void> MonitorPanel::toggleRecording() {
  AliveToken alive = lifetime_.token();
  const AppLocalizations& t = l10n(*this);
  if (recording_.active()) {
    const std::string name = recording_.fileName();
    const auto count = static_cast<std::int64_t>(recording_.events());
    std::string error;
    try {
      recording_.stop();
    } catch (const CaptureFileError& e) {
      error = e.what();
    }
    AppLog::instance().add("monitor", "recording stopped: " + name);
    showFeedback(error.empty() ? t.monitorRecordStopped(count, name) : t.monitorRecordFailed(error));
    refreshRecording();
    co_return;
  }
  if (choosingRecordFile_) co_return;
  choosingRecordFile_ = true;
  // "MIDI Velmora 2025-03-14 09-05.jsonl", like a saved list.
  std::string stamp = isoDateTime(LocalDateTime::now()).substr(0, 16);
  std::replace(stamp.begin(), stamp.end(), 'T', ' ');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::vector<FileTypeFilter> filters = {{t.monitorRecordJsonl(), {"jsonl"}},
                                         {t.monitorSaveCsv(), {"csv"}}};
  std::optional<std::string> path;
  std::string error;
  try {
    path = co_await context_.files.chooseSavePath(std::move(filters),
                                                  "MIDI Velmora " + stamp + ".jsonl",
                                                  t.monitorRecord());
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!alive) co_return;
  choosingRecordFile_ = false;
  if (path && error.empty()) {
    try {
      recording_.start(*path);
      AppLog::instance().add("monitor", "recording to " + recording_.fileName());
    } catch (const CaptureFileError& e) {
      error = e.what();
    }
  }
  if (!error.empty()) showFeedback(t.monitorRecordFailed(error));
  refreshRecording();
}

void MonitorPanel::refreshToolbar() {
  const AppLocalizations& t = l10n(*this);
  const bool file = loadedFile_.has_value();
  freeze_->set_visible(!file);
  closeFile_->set_visible(file);
  const bool frozen = state_.frozen();
  freeze_->setIcon(frozen ? "play" : "pause");
  freeze_->setLabel(frozen ? t.monitorUnfreeze() : t.monitorFreeze());
  freeze_->set_tooltip_text(frozen ? t.monitorResumeTooltip() : t.monitorFreezeTooltip());
  freeze_->get_accessible()->set_name(frozen ? t.monitorUnfreeze() : t.monitorFreeze());
  // Frozen: the button reads "Unfreeze" in amber bold.
  auto ctx = freeze_->get_style_context();
  if (frozen)
    ctx->add_class("qvr-warning-text");
  else
    ctx->remove_class("qvr-warning-text");
  refreshStatus();
}

void MonitorPanel::toggleFreeze() {
  if (loadedFile_) return;
  state_.setFrozen(!state_.frozen());
  refreshToolbar();
}

void MonitorPanel::closeFile() {
  if (!loadedFile_) return;
  loadedFile_.reset();
  std::deque<MonitorRow> live = liveBackup_ ? std::move(*liveBackup_) : std::deque<MonitorRow>{};
  liveBackup_.reset();
  disposeRows(state_.replaceEvents(std::move(live)));
  // What arrived while the file was shown goes on top.
  state_.setFrozen(false);
  state_.trimEvents();
  refreshToolbar();
}

Task<void> MonitorPanel::panic() {
  AliveToken alive = lifetime_.token();
  // A failure is not caught here: it goes to the application's handler.
  const std::int64_t count = co_await client_.panic();
  if (!alive) co_return;
  showFeedback(l10n(*this).monitorPanicSent(count));
}

Task<void> MonitorPanel::save(SaveFormat format) {
  AliveToken alive = lifetime_.token();
  const AppLocalizations& t = l10n(*this);
  if (state_.events().empty()) {
    showFeedback(t.monitorNothingToSave());
    co_return;
  }
  const bool csv = format == SaveFormat::csv;
  const std::string extension =
      format == SaveFormat::smf ? "mid" : csv ? "csv" : "midilog";
  std::optional<std::string> saved;
  std::string error;
  try {
    MidiLog log;
    log.events.reserve(state_.events().size());
    for (const MonitorRow& row : state_.events()) {
      LoggedEvent logged;
      logged.event = state_.toRecordedEvent(row);
      logged.event.source = state_.sourceName(row);
      logged.time = row.arrivedAt;
      log.events.push_back(std::move(logged));
    }
    log.savedAt = LocalDateTime::now();
    log.appVersion = std::string(kAppVersion);
    // "MIDI Velmora 2025-03-14 09-05.midilog"
    std::string stamp = isoDateTime(log.savedAt).substr(0, 16);
    std::replace(stamp.begin(), stamp.end(), 'T', ' ');
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    const std::string name = "MIDI Velmora " + stamp + "." + extension;
    // The contents are made before the awaits: no temporaries of a
    // conditional live across a suspension.
    if (format == SaveFormat::smf) {
      std::vector<std::uint8_t> bytes = smfOf(state_.events());
      saved = co_await context_.files.saveBytes(std::move(bytes), extension, name,
                                                t.dialogExportSmf());
    } else {
      std::string content;
      if (csv)
        content = log.toCsv();
      else
        content = log.toJsonString();
      saved = co_await context_.files.saveText(std::move(content), extension, name,
                                               t.dialogSaveCapture());
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!alive) co_return;
  showSaveResult(error, saved);
}

Task<void> MonitorPanel::open() {
  AliveToken alive = lifetime_.token();
  std::optional<ChosenFile> file;
  std::string error;
  try {
    std::vector<std::string> extensions;
    extensions.push_back(kLogExtension);
    file = co_await context_.files.chooseOpen(std::move(extensions),
                                              l10n(*this).dialogOpenCapture());
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!alive) co_return;
  if (!error.empty()) {
    showFeedback(l10n(*this).monitorOpenFailed(error));
    co_return;
  }
  if (!file) co_return;

  // One file at a time: a newer choice stops the one still being read.
  if (loading_) loading_->cancelled = true;
  auto load = std::make_shared<CaptureLoad>();
  loading_ = load;
  loadingName_ = file->name;
  feedbackTimer_.disconnect();
  feedback_.reset();
  openProgress_->set_fraction(0);
  refreshStatus();
  loadingTimer_.disconnect();
  loadingTimer_ = lifetime_.every(std::chrono::milliseconds(100), [this, load] {
    if (loading_ != load) return false;
    openProgress_->set_fraction(load->fraction());
    return true;
  });

  std::optional<MonitorState::ForeignRows> rows;
  try {
    auto read = [load, path = file->path, pool = state_.textPool()] {
      return readCaptureRows(path, *load, pool);
    };
    Task<std::optional<MonitorState::ForeignRows>> reading = runInThread(std::move(read));
    rows = co_await std::move(reading);
  } catch (const CaptureTooLarge& e) {
    error = l10n(*this).monitorFileTooLarge(file->name, byteSize(e.size()),
                                            byteSize(kMaxCaptureBytes));
  } catch (const MidiLogFormatError& e) {
    error = std::string("FormatException: ") + e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!alive || loading_ != load) co_return;  // gone, cancelled or replaced
  loading_.reset();
  loadingTimer_.disconnect();
  if (!error.empty()) {
    showFeedback(l10n(*this).monitorOpenFailed(error));
    co_return;
  }
  if (!rows) {
    refreshStatus();
    co_return;
  }
  // Values out of their ranges were dropped row by row; rows keep the
  // file's order, newest first, and the list shows them from the top.
  std::deque<MonitorRow> previous = state_.adoptEvents(std::move(*rows));
  if (!loadedFile_)
    liveBackup_ = std::move(previous);
  else
    disposeRows(std::move(previous));
  loadedFile_ = file->name;
  state_.setFrozen(true);
  if (auto adjustment = list_.get_vadjustment()) adjustment->set_value(0);
  refreshToolbar();
}

void MonitorPanel::cancelOpen() {
  if (!loading_) return;
  loading_->cancelled = true;
  loading_.reset();
  loadingTimer_.disconnect();
  refreshStatus();
}

Gtk::Widget* createMonitorPanel(const PanelContext& context) {
  return new MonitorPanel(context);
}

}  // namespace qvr::ui
