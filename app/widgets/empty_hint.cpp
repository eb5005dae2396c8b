/*
 * Places an icon and a left-aligned, wrapping text side by side, with a gap of 8 logical pixels
 * that follows the UI scale.
 */
#include "app/widgets/empty_hint.h"

namespace qvr::ui {

EmptyHint::EmptyHint(const Glib::ustring& text, const std::string& icon)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), icon_(icon, 16), label_(text) {
  get_style_context()->add_class("qvr-empty-hint");
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(label_, Gtk::PACK_SHRINK);
  bindSpacing(*this, 8);
  show_all();
}

}  // namespace qvr::ui
