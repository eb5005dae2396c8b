// The controls the preferences tabs share: the percentage slider of the UI
// scale and the Monitor text size, icon buttons and wrapping button rows.
// (Segmented controls and drop-downs are in app/widgets.)
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/theme/icon.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/segmented_control.h"

namespace qvr::ui {


// A slider from 0.8 to 2.0 in steps of 0.05 with the value as a percentage
// in a fixed-width text at its right.
class PercentageSlider : public Gtk::Box {
 public:
  static constexpr double kMin = 0.8;
  static constexpr double kMax = 2.0;
  static constexpr double kStep = 0.05;

  PercentageSlider(const std::string& key, const std::string& valueKey,
                   const Glib::ustring& tooltip);

  // Shows `value` clamped to the range, without reporting it.
  void setValue(double value);
  double value() const { return value_; }
  Glib::ustring valueText() const { return valueLabel_.get_text(); }
  Gtk::Scale& scale() { return scale_; }

  // "115%": the value clamped to the range, × 100, rounded.
  static std::string percentText(double value);
  // The nearest step of the range.
  static double snap(double value);

  // Every new step the user moves the slider to.
  sigc::signal<void(double)>& signalChanged() { return changed_; }

 private:
  void onValueChanged();

  Gtk::Scale scale_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label valueLabel_;
  double value_ = 1.0;
  bool updating_ = false;
  sigc::signal<void(double)> changed_;
};


// A button with an icon (18) and a label, `styleClass` ("qvr-filled",
// "qvr-text") choosing its look; outlined without one.
Gtk::Button* makeIconButton(const std::string& key, const std::string& icon,
                            const Glib::ustring& label, const Glib::ustring& tooltip,
                            const char* styleClass = nullptr);

// A row of buttons `spacing` apart that puts each one on a line of its own
// when the width does not hold them side by side.
class WrapRow : public Gtk::Box {
 public:
  explicit WrapRow(double spacing);
  void addChild(Gtk::Widget& child);
  bool isWrapped() const { return get_orientation() == Gtk::ORIENTATION_VERTICAL; }

 protected:
  // Narrowest: the widest child; natural: all children side by side.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  sigc::connection idle_;  // the pending layout, at most one
  Lifetime lifetime_;
};

}  // namespace qvr::ui
