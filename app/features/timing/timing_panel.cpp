/*
 * Shows MIDI clock timing for a chosen port, drives a clock generator and runs round-trip latency
 * tests, all in one GTK panel. While the panel is mapped, TimingFeed reads recorded events past a
 * stored sequence number and passes them to take(), which feeds the analyser; redraw() turns the
 * analyser's report into figures and charts. Generator and latency work runs in coroutines that
 * await the client, write the outcome to the shared TimingMemory and then refresh their section.
 * That memory can outlive the panel, and an AliveToken tells a resumed coroutine whether the panel
 * is still there.
 */
#include "app/features/timing/timing_panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "app/base/errors.h"
#include "app/core/app_log.h"
#include "app/core/desktop_services.h"
#include "app/core/midi_client.h"
#include "app/l10n/l10n.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

constexpr const char* kNone = "—";
// These bounds serve both the typed nominal tempo in parseBpm() and the spin button of the clock
// generator.
constexpr double kMinBpm = 20.0;
constexpr double kMaxBpm = 300.0;

// Wall-clock time in nanoseconds since the epoch. redraw() passes it to the analyser as the
// present moment, so a report can change with no new events.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ms(double value) {
  return fmt::format("{:.2f}", value);
}

// The millisecond value decides whether there is a figure; a percentage missing beside it prints
// as 0.00. For example 0.1234 and 0.592 give "0.123 ms · 0.59 %".
std::string jitterText(const std::optional<double>& msValue, const std::optional<double>& percent) {
  if (!msValue) return kNone;
  return fmt::format("{:.3f} ms · {:.2f} %", *msValue, percent.value_or(0.0));
}

// The typed tempo: a number from 20 to 300 (a comma counts as the decimal
// point), rounded to 0.1 BPM; none when the text is empty or invalid.
std::optional<double> parseBpm(const std::string& text, bool& invalid) {
  // Cleared first so that an empty text returns none without counting as invalid; the caller shows
  // the error label from this flag alone.
  invalid = false;
  std::string s;
  // Spaces are dropped wherever they stand, so "1 20" reads as 120.
  for (char c : text)
    if (c != ' ') s += c == ',' ? '.' : c;
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The end pointer must reach the end of the text, which rejects trailing characters as in
  // "120x"; isfinite() rejects "nan" and "inf", which strtod accepts. The range is tested before
  // rounding, so 19.96 is invalid although it would round to 20.0.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < kMinBpm || v > kMaxBpm) {
    invalid = true;
    return std::nullopt;
  }
  // For example 120.46 becomes 1204.6, rounds to 1205 and returns 120.5.
  return std::round(v * 10.0) / 10.0;
}

}  // namespace

// ---- The feed ------------------------------------------------------------------

TimingFeed::TimingFeed(MIDIClient& client, std::int64_t& since,
                       std::function<void(const std::vector<RecordedEvent>&)> sink)
    : client_(client), since_(since), sink_(std::move(sink)) {}

// Ending the lifetime first lets a read() still suspended in co_await find its token false and
// return without touching this object.
TimingFeed::~TimingFeed() {
  lifetime_.end();
}

// Turning the feed on reads at once and then again on notices; turning it off drops the notice and
// the pending pause check. A read already under way still finishes and hands its events to the
// sink.
void TimingFeed::setActive(bool active) {
  if (active == this->active()) return;
  if (!active) {
    notices_.disconnect();
    pauseCheck_.disconnect();
    return;
  }
  // since_ did not move while the feed was off, so this first read asks for what was recorded in
  // the meantime.
  detach(read());
  // The notice carries a bit mask of what changed; notices without the events bit cause no read.
  notices_ = lifetime_.connect(client_.signalNotice(), [this](unsigned bits) {
    if (bits & notice::events) detach(read());
  });
}

// Collects new events in batches, then calls the sink once with the whole collection. A failed
// request ends the batch loop, but what was gathered before it is still delivered.
Task<void> TimingFeed::read() {
  // One read runs at a time. A call that comes during it sets again_, and the running read goes
  // round once more instead of a second one asking from the same position.
  if (reading_) {
    again_ = true;
    co_return;
  }
  reading_ = true;
  AliveToken alive = lifetime_.token();
  std::vector<RecordedEvent> events;
  do {
    again_ = false;
    // The bound keeps one pass finite when events arrive as fast as they are read.
    for (int round = 0; round < kMaxRounds; ++round) {
      std::vector<RecordedEvent> batch;
      try {
        batch = co_await client_.lastEvents(since_);
      } catch (...) {
        if (!alive) co_return;
        // Logged for the first failure of a streak; failing_ is cleared by the next successful
        // request, so a lasting fault does not fill the log.
        if (!failing_) AppLog::instance().add("timing", "lastEvents failed: " + describeFailure(std::current_exception()));
        failing_ = true;
        break;
      }
      if (!alive) co_return;
      failing_ = false;
      for (RecordedEvent& e : batch) {
        // Guards against events already taken. With since_ at 10, a batch of 10, 11, 12 skips 10
        // and leaves since_ at 12. It relies on ascending sequence numbers: one that follows a
        // higher number is dropped.
        if (e.seq <= since_) continue;
        since_ = e.seq;
        events.push_back(std::move(e));
      }
      // A batch below the full size means the reader has caught up; a full one may have more
      // behind it, so another round follows.
      if (batch.size() < EngineClient::kEventBatch) break;
    }
  } while (again_);
  reading_ = false;
  if (!events.empty() && active()) {
    // The old check is dropped first, so the delay counts from the newest events and one check is
    // pending at a time. When it fires, the empty list makes take() refresh the report against the
    // current time.
    pauseCheck_.disconnect();
    pauseCheck_ = lifetime_.after(kPauseCheck, [this] { sink_({}); });
  }
  // Also after a read that found nothing: a clock that stopped is shown as
  // paused once its last tick is over a second old.
  sink_(events);
}

// ---- The panel -----------------------------------------------------------------

