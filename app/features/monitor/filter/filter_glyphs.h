// The small drawn symbols of the filter controls: the funnel (outlined or
// filled), the lightning of the live toggle and the expand arrow.
#pragma once

#include <gtkmm.h>

namespace qvr::ui {

class FilterGlyph : public Gtk::DrawingArea {
 public:
  enum class Shape { funnel, bolt, chevronDown, chevronUp };
  // inherit: the text colour of where it sits; accent: the palette's accent;
  // muted: the palette's muted text colour.
  enum class Tone { inherit, accent, muted };

  FilterGlyph(Shape shape, double logicalSize);
  void set(Shape shape, bool filled, Tone tone);
  Shape shape() const { return shape_; }
  bool filled() const { return filled_; }
  Tone tone() const { return tone_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Shape shape_;
  bool filled_ = false;
  Tone tone_ = Tone::inherit;
  double size_;
};

}  // namespace qvr::ui
