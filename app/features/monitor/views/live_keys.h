// LiveKeys: the notes held right now, one tile per note, drawn by one widget
// however many notes there are (up to 2048: 16 channels × 128 notes).
#pragma once

#include <gtkmm.h>
#include <glibmm/extraclassinit.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/widgets/accessible_items.h"
#include "app/theme/element_keys.h"

namespace qvr::ui {

// A row of 32 × 24 tiles (2 pixels of space round each), sorted by channel
// and then note, 28 high, scrolling horizontally when the notes do not fit.
// Each tile shows the note's name, its border and glow in the channel's
// colour and a raised face for black keys; its tooltip is "ch" + channel
// 1-16. Without notes it reads "no active notes".
//
// Each tile publishes "livekey-<channel 0-15>-<note>" for tests and is a
// child of the widget's accessible, named by note and channel.
class LiveKeys : public Glib::ExtraClassInit,
                 public Gtk::DrawingArea,
                 public KeyedAreaProvider,
                 public AccessibleItemsSource {
 public:
  LiveKeys();
  ~LiveKeys() override;

  // Replaces the notes (any order; duplicates are shown once). Names follow
  // the middle-C setting.
  void setNotes(const std::vector<ActiveNote>& notes, bool middleC3);
  // The shown notes, in tile order.
  const std::vector<ActiveNote>& notes() const { return notes_; }
  // Whether the note's tile is fading in now.
  bool fadingIn(const ActiveNote& note) const { return appeared_.count(note) > 0; }

  // Horizontal scrolling in device pixels (0 = first tile at the left).
  double scrollOffset() const { return offset_; }
  double maxScrollOffset() const;
  void scrollTo(double offset);

  // Where tile `index` is, in widget coordinates (also when scrolled away).
  Gdk::Rectangle tileArea(int index) const;
  // Draws the view into `cr` as if the widget were `width` × `height`.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);

  std::vector<KeyedArea> keyedAreas() const override;
  int accessibleItemCount() const override;
  AccessibleItem accessibleItem(int index) const override;
  // "no active notes", or "{n} active notes".
  std::string accessibleName() const override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_scroll_event(GdkEventScroll* event) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool queryTooltip(int x, int y, bool keyboardTooltip, const Glib::RefPtr<Gtk::Tooltip>& tooltip);
  struct NoteKey {
    std::size_t operator()(const ActiveNote& n) const noexcept {
      return static_cast<std::size_t>(n.channel * 128 + n.note);
    }
  };
  int tileAt(double x, double y) const;
  double tileOpacity(std::size_t index, std::int64_t now) const;
  void startFadeIn(const std::vector<ActiveNote>& added);

  std::vector<ActiveNote> notes_;
  std::vector<std::string> names_;
  bool middleC3_ = false;
  double offset_ = 0;
  // When each note appeared (frame-clock microseconds), while it fades in.
  std::unordered_map<ActiveNote, std::int64_t, NoteKey> appeared_;
  guint tick_ = 0;
  std::int64_t lastAppearance_ = 0;  // monotonic µs of the latest new tiles
  // One laid-out name per note name in use, kept between redraws (at most
  // 128 names; dropped when the theme or the name setting changes).
  // The tile without its name, per channel and key colour, drawn once per
  // theme and pasted for every tile.
  const Cairo::RefPtr<Cairo::ImageSurface>& tileSprite(int channel, bool black,
                                                       const Cairo::RefPtr<Cairo::Context>& target);
  std::array<Cairo::RefPtr<Cairo::ImageSurface>, 32> sprites_;
  double spriteScale_ = 1;
  paint::TextCache texts_{*this};
};

}  // namespace qvr::ui
