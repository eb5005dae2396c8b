// CcMeters: the last value of four common controllers (Modulation, Volume,
// Pan, Expression), whatever port and channel it came on.
#pragma once

#include <gtkmm.h>
#include <glibmm/extraclassinit.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/widgets/accessible_items.h"
#include "app/theme/element_keys.h"

namespace qvr::ui {

// Stores a Control Change's value under its controller number (byte 2 under
// byte 1); any other event, or one with fewer than three bytes, changes
// nothing. This is how the Monitor fills the map CcMeters shows.
void recordControlChange(std::map<int, int>& values, const RecordedEvent& event);

// Four meters side by side, sharing the width equally, 28 high: a label
// ("Mod", "Vol", "Pan", "Expr"), an 8-pixel bar filled to value ÷ 127 in
// the Control Change colour, and the value, or "—" until one arrived. Each
// meter publishes "cc-<controller>" with the controller's name as tooltip,
// and is a child of the widget's accessible (controller name and value).
class CcMeters : public Glib::ExtraClassInit,
                 public Gtk::DrawingArea,
                 public KeyedAreaProvider,
                 public AccessibleItemsSource {
 public:
  struct Meter {
    int controller;
    const char* label;
  };
  static constexpr std::array<Meter, 4> kMeters{
      {{1, "Mod"}, {7, "Vol"}, {10, "Pan"}, {11, "Expr"}}};

  CcMeters();
  ~CcMeters() override;

  // controller number → last value; controllers not shown are ignored.
  void setValues(const std::map<int, int>& values);
  std::optional<int> value(int controller) const;

  // Meter i (0-3) in widget coordinates.
  Gdk::Rectangle meterArea(int index) const;
  // The filled part of meter i's bar (empty while it has no value).
  Gdk::Rectangle filledArea(int index) const;

  std::vector<KeyedArea> keyedAreas() const override;
  int accessibleItemCount() const override;
  AccessibleItem accessibleItem(int index) const override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool queryTooltip(int x, int y, bool keyboardTooltip, const Glib::RefPtr<Gtk::Tooltip>& tooltip);
  Gdk::Rectangle trackArea(int index) const;
  std::string valueText(int index) const;
  std::array<std::optional<int>, 4> values_{};
  paint::TextCache texts_{*this};
};

}  // namespace qvr::ui
