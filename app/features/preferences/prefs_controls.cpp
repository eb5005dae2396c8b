/*
 * Supplies a slider for percentages, a builder for icon buttons and a row that becomes a column
 * when space is short. In the slider, a user's movement is snapped to a step before it is
 * reported, while setValue changes the display without reporting anything. The row compares its
 * width with what its children want during allocation and turns itself in an idle callback.
 */
#include "app/features/preferences/prefs_controls.h"

#include <algorithm>
#include <cmath>

#include "app/theme/theme.h"

namespace qvr::ui {

// ---- PercentageSlider

std::string PercentageSlider::percentText(double value) {
  // NaN must be replaced before the clamp, which would pass it through to a rounding that has no
  // result for it. It reads as 100%.
  if (std::isnan(value)) value = 1.0;
  const double shown = std::clamp(value, kMin, kMax);
  return std::to_string(std::lround(shown * 100)) + "%";
}

// Counts steps from kMin, not from zero, so the lower limit is itself on the grid. The final
// rounding requires kMin and kStep to be whole hundredths; finer ones would be lost.
double PercentageSlider::snap(double value) {
  if (std::isnan(value)) value = 1.0;
  const double clamped = std::clamp(value, kMin, kMax);
  const double steps = std::round((clamped - kMin) / kStep);
  // Two decimals: the stored value reads 1.15, not 1.1500000000000001.
  return std::round((kMin + steps * kStep) * 100.0) / 100.0;
}

PercentageSlider::PercentageSlider(const std::string& key, const std::string& valueKey,
                                   const Glib::ustring& tooltip)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  bindSpacing(*this, 8);
  scale_.set_name(key);
  scale_.set_range(kMin, kMax);
  scale_.set_increments(kStep, kStep);
  scale_.set_digits(2);
  scale_.set_draw_value(false);
  scale_.set_hexpand(true);
  scale_.set_valign(Gtk::ALIGN_CENTER);
  if (!tooltip.empty()) scale_.set_tooltip_text(tooltip);
  // The slider's own value text, for assistive technologies.
  scale_.signal_format_value().connect([](double v) { return Glib::ustring(percentText(v)); });
  scale_.signal_value_changed().connect(sigc::mem_fun(*this, &PercentageSlider::onValueChanged));
  bindSize(scale_, 120, -1);

  valueLabel_.set_name(valueKey);
  applyTextStyle(valueLabel_, TextStyle::titleSmall);
  valueLabel_.get_style_context()->add_class("qvr-percentage-value");
  valueLabel_.set_xalign(1.0);
  valueLabel_.set_single_line_mode(true);
  bindSize(valueLabel_, 48, -1);

  pack_start(scale_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(valueLabel_, Gtk::PACK_SHRINK);
  // Gives the label and slider a first value of 100% without a change signal.
  setValue(1.0);
  show_all();
}

// Clamps but does not snap: a stored 1.07 within the range shows as 107% and stays so until the
// user moves the slider. The flag is needed because set_value triggers onValueChanged.
void PercentageSlider::setValue(double value) {
  if (std::isnan(value)) value = 1.0;
  updating_ = true;
  value_ = std::clamp(value, kMin, kMax);
  scale_.set_value(value_);
  valueLabel_.set_text(percentText(value_));
  updating_ = false;
}

void PercentageSlider::onValueChanged() {
  if (updating_) return;
  const double raw = scale_.get_value();
  const double snapped = snap(raw);
  // The tolerance absorbs floating-point noise. The nested call made by set_value finds the value
  // on its step and does the reporting, so this one returns without a second signal.
  if (std::abs(raw - snapped) > 1e-9) {
    // Moves the slider onto the step; that change comes back here.
    scale_.set_value(snapped);
    return;
  }
  valueLabel_.set_text(percentText(snapped));
  // Movement that snaps back to the same step is not a change and is not reported.
  if (std::abs(snapped - value_) < 1e-9) return;
  value_ = snapped;
  changed_.emit(snapped);
}

// ---- Buttons and rows

Gtk::Button* makeIconButton(const std::string& key, const std::string& icon,
                            const Glib::ustring& label, const Glib::ustring& tooltip,
                            const char* styleClass) {
  // Managed, so the caller has to pack the button into a container, which then owns it. An empty
  // tooltip or a null style class is simply left out.
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name(key);
  if (!tooltip.empty()) button->set_tooltip_text(tooltip);
  if (styleClass) button->get_style_context()->add_class(styleClass);
  auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*content, 8);
  content->pack_start(*Gtk::manage(new Icon(icon, 18)), Gtk::PACK_SHRINK);
  content->pack_start(*Gtk::manage(new Gtk::Label(label)), Gtk::PACK_SHRINK);
  button->add(*content);
  button->show_all();
  return button;
}

WrapRow::WrapRow(double spacing) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  set_halign(Gtk::ALIGN_FILL);
  bindSpacing(*this, spacing);
}

void WrapRow::addChild(Gtk::Widget& child) {
  // Keeps a child at its own width when the row is a column; it would otherwise be stretched
  // across.
  child.set_halign(Gtk::ALIGN_START);
  pack_start(child, Gtk::PACK_SHRINK);
}

// The minimum is the widest child, as in a column; the natural width is the sum with gaps, as in a
// row. Two children of 80 and 100 with a spacing of 4 give 100 and 184. The current orientation
// plays no part, so a column can tell when a row fits again.
void WrapRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  int shown = 0;
  for (const Gtk::Widget* child : get_children()) {
    if (!child->get_visible()) continue;
    int min = 0, nat = 0;
    child->get_preferred_width(min, nat);
    minimum = std::max(minimum, min);
    natural += nat;
    ++shown;
  }
  if (shown > 1) natural += get_spacing() * (shown - 1);
  natural = std::max(natural, minimum);
}

void WrapRow::on_size_allocate(Gtk::Allocation& allocation) {
  int minimum = 0, natural = 0;
  get_preferred_width_vfunc(minimum, natural);
  // With a natural width of 184, a width of 150 asks for a column and 184 for a row.
  const bool wrap = allocation.get_width() < natural;
  // Switching asks for a new layout: done once this allocation is over.
  if (wrap != isWrapped() && !idle_.connected()) {
    idle_ = lifetime_.idle([this] {
      // Measured again, because width and children may have changed since the callback was queued.
      int min = 0, nat = 0;
      get_preferred_width_vfunc(min, nat);
      set_orientation(get_allocated_width() < nat ? Gtk::ORIENTATION_VERTICAL
                                                  : Gtk::ORIENTATION_HORIZONTAL);
      queue_resize();
    });
  }
  // This pass still uses the old orientation; the resize queued above brings the new one.
  Gtk::Box::on_size_allocate(allocation);
}

}  // namespace qvr::ui