TimingPanel::TimingPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      memory_(context.memory<TimingMemory>()) {
  // memory_ comes from the context and holds the choices, the analyser and the run results. The
  // widgets below are filled from it, so a new panel on the same memory starts where the former
  // one stood.
  set_name("timing");

  header_ = Gtk::manage(new PanelHeader("", ""));
  pack_start(*header_, Gtk::PACK_SHRINK);
  body_ = Gtk::manage(new PanelBody());
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);

  // Port, nominal tempo and Reset.
  port_ = Gtk::manage(new DropDown("timing-port", {}, ""));
  // The index refers to shownPorts_, which rebuildPorts() keeps in the order of the drop-down
  // items. The bounds test covers no selection and the time when loadNames() has emptied the list.
  port_->signalChosen().connect([this](int index) {
    if (index >= 0 && index < static_cast<int>(shownPorts_.size()))
      memory_->port = shownPorts_[static_cast<std::size_t>(index)];
    refresh();
  });
  nominal_ = Gtk::manage(new Gtk::Entry());
  nominal_->set_name("timing-nominal");
  nominal_->set_width_chars(8);
  nominal_->set_text(memory_->nominalText);
  // Connected after set_text(), so restoring the stored text does not run refresh() while the
  // widgets it updates are still unbuilt. The raw text is stored, invalid or not, and redraw()
  // parses it anew.
  nominal_->signal_changed().connect([this] {
    memory_->nominalText = nominal_->get_text();
    refresh();
  });
  nominalError_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  nominalError_->set_name("timing-nominal-error");
  nominalError_->get_style_context()->add_class("qvr-error-text");
  nominalError_->set_xalign(0);
  auto* nominalBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*nominalBox, 8);
  nominalBox->pack_start(*nominal_, Gtk::PACK_SHRINK);
  nominalBox->pack_start(*Gtk::manage(new Gtk::Label("BPM")), Gtk::PACK_SHRINK);
  nominalBox->pack_start(*nominalError_, Gtk::PACK_EXPAND_WIDGET);
  reset_ = Gtk::manage(new Gtk::Button());
  reset_->set_name("timing-reset");
  // The button goes through the named action rather than calling reset() directly, so both routes
  // run the same handler.
  reset_->signal_clicked().connect([this] { context_.actions.activate("timing.reset"); });
  reset_->set_halign(Gtk::ALIGN_START);
  portRow_ = new FormRow(" ", {}, port_, 140);
  nominalRow_ = new FormRow(" ", {}, nominalBox, 140);
  controls_ = Gtk::manage(new FormGroup(" ", nullptr, {portRow_, nominalRow_}));
  controls_->set_name("timing-controls");
  auto* resetLine = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  resetLine->get_style_context()->add_class("qvr-form-row");
  resetLine->pack_start(*reset_, Gtk::PACK_SHRINK);
  controls_->addRow(resetLine);
  body_->add(controls_);

  noClock_ = Gtk::manage(makeLabel("", TextStyle::bodyMedium, true));
  noClock_->set_name("timing-no-clock");
  noClock_->get_style_context()->add_class("qvr-muted");
  body_->add(noClock_);
  paused_ = Gtk::manage(makeLabel("", TextStyle::bodyMedium, true));
  paused_->set_name("timing-paused");
  paused_->get_style_context()->add_class("qvr-muted");
  paused_->set_xalign(0);
  body_->add(paused_);

  // The figures: one row each, name and value.
  figureRows_ = {
      {"timing-tempo", &AppLocalizations::timingTempo},
      {"timing-last-beat", &AppLocalizations::timingLastBeat},
      {"timing-jitter-sigma", &AppLocalizations::timingJitterSigma},
      {"timing-jitter-p99", &AppLocalizations::timingJitterP99},
      {"timing-jitter-peak", &AppLocalizations::timingJitterPeak},
      {"timing-drift", &AppLocalizations::timingDrift},
      {"timing-dropouts", &AppLocalizations::timingDropouts},
      {"timing-bursts", &AppLocalizations::timingBursts},
      {"timing-transport", &AppLocalizations::timingTransport},
      {"timing-song-position", &AppLocalizations::timingSongPosition},
  };
  auto* grid = Gtk::manage(new Gtk::Grid());
  grid->get_style_context()->add_class("qvr-form-row");
  grid->set_column_spacing(Theme::get().px(16));
  grid->set_row_spacing(Theme::get().px(4));
  int row = 0;
  // The order of figureRows_ is a contract with redraw(), which builds its list of values in the
  // same order and pairs the two by index. A row added to one must be added at the same place in
  // the other.
  for (Figure& f : figureRows_) {
    f.name = Gtk::manage(makeLabel("", TextStyle::bodyMedium));
    f.name->set_xalign(0);
    f.name->get_style_context()->add_class("qvr-muted");
    f.value = Gtk::manage(makeLabel(kNone, TextStyle::titleSmall));
    f.value->set_name(f.key);
    f.value->set_xalign(0);
    f.value->set_selectable(true);
    grid->attach(*f.name, 0, row);
    grid->attach(*f.value, 1, row);
    ++row;
  }
  figures_ = Gtk::manage(new FormGroup(" ", nullptr, {grid}));
  figures_->set_name("timing-figures");
  body_->add(figures_);

  strip_ = Gtk::manage(new IntervalChart(IntervalChart::Mode::strip, "timing-strip"));
  histogram_ = Gtk::manage(new IntervalChart(IntervalChart::Mode::histogram, "timing-histogram"));
  stripGroup_ = Gtk::manage(new FormGroup(" ", nullptr, {strip_}));
  histogramGroup_ = Gtk::manage(new FormGroup(" ", nullptr, {histogram_}));
  body_->add(stripGroup_);
  body_->add(histogramGroup_);

  // The clock generator: output, tempo, Start / Stop / Continue.
  clockOutput_ = Gtk::manage(new DropDown("timing-clock-output", {}, ""));
  // The index refers to outputs_, whose order loadOutputs() uses for the items. The port id is
  // stored, not the index, so the choice survives a change in the list.
  clockOutput_->signalChosen().connect([this](int index) {
    if (index >= 0 && index < static_cast<int>(outputs_.size()))
      memory_->clockOutput = outputs_[static_cast<std::size_t>(index)].id.value;
    showClock(l10n(*this));
  });
  clockTempo_ = Gtk::manage(new Gtk::SpinButton(0.1, 1));
  clockTempo_->set_name("timing-clock-tempo");
  // Set before the value, because a spin button clamps its value to the range it has at that
  // moment.
  clockTempo_->set_range(kMinBpm, kMaxBpm);
  clockTempo_->set_increments(0.1, 1.0);
  clockTempo_->set_numeric(true);
  clockTempo_->set_value(memory_->clockBpm);
  // Connected after the stored tempo is set, so filling the widget sends no command and calls no
  // showClock() on unbuilt widgets.
  clockTempo_->signal_value_changed().connect([this] {
    // Rounding to 0.1 removes floating-point residue from the steps, so the comparison below can
    // be exact and a change that is none in effect stops here.
    const double bpm = std::round(clockTempo_->get_value() * 10.0) / 10.0;
    if (bpm == memory_->clockBpm) return;
    // Stored before the command, because clockCommand() takes the tempo from memory and not from
    // an argument.
    memory_->clockBpm = bpm;
    if (memory_->clockRunning) detach(clockCommand(ClockCommand::tempo));
    showClock(l10n(*this));
  });
  auto* tempoBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*tempoBox, 8);
  tempoBox->pack_start(*clockTempo_, Gtk::PACK_SHRINK);
  tempoBox->pack_start(*Gtk::manage(new Gtk::Label("BPM")), Gtk::PACK_SHRINK);
  // Builds a button that activates an action by name. The lambda keeps the bare pointer, so the
  // name must outlive the button; the callers pass string literals.
  auto makeButton = [this](const char* key, const char* action) {
    auto* b = Gtk::manage(new Gtk::Button());
    b->set_name(key);
    b->signal_clicked().connect([this, action] { context_.actions.activate(action); });
    return b;
  };
  clockStart_ = makeButton("timing-clock-start", "timing.clock-start");
  clockStop_ = makeButton("timing-clock-stop", "timing.clock-stop");
  clockContinue_ = makeButton("timing-clock-continue", "timing.clock-continue");
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  buttons->get_style_context()->add_class("qvr-form-row");
  bindSpacing(*buttons, 8);
  for (Gtk::Button* b : {clockStart_, clockStop_, clockContinue_})
    buttons->pack_start(*b, Gtk::PACK_SHRINK);
  clockState_ = Gtk::manage(makeLabel("", TextStyle::bodyMedium, true));
  clockState_->set_name("timing-clock-state");
  clockState_->set_xalign(0);
  clockError_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  clockError_->set_name("timing-clock-error");
  clockError_->get_style_context()->add_class("qvr-error-text");
  clockError_->set_xalign(0);
  auto* stateBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  stateBox->get_style_context()->add_class("qvr-form-row");
  stateBox->pack_start(*clockState_, Gtk::PACK_SHRINK);
  stateBox->pack_start(*clockError_, Gtk::PACK_SHRINK);
  clockOutputRow_ = new FormRow(" ", {}, clockOutput_, 140);
  clockTempoRow_ = new FormRow(" ", {}, tempoBox, 140);
  clockGroup_ = Gtk::manage(new FormGroup(" ", nullptr, {clockOutputRow_, clockTempoRow_}));
  clockGroup_->set_name("timing-clock");
  clockGroup_->addRow(buttons);
  clockGroup_->addRow(stateBox);
  body_->add(clockGroup_);

  // Round-trip latency: the loop, the run's settings, Start / Stop / Export,
  // the progress and the result.
  {
    // Used here for starting values; the signal handlers go through memory_ instead of capturing
    // this local reference.
    TimingMemory::Latency& L = memory_->latency;
    latencyOutput_ = Gtk::manage(new DropDown("timing-latency-output", {}, ""));
    latencyOutput_->signalChosen().connect([this](int index) {
      if (index >= 0 && index < static_cast<int>(outputs_.size()))
        memory_->latency.output = outputs_[static_cast<std::size_t>(index)].id.value;
      showLatency(l10n(*this));
    });
    latencyInput_ = Gtk::manage(new DropDown("timing-latency-input", {}, ""));
    latencyInput_->signalChosen().connect([this](int index) {
      if (index >= 0 && index < static_cast<int>(inputs_.size()))
        memory_->latency.input = inputs_[static_cast<std::size_t>(index)].id.value;
      showLatency(l10n(*this));
    });
    // The range goes in before the value so that the value is not clamped to the default range.
    // The page step is ten times the step: 0.1 gives 1.0.
    auto spin = [](const char* key, double low, double high, double step, int digits, double value) {
      auto* s = Gtk::manage(new Gtk::SpinButton(step, static_cast<guint>(digits)));
      s->set_name(key);
      s->set_range(low, high);
      s->set_increments(step, step * 10);
      s->set_numeric(true);
      s->set_value(value);
      return s;
    };
    // Count, warm-up, spacing and random order are just stored on change; startLatency() reads
    // them when it builds the request, and nothing displayed depends on them before that.
    latencyCount_ = spin("timing-latency-count", 1, 10000, 1, 0, L.count);
    latencyCount_->signal_value_changed().connect(
        [this] { memory_->latency.count = latencyCount_->get_value_as_int(); });
    latencyWarmup_ = spin("timing-latency-warmup", 0, 1000, 1, 0, L.warmup);
    latencyWarmup_->signal_value_changed().connect(
        [this] { memory_->latency.warmup = latencyWarmup_->get_value_as_int(); });
    latencySpacing_ = spin("timing-latency-spacing", 1, 1000, 0.1, 1, L.spacingMs);
    latencySpacing_->signal_value_changed().connect(
        [this] { memory_->latency.spacingMs = latencySpacing_->get_value(); });
    latencyThreshold_ = spin("timing-latency-threshold", 0.1, 1000, 0.1, 2, L.thresholdMs);
    // The threshold is no part of the request. Changing it judges the probes already held again,
    // so a finished run can turn from passed to failed without being repeated.
    latencyThreshold_->signal_value_changed().connect([this] {
      memory_->latency.thresholdMs = latencyThreshold_->get_value();
      showLatency(l10n(*this));
    });
    auto check = [](const char* key, bool value) {
      auto* c = Gtk::manage(new Gtk::CheckButton());
      c->set_name(key);
      c->set_active(value);
      return c;
    };
    latencyRandom_ = check("timing-latency-random", L.random);
    latencyRandom_->signal_toggled().connect(
        [this] { memory_->latency.random = latencyRandom_->get_active(); });
    latencyNotes_ = check("timing-latency-notes", L.notes);
    // The kind of probe sets its size in bytes, and the DIN figure shown before a run depends on
    // that, hence the redraw.
    latencyNotes_->signal_toggled().connect([this] {
      memory_->latency.notes = latencyNotes_->get_active();
      showLatency(l10n(*this));
    });
    latencyDin_ = check("timing-latency-din", L.din);
    // Shows or hides the DIN figure; the request in startLatency() does not include this setting.
    latencyDin_->signal_toggled().connect([this] {
      memory_->latency.din = latencyDin_->get_active();
      showLatency(l10n(*this));
    });
    latencyStart_ = makeButton("timing-latency-start", "timing.latency-start");
    latencyStop_ = makeButton("timing-latency-stop", "timing.latency-stop");
    latencyExport_ = makeButton("timing-latency-export", "timing.latency-export");
    auto* latencyButtons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    latencyButtons->get_style_context()->add_class("qvr-form-row");
    bindSpacing(*latencyButtons, 8);
    for (Gtk::Button* b : {latencyStart_, latencyStop_, latencyExport_})
      latencyButtons->pack_start(*b, Gtk::PACK_SHRINK);
    auto* options = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    options->get_style_context()->add_class("qvr-form-row");
    for (Gtk::CheckButton* c : {latencyRandom_, latencyNotes_, latencyDin_})
      options->pack_start(*c, Gtk::PACK_SHRINK);
    latencyProgress_ = Gtk::manage(new Gtk::ProgressBar());
    latencyProgress_->set_name("timing-latency-progress");
    latencyProgress_->set_show_text(true);
    auto label = [](const char* key, TextStyle style, const char* cssClass = nullptr) {
      auto* l = Gtk::manage(makeLabel("", style, true));
      l->set_name(key);
      l->set_xalign(0);
      l->set_selectable(true);
      if (cssClass) l->get_style_context()->add_class(cssClass);
      return l;
    };
    latencyState_ = label("timing-latency-state", TextStyle::bodyMedium);
    latencyCounts_ = label("timing-latency-counts", TextStyle::titleSmall);
    latencyFigures_ = label("timing-latency-figures", TextStyle::bodyMedium);
    latencyVerdict_ = label("timing-latency-verdict", TextStyle::titleSmall);
    latencyDinFloor_ = label("timing-latency-din-floor", TextStyle::bodyMedium, "qvr-muted");
    latencyPrevious_ = label("timing-latency-previous", TextStyle::bodySmall, "qvr-muted");
    latencyError_ = label("timing-latency-error", TextStyle::bodySmall, "qvr-error-text");
    latencyHistogram_ =
        Gtk::manage(new IntervalChart(IntervalChart::Mode::histogram, "timing-latency-histogram"));
    auto* result = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    result->get_style_context()->add_class("qvr-form-row");
    bindSpacing(*result, 4);
    // The packing order is the reading order: progress, state and error first, then the figures,
    // the verdict and the earlier run.
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
             latencyProgress_, latencyState_, latencyError_, latencyCounts_, latencyFigures_,
             latencyVerdict_, latencyDinFloor_, latencyPrevious_})
      result->pack_start(*w, Gtk::PACK_SHRINK);
    latencyOutputRow_ = new FormRow(" ", {}, latencyOutput_, 140);
    latencyInputRow_ = new FormRow(" ", {}, latencyInput_, 140);
    latencyCountRow_ = new FormRow(" ", {}, latencyCount_, 140);
    latencyWarmupRow_ = new FormRow(" ", {}, latencyWarmup_, 140);
    latencySpacingRow_ = new FormRow(" ", {}, latencySpacing_, 140);
    latencyThresholdRow_ = new FormRow(" ", {}, latencyThreshold_, 140);
    latencyGroup_ = Gtk::manage(new FormGroup(
        " ", nullptr,
        {latencyOutputRow_, latencyInputRow_, latencyCountRow_, latencyWarmupRow_,
         latencySpacingRow_, latencyThresholdRow_}));
    latencyGroup_->set_name("timing-latency");
    latencyGroup_->addRow(options);
    latencyGroup_->addRow(latencyButtons);
    latencyGroup_->addRow(result);
    latencyGroup_->addRow(latencyHistogram_);
    body_->add(latencyGroup_);
  }

  // showClock() and showLatency() look actions up in this group by the short names used here,
  // while the buttons use them with the "timing." prefix given at installation.
  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("reset", [this] {
    // The action can be activated from outside the panel, so the panel is brought into view before
    // its figures are cleared.
    context_.reveal();
    reset();
  });
  actions_->add_action("clock-start", [this] { detach(clockCommand(ClockCommand::start)); });
  actions_->add_action("clock-stop", [this] { detach(clockCommand(ClockCommand::stop)); });
  actions_->add_action("clock-continue", [this] { detach(clockCommand(ClockCommand::resume)); });
  actions_->add_action("latency-start", [this] { detach(startLatency()); });
  actions_->add_action("latency-stop", [this] { detach(stopLatency()); });
  actions_->add_action("latency-export", [this] { detach(exportLatency()); });
  context_.actions.install("timing", actions_);

  show_all();
  // Set after show_all(), which would otherwise skip these widgets and their children. From here
  // on a show_all() from a parent leaves them alone, and their visibility is up to redraw(),
  // showClock() and showLatency().
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           noClock_, paused_, nominalError_, clockError_, latencyProgress_, latencyCounts_,
           latencyFigures_, latencyVerdict_, latencyDinFloor_, latencyPrevious_, latencyError_,
           latencyHistogram_})
    w->set_no_show_all(true);

  // The fixed texts are set in this one callback, which is why the widgets are built with blank
  // ones. The three calls at its end redo the texts that combine translations with current values.
  localize(*this, [this](const AppLocalizations& t) {
    header_->setTitle(t.navTiming());
    header_->setSubtitle(t.timingSubtitle());
    controls_->setTitle(t.timingPort());
    portRow_->label().set_text(t.timingPort());
    port_->set_tooltip_text(t.timingPortTooltip());
    nominalRow_->label().set_text(t.timingNominal());
    nominal_->set_tooltip_text(t.timingNominalTooltip());
    nominal_->get_accessible()->set_name(t.timingNominal());
    nominalError_->set_text(t.timingNominalInvalid());
    reset_->set_label(t.timingReset());
    reset_->set_tooltip_text(t.timingResetTooltip());
    noClock_->set_text(t.timingNoClock());
    paused_->set_text(t.timingPaused());
    figures_->setTitle(t.timingTempo());
    for (Figure& f : figureRows_) f.name->set_text((t.*f.label)());
    stripGroup_->setTitle(t.timingIntervals());
    histogramGroup_->setTitle(t.timingHistogram());
    clockGroup_->setTitle(t.timingClock());
    clockOutputRow_->label().set_text(t.timingClockOutput());
    clockOutput_->set_tooltip_text(t.timingClockOutputTooltip());
    clockTempoRow_->label().set_text(t.timingClockTempo());
    clockTempo_->set_tooltip_text(t.timingClockTempoTooltip());
    clockTempo_->get_accessible()->set_name(t.timingClockTempo());
    clockStart_->set_label(t.timingClockStart());
    clockStart_->set_tooltip_text(t.timingClockStartTooltip());
    clockStop_->set_label(t.timingClockStop());
    clockStop_->set_tooltip_text(t.timingClockStopTooltip());
    clockContinue_->set_label(t.timingClockContinue());
    clockContinue_->set_tooltip_text(t.timingClockContinueTooltip());
    latencyGroup_->setTitle(t.timingLatency());
    latencyOutputRow_->label().set_text(t.timingLatencyOutput());
    latencyInputRow_->label().set_text(t.timingLatencyInput());
    latencyCountRow_->label().set_text(t.timingLatencyCount());
    latencyWarmupRow_->label().set_text(t.timingLatencyWarmup());
    latencySpacingRow_->label().set_text(t.timingLatencySpacing());
    latencyThresholdRow_->label().set_text(t.timingLatencyThreshold());
    latencyCount_->get_accessible()->set_name(t.timingLatencyCount());
    latencyWarmup_->get_accessible()->set_name(t.timingLatencyWarmup());
    latencySpacing_->get_accessible()->set_name(t.timingLatencySpacing());
    latencyThreshold_->get_accessible()->set_name(t.timingLatencyThreshold());
    latencyRandom_->set_label(t.timingLatencyRandom());
    latencyNotes_->set_label(t.timingLatencyNotes());
    latencyDin_->set_label(t.timingLatencyDin());
    latencyStart_->set_label(t.timingLatencyStart());
    latencyStop_->set_label(t.timingClockStop());
    latencyExport_->set_label(t.timingLatencyExport());
    redraw(t);
    showClock(t);
    showLatency(t);
  });

  // The feed gets a reference to the sequence number inside memory_, so the reading position is
  // kept when the panel goes. It also means memory_ must live as long as the feed.
  feed_ = std::make_unique<TimingFeed>(context_.client, memory_->since,
                                       [this](const std::vector<RecordedEvent>& events) {
                                         take(events);
                                       });
  // The value of the change is ignored; both port lists are fetched again whatever it is.
  lifetime_.connect(context_.ticker.signalChanged(), [this](int) {
    detach(loadNames());
    detach(loadOutputs());
  });
  detach(loadNames());
  detach(loadOutputs());
  // A run that went on while the panel was away is followed again.
  if (memory_->latency.running) {
    // The count of arrivals already stored is in memory too, so the first look asks for those that
    // came after it.
    watchLatency();
    detach(pollLatency());
  }
}

