/*
 * Holds the latest intervals or histogram and paints them as a line or as bars. The setters store
 * the data, then queue a redraw and tell the accessibility layer that the items changed; GTK later
 * calls on_draw, which fills the background and branches on the mode fixed at construction. Bars
 * get their rectangle from binArea, which the element keys and accessible items use too, so what
 * is drawn and what is reported share one geometry.
 */
#include "app/features/timing/interval_chart.h"

#include <algorithm>
#include <cmath>

#include "app/features/monitor/views/view_paint.h"
#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {
constexpr double kHeight = 96;
constexpr double kPad = 4;
}  // namespace

// The type name differs by mode, so strip and histogram register as separate GTypes, and the class
// hook makes the widget's accessible object one that can carry items.
IntervalChart::IntervalChart(Mode mode, const std::string& key)
    : Glib::ObjectBase(mode == Mode::strip ? "QvrIntervalStrip" : "QvrIntervalHistogram"),
      Glib::ExtraClassInit([](void* klass, void*) { useItemsAccessible(klass); }),
      mode_(mode),
      key_(key) {
  set_name(key);
  set_hexpand(true);
  onThemeChanged(*this, [this] { queue_resize(); });
  show();
}

IntervalChart::~IntervalChart() {
  // Done here because key_ and binTexts_, which accessibleItem reads, are destroyed once this body
  // ends.
  detachAccessibleItems();
}

void IntervalChart::setStrip(std::vector<double> valuesMs, std::optional<double> nominalMs,
                             std::string summary) {
  if (valuesMs == values_ && nominalMs == nominalMs_ && summary == summary_) return;
  values_ = std::move(valuesMs);
  nominalMs_ = nominalMs;
  summary_ = std::move(summary);
  queue_draw();
  accessibleItemsChanged(*this);
}

void IntervalChart::setHistogram(Histogram histogram, std::vector<std::string> binTexts,
                                 std::string summary) {
  // The bins themselves are not compared: a new histogram is taken over only if a bar text or the
  // summary differs, so the texts have to reflect the counts.
  if (binTexts == binTexts_ && summary == summary_) return;
  histogram_ = std::move(histogram);
  binTexts_ = std::move(binTexts);
  summary_ = std::move(summary);
  queue_draw();
  accessibleItemsChanged(*this);
}

void IntervalChart::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = Theme::get().px(kHeight);
}

// Needs index < bins.size() unless there are no bins, which gives an empty rectangle. Multiplying
// before dividing spreads the rounding: 3 bins over 100 pixels have edges at 0, 33, 66 and 100,
// less one pixel of gap each.
Gdk::Rectangle IntervalChart::binArea(std::size_t index) const {
  const auto& t = Theme::get();
  const int n = static_cast<int>(histogram_.bins.size());
  if (n == 0) return {};
  const int pad = t.px(kPad);
  const int w = std::max(1, get_allocated_width() - 2 * pad);
  const int h = std::max(1, get_allocated_height() - 2 * pad);
  // Starting at 1 avoids a division by zero when the bins are all empty.
  int max = 1;
  for (int c : histogram_.bins) max = std::max(max, c);
  const int x0 = pad + static_cast<int>(index) * w / n;
  const int x1 = pad + static_cast<int>(index + 1) * w / n;
  const int barH = std::max(1, h * histogram_.bins[index] / max);
  return Gdk::Rectangle(x0, pad + h - barH, std::max(1, x1 - x0 - 1), barH);
}

bool IntervalChart::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Palette& p = Theme::get().palette();
  paint::roundedRect(cr, 0, 0, get_allocated_width(), get_allocated_height(),
                     Theme::get().s(6));
  paint::setColor(cr, p.surfaceHover);
  cr->fill();
  if (mode_ == Mode::strip)
    drawStrip(cr);
  else
    drawHistogram(cr);
  return true;
}

