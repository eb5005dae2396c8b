// KindHistogram: how many messages of each kind the engine has counted.
#pragma once

#include <gtkmm.h>
#include <glibmm/extraclassinit.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/widgets/accessible_items.h"
#include "app/theme/element_keys.h"

namespace qvr::ui {

// One entry per kind, largest count first (equal counts keep the given
// order), laid out in lines that wrap: a dot in the kind's colour, the kind's
// label (at most 92 wide, cut with an ellipsis), a 48 × 6 bar filled to
// count ÷ max clamped to 0.02…1, and the count. Each entry publishes
// "kind-<kind>" and is a child of the widget's accessible (label and count).
class KindHistogram : public Glib::ExtraClassInit,
                      public Gtk::DrawingArea,
                      public KeyedAreaProvider,
                      public AccessibleItemsSource {
 public:
  struct Entry {
    std::string kind;
    std::string label;
    std::int64_t count = 0;
    double fraction = 0;  // of the bar that is filled
  };

  KindHistogram();
  ~KindHistogram() override;

  void setKinds(const std::vector<KindCount>& kinds);
  const std::vector<Entry>& entries() const { return entries_; }

  // Entry i in widget coordinates (after the widget was laid out).
  Gdk::Rectangle entryArea(int index) const;
  // The filled part of entry i's bar.
  Gdk::Rectangle filledArea(int index) const;

  std::vector<KeyedArea> keyedAreas() const override;
  int accessibleItemCount() const override;
  AccessibleItem accessibleItem(int index) const override;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void measure();
  int entryWidth(std::size_t index) const;
  // Entry rectangles when laid out in `width` device pixels.
  std::vector<Gdk::Rectangle> layoutFor(int width) const;
  int heightFor(int width) const;

  std::vector<Entry> entries_;
  std::vector<int> labelWidths_;  // device pixels, at most 92 logical
  std::vector<Gdk::Rectangle> areas_;
  paint::TextCache texts_{*this};
};

}  // namespace qvr::ui
