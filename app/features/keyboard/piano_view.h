// The on-screen piano: two octaves drawn by hand, played with the pointer
// (one gliding pointer) and, while it has the keyboard focus, with the
// computer keys. It publishes every key ("key-" + note) to tests and tools
// and gives each key an accessible object (name and role) for screen
// readers.
#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

#include <optional>
#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/features/keyboard/piano_geometry.h"
#include "app/theme/element_keys.h"

namespace qvr::ui {

class NotePlayer;

class PianoView : public Glib::ExtraClassInit, public Gtk::DrawingArea, public KeyedAreaProvider {
 public:
  explicit PianoView(NotePlayer& player);

  void setMiddleC3(bool on);
  // Redraws and tells screen readers what changed.
  void update();

  PianoGeometry geometry() const;
  // The key (semitone offset) under a point of this widget.
  std::optional<int> offsetAt(double x, double y) const;
  // The note of a key offset.
  int noteOf(int offset) const;
  // "key-60" … for the keys shown now, with their rectangles.
  std::vector<KeyedArea> keyedAreas() const override;
  // The accessible name of a key ("C4").
  std::string keyName(int offset) const;
  bool keyLit(int offset) const;
  // A key's rectangle in this widget's coordinates.
  Gdk::Rectangle keyRect(int offset) const;

  // A secondary tap (button 3 pressed and released over a key).
  sigc::signal<void()>& signalSecondaryTap() { return secondaryTap_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_key_release_event(GdkEventKey* event) override;
  bool on_focus_out_event(GdkEventFocus* event) override;
  void on_unmap() override;

 private:
  void drawKey(const Cairo::RefPtr<Cairo::Context>& cr, const PianoGeometry& g, int offset);
  void updateAccessible();

  NotePlayer& player_;
  bool middleC3_ = false;
  bool secondaryOnKey_ = false;
  sigc::signal<void()> secondaryTap_;
};

}  // namespace qvr::ui
