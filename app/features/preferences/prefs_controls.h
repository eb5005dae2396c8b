// The controls the preferences tabs share: a segmented control (one of a few
// choices, no check mark), the percentage slider of the UI scale and the
// Monitor text size, and a drop-down whose items report every choice, also
// a choice of the item already shown.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/features/preferences/prefs_icons.h"

namespace qvr::ui {

class SegmentedControl : public Gtk::Box {
 public:
  struct Segment {
    std::string key;  // element key of the segment
    Glib::ustring label;
    std::string icon;  // empty: text only
  };

  SegmentedControl(const std::string& key, const std::vector<Segment>& segments,
                   const Glib::ustring& tooltip = {});

  // Shows `index` as selected without reporting it.
  void setSelected(int index);
  int selected() const;
  int size() const { return static_cast<int>(buttons_.size()); }
  Gtk::RadioButton& segment(int index) { return *buttons_.at(index); }
  // Selects `index` as a press of that segment would.
  void choose(int index);

  // The index the user chose.
  sigc::signal<void(int)>& signalChosen() { return chosen_; }

 private:
  std::vector<Gtk::RadioButton*> buttons_;
  Gtk::RadioButton::Group group_;
  bool updating_ = false;
  sigc::signal<void(int)> chosen_;
};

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

// A drop-down button: shows the selected item's text and opens a menu of
// all items. Choosing an item reports it even when it is the one shown.
class DropDown : public Gtk::MenuButton {
 public:
  struct Item {
    std::string key;  // element key of the menu item
    Glib::ustring label;
  };

  DropDown(const std::string& key, const std::vector<Item>& items, const Glib::ustring& tooltip);

  void setSelected(int index);
  int selected() const { return selected_; }
  Glib::ustring selectedText() const { return label_.get_text(); }
  int size() const { return static_cast<int>(items_.size()); }
  Gtk::MenuItem& item(int index) { return *items_.at(index); }
  // Chooses `index` as a click on that menu item would.
  void choose(int index);

  sigc::signal<void(int)>& signalChosen() { return chosen_; }

 private:
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label label_;
  PrefsIcon arrow_{"chevron-down", 16};
  Gtk::Menu menu_;
  std::vector<Gtk::MenuItem*> items_;
  std::vector<Glib::ustring> labels_;
  int selected_ = -1;
  sigc::signal<void(int)> chosen_;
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
  // The pending layout idle refers to this row: it must not outlive it.
  ~WrapRow() override { idle_.disconnect(); }
  void addChild(Gtk::Widget& child);
  bool isWrapped() const { return get_orientation() == Gtk::ORIENTATION_VERTICAL; }

 protected:
  // Narrowest: the widest child; natural: all children side by side.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  sigc::connection idle_;
};

}  // namespace qvr::ui
