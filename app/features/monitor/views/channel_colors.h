// The colour of each MIDI channel: the Monitor's channel dots and toggles and
// the borders of the live note tiles. The same in both themes, like the
// event-kind colours.
#pragma once

#include "app/theme/palette.h"

namespace qvr::ui {

// Colour of a MIDI channel 0-15 (shown as 1-16): sixteen hues spread evenly
// round the colour wheel, neighbouring channels far apart. Channels outside
// 0-15 are taken modulo 16.
Color channelColor(int channel);

}  // namespace qvr::ui