// The lifetime ends first so that pending coroutines and timers see the panel as gone. The feed
// goes next, while the panel its sink calls and the sequence number it refers to still exist.
TimingPanel::~TimingPanel() {
  lifetime_.end();
  feed_.reset();
}

// Events are read while the panel is mapped. After on_unmap() the stored sequence number stays
// put, and the next mapping catches up from there.
void TimingPanel::on_map() {
  Gtk::Box::on_map();
  feed_->setActive(true);
}

void TimingPanel::on_unmap() {
  feed_->setActive(false);
  Gtk::Box::on_unmap();
}

// Fetches the input ports, which serve twice: as names for the ports in the timing drop-down and
// as the choices for the latency input.
Task<void> TimingPanel::loadNames() {
  AliveToken alive = lifetime_.token();
  std::vector<PortInfo> inputs;
  try {
    inputs = co_await context_.client.listInputs();
  } catch (...) {
    co_return;  // the ids stand in for the names
  }
  // The panel may have been destroyed during the await, so the token is tested before a member is
  // touched.
  if (!alive) co_return;
  names_.clear();
  for (const PortInfo& p : inputs) names_[p.id.value] = p.name;
  inputs_ = inputs;
  // rebuildPorts() leaves the list alone when the port ids are unchanged, and a new name does not
  // change an id.
  shownPorts_.clear();  // the drop-down is built again with the names
  refresh();
  fillLatencyPorts();
}

