#pragma once

#include <gtkmm.h>

#include <limits>

#include "app/base/lifetime.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// Label (and help) beside a control from 460 logical pixels, above it when
// narrower. An infinite label width lets the label column take the rest.
class FormRow : public Gtk::Box {
 public:
  static constexpr double kNatural = std::numeric_limits<double>::infinity();
  FormRow(const Glib::ustring& label, const Glib::ustring& help, Gtk::Widget* control,
          double labelWidth = kNatural);
  bool isStacked() const { return stacked_; }
  Gtk::Label& label() { return label_; }
  Gtk::Label& help() { return help_; }
  void setHelp(const Glib::ustring& help);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void arrange(bool stacked);
  Gtk::Box labelColumn_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label label_;
  Gtk::Label help_;
  Gtk::Widget* control_;
  double labelWidth_;
  bool stacked_ = false;
  bool arranged_ = false;
  sigc::connection idle_;  // the pending layout, at most one
  Lifetime lifetime_;
};

}  // namespace qvr::ui
