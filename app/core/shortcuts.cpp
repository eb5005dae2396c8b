/*
 * Turns accelerator strings into GTK's display labels and puts them behind tooltip texts; an empty
 * label stands for "no shortcut" throughout.
 */
#include "app/core/shortcuts.h"

#include <gtk/gtk.h>

namespace qvr::ui {

std::string accelLabel(const Glib::ustring& accel) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  // GTK sets the key to 0 when it cannot parse the string.
  if (key == 0) return {};
  gchar* label = gtk_accelerator_get_label(key, mods);
  std::string out = label ? label : "";
  // GTK hands over ownership of the label, so it is freed once copied.
  g_free(label);
  return out;
}

std::string shortcutLabel(const std::vector<ActionAccels>& table, std::string_view action) {
  // An entry without accelerators is passed over and the search goes on.
  for (const ActionAccels& entry : table)
    if (entry.action == action && !entry.accels.empty()) return accelLabel(entry.accels.front());
  return {};
}

std::string withShortcut(std::string_view text, const std::vector<ActionAccels>& table,
                         std::string_view action) {
  std::string out(text);
  const std::string label = shortcutLabel(table, action);
  if (label.empty()) return out;
  out += " (";
  out += label;
  out += ')';
  return out;
}

}  // namespace qvr::ui