// Fetches the output ports for the clock generator and the latency run. If a clock is thought to
// be running, it first asks whether that is still so, because the choice of output below depends
// on the answer.
Task<void> TimingPanel::loadOutputs() {
  AliveToken alive = lifetime_.token();
  std::vector<PortInfo> outputs;
  try {
    outputs = co_await context_.client.listOutputs();
  } catch (...) {
    co_return;  // the list stays as it was
  }
  if (!alive) co_return;
  // A clock whose output went away: the engine stops it and says which.
  if (memory_->clockRunning && !clockBusy_) {
    std::shared_ptr<TimingMemory> memory = memory_;
    std::optional<ClockState> state;
    try {
      // A failure here does not end the method: the new port list is still worth showing.
      state = co_await context_.client.clockStatus();
    } catch (...) {
      // The state stays as it was; the next port change asks again.
    }
    if (!alive) co_return;
    // Checked again after the await, because a command may have started or stopped the clock while
    // the status was on its way.
    if (state && !state->running && memory->clockRunning && !clockBusy_) {
      memory->clockRunning = false;
      memory->clockGone = state->gone.value;
      AppLog::instance().add("timing", "clock generator stopped: its output " +
                                           state->gone.value + " went away");
    }
  }
  outputs_ = std::move(outputs);
  // The clock's port stays chosen while it is listed; the first one else,
  // unless the clock is running there (it is kept, shown by its id).
  const bool listed = std::any_of(outputs_.begin(), outputs_.end(), [&](const PortInfo& p) {
    return p.id.value == memory_->clockOutput;
  });
  // With no outputs at all the choice becomes empty, which switches off Start and Continue in
  // showClock().
  if (!listed && !memory_->clockRunning)
    memory_->clockOutput = outputs_.empty() ? std::string() : outputs_.front().id.value;
  std::vector<DropDown::Item> items;
  int selected = -1;
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const PortInfo& p = outputs_[i];
    items.push_back(DropDown::Item{"timing-clock-output-" + p.id.value, p.name + " (" + p.id.value + ")"});
    if (p.id.value == memory_->clockOutput) selected = static_cast<int>(i);
  }
  clockOutput_->setItems(items);
  // selected stays -1 when a running clock's output is not in the list, and then no item is
  // chosen.
  if (selected >= 0) clockOutput_->setSelected(selected);
  showClock(l10n(*this));
  fillLatencyPorts();
}

