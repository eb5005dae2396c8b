/*
 * Lets the user write to support, send a report with log and settings, and choose the log level.
 * Button clicks and level choices start detached coroutines, each of which ends by putting a text
 * in the status line through setStatus(). Since a coroutine can outlast the tab, for instance when
 * the dialog rebuilds its pages, each takes a token from `lifetime_` at its start and tests it
 * after a wait before touching members. The level control follows the stored preferences through
 * refresh().
 */
#include "app/features/preferences/support_tab.h"

#include "app/core/app_log.h"
#include "app/core/port_timeline.h"
#include "app/widgets/form_group.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {
// Position in this array is the segment index of the log level control, so the order must match
// the segments listed in the constructor: index 2 is `extended` in both.
constexpr LogLevel kLevels[] = {LogLevel::off, LogLevel::on, LogLevel::extended};

int indexOf(LogLevel level) {
  for (int i = 0; i < 3; ++i)
    if (kLevels[i] == level) return i;
  // A level that is not in the table selects the middle segment, `on`, the same fallback as in
  // levelLabel() and levelHint().
  return 1;
}

}  // namespace

SupportTab::SupportTab(PreferencesController& preferences, UrlLauncher& urlLauncher,
                       SupportConfig config, AppLog& log, const AppLocalizations& texts)
    : preferences_(preferences),
      urlLauncher_(urlLauncher),
      config_(std::move(config)),
      log_(log),
      texts_(texts) {
  set_name("prefs-support");
  // Refers to the tab's own copy, not to the constructor's argument; the coroutines read the same
  // copy later.
  const AppLocalizations& t = texts_;

  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  bindMargins(*box, 12, 12, 12, 12);
  box->pack_start(*makeLabel(t.supportIntro(), TextStyle::bodySmall, true), Gtk::PACK_SHRINK);
  box->pack_start(*makeGap(10), Gtk::PACK_SHRINK);
  auto* buttons = Gtk::manage(new WrapRow(8));
  help_ = makeIconButton("support-help", "support-agent", t.supportHelp(), t.supportHelpTooltip());
  report_ = makeIconButton("support-report", "document", t.supportReport(),
                           t.supportReportTooltip(), "qvr-filled");
  // A click handler cannot wait, so the task is detached and reports its outcome through the
  // status line.
  help_->signal_clicked().connect([this] { detach(requestHelp()); });
  report_->signal_clicked().connect([this] { detach(sendReport()); });
  buttons->addChild(*help_);
  buttons->addChild(*report_);
  box->pack_start(*buttons, Gtk::PACK_SHRINK);
  statusGap_ = makeGap(8);
  box->pack_start(*statusGap_, Gtk::PACK_SHRINK);
  statusLabel_ = makeLabel({}, TextStyle::bodySmall, true);
  statusLabel_->set_name("support-status");
  statusLabel_->set_selectable(true);
  box->pack_start(*statusLabel_, Gtk::PACK_SHRINK);
  box->show_all();
  // Hidden only after box->show_all(), which would otherwise show them again. The no-show-all flag
  // then protects them from the show_all() the dialog runs on its content, while the plain show()
  // in setStatus() still works.
  for (Gtk::Widget* w : {statusGap_, static_cast<Gtk::Widget*>(statusLabel_)}) {
    w->hide();
    w->set_no_show_all(true);
  }
  add(new FormGroup(t.supportTitle(), nullptr, {box}));

  logLevel_ = Gtk::manage(new SegmentedControl("log-level",
                                               {{"log-level-off", t.supportLogOff(), {}},
                                                {"log-level-on", t.supportLogOn(), {}},
                                                {"log-level-extended", t.supportLogExtended(), {}}},
                                               t.supportLogLevelTooltip()));
  logLevel_->signalChosen().connect([this](int index) {
    if (index >= 0 && index < 3) detach(changeLogLevel(kLevels[index]));
  });
  // The hint given here is only an initial value; refresh() below sets the one for the stored
  // level.
  logLevelRow_ = new FormRow(t.supportLogLevel(), t.supportLogOnHint(), logLevel_);
  logLevelRow_->help().set_name("log-level-help");
  add(new FormGroup({}, nullptr, {logLevelRow_}));

  refresh();
  lifetime_.connect(preferences_.signalChanged(), [this] { refresh(); });
}

