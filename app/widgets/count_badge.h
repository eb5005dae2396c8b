#pragma once

#include <gtkmm.h>

#include "app/theme/theme.h"

namespace qvr::ui {

// A small rounded count.
class CountBadge : public Gtk::Label {
 public:
  explicit CountBadge(long long count = 0);
  void setCount(long long count);
};

}  // namespace qvr::ui