// Runs one generator command at a time and records the outcome in memory. A tempo changed during a
// command is sent afterwards by the same loop.
Task<void> TimingPanel::clockCommand(ClockCommand command) {
  if (clockBusy_) {
    // Buttons and actions are off while a command runs; a tempo change waits
    // for it and then sends the newest tempo.
    if (command == ClockCommand::tempo) tempoPending_ = true;
    co_return;
  }
  // This pointer keeps the memory alive across the await, so the result is recorded even if the
  // panel is gone by then.
  std::shared_ptr<TimingMemory> memory = memory_;
  // Stopping needs no output, so a clock can be stopped even with none chosen.
  if (command != ClockCommand::stop && memory->clockOutput.empty()) co_return;
  if (command == ClockCommand::tempo && !memory->clockRunning) co_return;
  MIDIClient& client = context_.client;
  AliveToken alive = lifetime_.token();
  // Set before the first await so that a second activation takes the branch above; showClock()
  // then greys out the buttons.
  clockBusy_ = true;
  showClock(l10n(*this));
  for (;;) {
    // Read anew in each pass. If a start at 120 is under way and the tempo goes to 121 and then
    // 122, a single follow-up sends 122.
    const double bpm = memory->clockBpm;
    try {
      // Each call in a statement of its own, its arguments in locals (no
      // temporaries across co_await).
      if (command == ClockCommand::start || command == ClockCommand::resume) {
        PortId port{memory->clockOutput};
        const bool resume = command == ClockCommand::resume;
        co_await client.startClock(std::move(port), bpm, resume);
        // Changed after the await has succeeded; when a call throws, the running state stays what
        // it was before the command.
        memory->clockRunning = true;
        memory->clockGone.clear();
      } else if (command == ClockCommand::stop) {
        co_await client.stopClock();
        memory->clockRunning = false;
      } else {
        co_await client.setClockTempo(bpm);
      }
      memory->clockError.clear();
    } catch (...) {
      memory->clockError = describeFailure(std::current_exception());
      AppLog::instance().add("timing", "clock generator: " + memory->clockError);
    }
    // The state is kept even when the panel went away meanwhile.
    if (!alive) co_return;
    // A pending tempo is dropped when the clock is not running, since the next start takes the
    // tempo from memory anyway.
    if (!tempoPending_ || !memory->clockRunning) break;
    tempoPending_ = false;
    command = ClockCommand::tempo;
  }
  tempoPending_ = false;
  clockBusy_ = false;
  showClock(l10n(*this));
}

// Derives the generator section from memory and clockBusy_, so it can be called after any change
// without knowing what changed.
void TimingPanel::showClock(const AppLocalizations& t) {
  const TimingMemory& m = *memory_;
  const bool haveOutput = !m.clockOutput.empty();
  // The action and the button are switched together, otherwise a disabled command could still be
  // reached by the other route. The cast yields null for an unknown name, which is skipped.
  auto enable = [this](const char* name, Gtk::Button* button, bool on) {
    if (auto action = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions_->lookup_action(name)))
      action->set_enabled(on);
    button->set_sensitive(on);
  };
  // Start stays available while the clock runs, whereas Continue requires a stopped one.
  enable("clock-start", clockStart_, !clockBusy_ && haveOutput);
  enable("clock-stop", clockStop_, !clockBusy_ && m.clockRunning);
  enable("clock-continue", clockContinue_, !clockBusy_ && haveOutput && !m.clockRunning);
  if (outputs_.empty() && !m.clockRunning) {
    clockState_->set_text(t.timingClockNoOutput());
  } else if (m.clockRunning) {
    // The id stands in when the port is no longer listed, as can happen to an output that went
    // away.
    std::string name = m.clockOutput;
    for (const PortInfo& p : outputs_)
      if (p.id.value == m.clockOutput) name = p.name + " (" + p.id.value + ")";
    clockState_->set_text(t.timingClockRunning(name, fmt::format("{:.1f}", m.clockBpm)));
  } else if (!m.clockGone.empty()) {
    std::string name = m.clockGone;
    for (const PortInfo& p : outputs_)
      if (p.id.value == m.clockGone) name = p.name + " (" + p.id.value + ")";
    clockState_->set_text(t.timingClockGone(name));
  } else {
    clockState_->set_text(t.timingClockIdle());
  }
  clockError_->set_text(m.clockError.empty() ? "" : t.timingClockFailed(m.clockError));
  clockError_->set_visible(!m.clockError.empty());
}

// Called by the feed both with new events and with an empty list as a prompt to look at the time.
// An empty list matters while a report is shown that is not yet paused; refresh() then computes it
// against the present.
void TimingPanel::take(const std::vector<RecordedEvent>& events) {
  // Nothing new and nothing that could pause: the figures stand.
  if (events.empty() && (!shown_ || shown_->paused)) return;
  for (const RecordedEvent& e : events) memory_->analyser.add(e);
  refresh();
}

void TimingPanel::reset() {
  // The reading position is left alone, so events from before the reset are not read and counted
  // again.
  memory_->analyser.clear();
  refresh();
}

void TimingPanel::refresh() {
  redraw(l10n(*this));
}

