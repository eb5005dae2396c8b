// Reading a widget's accessibility tree the way a screen reader does: its
// accessible's children, their names, roles, states and places.
#pragma once

#include <atk/atk.h>
#include <gtkmm.h>

#include <string>
#include <vector>

namespace qvr::ui::testing {

struct AtkChild {
  std::string name;
  std::string description;
  AtkRole role = ATK_ROLE_INVALID;
  bool showing = false;
  int x = 0, y = 0, width = 0, height = 0;  // relative to the widget (ATK_XY_PARENT)
};

inline std::string atkName(Gtk::Widget& widget) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget.gobj()));
  return name ? name : "";
}

inline std::vector<AtkChild> atkChildren(Gtk::Widget& widget) {
  std::vector<AtkChild> out;
  AtkObject* acc = gtk_widget_get_accessible(widget.gobj());
  const int n = atk_object_get_n_accessible_children(acc);
  for (int i = 0; i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(acc, i);
    if (!child) continue;
    AtkChild c;
    if (const char* s = atk_object_get_name(child)) c.name = s;
    if (const char* s = atk_object_get_description(child)) c.description = s;
    c.role = atk_object_get_role(child);
    AtkStateSet* states = atk_object_ref_state_set(child);
    c.showing = atk_state_set_contains_state(states, ATK_STATE_SHOWING);
    g_object_unref(states);
    if (ATK_IS_COMPONENT(child))
      atk_component_get_extents(ATK_COMPONENT(child), &c.x, &c.y, &c.width, &c.height,
                                ATK_XY_PARENT);
    // The parent a screen reader walks back to is the widget's accessible.
    if (atk_object_get_parent(child) != acc) c.name = "<wrong parent> " + c.name;
    if (atk_object_get_index_in_parent(child) != i) c.name = "<wrong index> " + c.name;
    g_object_unref(child);
    out.push_back(std::move(c));
  }
  return out;
}

inline std::vector<std::string> atkNames(Gtk::Widget& widget) {
  std::vector<std::string> out;
  for (auto& c : atkChildren(widget)) out.push_back(c.name);
  return out;
}

}  // namespace qvr::ui::testing
