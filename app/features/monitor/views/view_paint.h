// Small drawing helpers shared by the Monitor's custom-drawn views: palette
// colours into cairo, rounded rectangles and text laid out in the theme's
// font at a logical size.
#pragma once

#include <gtkmm.h>

#include <string>

#include "app/theme/palette.h"

namespace qvr::ui::paint {

void setColor(const Cairo::RefPtr<Cairo::Context>& cr, const Color& color, double alpha = 1.0);
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                 double r);

// A text layout in the widget's font family at `logicalSize` × UI scale.
// weight: 400 normal, 500 medium, 700 bold. `tabular` asks for figures of
// equal width.
Glib::RefPtr<Pango::Layout> textLayout(Gtk::Widget& widget, const std::string& text,
                                       double logicalSize, int weight = 400, bool tabular = false);

// Whether the desktop wants animations (off under the test harness).
bool animationsEnabled(Gtk::Widget& widget);

}  // namespace qvr::ui::paint