// Brings the drop-down in line with the ports the analyser knows. It may also change the chosen
// port, so redraw() calls it before asking for a report.
void TimingPanel::rebuildPorts() {
  std::vector<std::string> ports = memory_->analyser.ports();
  // The first port replaces a choice that is not among them. With no ports, as after a reset, the
  // old choice is kept and takes effect again if that port returns.
  if (!ports.empty() &&
      std::find(ports.begin(), ports.end(), memory_->port) == ports.end())
    memory_->port = ports.front();
  // refresh() runs for each delivery of events, so an unchanged list is not rebuilt; that would
  // disturb a drop-down in use.
  if (ports == shownPorts_ && port_->selected() >= 0) return;
  shownPorts_ = ports;
  std::vector<DropDown::Item> items;
  int selected = -1;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto name = names_.find(ports[i]);
    const std::string label =
        name == names_.end() ? ports[i] : name->second + " (" + ports[i] + ")";
    items.push_back(DropDown::Item{"timing-port-" + ports[i], label});
    if (ports[i] == memory_->port) selected = static_cast<int>(i);
  }
  port_->setItems(items);
  if (selected >= 0) port_->setSelected(selected);
}

// Asks the analyser for one report and derives the figures and both charts from it. The report
// stays in shown_, where take() looks to decide whether an empty delivery needs a refresh.
void TimingPanel::redraw(const AppLocalizations& t) {
  rebuildPorts();
  bool invalid = false;
  const std::optional<double> typed = parseBpm(memory_->nominalText, invalid);
  // An invalid text is flagged but does not stop the drawing: the report is then made without a
  // typed tempo, as for an empty field.
  nominalError_->set_visible(invalid);

  shown_ = memory_->port.empty() ? std::nullopt
                                 : memory_->analyser.report(memory_->port, typed, nowNs());
  const bool any = shown_.has_value();
  noClock_->set_visible(!any);
  figures_->set_visible(any);
  stripGroup_->set_visible(any);
  histogramGroup_->set_visible(any);
  paused_->set_visible(any && shown_->paused);
  // Without a report the sections are hidden, so their old contents can stay as they are.
  if (!any) return;
  const ClockReport& r = *shown_;

  auto bpm = [](const std::optional<double>& v) {
    return v ? fmt::format("{:.1f} BPM", *v) : std::string(kNone);
  };
  std::vector<std::string> values = {
      bpm(r.tempoBpm),
      bpm(r.lastBeatBpm),
      jitterText(r.sigmaMs, r.sigmaPercent),
      jitterText(r.p99Ms, r.p99Percent),
      jitterText(r.peakToPeakMs, r.peakToPeakPercent),
      r.driftPpm ? fmt::format("{:+.0f} ppm", *r.driftPpm) : std::string(kNone),
      std::to_string(r.dropouts),
      std::to_string(r.bursts),
      r.transport == Transport::playing   ? t.timingPlaying()
      : r.transport == Transport::stopped ? t.timingStopped()
                                          : std::string(kNone),
      r.songPosition ? formatSongPosition(*r.songPosition) : std::string(kNone),
  };
  for (std::size_t i = 0; i < figureRows_.size(); ++i) {
    Figure& f = figureRows_[i];
    // Setting a label's text clears the selection in it, so an unchanged value is left alone and
    // the user can still copy it.
    if (f.value->get_text() != values[i]) f.value->set_text(values[i]);
    // A screen reader reads the figure with its name.
    const std::string name = (t.*f.label)() + ": " + values[i];
    auto accessible = f.value->get_accessible();
    // The same test spares assistive technology a name change on each refresh when the figure is
    // the same.
    if (accessible->get_name() != name) accessible->set_name(name);
  }

  // The charts.
  const std::optional<double> nominalMs =
      r.nominalBpm ? std::optional<double>(60000.0 / (24.0 * *r.nominalBpm)) : std::nullopt;
  std::string stripSummary = t.timingIntervals();
  // minmax_element() on an empty list returns its end, which must not be dereferenced, and back()
  // needs an element too; an empty chart keeps the bare title.
  if (!r.recentMs.empty()) {
    auto [lo, hi] = std::minmax_element(r.recentMs.begin(), r.recentMs.end());
    stripSummary += ": " + t.timingChartSummary(std::to_string(r.recentMs.size()), ms(*lo),
                                                ms(*hi), ms(r.recentMs.back()));
  }
  // nominalMs is the length of one clock tick at the nominal tempo, with 24 ticks to a quarter
  // note: at 120 BPM it is 60000 / (24 × 120), about 20.83 ms. Without a nominal tempo none is
  // passed.
  strip_->setStrip(r.recentMs, nominalMs, stripSummary);

  Histogram h = scottHistogram(r.windowMs);
  std::vector<std::string> binTexts;
  for (std::size_t i = 0; i < h.bins.size(); ++i) {
    // Bin edges follow from the index: with a low edge of 20 and a width of 0.5, bin 3 covers 21.5
    // to 22.0.
    const double low = h.low + h.width * static_cast<double>(i);
    binTexts.push_back(t.timingBin(fmt::format("{:.3f}", low), fmt::format("{:.3f}", low + h.width),
                                   std::to_string(h.bins[i])));
  }
  std::string histogramSummary = t.timingHistogram();
  if (!r.windowMs.empty()) {
    auto [lo, hi] = std::minmax_element(r.windowMs.begin(), r.windowMs.end());
    histogramSummary += ": " + t.timingChartSummary(std::to_string(r.windowMs.size()), ms(*lo),
                                                    ms(*hi), ms(r.windowMs.back()));
  }
  // The histogram and its texts are moved away here, so their last use must come before this call.
  histogram_->setHistogram(std::move(h), std::move(binTexts), histogramSummary);
}

// ---- Round-trip latency --------------------------------------------------------

std::vector<LatencyProbe> latencyProbes(const TimingMemory::Latency& run) {
  // Turns stored arrivals into probes for the summary, the chart and the export. What a gap in
  // byId means depends on the state of the run, so the two cases below treat it differently.
  std::vector<LatencyProbe> probes;
  // During a run a gap may be a probe still on its way, so just the arrivals are listed and none
  // appears as missing.
  if (run.state == LatencyState::running || run.state == LatencyState::idle) {
    for (const auto& a : run.byId)
      if (a) probes.push_back({a->id, a->ms, a->reordered});
    return probes;
  }
  // Once a run has ended, a judged id without an arrival is listed with no time. With 5 judged and
  // arrivals for 0, 1 and 3, five probes come back and 2 and 4 have no ms. Taking the minimum
  // keeps the index inside byId.
  const int judged = std::min<int>(run.judged, static_cast<int>(run.byId.size()));
  for (int id = 0; id < judged; ++id) {
    const auto& a = run.byId[static_cast<std::size_t>(id)];
    LatencyProbe p;
    p.id = id;
    if (a) {
      p.ms = a->ms;
      p.reordered = a->reordered;
    }
    probes.push_back(p);
  }
  return probes;
}

namespace {
// Bytes of one probe: Note On, or F0 7D <run> <id> <id> F7.
int probeBytes(bool notes) {
  return notes ? 3 : 6;
}

std::string figure(const std::optional<double>& v) {
  return v ? fmt::format("{:.3f}", *v) : std::string(kNone);
}
}  // namespace

