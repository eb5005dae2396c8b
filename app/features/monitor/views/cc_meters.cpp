/*
 * Keeps the last value of a few controllers and draws each as a label, a bar and a number.
 * recordControlChange fills a map outside the widget, and setValues copies the shown controllers
 * from it into values_, which runs index for index with kMeters. Drawing, tooltips, keyed areas
 * and accessible items take their rectangles from meterArea, and the number they show or report
 * comes from valueText, so picture and description agree. Geometry is worked out from the current
 * allocation on each call, so a resize leaves nothing stale.
 */
#include "app/features/monitor/views/cc_meters.h"

#include <algorithm>
#include <cmath>

#include "app/core/midi_display.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

constexpr double kHeight = 28;
constexpr double kGap = 12;     // between meters
constexpr double kLabelW = 30;
constexpr double kValueW = 24;
constexpr double kInnerGap = 6;  // label | bar | value
constexpr double kBarH = 8;
constexpr const char* kDash = "\u2014";

}  // namespace

void recordControlChange(std::map<int, int>& values, const RecordedEvent& event) {
  if (event.type != EventKind::controlChange || event.raw.size() < 3) return;
  values[event.raw[1]] = event.raw[2];
}

CcMeters::CcMeters()
    : Glib::ObjectBase("QvrCcMeters"),
      Glib::ExtraClassInit([](void* klass, void*) { useItemsAccessible(klass); }) {
  set_has_tooltip(true);
  signal_query_tooltip().connect(sigc::mem_fun(*this, &CcMeters::queryTooltip), false);
  onThemeChanged(*this, [this] {
    // The width stays at -1, GTK's value for no request, because the meters divide whatever width
    // they are given.
    set_size_request(-1, Theme::get().px(kHeight));
    queue_draw();
  });
  show();
}

CcMeters::~CcMeters() {
  // Runs in the destructor body, while the members that accessibleItem reads still exist.
  detachAccessibleItems();
}

void CcMeters::setValues(const std::map<int, int>& values) {
  // Starts with no values, so the map is taken as the whole state: if it lacks controller 7, "Vol"
  // goes back to the dash even if it had a value before.
  std::array<std::optional<int>, 4> next{};
  for (std::size_t i = 0; i < kMeters.size(); ++i) {
    auto it = values.find(kMeters[i].controller);
    if (it != values.end()) next[i] = it->second;
  }
  // An unchanged set of values causes neither a redraw nor an accessibility notification, so
  // calling this repeatedly is cheap.
  if (next == values_) return;
  values_ = next;
  queue_draw();
  accessibleItemsChanged(*this);
}

// A controller without a meter, such as 64, gives the same empty result as a meter that has no
// value yet.
std::optional<int> CcMeters::value(int controller) const {
  for (std::size_t i = 0; i < kMeters.size(); ++i)
    if (kMeters[i].controller == controller) return values_[i];
  return std::nullopt;
}

Gdk::Rectangle CcMeters::meterArea(int index) const {
  const auto& t = Theme::get();
  const double w = get_allocated_width();
  const double gap = t.s(kGap);
  // Four meters leave three gaps; both numbers must change together with the size of kMeters.
  const double mw = std::max(0.0, (w - 3 * gap) / 4);
  // Both edges are rounded, not the width, so rounding errors do not add up. At scale 1 and width
  // 401 a meter is 91.25 wide: meter 1 runs from 103 to 195, and meter 3 ends exactly at 401.
  const int x0 = static_cast<int>(std::lround(index * (mw + gap)));
  const int x1 = static_cast<int>(std::lround(index * (mw + gap) + mw));
  return Gdk::Rectangle(x0, 0, x1 - x0, get_allocated_height());
}

Gdk::Rectangle CcMeters::trackArea(int index) const {
  const auto& t = Theme::get();
  Gdk::Rectangle m = meterArea(index);
  const int left = m.get_x() + t.px(kLabelW + kInnerGap);
  const int right = m.get_x() + m.get_width() - t.px(kValueW + kInnerGap);
  const int h = t.px(kBarH);
  // At scale 1 a 91-pixel meter leaves 91 - 36 - 30 = 25 pixels for the bar. Below 66 pixels the
  // width is held at 0 and on_draw leaves the bar out.
  return Gdk::Rectangle(left, (m.get_height() - h) / 2, std::max(0, right - left), h);
}

