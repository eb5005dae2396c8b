#pragma once

#include <gtkmm.h>

#include <string>

#include "app/widgets/drop_down.h"

namespace qvr::ui {

// The choice of a MIDI channel: a drop-down of the sixteen channels, shown
// from 1 ("1" … "16", or with a prefix: "Ch 1" … "Ch 16"); channels are 0–15
// everywhere else.
class ChannelSelector : public DropDown {
 public:
  // `prefix` comes before every number ("Ch " gives "Ch 1").
  ChannelSelector(const std::string& key, const std::string& prefix = {});

  // Shows `channel` (0–15) without reporting it.
  void setChannel(int channel);
  int channel() const { return selected(); }

  // The channel (0–15) the user chose.
  sigc::signal<void(int)>& signalChannel() { return channel_; }

 private:
  sigc::signal<void(int)> channel_;
};

}  // namespace qvr::ui