// Rebuilds both latency drop-downs from the current lists and replaces a choice that is no longer
// listed. loadNames() and loadOutputs() finish in either order, so both call it.
void TimingPanel::fillLatencyPorts() {
  TimingMemory::Latency& L = memory_->latency;
  // A port that is both an output and an input (Midi Through, a device's
  // own port) is the first guess of a loop; the choice waits for both lists.
  std::string both;
  // The first match in the order of outputs_ wins; later ones are ignored.
  for (const PortInfo& o : outputs_)
    for (const PortInfo& i : inputs_)
      if (both.empty() && o.id == i.id) both = o.id.value;
  const bool listsKnown = !outputs_.empty() && !inputs_.empty();
  auto fill = [&](DropDown& dropDown, const std::vector<PortInfo>& ports, std::string& chosen,
                  const std::string& prefix, const std::string& other) {
    auto listed = [&](const std::string& id) {
      return std::any_of(ports.begin(), ports.end(),
                         [&](const PortInfo& p) { return p.id.value == id; });
    };
    // A listed choice is kept. Otherwise the port chosen on the other side is preferred, then the
    // shared one, then the first. With outputs "out" and "thru", inputs "thru" and "in" and
    // nothing chosen, the output becomes "thru", and the input follows it. front() is reached with
    // both lists filled, so it has an element.
    if (!listed(chosen)) {
      chosen = !listsKnown       ? ""
               : listed(other)   ? other
               : !both.empty()   ? both
                                 : ports.front().id.value;
    }
    std::vector<DropDown::Item> items;
    int selected = -1;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      items.push_back({prefix + ports[i].id.value, ports[i].name + " (" + ports[i].id.value + ")"});
      if (ports[i].id.value == chosen) selected = static_cast<int>(i);
    }
    dropDown.setItems(items);
    if (selected >= 0) dropDown.setSelected(selected);
  };
  // The order matters: chosen is a reference into memory, so the second call already sees the
  // output picked by the first.
  fill(*latencyOutput_, outputs_, L.output, "timing-latency-output-", L.input);
  fill(*latencyInput_, inputs_, L.input, "timing-latency-input-", L.output);
  showLatency(l10n(*this));
}

// Sends the request and, once it is accepted, resets the stored run for the new one. A refused
// start leaves the former result in place and adds the error text.
Task<void> TimingPanel::startLatency() {
  TimingMemory::Latency& L = memory_->latency;
  if (latencyBusy_ || L.running || L.output.empty() || L.input.empty()) co_return;
  std::shared_ptr<TimingMemory> memory = memory_;
  MIDIClient& client = context_.client;
  AliveToken alive = lifetime_.token();
  LatencyRequest request;
  request.output = PortId{L.output};
  request.input = PortId{L.input};
  request.count = L.count;
  request.warmup = L.warmup;
  request.spacingMs = L.spacingMs;
  request.randomSpacing = L.random;
  request.noteProbes = L.notes;
  // Set before the await, it blocks a second start and locks the settings, so they still match the
  // request when the result is recorded.
  latencyBusy_ = true;
  showLatency(l10n(*this));
  std::string error;
  try {
    co_await client.startLatency(std::move(request));
  } catch (...) {
    error = describeFailure(std::current_exception());
  }
  // Reached through the local pointer, because the panel and its memory_ may be gone after the
  // await.
  TimingMemory::Latency& M = memory->latency;
  if (error.empty()) {
    // The run before is kept beside the new one.
    std::vector<LatencyProbe> before = latencyProbes(M);
    // The old probes were collected above because the state and byId are overwritten next. An idle
    // memory or a run with no probes leaves the earlier comparison untouched.
    if (M.state != LatencyState::idle && M.state != LatencyState::running && !before.empty())
      M.previous = std::move(before);
    M.running = true;
    M.state = LatencyState::running;
    // Keeps the kind of probe this run uses, so a later change of the check box does not alter the
    // byte count shown for it.
    M.runNotes = M.notes;
    M.sent = M.judged = M.taken = 0;
    // One empty slot per probe, indexed by probe id. The size also serves as the total in the
    // progress display, and a negative count gives no slots.
    M.byId.assign(static_cast<std::size_t>(std::max(M.count, 0)), std::nullopt);
    M.saved.clear();
  } else {
    AppLog::instance().add("timing", "latency run: " + error);
  }
  // On success error is empty, so this also clears the message of an earlier attempt.
  M.error = error;
  if (!alive) co_return;
  latencyBusy_ = false;
  // Starts the timer if the run was accepted; after a failure running is still false and there is
  // nothing to watch.
  watchLatency();
  showLatency(l10n(*this));
}

// Asks the engine to stop without marking the run as ended here. That is left to pollLatency(),
// which takes the remaining arrivals and the final state from one reply.
Task<void> TimingPanel::stopLatency() {
  if (!memory_->latency.running) co_return;
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  try {
    co_await client.stopLatency();
  } catch (...) {
    memory_->latency.error = describeFailure(std::current_exception());
  }
  if (!alive) co_return;
  // The partial result at once, not at the next look.
  detach(pollLatency());
}

void TimingPanel::watchLatency() {
  // A look at the run every 100 ms while one goes, and never else.
  if (memory_->latency.running && !latencyTimer_.connected()) {
    latencyTimer_ = lifetime_.every(std::chrono::milliseconds(100), [this] {
      detach(pollLatency());
      return true;
    });
  } else if (!memory_->latency.running) {
    latencyTimer_.disconnect();
  }
}

// Fetches the arrivals not yet stored and the state of the run. When the reply says the run has
// ended, it clears running, and the call to watchLatency() at the end then stops the timer.
Task<void> TimingPanel::pollLatency() {
  // A reply may take longer than the 100 ms between looks, so a tick during a pending request is
  // skipped.
  if (latencyPolling_) co_return;
  latencyPolling_ = true;
  std::shared_ptr<TimingMemory> memory = memory_;
  MIDIClient& client = context_.client;
  AliveToken alive = lifetime_.token();
  for (;;) {
    LatencyProgress p;
    const int from = memory->latency.taken;
    try {
      p = co_await client.latencyStatus(from);
    } catch (...) {
      if (!alive) co_return;
      // running stays set after a failed request, so the timer goes on and the next tick tries
      // again.
      memory->latency.error = describeFailure(std::current_exception());
      break;
    }
    if (!alive) co_return;
    TimingMemory::Latency& L = memory->latency;
    // Adding a reply twice would push taken too far: from 40 with 10 arrivals it should become 50,
    // not 60, or ten later ones would be skipped. The reply is dropped and the question asked
    // again from the new position.
    if (L.taken != from) continue;  // another look took these meanwhile
    // Ids outside the slots are ignored, and a second arrival for the same id replaces the first.
    for (const LatencyArrivalInfo& a : p.arrivals)
      if (a.id >= 0 && a.id < static_cast<int>(L.byId.size()))
        L.byId[static_cast<std::size_t>(a.id)] = a;
    // Counts the arrivals received, including those with an ignored id, because the next request
    // continues from this position in the engine's list.
    L.taken += static_cast<int>(p.arrivals.size());
    L.sent = p.sent;
    L.judged = p.judged;
    if (p.state != LatencyState::running) {
      L.running = false;
      L.state = p.state;
      if (p.state == LatencyState::failed) L.error = p.error;
    }
    break;
  }
  latencyPolling_ = false;
  watchLatency();
  showLatency(l10n(*this));
}

