// Two widgets side by side when both fit at their natural widths, else one
// above the other: the filter section's two groups, which wrap onto two
// lines when the panel is narrow.
#pragma once

#include <gtkmm.h>

namespace qvr::ui {

class WrapPair : public Gtk::Container {
 public:
  // `first` and `second` stay owned by the caller; gaps in logical pixels.
  WrapPair(Gtk::Widget& first, Gtk::Widget& second, double columnGap, double lineGap);
  ~WrapPair() override;

  // Whether the last layout put the two on one line.
  bool oneLine() const { return oneLine_; }

 protected:
  GType child_type_vfunc() const override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget* widget) override;
  void on_remove(Gtk::Widget* widget) override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool fitsOneLine(int width) const;
  int heightFor(int width) const;

  Gtk::Widget* first_;
  Gtk::Widget* second_;
  double columnGap_;
  double lineGap_;
  bool oneLine_ = true;
};

}  // namespace qvr::ui
