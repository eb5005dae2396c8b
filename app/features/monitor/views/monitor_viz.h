// The Monitor's live views: LiveKeys, CcMeters, KindHistogram and the live
// section that lays them out. Stateless: they show what the Monitor's poll
// hands them.
#pragma once

#include "app/features/monitor/views/cc_meters.h"
#include "app/theme/palette.h"
#include "app/features/monitor/views/kind_histogram.h"
#include "app/features/monitor/views/live_keys.h"
#include "app/features/monitor/views/live_section.h"
