/*
 * Builds the widgets that panels are made of: headers, scrolling bodies, form groups and rows,
 * status marks, clickable rows and toasts. Widgets passed in as pointers go through Gtk::manage,
 * so the container they are packed into owns them. Sizes come from the theme, and PanelHeader and
 * FormRow also adapt to their own width: on_size_allocate compares it with a breakpoint in logical
 * units and leaves the actual change to an idle callback, because changing the layout requests
 * another size. HoverRow leads mouse and keyboard activation to the same callback.
 */
#include "app/theme/components.h"

#include <cmath>

#include "app/theme/accessibility.h"

namespace qvr::ui {

namespace {
// Breakpoints are compared in logical units, so they move with the theme scale: 600 pixels at
// scale 1.5 count as 400.
double logicalWidth(int devicePixels) {
  return devicePixels / Theme::get().scale();
}
}  // namespace

// ---- HeaderAction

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
  // The compact form shows only the icon, so the label stands in for a missing tooltip and the
  // action can still be identified.
  set_tooltip_text(tooltip.empty() ? label : tooltip);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  if (textStyle) applyTextStyle(label_, *textStyle);
  content_.pack_start(smallIcon_, Gtk::PACK_SHRINK);
  content_.pack_start(label_, Gtk::PACK_SHRINK);
  bindSpacing(content_, 6);
  // Both possible children are made visible up front; setCompact then only has to swap them.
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

// Works in compact form too: label_ is outside the button then, but keeps the new text until
// content_ is put back.
void HeaderAction::setLabel(const Glib::ustring& label) {
  label_.set_text(label);
}

void HeaderAction::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  // A button holds a single child, so the old one must leave before the other is added. Both are
  // members of this object and outlive the removal.
  remove();
  add(compact_ ? static_cast<Gtk::Widget&>(compactIcon_) : static_cast<Gtk::Widget&>(content_));
  applyClasses();
}

void HeaderAction::applyClasses() {
  auto ctx = get_style_context();
  // Clears each class this method may set, so nothing is left from the previous state. A danger
  // action has qvr-danger when wide, but qvr-icon-button and qvr-danger-icon when compact; a
  // filled one loses its fill when compact.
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

// ---- PanelHeader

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
    // Without a status widget an empty box takes the expanding slot, which keeps the extras and
    // actions at the far end.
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
  for (auto* action : actions_) {
    Gtk::manage(action);
    actionsBox_.pack_start(*action, Gtk::PACK_SHRINK);
  }
  // This gap depends on compact_ as well as on the theme, so the callback reads both, where
  // bindSpacing takes one fixed value.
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
  // The two breakpoints are independent. With compactBelow_ at 560, a width of 500 gives compact
  // actions beside a visible status, and 400 also hides the status.
  const bool compact = w < compactBelow_;
  const bool status = w >= 420;
  if (compact == compact_ && status == statusShown_) return;
  pendingWidth_ = w;
  if (!idle_.connected()) {
    // Further allocations that call for a change only update pendingWidth_ while this callback
    // waits. Returning false removes the source, so idle_ reads as disconnected and a later change
    // can queue a new one.
    idle_ = Glib::signal_idle().connect([this] {
      applyWidth(pendingWidth_);
      return false;
    });
  }
}

void PanelHeader::applyWidth(double w) {
  compact_ = w < compactBelow_;
  statusShown_ = w >= 420;
  // Unlike hide(), this keeps the status widget's place in the box, so the extras and actions do
  // not slide towards the title.
  if (status_) status_->set_child_visible(statusShown_);
  for (auto* action : actions_) action->setCompact(compact_);
  actionsBox_.set_spacing(Theme::get().px(compact_ ? 4 : 6));
  queue_resize();
}

// ---- PanelBody

PanelBody::PanelBody(std::vector<Gtk::Widget*> children) {
  // Without horizontal scrolling the content's minimum width becomes the body's own, so a wide
  // child that cannot shrink or wrap widens the whole panel.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_hexpand(true);
  set_vexpand(true);
  set_shadow_type(Gtk::SHADOW_NONE);
  column_.get_style_context()->add_class("qvr-panel-body");
  column_.set_valign(Gtk::ALIGN_START);
  capped_.pack_start(column_, Gtk::PACK_SHRINK);
  capped_.set_halign(Gtk::ALIGN_FILL);
  capped_.set_valign(Gtk::ALIGN_START);
  // The qualified call is needed because PanelBody::add puts its widget into column_. A box cannot
  // scroll by itself, so GTK wraps capped_ in a viewport, whose shadow is removed separately
  // below.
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
  // Only the width is cut, to 760 logical units; the x position stays, so in a wider panel the
  // column keeps to the left and the rest remains empty.
  const int max = Theme::get().px(760);
  if (allocation.get_width() > max) allocation.set_width(max);
  Gtk::Box::on_size_allocate(allocation);
}

// ---- CountBadge

