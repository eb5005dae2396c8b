/*
 * Switches between two named pages and runs the spinner to match; setContent() must come before
 * setLoading(false), which finds its page by name.
 */
#include "app/widgets/loading_stack.h"

namespace qvr::ui {

LoadingStack::LoadingStack() {
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  add(spinner_, "loading");
}

void LoadingStack::setContent(Gtk::Widget& content) {
  add(content, "content");
}

void LoadingStack::setLoading(bool loading) {
  set_visible_child(loading ? "loading" : "content");
  if (loading)
    spinner_.start();
  else
    spinner_.stop();
}

}  // namespace qvr::ui
