/*
 * Draws the sounding notes as a row of tiles in their channel's colour, which can be scrolled
 * sideways. setNotes is where new state enters: it sorts the notes, rebuilds names_ to match
 * notes_ index for index, forgets the fades of released notes and hands the new ones to
 * startFadeIn. appeared_ holds the start time of each running fade, and a frame callback runs only
 * while it has entries. paint, tileArea and tileAt share offset_, so drawing, tooltips and
 * reported areas move together.
 */
#include "app/features/monitor/views/live_keys.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "app/core/midi_display.h"
#include "app/theme/palette.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

namespace {

constexpr double kHeight = 28;
constexpr double kTileW = 32;
constexpr double kTileH = 24;
constexpr double kSpace = 2;                      // round each tile
constexpr double kPitch = kTileW + 2 * kSpace;    // 36
constexpr std::int64_t kFadeUs = 180'000;         // fade-in of a new tile
// Tiles that appear within this time of the previous ones are a stream (a
// sequencer, a flood), not a hand on the keys: they show at once, or a fade
// every poll would keep the frame clock drawing without pause.
constexpr std::int64_t kStreamUs = 500'000;
constexpr double kGlow = 3;                       // room for the glow round a tile


// Channels are stored from 0 and shown from 1, so channel 0 reads "ch1".
std::string tileTooltip(int channel) {
  return "ch" + std::to_string(channel + 1);
}

}  // namespace

LiveKeys::LiveKeys()
    : Glib::ObjectBase("QvrLiveKeys"),
      Glib::ExtraClassInit([](void* klass, void*) { useItemsAccessible(klass); }) {
  // GTK delivers scroll events only to widgets that ask for them.
  add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  set_has_tooltip(true);
  signal_query_tooltip().connect(sigc::mem_fun(*this, &LiveKeys::queryTooltip), false);
  onThemeChanged(*this, [this] {
    set_size_request(-1, Theme::get().px(kHeight));
    // The sprites hold the theme's colours and sizes; once cleared, each is rendered again when
    // tileSprite next needs it.
    for (auto& sprite : sprites_) sprite.clear();
    queue_draw();
  });
  localize(*this, [this](const AppLocalizations&) {
    queue_draw();
    accessibleItemsChanged(*this);
  });
  show();
}

LiveKeys::~LiveKeys() {
  detachAccessibleItems();
  // The callback captures this, so a fade still running must be stopped before the object goes.
  if (tick_) remove_tick_callback(tick_);
}

void LiveKeys::setNotes(const std::vector<ActiveNote>& notes, bool middleC3) {
  std::vector<ActiveNote> sorted = notes;
  // Sorting has to come first: std::unique removes only neighbouring duplicates, and the binary
  // search below relies on this same order.
  std::sort(sorted.begin(), sorted.end(), [](const ActiveNote& a, const ActiveNote& b) {
    return a.channel != b.channel ? a.channel < b.channel : a.note < b.note;
  });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // A change of middleC3 alone must go on, since the names are built from it.
  if (sorted == notes_ && middleC3 == middleC3_) return;

  std::vector<ActiveNote> added;
  {
    // Compared with the old notes_, so this has to happen before they are replaced.
    std::unordered_set<ActiveNote, NoteKey> before(notes_.begin(), notes_.end());
    for (const auto& n : sorted)
      if (!before.count(n)) added.push_back(n);
  }
  // Released notes lose their start time, so a note struck again is treated as new. This reads
  // sorted, which is moved from just below.
  std::erase_if(appeared_, [&](const auto& entry) {
    return !std::binary_search(sorted.begin(), sorted.end(), entry.first,
                               [](const ActiveNote& a, const ActiveNote& b) {
                                 return a.channel != b.channel ? a.channel < b.channel
                                                               : a.note < b.note;
                               });
  });
  notes_ = std::move(sorted);
  middleC3_ = middleC3;
  names_.clear();
  names_.reserve(notes_.size());
  for (const auto& n : notes_) names_.push_back(noteName(n.note, middleC3_));
  startFadeIn(added);
  scrollTo(offset_);  // keeps the offset inside the new content
  queue_draw();
  accessibleItemsChanged(*this);
}

