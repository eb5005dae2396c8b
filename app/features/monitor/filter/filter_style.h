// The look of the Monitor's filter controls (channel toggles in their
// channel's colour, type chips, the flat filter and live toggles), as a
// stylesheet of its own on top of the application's theme, made again
// whenever the theme changes.
#pragma once

namespace qvr::ui {

// Installs the stylesheet on the default screen (once; later calls do
// nothing).
void useFilterStyle();

}  // namespace qvr::ui
