// The Keyboard's target choice in its compact form: a small card titled
// "MIDI target" listing the outputs, the target checked and highlighted.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <vector>

#include "app/core/midi_dto.h"

namespace qvr::ui {

class TargetDialog : public Gtk::Dialog {
 public:
  TargetDialog(Gtk::Window* parent, const std::vector<PortInfo>& outputs,
               const std::optional<PortInfo>& target);

  // The output the user tapped (the dialog closes itself after it).
  sigc::signal<void(PortInfo)>& signalChosen() { return chosen_; }
  // Closed, with or without a choice.
  sigc::signal<void()>& signalClosed() { return closed_; }

  void close();

 private:
  sigc::signal<void(PortInfo)> chosen_;
  sigc::signal<void()> closed_;
  bool closing_ = false;
};

}  // namespace qvr::ui
