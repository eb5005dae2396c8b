// The two settings of a route besides its ports, as controls of the Routing
// panel: the transposition in semitones, shown signed ("+12 st", "−5 st"),
// and the set of MIDI channels it forwards, shown as "ch 1, 10" or "all".
#pragma once

#include <gtkmm.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace qvr::ui {

// "+12", "−5" (with the minus sign U+2212), "0".
std::string signedSemitones(int semitones);
// The 1-based numbers of the channels (0-15), ascending, without repeats:
// "1, 10"; empty for no channel.
std::string channelNumbers(const std::vector<int>& channels);

// A spin button for a transposition of -48 to +48 semitones. `format` turns
// the signed number ("+12") into the text shown ("+12 st"). Typing a number
// with or without sign and unit sets it.
class TransposeSpin : public Gtk::SpinButton {
 public:
  static constexpr int kMin = -48;
  static constexpr int kMax = 48;

  TransposeSpin(const std::string& key, std::function<std::string(const std::string&)> format);

  int semitones() const { return static_cast<int>(get_value()); }
  // Shows `semitones` without reporting a change.
  void setSemitones(int semitones);
  // Writes the text again (the language changed).
  void refreshText();
  // The user changed the value.
  sigc::signal<void(int)>& signalChanged() { return changed_; }

 protected:
  // The text of the value, and the value of a typed text (the class
  // handlers, so that no default parsing runs after them).
  bool on_output() override;
  int on_input(double* new_value) override;

 private:
  std::function<std::string(const std::string&)> format_;
  bool setting_ = false;
  sigc::signal<void(int)> changed_;
};

// A button showing the channel set; it opens a popover with "All channels"
// and one check button per channel ("<key>-all", "<key>-1" … "<key>-16").
class ChannelSetButton : public Gtk::MenuButton {
 public:
  explicit ChannelSetButton(const std::string& key);

  // The channels chosen, 0-15 ascending; empty means every channel.
  const std::vector<int>& channels() const { return channels_; }
  // Shows `channels` without reporting a change.
  void setChannels(std::vector<int> channels);
  // Texts: the button's "all" and "ch {channels}" forms and the first
  // check's label.
  void setTexts(std::function<std::string(const std::string&)> some, std::string all,
                std::string every);
  // The text the button shows now.
  Glib::ustring shownText() const { return label_.get_text(); }
  Gtk::Popover& popover() { return popover_; }
  // Switches one channel (0-15) as a click on its check would.
  void toggleChannel(int channel);
  // Chooses every channel as a click on "All channels" would.
  void chooseAll();
  // The user changed the set.
  sigc::signal<void(std::vector<int>)>& signalChanged() { return changed_; }

 private:
  void sync();
  void report();

  Gtk::Label label_;
  Gtk::Popover popover_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Grid grid_;
  Gtk::CheckButton all_;
  std::array<Gtk::CheckButton, 16> checks_;
  std::vector<int> channels_;
  std::function<std::string(const std::string&)> some_;
  std::string allText_ = "all";
  bool setting_ = false;
  sigc::signal<void(std::vector<int>)> changed_;
};

}  // namespace qvr::ui
