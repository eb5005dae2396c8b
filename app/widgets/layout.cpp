/*
 * Makes managed, already shown gaps and labels, which the container they are put in will own, and
 * converts device pixels to logical ones.
 */
#include "app/widgets/layout.h"

namespace qvr::ui {

// At a scale of 2, 920 device pixels are 460 logical ones.
double logicalWidth(int devicePixels) {
  return devicePixels / Theme::get().scale();
}

Gtk::Widget* makeGap(double logical, Gtk::Orientation orientation) {
  auto* gap = Gtk::manage(new Gtk::Box());
  if (orientation == Gtk::ORIENTATION_VERTICAL)
    bindSize(*gap, -1, logical);
  else
    bindSize(*gap, logical, -1);
  gap->show();
  return gap;
}

Gtk::Label* makeLabel(const Glib::ustring& text, TextStyle style, bool wrap) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  applyTextStyle(*label, style);
  label->set_xalign(0);
  if (wrap) {
    label->set_line_wrap(true);
    // Breaks inside a word too long for a line, so such a word cannot force the label wider.
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  }
  label->show();
  return label;
}

}  // namespace qvr::ui
