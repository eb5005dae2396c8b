#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/theme/icon.h"

namespace qvr::ui {

// One of a few choices shown side by side, the chosen one highlighted (no
// check mark). Segments carry their own element keys.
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
  // The text of a segment (after a change of language).
  void setLabel(int index, const Glib::ustring& label);

  // The index the user chose.
  sigc::signal<void(int)>& signalChosen() { return chosen_; }

 private:
  std::vector<Gtk::RadioButton*> buttons_;
  std::vector<Gtk::Label*> labels_;
  Gtk::RadioButton::Group group_;
  bool updating_ = false;
  sigc::signal<void(int)> chosen_;
};

}  // namespace qvr::ui
