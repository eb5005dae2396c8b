// The Timing panel's two drawings of the tick intervals: a strip chart of
// the last intervals (oldest left, the nominal interval dashed) and a
// histogram of the jitter window's intervals. Both scale with the UI scale,
// publish their element keys and read as text to a screen reader: the
// widget's name is the summary the panel hands it, and each histogram bar
// is an item of its own.
#pragma once

#include <gtkmm.h>
#include <glibmm/extraclassinit.h>

#include <optional>
#include <string>
#include <vector>

#include "app/features/timing/clock_analysis.h"
#include "app/theme/element_keys.h"
#include "app/widgets/accessible_items.h"

namespace qvr::ui {

class IntervalChart : public Glib::ExtraClassInit,
                      public Gtk::DrawingArea,
                      public KeyedAreaProvider,
                      public AccessibleItemsSource {
 public:
  enum class Mode { strip, histogram };

  // `key` is the widget's element key; histogram bars are "<key>-bin-<i>".
  IntervalChart(Mode mode, const std::string& key);
  ~IntervalChart() override;

  // Strip chart: the intervals in ms, oldest first, and the nominal one.
  void setStrip(std::vector<double> valuesMs, std::optional<double> nominalMs,
                std::string summary);
  // Histogram: the bins and each bar's text.
  void setHistogram(Histogram histogram, std::vector<std::string> binTexts, std::string summary);

  const std::string& summary() const { return summary_; }
  const Histogram& histogram() const { return histogram_; }
  const std::vector<double>& values() const { return values_; }

  std::vector<KeyedArea> keyedAreas() const override;
  int accessibleItemCount() const override;
  AccessibleItem accessibleItem(int index) const override;
  std::string accessibleName() const override { return summary_; }

 protected:
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Gdk::Rectangle binArea(std::size_t index) const;
  void drawStrip(const Cairo::RefPtr<Cairo::Context>& cr);
  void drawHistogram(const Cairo::RefPtr<Cairo::Context>& cr);

  Mode mode_;
  std::string key_;
  std::vector<double> values_;
  std::optional<double> nominalMs_;
  Histogram histogram_;
  std::vector<std::string> binTexts_;
  std::string summary_;
};

}  // namespace qvr::ui
