/*
 * Nests a column in a width-capped box inside a vertically scrolling window. Children go into the
 * column through add, both from the constructor and later, and become managed there.
 */
#include "app/widgets/panel_body.h"

namespace qvr::ui {

PanelBody::PanelBody(std::vector<Gtk::Widget*> children) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_hexpand(true);
  set_vexpand(true);
  set_shadow_type(Gtk::SHADOW_NONE);
  column_.get_style_context()->add_class("qvr-panel-body");
  column_.set_valign(Gtk::ALIGN_START);
  capped_.pack_start(column_, Gtk::PACK_SHRINK);
  capped_.set_halign(Gtk::ALIGN_FILL);
  capped_.set_valign(Gtk::ALIGN_START);
  // Named in full because add(Gtk::Widget*) of this class hides the inherited one. A box cannot
  // scroll by itself, so GTK wraps it in a viewport, whose shadow is removed next.
  Gtk::ScrolledWindow::add(capped_);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(get_child())) {
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  for (auto* child : children) add(child);
  show_all();
}

void PanelBody::add(Gtk::Widget* child) {
  Gtk::manage(child);
  column_.pack_start(*child, Gtk::PACK_SHRINK);
  child->show();
}

void PanelBody::Capped::on_size_allocate(Gtk::Allocation& allocation) {
  const int max = Theme::get().px(760);
  // Narrowed before the base class places the children. The left edge is kept, so the spare width
  // stays empty on the right.
  if (allocation.get_width() > max) allocation.set_width(max);
  Gtk::Box::on_size_allocate(allocation);
}

}  // namespace qvr::ui
