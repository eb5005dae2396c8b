/*
 * Builds the labels by plain concatenation, so an empty key still gives "Ctrl+" and "text
 * (Ctrl+)".
 */
#include "app/core/shortcuts.h"

namespace qvr::ui {

std::string shortcutLabel(std::string_view key) {
  std::string out = "Ctrl+";
  out += key;
  return out;
}

std::string withShortcut(std::string_view text, std::string_view key) {
  std::string out(text);
  out += " (";
  out += shortcutLabel(key);
  out += ')';
  return out;
}

}  // namespace qvr::ui
