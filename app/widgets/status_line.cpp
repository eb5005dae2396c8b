/*
 * Draws one line of text from a cached Pango layout whose size request does not depend on the
 * text. The layout is made on first use by layout() and shared by measuring and drawing, each of
 * which sets the width it needs first. Changes of text or accent update it in place and redraw,
 * while fontChanged drops the layout and the cached height so that both are made anew.
 */
#include "app/widgets/status_line.h"

#include <atk/atk.h>

#include "app/theme/accessibility.h"
#include "app/theme/theme.h"

namespace qvr::ui {

StatusLine::StatusLine() {
  // It has no window of its own and draws into its parent's.
  set_has_window(false);
  set_hexpand(true);
  atk_object_set_role(get_accessible()->gobj(), ATK_ROLE_STATUSBAR);
  // A new scale or palette: another line height, another accent colour.
  onThemeChanged(*this, [this] { fontChanged(); });
}

void StatusLine::setText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  // Without a layout there is nothing to update: layout() starts from text_ when it is next
  // needed.
  if (layout_) layout_->set_text(text_);
  a11y::setAccessibleName(*this, text_);
  queue_draw();
}

void StatusLine::setAccent(bool accent) {
  if (accent == accent_) return;
  accent_ = accent;
  applyAttributes();
  queue_draw();
}

void StatusLine::applyAttributes() {
  // layout() calls this again once it has made the layout, so an accent set earlier is not lost.
  if (!layout_) return;
  Pango::AttrList attrs;
  if (accent_) {
    const Color color = Theme::get().palette().accent;
    // Pango takes 16-bit channels: times 257, 255 becomes 65535 and 0 stays 0.
    auto foreground =
        Pango::Attribute::create_attr_foreground(color.r * 257, color.g * 257, color.b * 257);
    auto bold = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(foreground);
    attrs.insert(bold);
  }
  // Without the accent the list is empty, which removes the colour and bold set before.
  layout_->set_attributes(attrs);
}

const Glib::RefPtr<Pango::Layout>& StatusLine::layout() {
  if (!layout_) {
    layout_ = create_pango_layout(text_);
    layout_->set_ellipsize(Pango::ELLIPSIZE_END);
    // Line breaks in the text do not start a new line, so it keeps to the one line of height
    // requested.
    layout_->set_single_paragraph_mode(true);
    applyAttributes();
  }
  return layout_;
}

int StatusLine::lineHeight() const {
  if (lineHeight_ < 0) {
    auto context = const_cast<StatusLine*>(this)->get_pango_context();
    const Pango::FontMetrics metrics = context->get_metrics(context->get_font_description());
    // Metrics come in Pango units, 1024 to a pixel, and are rounded up so that no part is cut:
    // 11000 + 3000 = 14000 units give 14 pixels.
    lineHeight_ = PANGO_PIXELS_CEIL(metrics.get_ascent() + metrics.get_descent());
  }
  return lineHeight_;
}

int StatusLine::textWidth() {
  const auto& l = layout();
  // No width means no ellipsis, so the full text is measured. The shared layout is left this way;
  // ellipsized and on_draw set their own width before using it.
  l->set_width(-1);
  int width = 0, height = 0;
  l->get_pixel_size(width, height);
  return width;
}

bool StatusLine::ellipsized() {
  const auto& l = layout();
  l->set_width(get_allocated_width() * PANGO_SCALE);
  return pango_layout_is_ellipsized(l->gobj());
}

// Neither dimension depends on the other, so the two vfuncs that are given one ignore it.
Gtk::SizeRequestMode StatusLine::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_CONSTANT_SIZE;
}

void StatusLine::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // Whatever the text: it is cut short to the width given.
  minimum = natural = 0;
}

void StatusLine::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = lineHeight();
}

void StatusLine::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void StatusLine::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

bool StatusLine::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (text_.empty()) return false;
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const auto& l = layout();
  l->set_width(width * PANGO_SCALE);
  Pango::Rectangle ink, logical;
  l->get_pixel_extents(ink, logical);
  // Centred in its height; at the start of the line in either direction.
  const int x = get_direction() == Gtk::TEXT_DIR_RTL ? width - logical.get_width() : 0;
  // A text 14 pixels high in a line of 20 starts at y = 3.
  const int y = (height - logical.get_height()) / 2;
  // The logical rectangle may begin away from the layout's origin; subtracting its x puts the text
  // itself at x.
  get_style_context()->render_layout(cr, x - logical.get_x(), y, l);
  return false;
}

void StatusLine::on_style_updated() {
  Gtk::Widget::on_style_updated();
  fontChanged();
}

void StatusLine::on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) {
  Gtk::Widget::on_screen_changed(previous);
  fontChanged();
}

// The accent colour lives in the layout's attributes, so a new palette needs a new layout too. The
// resize is queued because the line height may differ.
void StatusLine::fontChanged() {
  // Laid out again, measured again.
  layout_.reset();
  lineHeight_ = -1;
  queue_resize();
}

}  // namespace qvr::ui
