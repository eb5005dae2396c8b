#include "app/features/monitor/monitor_panel.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/core/preferences_controller.h"
#include "app/core/shortcuts.h"
#include "app/features/monitor/monitor_shortcuts.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {
// The top block (toolbar, filters, live section, column header) takes at
// most this share of the panel's height.
constexpr double kTopShare = 0.6;
constexpr int kFeedbackMs = 5000;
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
  pack_start(detail_, Gtk::PACK_SHRINK);
  show_all();
  refreshSlots();

  // ---- Behaviour.
  columnHeader_.signalResize().connect(
      [this](MonitorColumn c, double width) { setColumnWidth(c, width); });
  list_.signalContextMenu().connect([this](const GdkEventButton* e) { openContextMenu(e); });
  lifetime_.connect(detail_.signalCopy(), [this] { copySelected(); });
  lifetime_.connect(detail_.signalSaveSysex(),
                    [this](std::uint64_t rowId) { detach(saveSysex(rowId)); });
  lifetime_.connect(model_.signalChanged(), [this] {
    refreshEmptyHint();
    detail_.refresh(prefs_.programFromOne);
    refreshLiveSoon();
  });
  lifetime_.connect(state_.signalLiveData(), [this] { refreshLiveSoon(); });
  // A later message completed the value rows already shown read.
  lifetime_.connect(state_.signalRowsUpdated(), [this](const std::vector<std::int64_t>&) {
    list_.queue_draw();
    detail_.refresh(prefs_.programFromOne);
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
    detail_.refresh(prefs_.programFromOne);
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
    detail_.retranslate(t);
    detail_.refresh(prefs_.programFromOne);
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

Task<void> MonitorPanel::panic() {
  AliveToken alive = lifetime_.token();
  // A failure is not caught here: it goes to the application's handler.
  const std::int64_t count = co_await client_.panic();
  if (!alive) co_return;
  showFeedback(l10n(*this).monitorPanicSent(count));
}

Gtk::Widget* createMonitorPanel(const PanelContext& context) {
  return new MonitorPanel(context);
}

}  // namespace qvr::ui
