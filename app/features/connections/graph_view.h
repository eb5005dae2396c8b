// The sequencer graph drawn: every client as a box listing its ports, the
// ports that send in the left column and those that receive in the right
// one (a port that does both is in each), and one curve per connection from
// its sender to its destination. Flagged ports and the connections that
// touch them are marked, tapped connections are dashed, and the selected
// connection is drawn stronger. Sizes follow the UI scale.
//
// The widget only draws what the panel hands it (texts come ready made):
// every port and connection publishes its element key and is an item of the
// widget's accessible, so a screen reader lists the same graph as text. A
// click on a curve reports that connection; nothing redraws unless the
// picture or the selection changes.
#pragma once

#include <gtkmm.h>
#include <glibmm/extraclassinit.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/theme/element_keys.h"
#include "app/widgets/accessible_items.h"

namespace qvr::ui {

struct GraphPicture {
  struct Port {
    PortId id;
    std::string key;   // element key of the port in its column
    std::string name;  // what the box shows
    std::string a11y;  // what a screen reader reads
    bool flagged = false;
    bool operator==(const Port&) const = default;
  };
  struct Box {
    std::string title;
    bool flagged = false;
    std::vector<Port> ports;
    bool operator==(const Box&) const = default;
  };
  struct Link {
    PortId sender;
    PortId dest;
    std::string key;
    std::string a11y;
    bool flagged = false;
    bool tapped = false;
    bool operator==(const Link&) const = default;
  };
  std::string summary;  // the name of the whole drawing
  std::string sendersTitle;
  std::string receiversTitle;
  std::vector<Box> senders;
  std::vector<Box> receivers;
  std::vector<Link> links;
  bool operator==(const GraphPicture&) const = default;
};

class GraphView : public Glib::ExtraClassInit,
                  public Gtk::DrawingArea,
                  public KeyedAreaProvider,
                  public AccessibleItemsSource {
 public:
  explicit GraphView(const std::string& key);
  ~GraphView() override;

  void setPicture(GraphPicture picture);
  const GraphPicture& picture() const { return picture_; }
  // The link drawn as selected (an index into picture().links), or none.
  void setSelected(std::optional<std::size_t> link);
  std::optional<std::size_t> selected() const { return selected_; }
  // The link whose curve passes within a few pixels of (x, y), the nearest.
  std::optional<std::size_t> linkAt(double x, double y) const;

  // A link was clicked.
  sigc::signal<void(std::size_t)>& signalLinkPressed() { return linkPressed_; }
  // How many times the widget was drawn (a drawing that nothing changes
  // stays as it is).
  int draws() const { return draws_; }

  std::vector<KeyedArea> keyedAreas() const override;
  int accessibleItemCount() const override;
  AccessibleItem accessibleItem(int index) const override;
  std::string accessibleName() const override { return picture_.summary; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;

 private:
  struct Geometry {
    struct Row {
      const GraphPicture::Port* port;
      Gdk::Rectangle area;
    };
    std::vector<Gdk::Rectangle> senderBoxes, receiverBoxes;
    std::vector<Row> senderRows, receiverRows;
    // Per link: its end points (sender's right edge, destination's left edge).
    std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> ends;
  };
  Geometry geometry() const;
  int contentHeight() const;
  static std::pair<double, double> pointOn(const std::pair<double, double>& a,
                                           const std::pair<double, double>& b, double t);

  std::string key_;
  GraphPicture picture_;
  std::optional<std::size_t> selected_;
  sigc::signal<void(std::size_t)> linkPressed_;
  int draws_ = 0;
  paint::TextCache texts_{*this};
};

}  // namespace qvr::ui
