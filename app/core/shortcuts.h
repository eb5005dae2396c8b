// Labels of keyboard shortcuts for tooltips ("Clear (Ctrl+K)").
#pragma once

#include <string>
#include <string_view>

namespace qvr::ui {

// "Ctrl+" + key, for example "Ctrl+K".
std::string shortcutLabel(std::string_view key);
// text + " (" + shortcutLabel(key) + ")".
std::string withShortcut(std::string_view text, std::string_view key);

}  // namespace qvr::ui
