/*
 * Fills a drop-down with sixteen entries whose list position is the channel number, so indexes and
 * channels pass through unconverted.
 */
#include "app/widgets/channel_selector.h"

namespace qvr::ui {

namespace {

// Only the texts count from 1: key "out" and prefix "Ch " give "out-1" and "Ch 1" at index 0.
std::vector<DropDown::Item> channelItems(const std::string& key, const std::string& prefix) {
  std::vector<DropDown::Item> items;
  for (int channel = 0; channel < 16; ++channel)
    items.push_back({key + "-" + std::to_string(channel + 1),
                     prefix + std::to_string(channel + 1)});
  return items;
}

}  // namespace

ChannelSelector::ChannelSelector(const std::string& key, const std::string& prefix)
    : DropDown(key, channelItems(key, prefix), {}) {
  setSelected(0);
  signalChosen().connect([this](int index) { channel_.emit(index); });
}

void ChannelSelector::setChannel(int channel) {
  setSelected(channel);
}

}  // namespace qvr::ui
