#pragma once

#include <gtkmm.h>

#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// A 7-pixel dot in an 8 × 8 box, transparent when off.
class EventDot : public Gtk::DrawingArea {
 public:
  EventDot(Color color, bool on = true);
  void set(Color color, bool on);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Color color_;
  bool on_;
};

}  // namespace qvr::ui
