// The Monitor's live section: held notes, controller meters and the kind
// histogram in one band, laid out by its width.
#pragma once

#include <gtkmm.h>

#include <map>
#include <optional>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/features/monitor/views/cc_meters.h"
#include "app/features/monitor/views/kind_histogram.h"
#include "app/features/monitor/views/live_keys.h"
#include "app/features/monitor/views/param_view.h"

namespace qvr::ui {

// A band in the surface colour (padding 12 × 6). From 640 logical pixels of
// width LiveKeys and CcMeters sit side by side sharing the width 5 : 6 with
// a 12-pixel gap; narrower, LiveKeys is above CcMeters, both full width.
// Below them, 4 pixels apart, the ParamView while it holds a parameter, then
// the KindHistogram while the statistics hold at
// least one kind count. Element key "live-section".
class LiveSection : public Gtk::Container {
 public:
  LiveSection();
  ~LiveSection() override;

  // Everything the section shows, as the Monitor's poll leaves it: the held
  // notes, the middle-C setting, the last controller values and the last
  // statistics (none before the first poll and after Clear).
  void update(const std::vector<ActiveNote>& notes, bool middleC3,
              const std::map<int, int>& ccValues, const std::optional<EngineStats>& stats);

  LiveKeys& keys() { return keys_; }
  CcMeters& meters() { return meters_; }
  KindHistogram& histogram() { return histogram_; }
  ParamView& parameters() { return params_; }
  // Whether the last layout put keys and meters side by side.
  bool sideBySide() const { return sideBySide_; }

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
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool wideAt(int width) const;
  int heightFor(int width) const;

  LiveKeys keys_;
  CcMeters meters_;
  KindHistogram histogram_;
  ParamView params_;
  bool sideBySide_ = false;
};

}  // namespace qvr::ui
