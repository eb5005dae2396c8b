/*
 * Builds the Monitor preferences page and keeps its controls in step with the stored monitor
 * settings. A user's choice travels from a control's signal handler to store(), which hands a
 * complete MonitorPrefs value to the controller. The controller's change signal leads back to
 * refresh(), which writes the current settings into the controls. That makes a loop, so both the
 * switch handlers and store() drop values that change nothing.
 */
#include "app/features/preferences/monitor_tab.h"
#include "app/widgets/form_group.h"
#include "app/widgets/form_row.h"

namespace qvr::ui {

MonitorTab::MonitorTab(PreferencesController& preferences, const AppLocalizations& t)
    : preferences_(preferences) {
  set_name("prefs-monitor");
  const double natural = FormRow::kNatural;

  showTime_ = makeSwitch("monitor-time", t.prefsShowTimeTooltip(), &MonitorPrefs::showTime);
  timeMicros_ =
      makeSwitch("monitor-time-micros", t.prefsTimeMicrosTooltip(), &MonitorPrefs::timeMicros);
  showSeq_ = makeSwitch("monitor-seq", t.prefsSeqTooltip(), &MonitorPrefs::showSeq);
  showHex_ = makeSwitch("monitor-hex", t.prefsHexTooltip(), &MonitorPrefs::showHex);
  add(new FormGroup(t.prefsGroupColumns(), nullptr,
                    {new FormRow(t.prefsShowTime(), {}, showTime_, natural),
                     new FormRow(t.prefsTimeMicros(), {}, timeMicros_, natural),
                     new FormRow(t.prefsSeq(), {}, showSeq_, natural),
                     new FormRow(t.prefsHex(), {}, showHex_, natural)}));

  // These segment labels are the same in every language.
  middleC_ = Gtk::manage(new SegmentedControl(
      "monitor-middlec", {{"monitor-middlec-c3", "C3", {}}, {"monitor-middlec-c4", "C4", {}}}));
  // Segment order carries the meaning: index 0 (C3) stores middleC3 = true, and refresh() maps
  // true back to 0. Reordering the segments means changing both places.
  middleC_->signalChosen().connect([this](int index) {
    store(preferences_.current().monitor.copyWith({.middleC3 = index == 0}));
  });
  program_ = Gtk::manage(new SegmentedControl(
      "monitor-program",
      {{"monitor-program-1", "1\u2013128", {}}, {"monitor-program-0", "0\u2013127", {}}}));
  program_->signalChosen().connect([this](int index) {
    store(preferences_.current().monitor.copyWith({.programFromOne = index == 0}));
  });
  add(new FormGroup(t.prefsGroupMidi(), nullptr,
                    {new FormRow(t.prefsMiddleC(), t.prefsMiddleCHelp(), middleC_, natural),
                     new FormRow(t.prefsProgramNumbers(), {}, program_, natural)}));

  colorCode_ = makeSwitch("monitor-colorcode", t.prefsColorCodeTooltip(), &MonitorPrefs::colorCode);
  compact_ = makeSwitch("monitor-compact", t.prefsCompactTooltip(), &MonitorPrefs::compact);
  fontSize_ = Gtk::manage(
      new PercentageSlider("monitor-fontsize", "monitor-fontsize-value", t.prefsTextSizeTooltip()));
  fontSize_->signalChanged().connect([this](double value) {
    store(preferences_.current().monitor.copyWith({.fontSize = value}));
  });
  add(new FormGroup(t.prefsGroupLook(), nullptr,
                    {new FormRow(t.prefsColorCode(), {}, colorCode_, natural),
                     new FormRow(t.prefsCompact(), {}, compact_, natural),
                     new FormRow(t.prefsTextSize(), {}, fontSize_, 150)}));

  // refresh() dereferences the segmented controls and the slider, so it can run only once all of
  // them have been created.
  refresh();
  lifetime_.connect(preferences_.signalChanged(), [this] { refresh(); });
}

// The member pointer lets one handler serve any bool setting; the same pair goes into switches_,
// so refresh() covers a new switch without further code.
Gtk::Switch* MonitorTab::makeSwitch(const std::string& key, const Glib::ustring& tooltip,
                                    bool MonitorPrefs::*field) {
  auto* widget = Gtk::manage(new Gtk::Switch());
  widget->set_name(key);
  widget->set_tooltip_text(tooltip);
  widget->set_valign(Gtk::ALIGN_CENTER);
  widget->property_active().signal_changed().connect([this, widget, field] {
    // set_active() in refresh() raises this same signal, and the flag keeps those writes from
    // being handled as choices.
    if (updating_) return;
    MonitorPrefs monitor = preferences_.current().monitor;
    if (monitor.*field == widget->get_active()) return;
    monitor.*field = widget->get_active();
    store(monitor);
  });
  switches_.push_back({widget, field});
  return widget;
}

// Takes the whole settings value, so callers start from the current one and alter a single field,
// leaving the others as they are.
void MonitorTab::store(MonitorPrefs monitor) {
  if (monitor == preferences_.current().monitor) return;
  detach(preferences_.setMonitor(monitor));
}

void MonitorTab::refresh() {
  const MonitorPrefs& m = preferences_.current().monitor;
  updating_ = true;
  // The flag shields only the switches; anything the controls below report while being set is
  // stopped by the equality test in store().
  for (const Bound& b : switches_) b.widget->set_active(m.*(b.field));
  updating_ = false;
  middleC_->setSelected(m.middleC3 ? 0 : 1);
  program_->setSelected(m.programFromOne ? 0 : 1);
  fontSize_->setValue(m.fontSize);
}

}  // namespace qvr::ui
