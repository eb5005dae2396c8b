#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/widgets/drop_down.h"

namespace qvr::ui {

// The choice of one output port: a drop-down of the ports by display name
// showing the current target, or a muted text when there are no ports.
// Choosing a port reports it; the owner decides what the target becomes and
// shows it with setOutputs.
class OutputSelector : public Gtk::Box {
 public:
  explicit OutputSelector(const std::string& key);

  // The ports and the one shown as chosen (none: nothing shown). The menu is
  // rebuilt only when the list changed.
  void setOutputs(const std::vector<PortInfo>& outputs, const std::optional<PortInfo>& target);
  // Shown instead of the drop-down while there are no ports.
  void setEmptyText(const Glib::ustring& text);
  void setTooltip(const Glib::ustring& text);

  const std::vector<PortInfo>& outputs() const { return outputs_; }
  // The text the drop-down shows (empty when nothing is chosen).
  Glib::ustring shownText() const { return dropDown_.selectedText(); }
  bool showsEmptyText() const { return empty_.get_visible(); }
  DropDown& dropDown() { return dropDown_; }
  // Chooses the port at `index` as a click on its menu item would.
  void choose(int index) { dropDown_.choose(index); }

  sigc::signal<void(PortInfo)>& signalChosen() { return chosen_; }

 private:
  DropDown dropDown_;
  Gtk::Label empty_;
  std::vector<PortInfo> outputs_;
  bool built_ = false;
  sigc::signal<void(PortInfo)> chosen_;
};

}  // namespace qvr::ui
