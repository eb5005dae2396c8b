/*
 * Shows a number as plain decimal text in a styled, vertically centred label.
 */
#include "app/widgets/count_badge.h"

namespace qvr::ui {

CountBadge::CountBadge(long long count) {
  get_style_context()->add_class("qvr-count-badge");
  set_valign(Gtk::ALIGN_CENTER);
  setCount(count);
}

void CountBadge::setCount(long long count) {
  set_text(std::to_string(count));
}

}  // namespace qvr::ui
