// Small layout helpers every widget uses: fixed gaps, styled labels and the
// logical width of an allocation.
#pragma once

#include <gtkmm.h>

#include "app/theme/theme.h"

namespace qvr::ui {

// A logical-pixel gap.
Gtk::Widget* makeGap(double logical, Gtk::Orientation orientation = Gtk::ORIENTATION_VERTICAL);
// A label with a text style.
Gtk::Label* makeLabel(const Glib::ustring& text, TextStyle style, bool wrap = false);

// A device-pixel width in the theme's logical pixels (divided by the UI scale).
double logicalWidth(int devicePixels);

}  // namespace qvr::ui
