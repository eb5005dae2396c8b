#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/theme/icon.h"

namespace qvr::ui {

// A drop-down button: shows the selected item's text and opens a menu of
// all items, at most kMenuMaxHeight logical pixels high (a longer menu
// scrolls). Choosing an item reports it even when it is the one shown.
class DropDown : public Gtk::MenuButton {
 public:
  struct Item {
    std::string key;  // element key of the menu item
    Glib::ustring label;
  };

  static constexpr int kMenuMaxHeight = 360;

  DropDown(const std::string& key, const std::vector<Item>& items, const Glib::ustring& tooltip);

  // Replaces the items (for lists that change, such as ports); the selection
  // is cleared and the button shows `placeholder` until one is selected.
  void setItems(const std::vector<Item>& items, const Glib::ustring& placeholder = {});
  ~DropDown() override;

  void setSelected(int index);
  int selected() const { return selected_; }
  Glib::ustring selectedText() const { return label_.get_text(); }
  int size() const { return static_cast<int>(items_.size()); }
  Gtk::Menu& menu() { return menu_; }
  Gtk::MenuItem& item(int index) { return *items_.at(index); }
  // Chooses `index` as a click on that menu item would.
  void choose(int index);

  sigc::signal<void(int)>& signalChosen() { return chosen_; }

 private:
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label label_;
  Icon arrow_{"chevron-down", 16};
  // A menu that asks for no more than kMenuMaxHeight: given less than its
  // items need, a menu shows scroll arrows and scrolls.
  class Menu : public Gtk::Menu {
   protected:
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;
    void get_preferred_height_for_width_vfunc(int width, int& minimum,
                                              int& natural) const override;
  };
  Menu menu_;
  std::vector<Gtk::MenuItem*> items_;
  std::vector<Glib::ustring> labels_;
  int selected_ = -1;
  sigc::signal<void(int)> chosen_;
};

}  // namespace qvr::ui
