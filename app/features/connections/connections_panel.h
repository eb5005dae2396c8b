// The Connections panel: the whole sequencer graph. Every client with its
// kind, card and process, every port with its capabilities and type (also
// ports nobody may subscribe to and ports not exported), every connection
// between any two ports with its options, and the engine's taps; flags for
// what deserves a second look. The user connects and disconnects any pair
// and taps a port or a connection, whose traffic the Monitor then shows. The
// panel reads the graph again when the engine says ports or connections
// changed; nothing runs while nothing changes.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/async.h"
#include "app/base/lifetime.h"
#include "app/base/reload_queue.h"
#include "app/core/midi_dto.h"
#include "app/core/sequencer_graph.h"
#include "app/features/connections/graph_view.h"
#include "app/features/panel_host.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/form_group.h"
#include "app/widgets/form_row.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/panel_header.h"
#include "app/widgets/segmented_control.h"

namespace qvr::ui {

class AppLocalizations;

// What the panel keeps while it is destroyed and made again (a switch to
// simple mode and back): whether the graph was drawn.
struct ConnectionsMemory {
  bool graph = false;
};

class ConnectionsPanel : public Gtk::Box {
 public:
  explicit ConnectionsPanel(const PanelContext& context);
  ~ConnectionsPanel() override;

  // Element keys of a port row and a connection row ("connections-port-14-0",
  // "connections-link-20-0-14-0"); their buttons add "-tap", "-disconnect".
  static std::string portKey(const PortId& id);
  static std::string linkKey(const PortId& sender, const PortId& dest);

  // Reads the graph again.
  Task<void> load();
  const SequencerGraph& graph() const { return graph_; }
  // Ports that vanished and came back under another number, from whoever
  // follows ports coming and going; shown among the flags.
  void setRenumbered(std::vector<RenumberedPort> renumbered);
  // The last status text (a change done or refused), empty before any.
  const std::string& status() const { return status_; }
  // Whether the graph is drawn (else the lists show).
  bool graphShown() const { return graphShown_; }
  // The connection chosen in the drawn graph (sender, destination).
  const std::optional<std::pair<PortId, PortId>>& selection() const { return selected_; }

 protected:
  void on_map() override;

 private:
  // Makes the rows now when the panel is on screen, else when it is shown.
  void rebuildWhenShown();
  Task<void> loadOnce();
  void rebuild(const AppLocalizations& t);
  void rebuildForm();
  Task<void> change(std::string what, std::string sender, std::string dest);
  void setStatus(const std::string& text, bool error);
  std::string portDetails(const AppLocalizations& t, const GraphPort& port) const;
  std::string linkDetails(const AppLocalizations& t, const GraphConnection& link) const;
  bool tapped(const PortId& source, const PortId& target) const;
  void showGraph(bool on);
  void select(const PortId& sender, const PortId& dest);
  GraphPicture picture(const AppLocalizations& t, const std::vector<GraphFlag>& flags) const;
  void updateSelection(const AppLocalizations& t);

  PanelContext context_;
  std::shared_ptr<ConnectionsMemory> memory_;
  SequencerGraph graph_;
  std::vector<RenumberedPort> renumbered_;
  std::string loadError_;
  bool loaded_ = false;
  bool rowsStale_ = false;
  std::string status_;
  bool busy_ = false;
  std::vector<PortId> fromPorts_;
  std::vector<PortId> toPorts_;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  Glib::RefPtr<Gio::SimpleAction> viewAction_;
  bool graphShown_ = false;
  std::optional<std::pair<PortId, PortId>> selected_;

  PanelHeader* header_ = nullptr;
  PanelBody* body_ = nullptr;
  Gtk::Label* status_label_ = nullptr;
  FormGroup* flags_ = nullptr;
  FormGroup* ports_ = nullptr;
  FormGroup* links_ = nullptr;
  FormGroup* form_ = nullptr;
  FormRow* fromRow_ = nullptr;
  FormRow* toRow_ = nullptr;
  DropDown* from_ = nullptr;
  DropDown* to_ = nullptr;
  Gtk::CheckButton* exclusive_ = nullptr;
  Gtk::CheckButton* timestamps_ = nullptr;
  Gtk::Button* connect_ = nullptr;
  Gtk::Label* tapNote_ = nullptr;
  SegmentedControl* view_ = nullptr;
  FormGroup* graphGroup_ = nullptr;
  GraphView* graphView_ = nullptr;
  Gtk::Label* selectedLabel_ = nullptr;
  Gtk::Button* selectedTap_ = nullptr;
  Gtk::Button* selectedCut_ = nullptr;
  ReloadQueue reloads_{[this] { return loadOnce(); }};
  Lifetime lifetime_;
};

Gtk::Widget* createConnectionsPanel(const PanelContext& context);

}  // namespace qvr::ui
