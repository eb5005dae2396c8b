/*
 * Keeps a button's label and its popup menu in step through two parallel lists, where one index
 * means the same entry in both. A click on a menu item and a call from code both go through
 * choose(), which shows the entry and then emits its index, while setSelected() shows it silently.
 * setItems() rebuilds both lists and drops the selection.
 */
#include "app/widgets/drop_down.h"

#include <algorithm>

#include "app/theme/theme.h"

namespace qvr::ui {

DropDown::DropDown(const std::string& key, const std::vector<Item>& items,
                   const Glib::ustring& tooltip) {
  set_name(key);
  get_style_context()->add_class("qvr-dropdown");
  if (!tooltip.empty()) set_tooltip_text(tooltip);
  set_valign(Gtk::ALIGN_CENTER);
  label_.set_xalign(0);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_hexpand(true);
  bindSpacing(content_, 8);
  content_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  content_.pack_end(arrow_, Gtk::PACK_SHRINK);
  add(content_);
  setItems(items);
  set_popup(menu_);
  show_all();
}

namespace {
// Both values are lowered so that the minimum never exceeds the natural height: at scale 1.5 the
// limit is 540, and a request of 600 and 900 becomes 540 and 540.
void cap(int& minimum, int& natural) {
  const int most = Theme::get().px(DropDown::kMenuMaxHeight);
  minimum = std::min(minimum, most);
  natural = std::min(natural, most);
}
}  // namespace

void DropDown::Menu::get_preferred_height_vfunc(int& minimum, int& natural) const {
  Gtk::Menu::get_preferred_height_vfunc(minimum, natural);
  cap(minimum, natural);
}

void DropDown::Menu::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                          int& natural) const {
  Gtk::Menu::get_preferred_height_for_width_vfunc(width, minimum, natural);
  cap(minimum, natural);
}

DropDown::~DropDown() {
  for (auto* item : items_) delete item;
}

void DropDown::setItems(const std::vector<Item>& items, const Glib::ustring& placeholder) {
  for (auto* item : items_) {
    menu_.remove(*item);
    delete item;
  }
  items_.clear();
  labels_.clear();
  selected_ = -1;
  label_.set_text(placeholder);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* item = new Gtk::MenuItem(items[i].label);
    item->set_name(items[i].key);
    const int index = static_cast<int>(i);
    // The handler holds a position, which stays valid because setItems() deletes the old items
    // together with their handlers.
    item->signal_activate().connect([this, index] { choose(index); });
    menu_.append(*item);
    items_.push_back(item);
    labels_.push_back(items[i].label);
  }
  menu_.show_all();
}

void DropDown::setSelected(int index) {
  if (index < 0 || index >= size()) return;
  selected_ = index;
  label_.set_text(labels_[index]);
}

void DropDown::choose(int index) {
  if (index < 0 || index >= size()) return;
  // Selecting before emitting lets a listener read the new index from selected().
  setSelected(index);
  chosen_.emit(index);
}

}  // namespace qvr::ui
