/*
 * Stacks an icon, a title and a wrapping body text in a column that stays centred in the space it
 * is given.
 */
#include "app/widgets/error_widget.h"

#include "app/widgets/layout.h"

namespace qvr::ui {

MidiVelmoraErrorWidget::MidiVelmoraErrorWidget(const Glib::ustring& title,
                                               const Glib::ustring& body)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), title_(title), body_(body) {
  set_name("error-widget");
  get_style_context()->add_class("qvr-error-widget");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  icon_.get_style_context()->add_class("qvr-error-icon");
  title_.get_style_context()->add_class("qvr-error-title");
  body_.get_style_context()->add_class("qvr-error-body");
  body_.set_justify(Gtk::JUSTIFY_CENTER);
  body_.set_line_wrap(true);
  pack_start(icon_, Gtk::PACK_SHRINK);
  // Gaps are widgets of their own because the two distances differ, 10 and 4, while a box's
  // spacing is the same between all children.
  pack_start(*makeGap(10), Gtk::PACK_SHRINK);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(*makeGap(4), Gtk::PACK_SHRINK);
  pack_start(body_, Gtk::PACK_SHRINK);
  show_all();
}

}  // namespace qvr::ui
