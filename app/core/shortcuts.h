// Keyboard shortcuts: the accelerators an action group declares, and their
// labels for tooltips ("Clear (Ctrl+K)") as GTK shows accelerators.
#pragma once

#include <glibmm/ustring.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvr::ui {

// One action's accelerators, e.g. {"save-log", {"<Primary>s"}}.
struct ActionAccels {
  std::string action;
  std::vector<Glib::ustring> accels;
};

// GTK's label of an accelerator ("<Primary>k" → "Ctrl+K" on a PC keyboard);
// empty for one GTK cannot parse. Needs GTK initialised.
std::string accelLabel(const Glib::ustring& accel);
// The label of the first accelerator `table` gives `action`; empty when it
// gives none.
std::string shortcutLabel(const std::vector<ActionAccels>& table, std::string_view action);
// text + " (" + shortcutLabel(table, action) + ")", or text alone when the
// action has no shortcut.
std::string withShortcut(std::string_view text, const std::vector<ActionAccels>& table,
                         std::string_view action);

}  // namespace qvr::ui