void LiveKeys::startFadeIn(const std::vector<ActiveNote>& added) {
  if (added.empty() || !get_realized() || !paint::animationsEnabled(*this)) return;
  const std::int64_t appearance = g_get_monotonic_time();
  // The time is updated even for a stream, so the pause is measured from the latest arrival. With
  // new notes at 0, 300 and 600 ms, the first may fade and both later ones show at once; fading
  // returns after 500 ms without new tiles.
  const bool stream = lastAppearance_ != 0 && appearance - lastAppearance_ < kStreamUs;
  lastAppearance_ = appearance;
  if (stream) return;
  auto clock = get_frame_clock();
  if (!clock) return;
  // Start times use the frame clock, because paint compares them with frame times.
  const std::int64_t now = clock->get_frame_time();
  for (const auto& n : added) appeared_[n] = now;
  // One callback serves every fade; a running one picks up the new entries from appeared_.
  if (tick_) return;
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    const std::int64_t now = clock->get_frame_time();
    std::erase_if(appeared_, [now](const auto& e) { return now - e.second >= kFadeUs; });
    // Also queued when the last fade has just ended, so the tiles get a final draw at full
    // opacity.
    queue_draw();
    if (!appeared_.empty()) return true;
    // Returning false removes the callback; the id is cleared so that the next fade can start one
    // and the destructor does not remove it again.
    tick_ = 0;
    return false;
  });
}

double LiveKeys::tileOpacity(std::size_t index, std::int64_t now) const {
  if (appeared_.empty() || now == 0) return 1.0;
  auto it = appeared_.find(notes_[index]);
  if (it == appeared_.end()) return 1.0;
  // A tile 45 ms old gets 45,000 / 180,000 = 0.25; a frame time before the start counts as 0.
  const double t = static_cast<double>(now - it->second) / kFadeUs;
  return std::clamp(t, 0.0, 1.0);
}

const Cairo::RefPtr<Cairo::ImageSurface>& LiveKeys::tileSprite(
    int channel, bool black, const Cairo::RefPtr<Cairo::Context>& target) {
  // Two sprites per channel, for white and black keys: channel 3 uses 6 and 7. The mask keeps the
  // index within 0-31 for other channel numbers.
  auto& sprite = sprites_[static_cast<std::size_t>((channel & 15) * 2 + (black ? 1 : 0))];
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(target->get_target()->cobj(), &sx, &sy);
  if (sprite && sprite->get_width() > 0 && spriteScale_ == sx) return sprite;
  spriteScale_ = sx;
  const auto& t = Theme::get();
  const Palette& p = t.palette();
  const double glow = t.s(kGlow), tileW = t.s(kTileW), tileH = t.s(kTileH);
  const double radius = t.s(5), border = t.s(1.5);
  const double w = tileW + 2 * glow, h = tileH + 2 * glow;
  // The surface is sized in device pixels: 38 × 30 at scale 1, 76 × 60 on a display with device
  // scale 2. With the device scale set on it, the drawing below can use the widget's own units.
  sprite = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, static_cast<int>(std::ceil(w * sx)),
                                       static_cast<int>(std::ceil(h * sy)));
  cairo_surface_set_device_scale(sprite->cobj(), sx, sy);
  auto cr = Cairo::Context::create(sprite);
  const Color ch = channelColor(channel);
  // Soft glow round the tile, then the face, then the border.
  paint::roundedRect(cr, glow - border / 2, glow - border / 2, tileW + border, tileH + border,
                     radius + border / 2);
  paint::setColor(cr, ch, 0.22);
  cr->set_line_width(t.s(3));
  cr->stroke();
  // Inset by half the border width, so the stroke stays inside the 32 × 24 tile.
  paint::roundedRect(cr, glow + border / 2, glow + border / 2, tileW - border, tileH - border,
                     radius);
  paint::setColor(cr, black ? p.surfaceRaised : p.surface);
  // The path is kept because the border strokes the same outline.
  cr->fill_preserve();
  paint::setColor(cr, ch);
  cr->set_line_width(border);
  cr->stroke();
  return sprite;
}

