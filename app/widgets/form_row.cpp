/*
 * Lays out a label with help text and a control, side by side or stacked when the row is narrow.
 * All layout goes through arrange, which runs at construction, on a theme change and after a
 * resize that crosses the width limit.
 */
#include "app/widgets/form_row.h"

#include "app/widgets/layout.h"
#include "app/theme/accessibility.h"

namespace qvr::ui {

FormRow::FormRow(const Glib::ustring& label, const Glib::ustring& help, Gtk::Widget* control,
                 double labelWidth)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      label_(label),
      control_(Gtk::manage(control)),
      labelWidth_(labelWidth) {
  get_style_context()->add_class("qvr-form-row");
  label_.get_style_context()->add_class("qvr-form-label");
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  help_.get_style_context()->add_class("qvr-form-help");
  help_.set_xalign(0);
  help_.set_line_wrap(true);
  help_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  labelColumn_.set_valign(Gtk::ALIGN_CENTER);
  labelColumn_.pack_start(label_, Gtk::PACK_SHRINK);
  labelColumn_.pack_start(help_, Gtk::PACK_SHRINK);
  bindSpacing(labelColumn_, 2);
  pack_start(labelColumn_, Gtk::PACK_SHRINK);
  pack_start(*control_, Gtk::PACK_SHRINK);
  a11y::labelFor(label_, *control_);
  show_all();
  // Set after show_all, which would show an empty help line too; the no-show-all flag below keeps
  // later calls from doing so.
  help_.set_visible(!help.empty());
  help_.set_text(help);
  help_.set_no_show_all(true);
  onThemeChanged(*this, [this] { arrange(stacked_); });
}

void FormRow::setHelp(const Glib::ustring& help) {
  help_.set_text(help);
  help_.set_visible(!help.empty());
}

// Side by side, a finite label width fixes the label column and lets the control fill the rest.
// Otherwise the label column takes the rest and the control keeps its natural width at the right.
void FormRow::arrange(bool stacked) {
  stacked_ = stacked;
  arranged_ = true;
  auto& t = Theme::get();
  const bool finite = std::isfinite(labelWidth_);
  set_orientation(stacked ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
  set_spacing(t.px(stacked ? 6 : 12));
  child_property_expand(labelColumn_) = !stacked && !finite;
  child_property_fill(labelColumn_) = true;
  child_property_expand(*control_) = !stacked && finite;
  child_property_fill(*control_) = true;
  if (stacked) {
    labelColumn_.set_size_request(-1, -1);
    labelColumn_.set_hexpand(false);
    control_->set_halign(finite ? Gtk::ALIGN_FILL : Gtk::ALIGN_START);
    control_->set_hexpand(false);
  } else if (finite) {
    labelColumn_.set_size_request(t.px(labelWidth_), -1);
    labelColumn_.set_hexpand(false);
    control_->set_halign(Gtk::ALIGN_FILL);
    control_->set_hexpand(true);
  } else {
    labelColumn_.set_size_request(-1, -1);
    labelColumn_.set_hexpand(true);
    control_->set_halign(Gtk::ALIGN_END);
    control_->set_hexpand(false);
  }
  control_->set_valign(stacked ? Gtk::ALIGN_START : Gtk::ALIGN_CENTER);
}

void FormRow::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool stacked = logicalWidth(allocation.get_width()) < 460;
  if (stacked == stacked_ && arranged_) return;
  // Changing the layout during an allocation would ask for another one midway, so it waits for
  // idle time. One pending call is enough, since it reads the width again when it runs.
  if (!idle_.connected()) {
    idle_ = lifetime_.idle([this] {
      arrange(logicalWidth(get_allocated_width()) < 460);
    });
  }
}

}  // namespace qvr::ui
