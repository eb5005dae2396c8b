#pragma once

#include <gtkmm.h>

#include <string>

namespace qvr::ui {

// One line of text that changes often, such as a live count: drawn, not a
// label. A GtkLabel measures itself again and lays its box out again at
// every change of its text; this line asks for the height of one line of
// its font and for no width of its own, so a new text only draws it again.
// It takes the width its box gives it (let it expand) and ends a text too
// long for it with "…". Screen readers read the text as the line's
// accessible name, in the role of a status bar.
class StatusLine : public Gtk::Widget {
 public:
  StatusLine();

  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  // In the accent colour, bold (feedback that should stand out).
  void setAccent(bool accent);
  bool accent() const { return accent_; }

  // The width the whole text takes, in pixels.
  int textWidth();
  // Whether the text is cut short at the width the line has now.
  bool ellipsized();

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_style_updated() override;
  void on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) override;

 private:
  // The laid-out text, made again after a change of font.
  const Glib::RefPtr<Pango::Layout>& layout();
  void applyAttributes();
  // Another font, font options, screen or theme: laid out and measured again.
  void fontChanged();
  int lineHeight() const;

  std::string text_;
  bool accent_ = false;
  Glib::RefPtr<Pango::Layout> layout_;
  // One line of the font: ascent and descent, measured when the font changes.
  mutable int lineHeight_ = -1;
};

}  // namespace qvr::ui
