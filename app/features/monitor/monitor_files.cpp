// The Monitor's files: saving the list (log, CSV, Standard MIDI File with its
// timing), a SysEx message, recording to a file, and opening a log.
#include "app/features/monitor/monitor_panel.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>

#include "app/core/app_log.h"
#include "app/core/desktop_services.h"
#include "app/core/midi_display.h"
#include "app/core/midi_log.h"
#include "app/core/smf_export.h"
#include "app/core/support_report.h"
#include "app/l10n/l10n.h"

namespace qvr::ui {

namespace {

// Moves the Monitor's rows between memory and disk: it exports the list, saves one message's
// bytes, appends arriving events to a recording and swaps the rows of an opened log in for the
// live ones. The coroutines hold an alive token, because the panel can be destroyed while a dialog
// or a read is pending. Opening the first file parks the live rows in liveBackup_ and freezes the
// state; closing puts them back and thaws it. Caught failures end as feedback text in the status
// line.
const std::string kLogExtension = "midilog";

// Counts milliseconds from 1970-01-01 as the local clock shows them, with no time zone applied, so
// only differences between two results mean anything. One day and 1.5 s after that date gives
// 86401.5 s, returned as 86401500.0. A double still resolves a microsecond at present-day values.
double millisOf(const LocalDateTime& t) {
  using namespace std::chrono;
  const sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                       std::chrono::day{static_cast<unsigned>(t.day)};
  const double seconds = static_cast<double>(day.time_since_epoch().count()) * 86400.0 +
                         t.hour * 3600.0 + t.minute * 60.0 + t.second;
  return seconds * 1000.0 + t.microsecond / 1000.0;
}

}  // namespace

Task<void> MonitorPanel::saveSysex(std::uint64_t rowId) {
  AliveToken alive = lifetime_.token();
  const MonitorRow* row = state_.findRow(rowId);
  if (!row) co_return;
  // Everything needed from the row is copied before the wait: the list can change while the dialog
  // is open, and the row pointer could then dangle.
  const std::int64_t seq = row->seq;
  // Without a known manufacturer, the row with seq 42 is offered as "SysEx-42.syx".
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
  // An error wins over a saved name. With neither, as when nothing was saved and nothing failed,
  // the status line stays as it is.
  if (!error.empty())
    showFeedback(l10n(*this).monitorSaveFailed(error));
  else if (saved)
    showFeedback(l10n(*this).monitorSaved(*saved));
}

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
  // The deque runs newest first, so it is walked backwards to place the oldest event first.
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    const MonitorRow& row = *it;
    double t = previous;
    if (row.timeNs && row.arrivedAt) {
      const double at = millisOf(*row.arrivedAt);
      // The anchor is set so that the first event with a stored time lands on the time reached so
      // far, not back at 0. If earlier events without stored times reached 40 ms and this one is
      // stamped 1000, the anchor is 960 and t is 40; a later stamp of 1250 gives 290.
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
    // Also covers a wall clock that was set back: events stay at the last time until the clock
    // catches up. With port A last at 100 and port B at 120, an A row with deltaMs 5 gives 105 and
    // is raised to 120.
    t = std::max(t, previous);
    previous = t;
    // Stores the raised time, so the port's next delta counts from where its event really landed
    // in the file.
    lastOfPort[row.source] = t;
    events.push_back(SmfEvent{t, row.bytes});
  }
  return standardMidiFile(events);
}

void MonitorPanel::refreshRecording() {
  const AppLocalizations& t = l10n(*this);
  const bool on = recording_.active();
  // The check mark follows the recording (a cancelled chooser leaves it off).
  settingRecordItem_ = true;
  // A change of the check mark fires the item's toggled handler. The flag around this call keeps
  // that handler from running toggleRecording, which would start or stop a recording on a mere
  // refresh.
  recordItem_.set_active(on);
  settingRecordItem_ = false;
  recordItem_.set_label(t.monitorRecord());
  recordItem_.set_tooltip_text(on ? t.monitorRecordStopTooltip() : t.monitorRecordTooltip());
  recordLabel_->set_visible(on);
  if (on) {
    gchar* size = g_format_size(recording_.size());
    recordLabel_->set_text(t.monitorRecording(recording_.fileName(), size,
                                              static_cast<std::int64_t>(recording_.events())));
    // g_format_size returns a string the caller owns; it is freed once the label text has been
    // built from it.
    g_free(size);
  }
}

