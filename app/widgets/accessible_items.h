// Screen-reader access to the items a widget draws itself (note tiles,
// controller meters, histogram bars).
//
// A custom-drawn widget has one accessible object of its own and nothing
// inside it. A widget class that derives from AccessibleItemsSource and calls
// useItemsAccessible() from its class initialisation gets an accessible whose
// children are its items: each with a name, a description, a role and its
// area on screen, so a screen reader can list them, read them and point at
// them. Children are made only when an assistive technology asks for them.
//
//   class Tiles : public Glib::ExtraClassInit, public Gtk::DrawingArea,
//                 public AccessibleItemsSource {
//     Tiles() : Glib::ObjectBase("QvrTiles"),
//               Glib::ExtraClassInit([](void* c, void*) { useItemsAccessible(c); }) {}
//     ~Tiles() override { detachAccessibleItems(); }
//     ...
//     void setData(...) { ...; accessibleItemsChanged(*this); }
//   };
#pragma once

#include <atk/atk.h>
#include <gtkmm.h>

#include <string>

namespace qvr::ui {

struct AccessibleItem {
  std::string name;
  std::string description;
  AtkRole role = ATK_ROLE_LABEL;
  Gdk::Rectangle area;  // in the widget's coordinates (may lie outside it when scrolled away)
};

class AccessibleItemsSource {
 public:
  virtual ~AccessibleItemsSource();
  virtual int accessibleItemCount() const = 0;
  virtual AccessibleItem accessibleItem(int index) const = 0;
  // The name of the whole widget (empty: the usual name from its tooltip).
  virtual std::string accessibleName() const { return {}; }

  // Cuts the accessible off from this source; call first thing in the
  // destructor of the widget (later calls would reach a half-destroyed
  // object).
  void detachAccessibleItems();

 private:
  friend struct AccessibleItemsAccess;
  void* accessible_ = nullptr;  // the widget's items accessible, once made
};

// For the class initialisation of a widget class (Glib::ExtraClassInit):
// its instances get an items accessible. The widget must derive from
// AccessibleItemsSource.
void useItemsAccessible(void* gClass);

// Tells the widget's accessible, if one was made, that the items (or the
// widget's name) changed: names are updated in place, children are added or
// removed at the end.
void accessibleItemsChanged(Gtk::Widget& widget);

}  // namespace qvr::ui
