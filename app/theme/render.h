// Drawing a widget (and everything inside it) into a PNG image.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <vector>

namespace qvr::ui {

// PNG bytes of the widget at pixel ratio 1, over its window's background.
// Throws std::runtime_error when the widget is not realized or has no size.
std::vector<std::uint8_t> widgetPng(Gtk::Widget& widget);

}  // namespace qvr::ui
