/*
 * Builds an optional header above a card and fills the card with rows. The badge and the rows are
 * handed over to their containers through Gtk::manage, so callers pass heap objects and don't
 * delete them. The row count decides where dividers go.
 */
#include "app/widgets/form_group.h"

namespace qvr::ui {

FormGroup::FormGroup(const Glib::ustring& title, CountBadge* badge, std::vector<Gtk::Widget*> rows)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  get_style_context()->add_class("qvr-form-group");
  if (!title.empty() || badge) {
    auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    header->get_style_context()->add_class("qvr-form-group-header");
    if (!title.empty()) {
      auto* label = Gtk::manage(new Gtk::Label(title));
      label->get_style_context()->add_class("qvr-form-group-title");
      label->set_xalign(0);
      header->pack_start(*label, Gtk::PACK_SHRINK);
    }
    // An empty box that takes the spare width and so pushes the badge to the right end.
    auto* gap = Gtk::manage(new Gtk::Box());
    header->pack_start(*gap, Gtk::PACK_EXPAND_WIDGET);
    if (badge) header->pack_end(*Gtk::manage(badge), Gtk::PACK_SHRINK);
    pack_start(*header, Gtk::PACK_SHRINK);
  }
  card_.get_style_context()->add_class("qvr-form-card");
  pack_start(card_, Gtk::PACK_SHRINK);
  for (auto* row : rows) addRow(row);
  show_all();
}

void FormGroup::addRow(Gtk::Widget* row) {
  // The divider goes before a row, never after: three rows get two dividers.
  if (rows_ > 0) {
    auto* divider = Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_HORIZONTAL));
    card_.pack_start(*divider, Gtk::PACK_SHRINK);
    divider->show();
  }
  card_.pack_start(*Gtk::manage(row), Gtk::PACK_SHRINK);
  row->show();
  ++rows_;
}

void FormGroup::clearRows() {
  for (auto* child : card_.get_children()) card_.remove(*child), delete child;
  // Back to zero, so the next row added starts the card without a divider.
  rows_ = 0;
}

}  // namespace qvr::ui