CountBadge::CountBadge(long long count) {
  get_style_context()->add_class("qvr-count-badge");
  set_valign(Gtk::ALIGN_CENTER);
  setCount(count);
}

void CountBadge::setCount(long long count) {
  set_text(std::to_string(count));
}

// ---- FormGroup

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
    // The expanding gap pushes the badge to the far end, also when there is no title.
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
  // A divider goes in front of each row but the first, so three rows make five children of card_.
  // rows_ counts the rows alone.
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
  // get_children() returns a separate list, so children can be removed and deleted while it is
  // walked. Rows and dividers both go, and pointers earlier given to addRow become invalid. With
  // rows_ back at zero the next row gets no divider.
  for (auto* child : card_.get_children()) card_.remove(*child), delete child;
  rows_ = 0;
}

// ---- FormRow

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
  // Must follow show_all(), which would reveal an empty help line. The no-show-all flag then
  // protects this choice from a later show_all() on a parent, such as the one in FormGroup's
  // constructor.
  help_.set_visible(!help.empty());
  help_.set_text(help);
  help_.set_no_show_all(true);
  // The spacing and label width are pixel values computed from the theme, so they are worked out
  // again with the current stacking kept.
  onThemeChanged(*this, [this] { arrange(stacked_); });
}

void FormRow::setHelp(const Glib::ustring& help) {
  help_.set_text(help);
  help_.set_visible(!help.empty());
}

void FormRow::arrange(bool stacked) {
  stacked_ = stacked;
  arranged_ = true;
  auto& t = Theme::get();
  // An infinite labelWidth_ selects the second layout: the label column takes the free space and
  // the control sits at the end in its natural size. A finite one, say 180, fixes the label column
  // at 180 logical units and lets the control fill the rest.
  const bool finite = std::isfinite(labelWidth_);
  set_orientation(stacked ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
  set_spacing(t.px(stacked ? 6 : 12));
  // GTK expands a box child if either its packing property or its hexpand flag asks for it, so the
  // side-by-side branches below set the two alike.
  child_property_expand(labelColumn_) = !stacked && !finite;
  child_property_fill(labelColumn_) = true;
  child_property_expand(*control_) = !stacked && finite;
  child_property_fill(*control_) = true;
  if (stacked) {
    // Drops the fixed width that an earlier side-by-side arrangement may have requested.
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
  // Until arrange() has run once, arranged_ lets the allocation through even if stacked_ already
  // matches.
  if (stacked == stacked_ && arranged_) return;
  if (!idle_.connected()) {
    idle_ = Glib::signal_idle().connect([this] {
      // Measures again instead of using the width that queued the callback, so resizes in between
      // count. At scale 2, 900 pixels are 450 units and stack; 920 are 460 and stay side by side.
      arrange(logicalWidth(get_allocated_width()) < 460);
      return false;
    });
  }
}

// ---- StatusPill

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
  // Removing the opposite class first leaves exactly one of the two set, also on the constructor's
  // first call.
  ctx->remove_class(active ? "qvr-inactive" : "qvr-active");
  ctx->add_class(active ? "qvr-active" : "qvr-inactive");
}

// ---- EmptyHint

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

// ---- EventDot

EventDot::EventDot(Color color, bool on) : color_(color), on_(on) {
  bindSize(*this, 8, 8);
  show();
}

void EventDot::set(Color color, bool on) {
  color_ = color;
  on_ = on;
  queue_draw();
}

bool EventDot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // A dot that is off paints nothing but keeps its space, so its neighbours do not move when it
  // lights up.
  if (!on_) return true;
  const double w = get_allocated_width(), h = get_allocated_height();
  // The diameter is 7 units in a widget of 8, which leaves a small margin for the smoothed edge.
  const double d = Theme::get().s(7);
  cr->set_source_rgba(color_.red(), color_.green(), color_.blue(), color_.a);
  cr->arc(w / 2, h / 2, d / 2, 0, 2 * M_PI);
  cr->fill();
  return true;
}

// ---- HoverRow

HoverRow::HoverRow(Gtk::Widget* row, std::function<void()> onTap) : onTap_(std::move(onTap)) {
  set_visible_window(false);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK |
             Gdk::BUTTON_RELEASE_MASK);
  inner_.get_style_context()->add_class("qvr-hover-row");
  row = Gtk::manage(row);
  row->set_hexpand(true);
  inner_.pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  add(inner_);
  show_all();
  // Covers the keyboard only; mouse clicks are recognised by the press and release handlers below.
  a11y::makeActivatable(*this, [this] {
    if (onTap_) onTap_();
  });
}

void HoverRow::on_realize() {
  // The window exists only once the base class has realized the widget, so the cursor has to be
  // set afterwards.
  Gtk::EventBox::on_realize();
  // The event box has an input-only window of its own: give it the hand.
  if (auto window = get_window()) {
    window->set_cursor(Gdk::Cursor::create(get_display(), "pointer"));
  }
}

