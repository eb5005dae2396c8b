// The Monitor tab: columns, MIDI display and appearance of the Monitor list.
// Every control replaces one field of the `monitor` settings.
#pragma once

#include <functional>
#include <vector>

#include "app/base/lifetime.h"
#include "app/core/preferences_controller.h"
#include "app/features/preferences/prefs_controls.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/segmented_control.h"

namespace qvr::ui {

// Declares the Monitor page, a PanelBody whose controls are reached from outside through reference
// accessors. Each of its switches is tied to one boolean of MonitorPrefs by a pointer to member,
// so a single `makeSwitch` serves them all and `switches_` keeps the pairs of widget and field.
// Settings travel as a whole MonitorPrefs value through `store`, not as single fields. The control
// pointers start as null and the accessors dereference them unchecked, so they must be set before
// an accessor is called.
class MonitorTab : public PanelBody {
 public:
  MonitorTab(PreferencesController& preferences, const AppLocalizations& texts);

  void refresh();

  Gtk::Switch& showTime() { return *showTime_; }
  Gtk::Switch& timeMicros() { return *timeMicros_; }
  Gtk::Switch& showSeq() { return *showSeq_; }
  Gtk::Switch& showHex() { return *showHex_; }
  Gtk::Switch& colorCode() { return *colorCode_; }
  Gtk::Switch& compact() { return *compact_; }
  SegmentedControl& middleC() { return *middleC_; }
  SegmentedControl& programNumbers() { return *program_; }
  PercentageSlider& fontSize() { return *fontSize_; }

 private:
  // A switch on one boolean field of MonitorPrefs.
  Gtk::Switch* makeSwitch(const std::string& key, const Glib::ustring& tooltip,
                          bool MonitorPrefs::*field);
  void store(MonitorPrefs monitor);

  PreferencesController& preferences_;
  // Pairs a switch with the field it stands for: `monitor.*field` reads or writes that boolean in
  // whichever MonitorPrefs value is at hand.
  struct Bound {
    Gtk::Switch* widget;
    bool MonitorPrefs::*field;
  };
  std::vector<Bound> switches_;
  Gtk::Switch* showTime_ = nullptr;
  Gtk::Switch* timeMicros_ = nullptr;
  Gtk::Switch* showSeq_ = nullptr;
  Gtk::Switch* showHex_ = nullptr;
  Gtk::Switch* colorCode_ = nullptr;
  Gtk::Switch* compact_ = nullptr;
  SegmentedControl* middleC_ = nullptr;
  SegmentedControl* program_ = nullptr;
  PercentageSlider* fontSize_ = nullptr;
  bool updating_ = false;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