// Writes the ended run as CSV, summarised with the threshold now set. A run in progress and a
// memory without a run are refused, matching the enabled state of the action.
Task<void> TimingPanel::exportLatency() {
  const TimingMemory::Latency& L = memory_->latency;
  if (L.running || L.state == LatencyState::idle) co_return;
  std::shared_ptr<TimingMemory> memory = memory_;
  AliveToken alive = lifetime_.token();
  // The text is built completely before the await, so a change in memory while the file is being
  // saved cannot alter it.
  const std::vector<LatencyProbe> probes = latencyProbes(L);
  std::string csv = latencyCsv(probes, summarizeLatency(probes, L.thresholdMs));
  const AppLocalizations& t = l10n(*this);
  std::string title = t.timingLatencyExportTitle();
  // Hyphens separate hours, minutes and seconds because a colon is not allowed in file names on
  // some systems.
  std::string stamp = Glib::DateTime::create_now_local().format("%Y-%m-%d %H-%M-%S");
  std::string name = "MIDI Velmora latency " + stamp + ".csv";
  std::optional<std::string> saved;
  std::string error;
  try {
    saved = co_await context_.files.saveText(std::move(csv), "csv", std::move(name), std::move(title));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) memory->latency.error = error;
  // No path and no error leaves the note about an earlier save as it was.
  if (saved) memory->latency.saved = *saved;
  if (!alive) co_return;
  showLatency(l10n(*this));
}

// Redraws the latency section from memory alone, during a run and after it. pollLatency() ends
// here, so the figures move with each look.
void TimingPanel::showLatency(const AppLocalizations& t) {
  const TimingMemory::Latency& L = memory_->latency;
  auto enable = [this](const char* name, Gtk::Widget* widget, bool on) {
    if (auto action = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions_->lookup_action(name)))
      action->set_enabled(on);
    widget->set_sensitive(on);
  };
  const bool haveLoop = !L.output.empty() && !L.input.empty();
  // A failed or stopped run counts as a result too, so it can be exported and judged like a
  // finished one.
  const bool haveResult = !L.running && L.state != LatencyState::idle;
  enable("latency-start", latencyStart_, !latencyBusy_ && !L.running && haveLoop);
  enable("latency-stop", latencyStop_, L.running);
  enable("latency-export", latencyExport_, haveResult);
  // The settings sent with a request are locked while a run goes or starts. The threshold and the
  // DIN option are left out, as they just affect how results are shown.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           latencyOutput_, latencyInput_, latencyCount_, latencyWarmup_, latencySpacing_,
           latencyRandom_, latencyNotes_})
    w->set_sensitive(!L.running && !latencyBusy_);

  // Progress.
  const int count = static_cast<int>(L.byId.size());
  latencyProgress_->set_visible(L.state != LatencyState::idle);
  // With no slots the fraction is 0 instead of a division by zero. For 25 sent of 100 it is 0.25,
  // and the clamp holds it at 1 if more are reported.
  latencyProgress_->set_fraction(count > 0 ? std::clamp(double(L.sent) / count, 0.0, 1.0) : 0.0);
  const std::string progress = t.timingLatencyProgress(std::to_string(L.sent), std::to_string(count));
  latencyProgress_->set_text(progress);
  latencyProgress_->get_accessible()->set_name(progress);
  std::string state;
  switch (L.state) {
    case LatencyState::idle: state = haveLoop ? t.timingLatencyIdle() : t.timingLatencyNoLoop(); break;
    case LatencyState::running: state = t.timingLatencyRunning(); break;
    case LatencyState::finished: state = t.timingLatencyFinished(); break;
    case LatencyState::stopped: state = t.timingLatencyStopped(); break;
    // Shares the text of a stopped run; the reason for the failure is in the error label below.
    case LatencyState::failed: state = t.timingLatencyStopped(); break;
  }
  if (!L.saved.empty()) state += " · " + t.timingLatencySaved(L.saved);
  latencyState_->set_text(state);
  latencyError_->set_text(L.error.empty() ? "" : t.timingLatencyRunFailed(L.error));
  latencyError_->set_visible(!L.error.empty());

  // The figures: live while it runs, the result after.
  const std::vector<LatencyProbe> probes = latencyProbes(L);
  const LatencySummary s = summarizeLatency(probes, L.thresholdMs);
  auto countsOf = [&t](const LatencySummary& x) {
    return t.timingLatencyCounts(std::to_string(x.n), std::to_string(x.lost),
                                 std::to_string(x.reordered));
  };
  auto figuresOf = [&t](const LatencySummary& x) {
    return t.timingLatencyFigures(figure(x.minMs), figure(x.meanMs), figure(x.medianMs),
                                  figure(x.p95Ms), figure(x.p99Ms), figure(x.maxMs), figure(x.sdMs));
  };
  const bool any = L.state != LatencyState::idle;
  latencyCounts_->set_visible(any);
  latencyFigures_->set_visible(any);
  latencyHistogram_->set_visible(any);
  latencyCounts_->set_text(countsOf(s));
  latencyFigures_->set_text(figuresOf(s));
  // The verdict waits for the end of the run, even if the summary could already give one.
  latencyVerdict_->set_visible(haveResult && s.passed.has_value());
  if (s.passed) {
    const std::string p99 = figure(s.p99Ms);
    const std::string threshold = fmt::format("{:.2f}", L.thresholdMs);
    latencyVerdict_->set_text(*s.passed ? t.timingLatencyPassed(p99, threshold)
                                        : t.timingLatencyFailed(p99, threshold, std::to_string(s.lost)));
    auto style = latencyVerdict_->get_style_context();
    // The same label serves both outcomes, so the error style has to be taken off again after a
    // run that failed.
    if (*s.passed) style->remove_class("qvr-error-text");
    else style->add_class("qvr-error-text");
  }
  // Before the first run the check box decides the size, afterwards the kind of probe the run
  // used. On a DIN cable a MIDI byte takes 320 µs, so 3 bytes last 0.96 ms and 6 bytes 1.92 ms in
  // one direction.
  const int bytes = probeBytes(L.state == LatencyState::idle ? L.notes : L.runNotes);
  latencyDinFloor_->set_visible(L.din);
  latencyDinFloor_->set_text(
      t.timingLatencyDinFloor(fmt::format("{:.2f}", dinFloorMs(bytes)), std::to_string(bytes)));
  if (!L.previous.empty()) {
    // The earlier run is judged by the threshold set now, so both runs are measured alike.
    const LatencySummary before = summarizeLatency(L.previous, L.thresholdMs);
    latencyPrevious_->set_text(t.timingLatencyPrevious(countsOf(before) + " · " + figuresOf(before)));
  }
  latencyPrevious_->set_visible(!L.previous.empty());

  // The histogram: bins from the data, and what fell outside them.
  std::vector<double> values;
  // Probes without a time have no place on the axis; they appear in the counts instead.
  for (const LatencyProbe& p : probes)
    if (p.ms) values.push_back(*p.ms);
  Histogram h = latencyHistogram(values);
  std::vector<std::string> binTexts;
  for (std::size_t i = 0; i < h.bins.size(); ++i) {
    const double low = h.low + h.width * static_cast<double>(i);
    binTexts.push_back(t.timingBin(fmt::format("{:.3f}", low), fmt::format("{:.3f}", low + h.width),
                                   std::to_string(h.bins[i])));
  }
  std::string summary = t.timingLatencyHistogram() + ": " + countsOf(s) + " · " + figuresOf(s);
  // Values outside the bins are told in words, as the bars do not show them. The two counts are
  // read here because the histogram is moved away by the next call.
  if (h.underflow > 0 || h.overflow > 0)
    summary += " · " + t.timingLatencyOutside(std::to_string(h.underflow), std::to_string(h.overflow));
  latencyHistogram_->setHistogram(std::move(h), std::move(binTexts), summary);
}

Gtk::Widget* createTimingPanel(const PanelContext& context) {
  // A managed widget belongs to the container it is added to, so the caller must not delete it.
  return Gtk::manage(new TimingPanel(context));
}

}  // namespace qvr::ui
