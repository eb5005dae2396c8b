/*
 * Builds a button that swaps between two ready-made contents, a small icon with its label and a
 * larger icon alone, and keeps its style classes in step. The constructor starts with the labelled
 * content. setCompact exchanges the child and then calls applyClasses, which works out the classes
 * afresh from style_ and compact_.
 */
#include "app/widgets/header_action.h"

namespace qvr::ui {

HeaderAction::HeaderAction(const std::string& icon, const Glib::ustring& label,
                           std::function<void()> onPressed, const Glib::ustring& tooltip,
                           const std::string& key, HeaderActionStyle style,
                           std::optional<TextStyle> textStyle)
    : onPressed_(std::move(onPressed)),
      style_(style),
      smallIcon_(icon, 15),
      label_(label),
      compactIcon_(icon, 18) {
  if (!key.empty()) set_name(key);
  set_tooltip_text(tooltip.empty() ? label : tooltip);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  if (textStyle) applyTextStyle(label_, *textStyle);
  content_.pack_start(smallIcon_, Gtk::PACK_SHRINK);
  content_.pack_start(label_, Gtk::PACK_SHRINK);
  bindSpacing(content_, 6);
  content_.show_all();
  compactIcon_.show();
  get_style_context()->add_class("qvr-header-action");
  set_valign(Gtk::ALIGN_CENTER);
  signal_clicked().connect([this] {
    if (onPressed_) onPressed_();
  });
  built_ = true;
  add(content_);
  applyClasses();
}

void HeaderAction::setIcon(const std::string& icon) {
  // Both icons change, so the one outside the button is current when setCompact brings it in.
  smallIcon_.setName(icon);
  compactIcon_.setName(icon);
}

void HeaderAction::setLabel(const Glib::ustring& label) {
  label_.set_text(label);
}

void HeaderAction::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  // The button holds one child at a time, so the old one leaves first. Both contents are members,
  // not managed widgets, so the one taken out lives on for the next switch.
  remove();
  add(compact_ ? static_cast<Gtk::Widget&>(compactIcon_) : static_cast<Gtk::Widget&>(content_));
  applyClasses();
}

void HeaderAction::applyClasses() {
  auto ctx = get_style_context();
  // Clearing all four first leaves no class of the former state behind. A compact filled button
  // ends with qvr-icon-button alone, a full-size outlined one with none of the four.
  for (const char* c : {"qvr-filled", "qvr-danger", "qvr-icon-button", "qvr-danger-icon"})
    ctx->remove_class(c);
  if (compact_) {
    ctx->add_class("qvr-icon-button");
    if (style_ == HeaderActionStyle::danger) ctx->add_class("qvr-danger-icon");
  } else if (style_ == HeaderActionStyle::filled) {
    ctx->add_class("qvr-filled");
  } else if (style_ == HeaderActionStyle::danger) {
    ctx->add_class("qvr-danger");
  }
}

}  // namespace qvr::ui
