// ParamView: the latest value of every parameter the Monitor has seen (RPN,
// NRPN, 14-bit controllers, bank and program), one line per source port,
// channel and parameter, latched until the user resets it.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace qvr::ui {

// A title ("Parameters") with a Reset button ("param-reset"), then one
// line per parameter in the order given: "<source> · <channel> · <meaning>".
// Each line's element key is its entry's key; its accessible name reads the
// line. Hidden while there is no entry.
class ParamView : public Gtk::Box {
 public:
  struct Entry {
    std::string key;     // "param-14:0-1-rpn-0": port id, channel 1-16, kind, number
    std::string source;  // the port's display name
    int channel = 0;     // 0-15; -1 for what belongs to the port (its MTC time)
    std::string text;    // "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents"

    bool operator==(const Entry&) const = default;
  };

  ParamView();

  // Shows these lines (rebuilt only when they differ from the shown ones).
  void setEntries(std::vector<Entry> entries);
  const std::vector<Entry>& entries() const { return entries_; }
  // The text a line shows (and its accessible name).
  std::string lineText(const Entry& e) const;

  // The user pressed Reset.
  sigc::signal<void()>& signalReset() { return reset_; }

 private:
  void rebuild();

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label title_;
  Gtk::Button resetButton_;
  Gtk::Box lines_{Gtk::ORIENTATION_VERTICAL};
  std::vector<Entry> entries_;
  sigc::signal<void()> reset_;
};

}  // namespace qvr::ui
