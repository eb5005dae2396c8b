/*
 * Implements the two route controls: a spin button that shows and parses signed semitones, and a
 * menu button for a set of MIDI channels. Both separate user edits from values set by code with a
 * `setting_` flag, which is raised around widget updates so that their change signals are not
 * passed on. In the channel button `channels_` is the truth and the checks only mirror it: a click
 * edits the vector, then report() redraws the widgets and emits the new set. An empty vector
 * stands for all channels throughout.
 */
#include "app/features/routing/route_controls.h"

#include <algorithm>
#include <cctype>

#include "app/theme/theme.h"

namespace qvr::ui {

std::string signedSemitones(int semitones) {
  if (semitones > 0) return "+" + std::to_string(semitones);
  // Widened before negating, because the negation of the smallest int does not fit in an int.
  if (semitones < 0) return "\u2212" + std::to_string(-static_cast<long long>(semitones));
  return "0";
}

// Values outside 0-15 are dropped before sorting. For {9, 0, 9, 16} the 16 goes, the rest sorts to
// 0, 9, 9, loses its repeat and gives "1, 10".
std::string channelNumbers(const std::vector<int>& channels) {
  std::vector<int> sorted;
  for (int c : channels)
    if (c >= 0 && c <= 15) sorted.push_back(c);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (int c : sorted) out += (out.empty() ? "" : ", ") + std::to_string(c + 1);
  return out;
}

// ---- TransposeSpin

TransposeSpin::TransposeSpin(const std::string& key,
                             std::function<std::string(const std::string&)> format)
    : format_(std::move(format)) {
  set_name(key);
  set_range(kMin, kMax);
  set_increments(1, 12);
  set_digits(0);
  // Numeric mode would block the letters of a unit and the U+2212 sign, which on_input() accepts.
  set_numeric(false);
  set_width_chars(7);
  set_valign(Gtk::ALIGN_CENTER);
  signal_value_changed().connect([this] {
    if (!setting_) changed_.emit(semitones());
  });
}

bool TransposeSpin::on_output() {
  set_text(format_(signedSemitones(semitones())));
  // Tells GTK that the text is already set, so it does not write its own number over it.
  return true;
}

int TransposeSpin::on_input(double* new_value) {
  // "+12 st", "−5", "-5 st", "7": the sign and the digits count.
  const std::string text = get_text();
  bool negative = false;
  bool digits = false;
  long long n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c)) {
      digits = true;
      // The cap keeps a long run of digits from overflowing: "99999" stops at 1000, which GTK then
      // limits to the range, giving 48.
      n = std::min<long long>(n * 10 + (c - '0'), 1000);
    } else if (!digits && c == '-') {
      negative = true;
    } else if (!digits && text.compare(i, 3, "\u2212") == 0) {
      negative = true;
      // U+2212 takes three bytes in UTF-8; the loop's own increment skips the third.
      i += 2;
    } else if (digits) {
      // The first other character after a digit ends the number, so "12-5" reads as 12 and a unit
      // containing digits does no harm.
      break;
    }
  }
  if (!digits) return GTK_INPUT_ERROR;
  *new_value = static_cast<double>(negative ? -n : n);
  return TRUE;
}

void TransposeSpin::setSemitones(int semitones) {
  // set_value() emits the change signal before it returns, so the flag must be up during the call.
  // A value of 60 is shown as 48.
  setting_ = true;
  set_value(std::clamp(semitones, kMin, kMax));
  setting_ = false;
  refreshText();
}

void TransposeSpin::refreshText() {
  set_text(format_(signedSemitones(semitones())));
}

// ---- ChannelSetButton

ChannelSetButton::ChannelSetButton(const std::string& key) {
  set_name(key);
  set_valign(Gtk::ALIGN_CENTER);
  label_.set_xalign(0);
  add(label_);
  all_.set_name(key + "-all");
  content_.pack_start(all_, Gtk::PACK_SHRINK);
  grid_.set_row_spacing(2);
  grid_.set_column_spacing(8);
  for (int c = 0; c < 16; ++c) {
    Gtk::CheckButton& check = checks_[static_cast<std::size_t>(c)];
    check.set_name(key + "-" + std::to_string(c + 1));
    check.set_label(std::to_string(c + 1));
    // Four to a row: index 9, labelled "10", lands in column 1 of row 2.
    grid_.attach(check, c % 4, c / 4);
    check.signal_toggled().connect([this, c] {
      if (setting_) return;
      const bool on = checks_[static_cast<std::size_t>(c)].get_active();
      // The new set is derived from `channels_`, not from the other checks. Starting from "all",
      // which is empty, checking index 9 gives {9}, so the route narrows to that channel.
      // Unchecking the last one left gives an empty set, which means all channels again.
      std::vector<int> next;
      for (int other : channels_)
        if (other != c) next.push_back(other);
      if (on) next.push_back(c);
      std::sort(next.begin(), next.end());
      // Every channel chosen is the same as no restriction.
      if (next.size() == 16) next.clear();
      channels_ = std::move(next);
      report();
    });
  }
  all_.signal_toggled().connect([this] {
    if (setting_) return;
    if (!all_.get_active()) {
      sync();  // "all" stays until a single channel is chosen
      return;
    }
    channels_.clear();
    report();
  });
  content_.pack_start(grid_, Gtk::PACK_SHRINK);
  bindMargins(content_, 10, 10, 8, 8);
  bindSpacing(content_, 6);
  popover_.add(content_);
  content_.show_all();
  set_popover(popover_);
  sync();
}

// Brings the input to the form the click handler produces: in range, ascending, without repeats,
// and empty when all 16 are present.
void ChannelSetButton::setChannels(std::vector<int> channels) {
  std::vector<int> kept;
  for (int c : channels)
    if (c >= 0 && c <= 15) kept.push_back(c);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.size() == 16) kept.clear();
  channels_ = std::move(kept);
  sync();
}

void ChannelSetButton::setTexts(std::function<std::string(const std::string&)> some,
                                std::string all, std::string every) {
  some_ = std::move(some);
  allText_ = std::move(all);
  all_.set_label(every);
  sync();
}

void ChannelSetButton::toggleChannel(int channel) {
  if (channel < 0 || channel > 15) return;
  Gtk::CheckButton& check = checks_[static_cast<std::size_t>(channel)];
  // set_active() fires the check's toggled handler, which updates `channels_` and emits the
  // change; nothing more is needed here.
  check.set_active(!check.get_active());
}

void ChannelSetButton::chooseAll() {
  if (all_.get_active()) return;
  all_.set_active(true);
}

void ChannelSetButton::sync() {
  // Each set_active() that changes a check fires its toggled handler. Without the flag, those
  // handlers would edit `channels_` while this loop is still reading it.
  setting_ = true;
  all_.set_active(channels_.empty());
  for (int c = 0; c < 16; ++c)
    checks_[static_cast<std::size_t>(c)].set_active(
        std::find(channels_.begin(), channels_.end(), c) != channels_.end());
  setting_ = false;
  // `some_` is empty until setTexts() is called, and calling an empty std::function throws, so the
  // plain text stands in until then.
  label_.set_text(channels_.empty() || !some_ ? allText_ : some_(channelNumbers(channels_)));
}

void ChannelSetButton::report() {
  // Redrawn before emitting, so a listener that reads shownText() already finds the text of the
  // new set.
  sync();
  changed_.emit(channels_);
}

}  // namespace qvr::ui