void HoverRow::setHovered(bool hovered) {
  hovered_ = hovered;
  auto ctx = inner_.get_style_context();
  if (hovered)
    ctx->add_class("qvr-hover");
  else
    ctx->remove_class("qvr-hover");
}

bool HoverRow::on_enter_notify_event(GdkEventCrossing* event) {
  // The inferior detail means the pointer crossed between this window and one inside it, for
  // instance that of a button in the row. Ignoring it here and on leaving keeps the highlight
  // steady.
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(true);
  return false;
}

bool HoverRow::on_leave_notify_event(GdkEventCrossing* event) {
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(false);
  return false;
}

bool HoverRow::on_button_press_event(GdkEventButton* event) {
  // A double click also sends a GDK_2BUTTON_PRESS event, which is left out here. Returning false
  // lets the press travel on to parent widgets.
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) pressed_ = true;
  return false;
}

bool HoverRow::on_button_release_event(GdkEventButton* event) {
  const bool wasPressed = pressed_;
  pressed_ = false;
  // A release counts only after a press that reached this row. A button inside the row consumes
  // its own press, so clicking it does not trigger onTap_ as well.
  if (event->button != 1 || !wasPressed) return false;
  // The pointer stays grabbed while the button is held, so a release outside still arrives here;
  // dragging off the row cancels the click.
  if (event->x < 0 || event->y < 0 || event->x > get_allocated_width() ||
      event->y > get_allocated_height())
    return false;
  if (onTap_) onTap_();
  return true;
}

// ---- ToastOverlay

ToastOverlay::ToastOverlay() {
  label_.get_style_context()->add_class("qvr-toast");
  label_.set_line_wrap(true);
  label_.set_max_width_chars(60);
  revealer_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_CROSSFADE);
  revealer_.set_transition_duration(150);
  revealer_.add(label_);
  revealer_.set_halign(Gtk::ALIGN_CENTER);
  revealer_.set_valign(Gtk::ALIGN_END);
  revealer_.set_name("toast");
  add_overlay(revealer_);
  // Pointer events pass through the toast's area to the content below it.
  set_overlay_pass_through(revealer_, true);
  revealer_.show_all();
  // The revealer itself stays shown; only this flag changes later, which is what runs the
  // crossfade.
  revealer_.set_reveal_child(false);
}

void ToastOverlay::showToast(const Glib::ustring& text, int durationMs) {
  label_.set_text(text);
  revealer_.set_reveal_child(true);
  // The previous toast's timer must not hide the new one. With 3000 ms each, a second toast shown
  // at 2000 ms would otherwise vanish at 3000 instead of 5000.
  timer_.disconnect();
  timer_ = Glib::signal_timeout().connect(
      [this] {
        revealer_.set_reveal_child(false);
        return false;
      },
      durationMs);
}

Glib::ustring ToastOverlay::currentText() const {
  // label_ keeps its last text after hiding, so the reveal flag decides; during the fade-out the
  // result is already empty.
  return revealer_.get_reveal_child() ? label_.get_text() : Glib::ustring();
}

// Climbs from the widget itself through its parents and uses the nearest overlay. False means none
// was found and nothing was shown, as for a widget not yet placed in a window.
bool ToastOverlay::showFor(Gtk::Widget& from, const Glib::ustring& text, int durationMs) {
  for (Gtk::Widget* w = &from; w; w = w->get_parent()) {
    if (auto* overlay = dynamic_cast<ToastOverlay*>(w)) {
      overlay->showToast(text, durationMs);
      return true;
    }
  }
  return false;
}

// ---- MidiVelmoraErrorWidget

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
  // Separate gap widgets allow unequal distances, 10 below the icon and 4 below the title, which
  // one box spacing could not give.
  pack_start(*makeGap(10), Gtk::PACK_SHRINK);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(*makeGap(4), Gtk::PACK_SHRINK);
  pack_start(body_, Gtk::PACK_SHRINK);
  show_all();
}

// Only the axis named by the orientation gets a size; the other is passed as -1, GTK's value for
// no request. The gap is managed, so the caller has to pack it into a container, which then owns
// it.
Gtk::Widget* makeGap(double logical, Gtk::Orientation orientation) {
  auto* gap = Gtk::manage(new Gtk::Box());
  if (orientation == Gtk::ORIENTATION_VERTICAL)
    bindSize(*gap, -1, logical);
  else
    bindSize(*gap, logical, -1);
  gap->show();
  return gap;
}

// The label is managed and already visible; the caller only packs it. With wrap set, a word too
// long for a line is broken between characters, so it cannot force the layout wider.
Gtk::Label* makeLabel(const Glib::ustring& text, TextStyle style, bool wrap) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  applyTextStyle(*label, style);
  label->set_xalign(0);
  if (wrap) {
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  }
  label->show();
  return label;
}

}  // namespace qvr::ui