void MonitorPanel::record(const std::vector<RecordedEvent>& events,
                          const LocalDateTime& arrivedAt) {
  if (!recording_.active() || events.empty()) return;
  // One wall-clock stamp, in microseconds since the epoch, serves the whole batch.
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
  // Runs after a failure too, so the check mark and label follow what active() says by then.
  refreshRecording();
}

Task<void> MonitorPanel::toggleRecording() {
  AliveToken alive = lifetime_.token();
  const AppLocalizations& t = l10n(*this);
  if (recording_.active()) {
    // Name and count are read while the recording is still active; the messages after stop() use
    // these copies.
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
  // The first 16 characters end at the minutes: "2025-03-14T09:05" becomes "2025-03-14 09-05",
  // without the colon that some file systems refuse.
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
  // Reached after a cancelled or failed chooser as well, so neither blocks the next attempt.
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

void MonitorPanel::closeFile() {
  if (!loadedFile_) return;
  loadedFile_.reset();
  // The backup is moved out and then reset, so the next file opened parks a fresh set of live
  // rows.
  std::deque<MonitorRow> live = liveBackup_ ? std::move(*liveBackup_) : std::deque<MonitorRow>{};
  liveBackup_.reset();
  disposeRows(state_.replaceEvents(std::move(live)));
  // What arrived while the file was shown goes on top.
  state_.setFrozen(false);
  // Trimming comes after the thaw so that the events it has just added are counted too.
  state_.trimEvents();
  refreshToolbar();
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
    // The rows are copied here, before any dialog opens; events that arrive while the user picks a
    // name are not in the file.
    MidiLog log;
    log.events.reserve(state_.events().size());
    for (const MonitorRow& row : state_.events()) {
      LoggedEvent logged;
      logged.event = state_.toRecordedEvent(row);
      // Whatever toRecordedEvent put there, the saved source is the text sourceName gives at this
      // moment.
      logged.event.source = state_.sourceName(row);
      logged.time = row.arrivedAt;
      log.events.push_back(std::move(logged));
    }
    // This one time goes both into the log and into the suggested file name.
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
  // Shared by this coroutine, the progress timer and the reading thread, so a cancel can drop
  // loading_ while the thread still uses the object. Its address also tells this read from a newer
  // one.
  auto load = std::make_shared<CaptureLoad>();
  loading_ = load;
  loadingName_ = file->name;
  feedbackTimer_.disconnect();
  // statusText puts feedback ahead of the opening message, so an old one would hide it.
  feedback_.reset();
  openProgress_->set_fraction(0);
  refreshStatus();
  loadingTimer_.disconnect();
  loadingTimer_ = lifetime_.every(std::chrono::milliseconds(100), [this, load] {
    // After a cancel or a newer choice the timer ends itself instead of showing the wrong file's
    // progress.
    if (loading_ != load) return false;
    openProgress_->set_fraction(load->fraction());
    return true;
  });

  std::optional<MonitorState::ForeignRows> rows;
  try {
    // Runs on another thread and captures no pointer to the panel, which may be gone before the
    // read ends.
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
  // Nothing is tidied up on this path: whoever replaced or cleared loading_ has done so, and it
  // may now belong to a newer read. An error from the abandoned read is dropped as well.
  if (!alive || loading_ != load) co_return;  // gone, cancelled or replaced
  // Must precede the feedback and refreshes below, because refreshStatus shows the progress bar
  // and Cancel button while loading_ is set.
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
  // Tested before loadedFile_ is set below. Only the first file displaces live rows; when a second
  // is opened over it, the displaced rows are the first file's and are disposed of, and the live
  // backup stays untouched.
  if (!loadedFile_)
    liveBackup_ = std::move(previous);
  else
    disposeRows(std::move(previous));
  loadedFile_ = file->name;
  // Keeps arriving events out of the file's rows until closeFile thaws the state.
  state_.setFrozen(true);
  if (auto adjustment = list_.get_vadjustment()) adjustment->set_value(0);
  refreshToolbar();
}

void MonitorPanel::cancelOpen() {
  if (!loading_) return;
  // The flag is raised before the pointer is dropped: it stops the reading thread, while the empty
  // loading_ makes the waiting open() end without touching the list.
  loading_->cancelled = true;
  loading_.reset();
  loadingTimer_.disconnect();
  refreshStatus();
}

}  // namespace qvr::ui