Gdk::Rectangle CcMeters::filledArea(int index) const {
  Gdk::Rectangle track = trackArea(index);
  const auto& v = values_[static_cast<std::size_t>(index)];
  // The clamp keeps the fill inside the track for values outside 0-127. A value of 64 gives 0.504,
  // which fills 13 pixels of a 25-pixel track.
  const double fraction = v ? std::clamp(*v / 127.0, 0.0, 1.0) : 0.0;
  return Gdk::Rectangle(track.get_x(), track.get_y(),
                        static_cast<int>(std::lround(track.get_width() * fraction)),
                        track.get_height());
}

std::string CcMeters::valueText(int index) const {
  const auto& v = values_[static_cast<std::size_t>(index)];
  return v ? std::to_string(*v) : std::string(kDash);
}

bool CcMeters::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& t = Theme::get();
  const Palette& p = t.palette();
  const Color fill = EventColors::of("control_change");
  for (int i = 0; i < static_cast<int>(kMeters.size()); ++i) {
    Gdk::Rectangle m = meterArea(i);
    const bool known = values_[static_cast<std::size_t>(i)].has_value();

    const auto& label = texts_.get(kMeters[static_cast<std::size_t>(i)].label, 10, 500);
    // Pango takes widths in units of 1/PANGO_SCALE pixel. The limit keeps a wide label from
    // running into the bar.
    label->set_width(static_cast<int>(t.s(kLabelW) * PANGO_SCALE));
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    int lw = 0, lh = 0;
    label->get_pixel_size(lw, lh);
    paint::setColor(cr, known ? p.textSecondary : p.textMuted);
    cr->move_to(m.get_x(), (m.get_height() - lh) / 2.0);
    label->show_in_cairo_context(cr);

    Gdk::Rectangle track = trackArea(i);
    if (track.get_width() > 0) {
      const double r = track.get_height() / 2.0;
      paint::roundedRect(cr, track.get_x(), track.get_y(), track.get_width(), track.get_height(),
                         r);
      paint::setColor(cr, p.surfaceHover);
      cr->fill();
      Gdk::Rectangle filled = filledArea(i);
      if (filled.get_width() > 0) {
        paint::roundedRect(cr, filled.get_x(), filled.get_y(), filled.get_width(),
                           filled.get_height(), r);
        paint::setColor(cr, fill);
        cr->fill();
      }
    }

    const auto& value = texts_.get(valueText(i), 10, 500, true);
    int vw = 0, vh = 0;
    value->get_pixel_size(vw, vh);
    paint::setColor(cr, known ? p.text : p.textMuted);
    // Right-aligned, so numbers of one to three digits end at the same edge.
    cr->move_to(m.get_x() + m.get_width() - vw, (m.get_height() - vh) / 2.0);
    value->show_in_cairo_context(cr);
  }
  return true;
}

bool CcMeters::queryTooltip(int x, int y, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  for (int i = 0; i < static_cast<int>(kMeters.size()); ++i) {
    Gdk::Rectangle m = meterArea(i);
    // The right and bottom edges are exclusive, and the gaps between meters belong to none, so no
    // tooltip shows there.
    if (x >= m.get_x() && x < m.get_x() + m.get_width() && y >= 0 && y < m.get_height()) {
      tooltip->set_text(ccName(kMeters[static_cast<std::size_t>(i)].controller));
      tooltip->set_tip_area(m);
      return true;
    }
  }
  return false;
}

std::vector<KeyedArea> CcMeters::keyedAreas() const {
  std::vector<KeyedArea> out;
  for (int i = 0; i < static_cast<int>(kMeters.size()); ++i) {
    const Meter& m = kMeters[static_cast<std::size_t>(i)];
    out.push_back(KeyedArea{"cc-" + std::to_string(m.controller), meterArea(i),
                            std::string(m.label) + " " + valueText(i), ccName(m.controller)});
  }
  return out;
}

int CcMeters::accessibleItemCount() const {
  return static_cast<int>(kMeters.size());
}

AccessibleItem CcMeters::accessibleItem(int index) const {
  // The index is not checked here; it must be below accessibleItemCount().
  const Meter& m = kMeters[static_cast<std::size_t>(index)];
  return AccessibleItem{ccName(m.controller) + ": " + valueText(index), m.label,
                        ATK_ROLE_LEVEL_BAR, meterArea(index)};
}

}  // namespace qvr::ui