double LiveKeys::maxScrollOffset() const {
  const double content = notes_.size() * Theme::get().s(kPitch);
  // Twenty notes need 20 × 36 = 720; in a width of 300 the offset can reach 420. It is 0 when
  // everything fits.
  return std::max(0.0, content - get_allocated_width());
}

void LiveKeys::scrollTo(double offset) {
  const double clamped = std::clamp(offset, 0.0, maxScrollOffset());
  if (clamped == offset_) return;
  offset_ = clamped;
  queue_draw();
}

void LiveKeys::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::DrawingArea::on_size_allocate(allocation);
  // The base class has to store the allocation first, as maxScrollOffset reads the allocated
  // width. A wider widget lowers the largest valid offset.
  offset_ = std::clamp(offset_, 0.0, maxScrollOffset());
}

Gdk::Rectangle LiveKeys::tileArea(int index) const {
  const auto& t = Theme::get();
  const int h = get_allocated_height() > 0 ? get_allocated_height() : t.px(kHeight);
  // With an offset of 10, tile 2 starts at 2 + 72 - 10 = 64.
  const double x = t.s(kSpace) + index * t.s(kPitch) - offset_;
  const int tileH = t.px(kTileH);
  return Gdk::Rectangle(static_cast<int>(std::lround(x)), (h - tileH) / 2, t.px(kTileW), tileH);
}

int LiveKeys::tileAt(double x, double y) const {
  const auto& t = Theme::get();
  // Finds the slot by division, then tests the tile itself, since 4 of each 36 units are space.
  // With an offset of 10, x = 62 falls in slot 2, but its tile starts at 64, so the result is -1.
  const int index = static_cast<int>(std::floor((x + offset_) / t.s(kPitch)));
  if (index < 0 || index >= static_cast<int>(notes_.size())) return -1;
  Gdk::Rectangle r = tileArea(index);
  if (x < r.get_x() || x >= r.get_x() + r.get_width() || y < r.get_y() ||
      y >= r.get_y() + r.get_height())
    return -1;
  return index;
}

bool LiveKeys::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paint(cr, get_allocated_width(), get_allocated_height());
  return true;
}

void LiveKeys::paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
  const auto& t = Theme::get();
  const Palette& p = t.palette();

  if (notes_.empty()) {
    const auto& layout = texts_.get(l10n(*this).monitorNoActiveNotes(), 11);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    paint::setColor(cr, p.textMuted);
    cr->move_to(t.s(kSpace), (height - th) / 2.0);
    layout->show_in_cairo_context(cr);
    return;
  }

  // Zero tells tileOpacity that there is nothing to time, and the tiles are drawn opaque.
  const std::int64_t now =
      appeared_.empty() || !get_frame_clock() ? 0 : get_frame_clock()->get_frame_time();
  const double pitch = t.s(kPitch);
  // Only tiles that can be in view are drawn. An offset of 100 in a width of 300 gives tiles 2 to
  // 12; the last may lie just outside, which does no harm.
  const int first = std::max(0, static_cast<int>(std::floor(offset_ / pitch)));
  const int last = std::min(static_cast<int>(notes_.size()) - 1,
                            static_cast<int>(std::ceil((offset_ + width) / pitch)));
  const double glow = t.s(kGlow);
  const double tileW = t.s(kTileW), tileH = t.s(kTileH);
  const double y = std::round((height - tileH) / 2);
  for (int i = first; i <= last; ++i) {
    const ActiveNote& n = notes_[static_cast<std::size_t>(i)];
    // Whole positions keep the sprite from being blurred by resampling.
    const double x = std::round(t.s(kSpace) + i * pitch - offset_);
    const double alpha = tileOpacity(static_cast<std::size_t>(i), now);
    const auto& sprite = tileSprite(n.channel, isBlackKey(n.note), cr);
    cr->save();
    // The sprite starts with the glow's margin, so it is placed that much up and to the left of
    // the tile.
    cr->set_source(sprite, x - glow, y - glow);
    cr->rectangle(x - glow, y - glow, tileW + 2 * glow, tileH + 2 * glow);
    // The clip limits the paint to this sprite's area; restore must lift it before the name and
    // the next tile are drawn.
    cr->clip();
    cr->paint_with_alpha(alpha);
    cr->restore();

    const std::string& name = names_[static_cast<std::size_t>(i)];
    const auto& layout = texts_.get(name, 11, 700);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    paint::setColor(cr, p.text, alpha);
    cr->move_to(x + (tileW - tw) / 2, y + (tileH - th) / 2);
    layout->show_in_cairo_context(cr);
  }

  // A thin scroll indicator when the tiles do not fit.
  const double content = notes_.size() * pitch;
  if (content > width && width > 0) {
    // The thumb takes the visible share of the width: 300 × 300 / 720 = 125. Half-way, at offset
    // 210 of 420, it starts at 175 × 0.5 = 87.5. The condition above keeps both divisors above
    // zero.
    const double thumbW = std::max(t.s(16), width * width / content);
    const double thumbX = (width - thumbW) * (offset_ / (content - width));
    paint::roundedRect(cr, thumbX, height - t.s(2), thumbW, t.s(2), t.s(1));
    paint::setColor(cr, p.textMuted, 0.45);
    cr->fill();
  }
}

