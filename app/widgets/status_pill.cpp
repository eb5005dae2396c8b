/*
 * Shows a dot and a text whose colours follow a pair of opposite style classes. The constructor
 * sets its first state through the same set method that later changes use.
 */
#include "app/widgets/status_pill.h"

namespace qvr::ui {

StatusPill::StatusPill(const Glib::ustring& text, bool active)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  get_style_context()->add_class("qvr-pill");
  dot_.get_style_context()->add_class("qvr-pill-dot");
  dot_.set_valign(Gtk::ALIGN_CENTER);
  label_.set_single_line_mode(true);
  pack_start(dot_, Gtk::PACK_SHRINK);
  pack_start(label_, Gtk::PACK_SHRINK);
  bindSpacing(*this, 6);
  set_valign(Gtk::ALIGN_CENTER);
  set_halign(Gtk::ALIGN_START);
  set(text, active);
  show_all();
}

void StatusPill::set(const Glib::ustring& text, bool active) {
  active_ = active;
  label_.set_text(text);
  auto ctx = get_style_context();
  // The opposite class goes first, so the pill carries exactly one of the two after each call.
  ctx->remove_class(active ? "qvr-inactive" : "qvr-active");
  ctx->add_class(active ? "qvr-active" : "qvr-inactive");
}

}  // namespace qvr::ui