void IntervalChart::drawStrip(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (values_.empty()) return;
  const auto& t = Theme::get();
  const Palette& p = t.palette();
  const double pad = t.s(kPad);
  const double w = std::max(1.0, get_allocated_width() - 2 * pad);
  const double h = std::max(1.0, get_allocated_height() - 2 * pad);
  auto [lo, hi] = std::minmax_element(values_.begin(), values_.end());
  double low = *lo;
  double high = *hi;
  // The nominal value joins the range so that its dashed line stays inside the chart.
  if (nominalMs_) {
    low = std::min(low, *nominalMs_);
    high = std::max(high, *nominalMs_);
  }
  // A flat line sits in the middle of a range of ±5 %.
  if (high - low < 1e-9) {
    // A constant 20 ms gives 19 to 21; near zero the 0.01 floor still keeps span above zero for
    // yOf.
    low -= std::max(0.05 * low, 0.01);
    high += std::max(0.05 * high, 0.01);
  }
  const double span = high - low;
  auto yOf = [&](double v) { return pad + h - (v - low) / span * h; };
  // The step is sized for a full history, so a short one keeps its scale and grows leftwards from
  // the right edge. With w = 380 and 191 slots the step is 2, and 96 values start at pad + 190.
  // Longer lists shrink the step to fit.
  const std::size_t slots = std::max<std::size_t>(ClockMeter::kRecent - 1, values_.size());
  const double step = slots > 1 ? w / static_cast<double>(slots - 1) : w;
  const double x0 = pad + w - step * static_cast<double>(values_.size() - 1);

  if (nominalMs_) {
    // Save and restore keep the dash pattern from carrying over to the interval line.
    cr->save();
    const std::vector<double> dash{t.s(4), t.s(3)};
    cr->set_dash(dash, 0);
    cr->set_line_width(t.s(1));
    paint::setColor(cr, p.textMuted);
    cr->move_to(pad, yOf(*nominalMs_));
    cr->line_to(pad + w, yOf(*nominalMs_));
    cr->stroke();
    cr->restore();
  }
  cr->set_line_width(t.s(1.5));
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  paint::setColor(cr, p.accent);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const double x = x0 + step * static_cast<double>(i);
    if (i == 0)
      cr->move_to(x, yOf(values_[i]));
    else
      cr->line_to(x, yOf(values_[i]));
  }
  cr->stroke();
}

void IntervalChart::drawHistogram(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Palette& p = Theme::get().palette();
  paint::setColor(cr, p.accent, 0.85);
  for (std::size_t i = 0; i < histogram_.bins.size(); ++i) {
    // binArea gives even an empty bin one pixel of height, which would show as a bar.
    if (histogram_.bins[i] == 0) continue;
    const Gdk::Rectangle r = binArea(i);
    cr->rectangle(r.get_x(), r.get_y(), r.get_width(), r.get_height());
  }
  cr->fill();
}

std::vector<KeyedArea> IntervalChart::keyedAreas() const {
  std::vector<KeyedArea> out;
  if (mode_ == Mode::strip) {
    if (!values_.empty())
      out.push_back(KeyedArea{key_ + "-line",
                              Gdk::Rectangle(0, 0, get_allocated_width(), get_allocated_height()),
                              summary_, {}});
    return out;
  }
  // Stops at the shorter list, the same bound as accessibleItemCount, so both publish the same
  // bars.
  for (std::size_t i = 0; i < histogram_.bins.size() && i < binTexts_.size(); ++i)
    out.push_back(KeyedArea{key_ + "-bin-" + std::to_string(i), binArea(i), binTexts_[i], {}});
  return out;
}

int IntervalChart::accessibleItemCount() const {
  return mode_ == Mode::histogram
             ? static_cast<int>(std::min(histogram_.bins.size(), binTexts_.size()))
             : 0;
}

// The index must lie in 0 to accessibleItemCount() - 1, as it is not checked here; the key matches
// the one from keyedAreas.
AccessibleItem IntervalChart::accessibleItem(int index) const {
  const auto i = static_cast<std::size_t>(index);
  return AccessibleItem{binTexts_[i], key_ + "-bin-" + std::to_string(i), ATK_ROLE_LIST_ITEM,
                        binArea(i)};
}

}  // namespace qvr::ui