void SupportTab::refresh() {
  const LogLevel level = preferences_.current().logLevel;
  logLevel_->setSelected(indexOf(level));
  logLevelRow_->setHelp(levelHint(level));
}

Glib::ustring SupportTab::levelLabel(LogLevel level) const {
  switch (level) {
    case LogLevel::off:
      return texts_.supportLogOff();
    case LogLevel::extended:
      return texts_.supportLogExtended();
    // `on` leaves the switch to share the final return, which also covers a value outside the
    // enum.
    case LogLevel::on:
      break;
  }
  return texts_.supportLogOn();
}

Glib::ustring SupportTab::levelHint(LogLevel level) const {
  switch (level) {
    case LogLevel::off:
      return texts_.supportLogOffHint();
    case LogLevel::extended:
      return texts_.supportLogExtendedHint();
    case LogLevel::on:
      break;
  }
  return texts_.supportLogOnHint();
}

// From the first call on, status() holds a value and the line stays visible; later calls only
// replace the text.
void SupportTab::setStatus(const Glib::ustring& text) {
  status_ = text;
  statusLabel_->set_text(text);
  statusGap_->show();
  statusLabel_->show();
}

Task<void> SupportTab::requestHelp() {
  // Taken before the first suspension, while the tab surely exists. The token is a local of the
  // coroutine, so it can still be tested when `this` is gone.
  AliveToken alive = lifetime_.token();
  Glib::ustring status;
  try {
    // Every awaited task is a named local: GCC 12 mishandles temporaries
    // with destructors inside co_await expressions.
    Task<void> opening = urlLauncher_.openUrl(SupportReport(config_).helpMailtoUrl());
    co_await std::move(opening);
    if (!alive) co_return;
    status = texts_.supportHelpOpened();
  } catch (const std::exception& e) {
    // The failure path needs the same test, because the exception may also arrive after the tab
    // was destroyed, and `texts_` is a member.
    if (!alive) co_return;
    status = texts_.supportContactUnavailable(e.what());
  }
  setStatus(status);
}

// Gathers the log, the optional engine sections, the settings and the port timeline, then opens
// them as a prepared e-mail. An exception outside the inner block, such as from reading the log or
// opening the link, becomes the failure status.
Task<void> SupportTab::sendReport() {
  AliveToken alive = lifetime_.token();
  Glib::ustring status;
  try {
    // The log file can be megabytes long: read it off the UI thread.
    const std::filesystem::path logPath = log_.path();
    // The lambda captures the path by value, so the worker thread never reaches into the tab.
    Task<std::string> reading = runInThread([logPath] { return readLog(logPath); });
    std::string logText = co_await std::move(reading);
    if (!alive) co_return;
    // Without the engine's sections the report still goes out, saying why.
    std::string sections;
    if (config_.engineSections) {
      // This inner handler turns an engine failure into a section of text, so it does not reach
      // the outer handler and abandon the whole report.
      try {
        Task<std::string> engineReading = config_.engineSections();
        sections = co_await std::move(engineReading);
      } catch (const std::exception& e) {
        sections = std::string("## MIDI graph\n(not available: ") + e.what() + ")\n";
      }
      // Placed after the try block so that it covers both outcomes: the handler above uses only
      // locals, but the code below reads members.
      if (!alive) co_return;
    }
    // The settings and the timeline are read here, after the waits, so the report shows them as
    // they are when it is put together.
    const std::string report = SupportReport::build(
        SupportReport::tail(logText), platformDescription(), preferences_.current(), sections) +
        SupportReport::timelineSection(PortTimeline::instance().text());
    Task<void> opening = urlLauncher_.openUrl(SupportReport(config_).reportMailtoUrl(report));
    co_await std::move(opening);
    if (!alive) co_return;
    status = texts_.supportReportOpened();
  } catch (const std::exception& e) {
    if (!alive) co_return;
    status = texts_.supportReportFailed(e.what());
  }
  setStatus(status);
}

Task<void> SupportTab::changeLogLevel(LogLevel level) {
  AliveToken alive = lifetime_.token();
  Task<void> saving = preferences_.setLogLevel(level);
  co_await std::move(saving);
  if (!alive) co_return;
  // The label comes from the `level` argument, so the message names the level this call set even
  // if another choice has been made meanwhile.
  setStatus(texts_.supportLogLevelSet(levelLabel(level)));
}

}  // namespace qvr::ui
