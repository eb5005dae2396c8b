/*
 * Builds a row of linked radio buttons from a list of segments and reports the user's pick as an
 * index. That position in the list ties together buttons_, labels_ and the emitted value. A press
 * or choose() toggles a button and reaches chosen_, while setSelected() raises updating_ around
 * its change so that the same handler stays silent.
 */
#include "app/widgets/segmented_control.h"

#include "app/theme/theme.h"

namespace qvr::ui {

SegmentedControl::SegmentedControl(const std::string& key, const std::vector<Segment>& segments,
                                   const Glib::ustring& tooltip)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  set_name(key);
  get_style_context()->add_class("linked");
  get_style_context()->add_class("qvr-segmented");
  if (!tooltip.empty()) set_tooltip_text(tooltip);
  set_valign(Gtk::ALIGN_CENTER);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    auto* button = Gtk::manage(new Gtk::RadioButton(group_));
    // A radio button without its indicator is drawn as a toggle button.
    button->set_mode(false);
    button->set_name(segment.key);
    button->set_focus_on_click(false);
    auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    bindSpacing(*content, 6);
    content->set_halign(Gtk::ALIGN_CENTER);
    if (!segment.icon.empty())
      content->pack_start(*Gtk::manage(new Icon(segment.icon, 16)), Gtk::PACK_SHRINK);
    auto* label = Gtk::manage(new Gtk::Label(segment.label));
    content->pack_start(*label, Gtk::PACK_SHRINK);
    button->add(*content);
    const int index = static_cast<int>(i);
    // Moving from segment 0 to 2 toggles both buttons. The one switched off fails get_active(), so
    // chosen_ fires once, with 2.
    button->signal_toggled().connect([this, button, index] {
      if (updating_ || !button->get_active()) return;
      chosen_.emit(index);
    });
    pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
    buttons_.push_back(button);
    labels_.push_back(label);
  }
  show_all();
}

void SegmentedControl::setSelected(int index) {
  if (index < 0 || index >= size()) return;
  if (buttons_[index]->get_active()) return;
  updating_ = true;
  buttons_[index]->set_active(true);
  updating_ = false;
}

int SegmentedControl::selected() const {
  for (std::size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i]->get_active()) return static_cast<int>(i);
  // Reached only with no segments: GTK makes the first button of a group active from the start.
  return -1;
}

void SegmentedControl::setLabel(int index, const Glib::ustring& label) {
  if (index < 0 || index >= size()) return;
  labels_[static_cast<std::size_t>(index)]->set_text(label);
}

void SegmentedControl::choose(int index) {
  if (index < 0 || index >= size()) return;
  // updating_ stays false here, so the handler emits chosen_. A segment that is already active
  // does not toggle and reports nothing.
  buttons_[index]->clicked();
}

}  // namespace qvr::ui
