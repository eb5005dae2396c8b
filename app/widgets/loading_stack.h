#pragma once

#include <gtkmm.h>

namespace qvr::ui {

// A panel's content behind a spinner while it loads: the pages "loading"
// (the spinner, centred) and "content". The spinner turns only while the
// loading page is shown.
class LoadingStack : public Gtk::Stack {
 public:
  LoadingStack();
  // Adds the content page (once).
  void setContent(Gtk::Widget& content);
  // Shows the spinner (turning) or the content.
  void setLoading(bool loading);
  Gtk::Spinner& spinner() { return spinner_; }

 private:
  Gtk::Spinner spinner_;
};

}  // namespace qvr::ui
