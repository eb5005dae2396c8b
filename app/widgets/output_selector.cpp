/*
 * Keeps a list of ports and a drop-down menu in the same order, so that a chosen index can be
 * turned back into its port. A choice is emitted without touching any target here; setOutputs
 * brings in the new state and decides which of the drop-down and the muted text is visible.
 */
#include "app/widgets/output_selector.h"

namespace qvr::ui {

OutputSelector::OutputSelector(const std::string& key)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), dropDown_(key + "-menu", {}, {}) {
  set_name(key);
  dropDown_.set_hexpand(true);
  empty_.get_style_context()->add_class("qvr-muted");
  empty_.set_xalign(0);
  empty_.set_ellipsize(Pango::ELLIPSIZE_END);
  pack_start(dropDown_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(empty_, Gtk::PACK_EXPAND_WIDGET);
  dropDown_.signalChosen().connect([this](int index) {
    if (index >= 0 && index < static_cast<int>(outputs_.size())) chosen_.emit(outputs_[index]);
  });
  show_all();
  // Set after the show_all above, so that a later show_all by a parent cannot reveal both children
  // at once; setOutputs alone decides which one shows.
  empty_.set_no_show_all(true);
  dropDown_.set_no_show_all(true);
  setOutputs({}, std::nullopt);
}

void OutputSelector::setOutputs(const std::vector<PortInfo>& outputs,
                                const std::optional<PortInfo>& target) {
  // Stays -1 without a target, or when no port in the list has the target's id.
  int shown = -1;
  if (target) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].id == target->id) {
        shown = static_cast<int>(i);
        break;
      }
    }
  }
  // Rebuilding the menu also clears what the drop-down shows.
  if (!built_ || outputs != outputs_ || (shown < 0 && dropDown_.selected() >= 0)) {
    std::vector<DropDown::Item> items;
    items.reserve(outputs.size());
    for (const auto& port : outputs) items.push_back({"output-" + port.id.value, port.name});
    dropDown_.setItems(items);
    outputs_ = outputs;
    built_ = true;
  }
  if (shown >= 0) dropDown_.setSelected(shown);
  dropDown_.set_visible(!outputs_.empty());
  empty_.set_visible(outputs_.empty());
}

void OutputSelector::setEmptyText(const Glib::ustring& text) {
  empty_.set_text(text);
}

void OutputSelector::setTooltip(const Glib::ustring& text) {
  set_tooltip_text(text);
}

}  // namespace qvr::ui