bool LiveKeys::on_scroll_event(GdkEventScroll* event) {
  // When all tiles fit, the event is left unhandled so that a parent can scroll instead.
  if (maxScrollOffset() <= 0) return false;
  const double step = Theme::get().s(kPitch) * 2;
  double delta = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
    case GDK_SCROLL_LEFT:
      delta = -step;
      break;
    case GDK_SCROLL_DOWN:
    case GDK_SCROLL_RIGHT:
      delta = step;
      break;
    case GDK_SCROLL_SMOOTH:
      // Both axes are added, so a vertical wheel or touchpad gesture also moves the row sideways.
      delta = (event->delta_x + event->delta_y) * step;
      break;
  }
  scrollTo(offset_ + delta);
  return true;
}

bool LiveKeys::queryTooltip(int x, int y, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  const int index = tileAt(x, y);
  if (index < 0) return false;
  tooltip->set_text(tileTooltip(notes_[static_cast<std::size_t>(index)].channel));
  tooltip->set_tip_area(tileArea(index));
  return true;
}

std::vector<KeyedArea> LiveKeys::keyedAreas() const {
  std::vector<KeyedArea> out;
  const int width = get_allocated_width();
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    Gdk::Rectangle r = tileArea(static_cast<int>(i));
    // A tile partly scrolled out is cut to its visible part: one at -10, 32 wide, is reported as 0
    // to 22.
    const int x0 = std::max(0, r.get_x());
    const int x1 = std::min(width, r.get_x() + r.get_width());
    if (x1 <= x0) continue;  // scrolled away: not on screen
    const ActiveNote& n = notes_[i];
    out.push_back(KeyedArea{
        "livekey-" + std::to_string(n.channel) + "-" + std::to_string(n.note),
        Gdk::Rectangle(x0, r.get_y(), x1 - x0, r.get_height()), names_[i], tileTooltip(n.channel)});
  }
  return out;
}

int LiveKeys::accessibleItemCount() const {
  // Counts the tiles scrolled out of view too, unlike keyedAreas, so an accessible item's
  // rectangle may lie outside the widget.
  return static_cast<int>(notes_.size());
}

AccessibleItem LiveKeys::accessibleItem(int index) const {
  const auto i = static_cast<std::size_t>(index);
  const ActiveNote& n = notes_[i];
  return AccessibleItem{names_[i] + ", " + l10n(*this).monitorChannelTooltip(n.channel + 1),
                        tileTooltip(n.channel), ATK_ROLE_LABEL, tileArea(index)};
}

}  // namespace qvr::ui

namespace qvr::ui {

std::string LiveKeys::accessibleName() const {
  const AppLocalizations& t = l10n(*this);
  // Counts the notes left after duplicates were removed in setNotes.
  return notes_.empty() ? t.monitorNoActiveNotes()
                        : t.monitorActiveNotes(static_cast<std::int64_t>(notes_.size()));
}

}  // namespace qvr::ui
