/*
 * Lays out a title, a status, extras and actions in one row and adapts them to the width received.
 * on_size_allocate only compares the width with the limits and schedules the change; applyWidth
 * carries it out from an idle callback. That sets the shared compact_ flag, which the theme
 * callback also reads to choose the spacing of the actions.
 */
#include "app/widgets/panel_header.h"

#include "app/widgets/layout.h"

namespace qvr::ui {

PanelHeader::PanelHeader(const Glib::ustring& title, const Glib::ustring& subtitle,
                         Gtk::Widget* status, std::vector<Gtk::Widget*> extras,
                         std::vector<HeaderAction*> actions, double compactBelow)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      title_(title),
      status_(status),
      actions_(std::move(actions)),
      compactBelow_(compactBelow) {
  get_style_context()->add_class("qvr-panel-header");
  bindSpacing(*this, 10);
  title_.get_style_context()->add_class("qvr-panel-title");
  title_.set_xalign(0);
  title_.set_single_line_mode(true);
  if (!subtitle.empty()) title_.set_tooltip_text(subtitle);
  pack_start(title_, Gtk::PACK_SHRINK);
  // Either the status or an empty spacer takes the spare width, which pushes extras and actions to
  // the far end.
  if (status_) {
    Gtk::manage(status_);
    status_->get_style_context()->add_class("qvr-panel-status");
    if (auto* label = dynamic_cast<Gtk::Label*>(status_)) {
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      label->set_single_line_mode(true);
      label->set_xalign(0);
    }
    status_->set_hexpand(true);
    status_->set_halign(Gtk::ALIGN_FILL);
    status_->set_valign(Gtk::ALIGN_CENTER);
    pack_start(*status_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    auto* spacer = Gtk::manage(new Gtk::Box());
    spacer->set_hexpand(true);
    pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
  }
  bindSpacing(extrasBox_, 4);
  for (auto* extra : extras) {
    Gtk::manage(extra);
    extra->set_valign(Gtk::ALIGN_CENTER);
    extrasBox_.pack_start(*extra, Gtk::PACK_SHRINK);
  }
  pack_start(extrasBox_, Gtk::PACK_SHRINK);
  // The box owns the actions once they are packed; actions_ keeps plain pointers to them for
  // applyWidth, so none may be null or removed while the header lives.
  for (auto* action : actions_) {
    Gtk::manage(action);
    actionsBox_.pack_start(*action, Gtk::PACK_SHRINK);
  }
  onThemeChanged(actionsBox_,
                 [this] { actionsBox_.set_spacing(Theme::get().px(compact_ ? 4 : 6)); });
  pack_start(actionsBox_, Gtk::PACK_SHRINK);
  show_all();
}

void PanelHeader::setTitle(const Glib::ustring& title) {
  title_.set_text(title);
}
void PanelHeader::setSubtitle(const Glib::ustring& subtitle) {
  title_.set_tooltip_text(subtitle);
  if (subtitle.empty()) title_.set_has_tooltip(false);
}

void PanelHeader::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // The width the header gets decides the layout; a change of layout asks
  // for a new size, so it is applied once the allocation has finished.
  const double w = logicalWidth(allocation.get_width());
  const bool compact = w < compactBelow_;
  const bool status = w >= 420;
  // With compactBelow 600, a width of 500 makes the header compact but keeps the status; 400 also
  // hides the status. With the default of 0 no width is small enough to be compact.
  if (compact == compact_ && status == statusShown_) return;
  // While an idle callback is pending, further allocations only replace the width, so one callback
  // applies the latest stored value.
  pendingWidth_ = w;
  if (!idle_.connected()) {
    idle_ = lifetime_.idle([this] {
      applyWidth(pendingWidth_);
    });
  }
}

void PanelHeader::applyWidth(double w) {
  compact_ = w < compactBelow_;
  statusShown_ = w >= 420;
  // The status is unmapped but stays in the box with its expanding space, so the actions do not
  // slide towards the title.
  if (status_) status_->set_child_visible(statusShown_);
  for (auto* action : actions_) action->setCompact(compact_);
  actionsBox_.set_spacing(Theme::get().px(compact_ ? 4 : 6));
  // The contents now ask for another size. The new allocation comes back through on_size_allocate,
  // which stops early if its width gives the same layout.
  queue_resize();
}

}  // namespace qvr::ui
