// The Routing panel: routes from an input port to an output port, which the
// engine applies to every captured message. New routes are picked from the
// listed ports; every route can be switched on and off or deleted; saved
// routes still waiting for their ports are shown and can be forgotten.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/base/reload_queue.h"
#include "app/core/midi_dto.h"
#include "app/core/preferences.h"
#include "app/features/panel_host.h"
#include "app/widgets/count_badge.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/empty_hint.h"
#include "app/widgets/form_group.h"
#include "app/widgets/form_row.h"
#include "app/widgets/loading_stack.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/panel_header.h"

namespace qvr::ui {

class AppLocalizations;
class ChannelSetButton;
class TransposeSpin;

// What the panel keeps beyond its own life (it is destroyed when the UI
// mode switches to simple): the last lists, the selection and the error.
struct RoutingMemory {
  // A failed add, toggle or delete. Refusals keep the two display names so
  // the sentence can be written again in another language.
  struct Failure {
    enum class Kind { loop, duplicate, text } kind = Kind::text;
    std::string source;
    std::string target;
    std::string text;
  };

  bool loaded = false;
  std::vector<PortInfo> inputs;
  std::vector<PortInfo> outputs;
  std::vector<RouteInfo> routes;
  std::optional<PortInfo> source;
  std::optional<PortInfo> target;
  // The new route's transposition and channels (empty: every channel).
  int transpose = 0;
  std::vector<int> channels;
  std::optional<Failure> error;
};

class RoutingPanel : public Gtk::Box {
 public:
  explicit RoutingPanel(const PanelContext& context);
  ~RoutingPanel() override;

  // Reloads ports and routes. One reload runs at a time: a request made
  // meanwhile runs once more after it, and its task completes then.
  Task<void> load();
  bool loading() const { return reloads_.running(); }

 private:
  Task<void> loadOnce();
  Task<void> addRoute();
  Task<void> setEnabled(std::string id, bool enabled);
  // Changes a route's transposition or channels, then saves the routes.
  Task<void> setTranspose(std::string id, int transpose);
  Task<void> setChannels(std::string id, std::vector<int> channels);
  Task<void> removeRoute(std::string id);
  // Makes the program's loopback again that a saved route waits for.
  Task<void> recreateLoopback();
  // What a change of the route table is: an edit of one route's switch or
  // control, an action of a button, or the restore of waiting routes (which
  // saves and reloads by itself). Edits and actions save the routes and
  // reload the panel after the change.
  enum class Step { edit, action, restore };
  using Change = std::function<Task<void>(MIDIClient&, SavedRoutesController&)>;
  Task<void> runStep(Step kind, Change change);

  std::string inputName(const PortId& id) const;
  std::string outputName(const PortId& id) const;
  void redraw();
  void redrawSelectors(const AppLocalizations& t);
  void redrawRoutes(const AppLocalizations& t);

  PanelContext context_;
  std::shared_ptr<RoutingMemory> memory_;
  bool busy_ = false;  // an add, toggle or delete is under way
  ReloadQueue reloads_{[this] { return loadOnce(); }};

  Gtk::Label* count_ = nullptr;
  PanelHeader* header_ = nullptr;
  LoadingStack* stack_ = nullptr;
  PanelBody* body_ = nullptr;
  FormGroup* newGroup_ = nullptr;
  FormRow* sourceRow_ = nullptr;
  FormRow* targetRow_ = nullptr;
  FormRow* transposeRow_ = nullptr;
  FormRow* channelsRow_ = nullptr;
  TransposeSpin* transpose_ = nullptr;
  ChannelSetButton* channels_ = nullptr;
  Gtk::Stack* sourceStack_ = nullptr;
  Gtk::Stack* targetStack_ = nullptr;
  DropDown* sourceSelect_ = nullptr;
  DropDown* targetSelect_ = nullptr;
  Gtk::Label* noInputs_ = nullptr;
  Gtk::Label* noOutputs_ = nullptr;
  Gtk::Label* error_ = nullptr;
  Gtk::Label* help_ = nullptr;
  Gtk::Button* add_ = nullptr;
  Gtk::Label* addLabel_ = nullptr;
  FormGroup* routesGroup_ = nullptr;
  CountBadge* routesBadge_ = nullptr;
  // What the selectors and the route rows were built from.
  std::vector<PortInfo> shownInputs_;
  std::vector<PortInfo> shownOutputs_;
  bool selectorsBuilt_ = false;
  Lifetime lifetime_;
};

Gtk::Widget* createRoutingPanel(const PanelContext& context);

}  // namespace qvr::ui
