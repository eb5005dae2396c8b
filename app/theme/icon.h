// Icons drawn with cairo in the current text colour, sized in logical pixels
// and scaled with the theme. Names not drawn here come from the icon theme.
#pragma once

#include <gtkmm.h>

#include <string>

namespace qvr::ui {

// Draws the named icon into the square (x, y, size) in the source colour of
// `cr`. Returns false for a name without a built-in drawing.
bool drawBuiltinIcon(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& name, double x,
                     double y, double size);
bool hasBuiltinIcon(const std::string& name);

class Icon : public Gtk::DrawingArea {
 public:
  // The colour it draws in: the text colour of where it sits, the palette's
  // accent or its muted text colour.
  enum class Tone { inherit, accent, muted };

  // `logicalSize` is multiplied by the UI scale.
  explicit Icon(std::string name, double logicalSize = 18);
  void setName(const std::string& name);
  const std::string& name() const { return name_; }
  void setLogicalSize(double size);
  void setTone(Tone tone);
  Tone tone() const { return tone_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void updateSize();
  std::string name_;
  double logicalSize_;
  Tone tone_ = Tone::inherit;
};

}  // namespace qvr::ui
