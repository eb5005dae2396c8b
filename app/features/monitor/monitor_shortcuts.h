// The Monitor's commands that have keyboard shortcuts, with their
// accelerators: the panel declares them with its action group, the window
// binds them before a Monitor exists (so they reach it from every page), and
// the tooltips of the toolbar and the search field show them.
#pragma once

#include <vector>

#include "app/core/shortcuts.h"

namespace qvr::ui {

inline const std::vector<ActionAccels>& monitorAccels() {
  static const std::vector<ActionAccels> table = {
      {"save-log", {"<Primary>s"}}, {"save-csv", {"<Primary><Shift>s"}},
      {"open-log", {"<Primary>o"}}, {"clear", {"<Primary>k"}},
      {"find", {"<Primary>f"}},     {"copy", {"<Primary>c"}},
  };
  return table;
}

}  // namespace qvr::ui
