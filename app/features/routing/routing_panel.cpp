/*
 * Shows the MIDI routing screen and turns the user's choices into calls on the engine client. The
 * state lives in a shared RoutingMemory and not in the widgets: loadOnce() and the user's choices
 * write to it, and redraw() then brings the widgets in line with it. Adding a route goes through
 * addRoute(), every other change made here to an existing route through runStep(); both hold busy_
 * for their whole run so that changes don't overlap. Tasks can outlive the panel, so each takes a
 * token from lifetime_ and tests it after waiting, before it touches a member again. Route rows
 * are rebuilt only when their texts or ids change; their switches and controls are otherwise
 * updated in place.
 */
#include "app/features/routing/routing_panel.h"

#include <algorithm>
#include <cctype>

#include "app/base/product.h"
#include "app/core/midi_client.h"
#include "app/core/saved_routes.h"
#include "app/features/routing/route_controls.h"
#include "app/l10n/l10n.h"
#include "app/theme/accessibility.h"
#include "app/theme/element_keys.h"
#include "app/theme/icon.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

constexpr const char* kArrow = " → ";

bool listed(const std::vector<PortInfo>& ports, const PortInfo& port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Order counts: the same ports in another order are a change, because the drop-downs identify a
// port by its position in the list.
bool sameLists(const std::vector<PortInfo>& a, const std::vector<PortInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// The button is managed, so the container it is packed into owns it. The key is the widget name by
// which the tests find it.
Gtk::Button* iconButton(const std::string& key, const std::string& icon, bool danger) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name(key);
  button->set_relief(Gtk::RELIEF_NONE);
  button->get_style_context()->add_class("qvr-icon-button");
  if (danger) button->get_style_context()->add_class("qvr-danger-icon");
  button->set_valign(Gtk::ALIGN_CENTER);
  button->add(*Gtk::manage(new Icon(icon, 18)));
  return button;
}

// Ellipsized at the end, so a long port name is cut short instead of widening the row.
Gtk::Label* rowLabel(const std::string& key, const std::string& text, TextStyle style) {
  auto* label = makeLabel(text, style);
  label->set_name(key);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  return label;
}

}  // namespace

// A route row's or pending row's widgets, rebuilt only when what they show
// changed.
class RouteRows : public Gtk::Box {
 public:
  RouteRows() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}
  // The texts and ids these rows were built from. redrawRoutes() compares them with a fresh list
  // to decide whether the rows can stay.
  std::vector<std::string> signature;
  // Route id → its switch, kept in step with the route's state.
  std::vector<std::pair<std::string, Gtk::Switch*>> switches;
  // Route id → its transposition and channel controls, likewise.
  struct Edits {
    std::string id;
    TransposeSpin* transpose;
    ChannelSetButton* channels;
  };
  // The pointers here and in switches refer to widgets inside this box, so they are good only as
  // long as the box is. They must be filled in the same pass that builds the rows.
  std::vector<Edits> edits;
};

// The memory comes from the context and may already hold lists, a selection and an error from an
// earlier panel, so the controls start from it. Labels are created blank and get their words in
// the localize callback. The signals that reload are connected only after all widgets exist, since
// redraw() uses nearly all of them without testing for null.
RoutingPanel::RoutingPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      memory_(context.memory<RoutingMemory>()) {
  set_name("routing");

  count_ = Gtk::manage(new Gtk::Label());
  count_->set_name("routing-count");
  header_ = Gtk::manage(new PanelHeader("", "", count_));
  pack_start(*header_, Gtk::PACK_SHRINK);

  stack_ = Gtk::manage(new LoadingStack());
  stack_->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  stack_->spinner().set_name("routing-loading");
  bindSize(stack_->spinner(), 28, 28);
  body_ = Gtk::manage(new PanelBody());
  stack_->setContent(*body_);
  pack_start(*stack_, Gtk::PACK_EXPAND_WIDGET);

  // New route: source, target, then the error or help line with Add.
  sourceSelect_ = Gtk::manage(new DropDown("routing-source", {}, ""));
  targetSelect_ = Gtk::manage(new DropDown("routing-target", {}, ""));
  noInputs_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  noInputs_->set_name("routing-no-inputs");
  noOutputs_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  noOutputs_->set_name("routing-no-outputs");
  // The stack shows either the drop-down or a line saying there are no ports. The child names
  // "select" and "none" must match those in redrawSelectors().
  sourceStack_ = Gtk::manage(new Gtk::Stack());
  sourceStack_->add(*sourceSelect_, "select");
  sourceStack_->add(*noInputs_, "none");
  targetStack_ = Gtk::manage(new Gtk::Stack());
  targetStack_->add(*targetSelect_, "select");
  targetStack_->add(*noOutputs_, "none");
  for (Gtk::Stack* s : {sourceStack_, targetStack_}) {
    // Not homogeneous, so the stack takes the size of the child on show and not of the larger one.
    s->set_hhomogeneous(false);
    s->set_vhomogeneous(false);
    s->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  }
  sourceRow_ = new FormRow(" ", {}, sourceStack_, 120);
  targetRow_ = new FormRow(" ", {}, targetStack_, 120);
  transpose_ = Gtk::manage(new TransposeSpin(
      "routing-transpose", [this](const std::string& n) { return l10n(*this).routingSemitones(n); }));
  transpose_->set_halign(Gtk::ALIGN_START);
  // Set before the signal is connected, so restoring the remembered value can't be taken for a
  // user's change. The channels below follow the same order.
  transpose_->setSemitones(memory_->transpose);
  transpose_->signalChanged().connect([this](int value) { memory_->transpose = value; });
  channels_ = Gtk::manage(new ChannelSetButton("routing-channels"));
  channels_->set_halign(Gtk::ALIGN_START);
  channels_->setChannels(memory_->channels);
  channels_->signalChanged().connect(
      [this](std::vector<int> channels) { memory_->channels = std::move(channels); });
  transposeRow_ = new FormRow(" ", {}, transpose_, 120);
  channelsRow_ = new FormRow(" ", {}, channels_, 120);
  a11y::labelFor(transposeRow_->label(), *transpose_);
  a11y::labelFor(channelsRow_->label(), *channels_);
  // The index is a position in the menu, which redrawSelectors() fills in the order of
  // memory_->inputs. An index outside the list, such as -1 for no choice, leaves the source as it
  // was.
  sourceSelect_->signalChosen().connect([this](int index) {
    if (index >= 0 && index < static_cast<int>(memory_->inputs.size()))
      memory_->source = memory_->inputs[index];
    redraw();
  });
  targetSelect_->signalChosen().connect([this](int index) {
    if (index >= 0 && index < static_cast<int>(memory_->outputs.size()))
      memory_->target = memory_->outputs[index];
    redraw();
  });

  auto* addLine = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  addLine->get_style_context()->add_class("qvr-form-row");
  bindSpacing(*addLine, 12);
  // The error and the help line share one place next to Add; redraw() shows exactly one of them.
  error_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  error_->set_name("routing-error");
  error_->get_style_context()->add_class("qvr-error-text");
  error_->set_xalign(0);
  help_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  help_->set_name("routing-help");
  help_->get_style_context()->add_class("qvr-muted");
  help_->set_xalign(0);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  texts->pack_start(*error_, Gtk::PACK_SHRINK);
  texts->pack_start(*help_, Gtk::PACK_SHRINK);
  texts->set_valign(Gtk::ALIGN_CENTER);
  addLine->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  add_ = Gtk::manage(new Gtk::Button());
  add_->set_name("routing-add");
  add_->get_style_context()->add_class("qvr-filled");
  add_->set_valign(Gtk::ALIGN_CENTER);
  auto* addContent = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*addContent, 6);
  addContent->pack_start(*Gtk::manage(new Icon("add", 15)), Gtk::PACK_SHRINK);
  addLabel_ = Gtk::manage(new Gtk::Label());
  addContent->pack_start(*addLabel_, Gtk::PACK_SHRINK);
  add_->add(*addContent);
  add_->signal_clicked().connect([this] { detach(addRoute()); });
  addLine->pack_start(*add_, Gtk::PACK_SHRINK);

  newGroup_ = Gtk::manage(
      new FormGroup(" ", nullptr, {sourceRow_, targetRow_, transposeRow_, channelsRow_, addLine}));
  newGroup_->set_name("routing-new");
  body_->add(newGroup_);

  routesBadge_ = new CountBadge(0);
  routesBadge_->set_name("routing-routes-count");
  routesGroup_ = Gtk::manage(new FormGroup(" ", routesBadge_));
  routesGroup_->set_name("routing-routes");
  body_->add(routesGroup_);

  show_all();
  // Must come after show_all() above. From here on a show_all() on a parent passes these two
  // labels by, and their visibility is left to redraw().
  error_->set_no_show_all(true);
  help_->set_no_show_all(true);

  // Ends in redraw() because the count, the error sentence and the route rows also hold translated
  // text. The row signature contains such texts, so a change of language rebuilds the rows.
  localize(*this, [this](const AppLocalizations& t) {
    header_->setTitle(t.navRouting());
    header_->setSubtitle(t.routingSubtitle());
    newGroup_->setTitle(t.routingNew());
    routesGroup_->setTitle(t.routingActive());
    sourceRow_->label().set_text(t.routingSource());
    targetRow_->label().set_text(t.routingTarget());
    transposeRow_->label().set_text(t.routingTransposeLabel());
    channelsRow_->label().set_text(t.routingChannelsLabel());
    transpose_->set_tooltip_text(t.routingTransposeTooltip());
    transpose_->refreshText();
    channels_->set_tooltip_text(t.routingChannelsTooltip());
    channels_->setTexts([&t](const std::string& n) { return t.routingChannelsSome(n); },
                        t.routingChannelsAll(), t.routingChannelsEvery());
    a11y::setAccessibleName(*channels_, t.routingChannelsLabel());
    sourceSelect_->set_tooltip_text(t.routingSourceTooltip());
    targetSelect_->set_tooltip_text(t.routingTargetTooltip());
    noInputs_->set_text(t.devicesNoInputs());
    noOutputs_->set_text(t.devicesNoOutputs());
    help_->set_text(t.routingHelp());
    addLabel_->set_text(t.routingAdd());
    add_->set_tooltip_text(t.routingAddTooltip());
    redraw();
  });

  lifetime_.connect(context_.ticker.signalChanged(), [this](int) { detach(load()); });
  // A route changed elsewhere (a saved route restored, another window).
  lifetime_.connect(context_.client.signalNotice(), [this](unsigned bits) {
    if (bits & notice::routes) detach(load());
  });
  lifetime_.connect(context_.savedRoutes.signalChanged(), [this] { detach(load()); });
  // Whether a route's input is connected shows on its row.
  lifetime_.connect(context_.inputConnections.signalChanged(), [this] { redraw(); });
  detach(load());
}

RoutingPanel::~RoutingPanel() {
  // Done first, while all members still exist. Tasks waiting on the engine hold tokens from
  // lifetime_ and stop at their next test instead of using a destroyed panel.
  lifetime_.end();
}

Task<void> RoutingPanel::load() {
  return reloads_.request();
}

// The three lists are collected in locals and stored only after the last wait, so a redraw in
// between never sees new ports with old routes. If one of the calls throws, the memory keeps its
// previous lists.
Task<void> RoutingPanel::loadOnce() {
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  auto inputs = co_await client.listInputs();
  if (!alive) co_return;
  auto outputs = co_await client.listOutputs();
  if (!alive) co_return;
  auto routes = co_await client.listRoutes();
  if (!alive) co_return;
  RoutingMemory& m = *memory_;
  m.inputs = std::move(inputs);
  m.outputs = std::move(outputs);
  m.routes = std::move(routes);
  // The selection stays while the same port (id and name) is listed.
  if (!m.source || !listed(m.inputs, *m.source))
    m.source = m.inputs.empty() ? std::nullopt : std::optional<PortInfo>(m.inputs.front());
  // The target follows the source's rule. If 20:0 was chosen and the outputs are now 24:0 and
  // 28:0, the choice moves to 24:0; with no outputs it is cleared, and redraw() disables Add.
  if (!m.target || !listed(m.outputs, *m.target))
    m.target = m.outputs.empty() ? std::nullopt : std::optional<PortInfo>(m.outputs.front());
  // Nothing here sets this back, so the spinner shows only until the first load succeeds. A panel
  // created later over the same memory shows the remembered lists at once.
  m.loaded = true;
  redraw();
}

// Checks for a duplicate, adds the route, saves, then reloads. Each failure ends up in
// memory_->error and is shown by the last redraw; nothing is thrown to the caller for a
// std::exception.
Task<void> RoutingPanel::addRoute() {
  RoutingMemory& m = *memory_;
  if (busy_ || !m.source || !m.target) co_return;
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  SavedRoutesController& saved = context_.savedRoutes;
  // Own share of the memory: it is read after a wait, when the panel and its memory_ may be gone.
  std::shared_ptr<RoutingMemory> memory = memory_;
  // Copies, because a reload during the waits below can replace m.source and m.target. The ports
  // checked, added and named in an error are thus the same ones.
  const PortInfo source = *m.source;
  const PortInfo target = *m.target;
  // Set before the first wait, so a second click on Add that arrives meanwhile returns at the test
  // above.
  busy_ = true;
  m.error.reset();
  redraw();
  std::optional<RoutingMemory::Failure> failure;
  try {
    // The same source → target again would forward (and save) every
    // message twice.
    const auto routes = co_await client.listRoutes();
    // Uses a list fresh from the engine and not memory_->routes, which may lack a route added
    // since the last load. Only the two port ids count: the same pair with another transposition
    // or other channels is still a duplicate.
    const bool exists = std::any_of(routes.begin(), routes.end(), [&](const RouteInfo& r) {
      return r.source == source.id && r.target == target.id;
    });
    if (exists) {
      failure = RoutingMemory::Failure{RoutingMemory::Failure::Kind::duplicate, source.name,
                                       target.name, {}};
    } else {
      co_await client.addRoute(source.id, target.id, memory->channels, memory->transpose);
      // Saved even when the panel went away meanwhile.
      co_await saved.save();
      if (alive) co_await load();
    }
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // A loop is recognized only by these words in the engine's message. If that wording changes,
    // the user sees the raw message instead of the translated sentence.
    if (text.find("loop detected") != std::string::npos)
      failure = RoutingMemory::Failure{RoutingMemory::Failure::Kind::loop, source.name,
                                       target.name, text};
    else
      failure = RoutingMemory::Failure{RoutingMemory::Failure::Kind::text, {}, {}, text};
  }
  // When the panel is gone, the failure is dropped and busy_ is not touched.
  if (!alive) co_return;
  // On success failure is empty, so this also clears an error set while the task was waiting.
  memory->error = failure;
  busy_ = false;
  redraw();
}

Task<void> RoutingPanel::setEnabled(std::string id, bool enabled) {
  // The id and the value are captured by copy, since the change may run on long after the handler
  // that started it has returned.
  return runStep(Step::edit, [id, enabled](MIDIClient& client, SavedRoutesController&) -> Task<void> {
    co_await client.setRouteEnabled(id, enabled);
  });
}

Task<void> RoutingPanel::setTranspose(std::string id, int transpose) {
  return runStep(Step::edit, [id, transpose](MIDIClient& client, SavedRoutesController&) -> Task<void> {
    co_await client.setRouteTranspose(id, transpose);
  });
}

Task<void> RoutingPanel::setChannels(std::string id, std::vector<int> channels) {
  return runStep(Step::edit, [id, channels](MIDIClient& client, SavedRoutesController&) -> Task<void> {
    co_await client.setRouteChannels(id, channels);
  });
}

Task<void> RoutingPanel::removeRoute(std::string id) {
  // An action and not an edit, so the panel is redrawn as busy before the engine is called.
  return runStep(Step::action, [id](MIDIClient& client, SavedRoutesController&) -> Task<void> {
    co_await client.removeRoute(id);
  });
}

Task<void> RoutingPanel::recreateLoopback() {
  return runStep(Step::restore, [](MIDIClient& client, SavedRoutesController& saved) -> Task<void> {
    // The name has to be kProductName: redrawRoutes() recognizes the loopback's ports by that name
    // followed by " (dest)" or " (src)". If this call throws, the restore is not tried.
    co_await client.createLoopback(std::string(kProductName));
    // The waiting routes find their port now; the controller's notice
    // reloads the panel.
    co_await saved.restorePending();
  });
}

// The shared frame for changes to existing routes: refuse if busy, run the change, save, reload,
// report. The change is taken by value on purpose: the lambdas are coroutines that read their
// captures from the function object, so it must live in this frame until the change has finished.
Task<void> RoutingPanel::runStep(Step kind, Change change) {
  if (busy_) {
    // One change at a time: a switch or control the user moved meanwhile
    // goes back to the route's state.
    if (kind == Step::edit) redraw();
    co_return;
  }
  AliveToken alive = lifetime_.token();
  // Both references are taken before the first wait, because context_ belongs to the panel and
  // can't be read once that is gone. The save below still runs in that case.
  MIDIClient& client = context_.client;
  SavedRoutesController& saved = context_.savedRoutes;
  busy_ = true;
  memory_->error.reset();
  // An edit keeps its control as the user left it; an action shows the
  // panel busy while it runs.
  if (kind != Step::edit) redraw();
  std::optional<std::string> failure;
  try {
    co_await change(client, saved);
    // If the change throws, neither the save nor the reload happens. memory_->routes then still
    // holds the old state, and the last redraw puts the refused control back to it.
    if (kind != Step::restore) {
      co_await saved.save();
      if (alive) co_await load();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!alive) co_return;
  if (failure) memory_->error = RoutingMemory::Failure{RoutingMemory::Failure::Kind::text, {}, {},
                                                       *failure};
  // Cleared before the redraw, which leaves the rows' controls alone and Add disabled as long as
  // busy_ is set.
  busy_ = false;
  redraw();
}

// A route can name a port that is no longer listed, for example an unplugged device; its raw id is
// shown then, so the row never lacks a name. outputName() does the same with the outputs.
std::string RoutingPanel::inputName(const PortId& id) const {
  for (const auto& p : memory_->inputs)
    if (p.id == id) return p.name;
  return id.value;
}

std::string RoutingPanel::outputName(const PortId& id) const {
  for (const auto& p : memory_->outputs)
    if (p.id == id) return p.name;
  return id.value;
}

// ---- Drawing

void RoutingPanel::redraw() {
  const AppLocalizations& t = l10n(*this);
  const RoutingMemory& m = *memory_;
  count_->set_text(t.routingCount(static_cast<std::int64_t>(m.routes.size())));
  // The spinner stands in for the whole body, so the new route form is hidden as well until the
  // first load is done.
  stack_->setLoading(!m.loaded);

  redrawSelectors(t);
  if (m.error) {
    switch (m.error->kind) {
      case RoutingMemory::Failure::Kind::loop:
        error_->set_text(t.routingLoopError(m.error->source, m.error->target));
        break;
      case RoutingMemory::Failure::Kind::duplicate:
        error_->set_text(t.routingDuplicate(m.error->source, m.error->target));
        break;
      // The exception's own message, shown as it came and not translated.
      case RoutingMemory::Failure::Kind::text:
        error_->set_text(m.error->text);
        break;
    }
  }
  error_->set_visible(m.error.has_value());
  help_->set_visible(!m.error.has_value());
  // The same conditions as the guard in addRoute(), so the button is disabled whenever a click
  // would do nothing.
  add_->set_sensitive(m.source.has_value() && m.target.has_value() && !busy_);
  routesBadge_->setCount(static_cast<long long>(m.routes.size()));
  redrawRoutes(t);
}

// Rebuilds a menu only if its ports changed, but sets the selection and the visible stack child on
// every call.
void RoutingPanel::redrawSelectors(const AppLocalizations&) {
  const RoutingMemory& m = *memory_;
  // The menus are rebuilt only when the lists changed (an open menu stays).
  if (!selectorsBuilt_ || !sameLists(shownInputs_, m.inputs)) {
    std::vector<DropDown::Item> items;
    for (const auto& p : m.inputs) items.push_back({"routing-source-" + keyPart(p.id.value), p.name});
    sourceSelect_->setItems(items);
    shownInputs_ = m.inputs;
  }
  if (!selectorsBuilt_ || !sameLists(shownOutputs_, m.outputs)) {
    std::vector<DropDown::Item> items;
    for (const auto& p : m.outputs)
      items.push_back({"routing-target-" + keyPart(p.id.value), p.name});
    targetSelect_->setItems(items);
    shownOutputs_ = m.outputs;
  }
  // Forces the first build. Without it, two empty lists would compare equal and setItems() would
  // not be called until a port appeared.
  selectorsBuilt_ = true;
  // Turns the remembered port into its menu position: the second of three ports gives 1, no port
  // or one not in the list gives -1.
  auto indexOf = [](const std::vector<PortInfo>& ports, const std::optional<PortInfo>& port) {
    if (!port) return -1;
    auto it = std::find(ports.begin(), ports.end(), *port);
    return it == ports.end() ? -1 : static_cast<int>(it - ports.begin());
  };
  sourceSelect_->setSelected(indexOf(m.inputs, m.source));
  targetSelect_->setSelected(indexOf(m.outputs, m.target));
  sourceStack_->set_visible_child(m.inputs.empty() ? "none" : "select");
  targetStack_->set_visible_child(m.outputs.empty() ? "none" : "select");
}

// Works in three steps: gather the text of every row, rebuild the rows if that differs from what
// is on show, then bring switches and controls to the routes' values. The last step runs on every
// call, also right after a rebuild.
void RoutingPanel::redrawRoutes(const AppLocalizations& t) {
  const RoutingMemory& m = *memory_;
  const std::vector<SavedRoute> pending = context_.savedRoutes.pending();
  const InputConnections& connections = context_.inputConnections;

  // What every row shows, in order: rows are rebuilt only when it changed.
  struct PendingLine {
    std::string line, waiting;
    SavedRoute route;
    bool loopback = false;  // it waits for a loopback of this program
  };
  std::vector<PendingLine> pendingLines;
  for (const SavedRoute& r : pending) {
    // The source is there (as the restore matches it): the target is what is
    // missing.
    const bool sourceThere = matchPort(m.inputs, r.sourceId, r.sourceName).has_value();
    // Loopbacks end with the program: one a saved route waits for is made
    // again on request.
    const std::string& missing = sourceThere ? r.targetName : r.sourceName;
    const std::string own(kProductName);
    // The whole name must match. If the source is listed and the target, kProductName plus "
    // (dest)", is not, missing is the target's name and the row gets its Recreate button. If both
    // ports are absent, the source is the one named and tested.
    const bool loopback = missing == own + " (dest)" || missing == own + " (src)";
    pendingLines.push_back({r.sourceName + kArrow + r.targetName,
                            loopback ? t.routingWaitingLoopback(missing) : t.routingWaiting(missing),
                            r, loopback});
  }
  // Points into memory_->routes, which stays unchanged while this function runs. Handlers that run
  // later must copy what they need from it.
  struct RouteLine {
    const RouteInfo* route;
    std::string line, note;
  };
  std::vector<RouteLine> routeLines;
  for (const RouteInfo& r : m.routes) {
    // An empty note means the input is connected; the row then gets no note label at all.
    routeLines.push_back({&r, inputName(r.source) + kArrow + outputName(r.target),
                          connections.connected(r.source.value) ? std::string()
                                                                : t.routingInputOff()});
  }
  // The transposition and the channels are not part of it: their controls
  // follow the route in place, so one being edited keeps the focus.
  std::vector<std::string> signature{t.routingEmpty(),          t.routingForgetTooltip(),
                                     t.routingToggleTooltip(),  t.routingDeleteTooltip(),
                                     t.routingTransposeTooltip(), t.routingChannelsTooltip(),
                                     t.routingChannelsAll(),    t.routingSemitones("")};
  // Pending rows start with "p " and routes with "r ", so one kind can't be mistaken for the
  // other. The loopback mark is included because it decides whether the row has a Recreate button.
  for (const auto& p : pendingLines) {
    signature.push_back("p " + p.line + "\n" + p.waiting + (p.loopback ? "\nloopback" : ""));
  }
  for (const auto& r : routeLines) {
    // The id is part of it although it is not shown, because the handlers capture it: a route
    // deleted and added again with the same ports but a new id needs new rows. With id 5 and a
    // connected input the entry is "r 5", the line and an empty last part.
    signature.push_back("r " + r.route->id + "\n" + r.line + "\n" + r.note);
  }

  auto& card = routesGroup_->card();
  RouteRows* rows = nullptr;
  // The rows are looked up by type each time, so no member has to be kept in step with what the
  // card holds.
  for (auto* child : card.get_children())
    if (auto* r = dynamic_cast<RouteRows*>(child)) rows = r;
  if (!rows || rows->signature != signature) {
    // The old rows go first; the pointer to them is replaced on the next line before it is used
    // again.
    routesGroup_->clearRows();
    rows = new RouteRows();
    rows->signature = signature;
    if (pendingLines.empty() && routeLines.empty()) {
      auto* empty = Gtk::manage(new EmptyHint(t.routingEmpty(), "info"));
      empty->set_name("routing-empty");
      rows->pack_start(*empty, Gtk::PACK_SHRINK);
    }
    int index = 0;
    // Called before each row is packed. It adds a separator only if something is already there, so
    // none stands above the first row.
    auto divider = [&] {
      if (!rows->get_children().empty())
        rows->pack_start(*Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_HORIZONTAL)),
                         Gtk::PACK_SHRINK);
    };
    for (const auto& p : pendingLines) {
      // Pending routes are keyed by position, the first being routing-pending-0. Active routes
      // below use their id, so their key stays the same when other routes come or go.
      const std::string key = "routing-pending-" + std::to_string(index++);
      divider();
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
      row->set_name(key);
      row->get_style_context()->add_class("qvr-form-row");
      bindSpacing(*row, 10);
      auto* icon = Gtk::manage(new Icon("hourglass", 18));
      icon->get_style_context()->add_class("qvr-muted");
      row->pack_start(*icon, Gtk::PACK_SHRINK);
      auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      column->set_valign(Gtk::ALIGN_CENTER);
      column->pack_start(*rowLabel(key + "-line", p.line, TextStyle::bodyMedium), Gtk::PACK_SHRINK);
      auto* waiting = rowLabel(key + "-waiting", p.waiting, TextStyle::bodySmall);
      waiting->get_style_context()->add_class("qvr-muted");
      column->pack_start(*waiting, Gtk::PACK_SHRINK);
      row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
      if (p.loopback) {
        auto* recreate = Gtk::manage(new Gtk::Button(t.routingRecreateLoopback()));
        recreate->set_name(key + "-recreate");
        recreate->set_valign(Gtk::ALIGN_CENTER);
        recreate->set_tooltip_text(t.routingRecreateLoopbackTooltip());
        recreate->signal_clicked().connect(
            [this] { lifetime_.idle([this] { detach(recreateLoopback()); }); });
        row->pack_start(*recreate, Gtk::PACK_SHRINK);
      }
      auto* forget = iconButton(key + "-forget", "close", false);
      forget->set_tooltip_text(t.routingForgetTooltip());
      // The saved route is copied into the handler, since pendingLines ends with this function.
      forget->signal_clicked().connect([this, route = p.route] {
        // After the click has been handled: forgetting reloads (and
        // rebuilds these rows).
        lifetime_.idle([this, route] { detach(context_.savedRoutes.forget(route)); });
      });
      row->pack_start(*forget, Gtk::PACK_SHRINK);
      rows->pack_start(*row, Gtk::PACK_SHRINK);
    }
    for (const auto& r : routeLines) {
      const RouteInfo& route = *r.route;
      const std::string key = "routing-route-" + keyPart(route.id);
      divider();
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
      row->set_name(key);
      row->get_style_context()->add_class("qvr-form-row");
      bindSpacing(*row, 10);
      auto* icon = Gtk::manage(new Icon("route", 18));
      icon->set_name(key + "-icon");
      row->pack_start(*icon, Gtk::PACK_SHRINK);
      auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      column->set_valign(Gtk::ALIGN_CENTER);
      column->pack_start(*rowLabel(key + "-line", r.line, TextStyle::bodyMedium), Gtk::PACK_SHRINK);
      if (!r.note.empty()) {
        auto* note = rowLabel(key + "-note", r.note, TextStyle::bodySmall);
        note->get_style_context()->add_class("qvr-warning-text");
        column->pack_start(*note, Gtk::PACK_SHRINK);
      }
      row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
      auto* transpose = Gtk::manage(new TransposeSpin(
          key + "-transpose",
          [this](const std::string& n) { return l10n(*this).routingSemitones(n); }));
      // Set before the handler is connected, so building a row doesn't send the route's own value
      // back to the engine. The channels and the switch follow the same order.
      transpose->setSemitones(route.transpose);
      transpose->set_tooltip_text(t.routingTransposeTooltip());
      a11y::setAccessibleName(*transpose, t.routingRouteTranspose(r.line));
      // The id is copied: route refers to an element of memory_->routes, which the next load
      // replaces.
      transpose->signalChanged().connect([this, id = route.id](int value) {
        lifetime_.idle([this, id, value] { detach(setTranspose(id, value)); });
      });
      row->pack_start(*transpose, Gtk::PACK_SHRINK);
      auto* channels = Gtk::manage(new ChannelSetButton(key + "-channels"));
      channels->setTexts([&t](const std::string& n) { return t.routingChannelsSome(n); },
                         t.routingChannelsAll(), t.routingChannelsEvery());
      channels->setChannels(route.channels);
      channels->set_tooltip_text(t.routingChannelsTooltip());
      a11y::setAccessibleName(*channels, t.routingRouteChannels(r.line));
      channels->signalChanged().connect([this, id = route.id](std::vector<int> value) {
        lifetime_.idle([this, id, value] { detach(setChannels(id, value)); });
      });
      row->pack_start(*channels, Gtk::PACK_SHRINK);
      rows->edits.push_back({route.id, transpose, channels});
      auto* toggle = Gtk::manage(new Gtk::Switch());
      toggle->set_name(key + "-toggle");
      toggle->set_valign(Gtk::ALIGN_CENTER);
      toggle->set_tooltip_text(t.routingToggleTooltip());
      toggle->set_active(route.enabled);
      // This signal also fires when the code sets the switch, as the loop at the end does. The new
      // value is therefore compared with the route in memory: true against an enabled route
      // changes nothing and stops here, while false against it came from the user and goes on to
      // setEnabled().
      toggle->property_active().signal_changed().connect([this, toggle, id = route.id] {
        const bool value = toggle->get_active();
        for (const auto& r : memory_->routes)
          if (r.id == id && r.enabled == value) return;  // set from the route's state
        lifetime_.idle([this, id, value] { detach(setEnabled(id, value)); });
      });
      row->pack_start(*toggle, Gtk::PACK_SHRINK);
      rows->switches.emplace_back(route.id, toggle);
      auto* remove = iconButton(key + "-delete", "delete", true);
      remove->set_tooltip_text(t.routingDeleteTooltip());
      remove->signal_clicked().connect([this, id = route.id] {
        lifetime_.idle([this, id] { detach(removeRoute(id)); });
      });
      row->pack_start(*remove, Gtk::PACK_SHRINK);
      rows->pack_start(*row, Gtk::PACK_SHRINK);
    }
    routesGroup_->addRow(rows);
    // Needed because GTK 3 widgets start hidden and the constructor's show_all() ran before these
    // rows existed.
    rows->show_all();
  }
  // Every row in the route's present state (a refused switch goes back).
  for (const RouteRows::Edits& e : rows->edits) {
    for (const RouteInfo& r : m.routes) {
      // While a change is running the control keeps what the user entered. The redraw after busy_
      // is cleared then sets it to the route's value, whether the change was accepted or refused.
      if (r.id != e.id || busy_) continue;
      if (e.transpose->semitones() != r.transpose) e.transpose->setSemitones(r.transpose);
      std::vector<int> channels;
      // Channels count from 0 here, so 0 to 15 stand for MIDI channels 1 to 16. A route with 0, 9
      // and 16 is compared and shown as 0 and 9.
      for (int c : r.channels)
        if (c >= 0 && c <= 15) channels.push_back(c);
      if (channelNumbers(e.channels->channels()) != channelNumbers(channels))
        e.channels->setChannels(channels);
    }
  }
  for (const auto& [id, toggle] : rows->switches) {
    for (const RouteInfo& r : m.routes) {
      if (r.id != id) continue;
      // Set only on a difference and not during a change, for the same reason as the controls
      // above.
      if (toggle->get_active() != r.enabled && !busy_) toggle->set_active(r.enabled);
      // Takes the row's first child to be the route icon, so the icon must stay the first widget
      // packed into the row. Its color follows the route's stored state even while a change is
      // running.
      auto ctx = toggle->get_parent()->get_children().front()->get_style_context();
      // The opposite class is removed first, so the icon carries just one of the two after the
      // route was switched.
      ctx->remove_class(r.enabled ? "qvr-muted" : "qvr-accent-text");
      ctx->add_class(r.enabled ? "qvr-accent-text" : "qvr-muted");
    }
  }
}

// A plain function with the shape of a panel factory, so it can be handed over as a value, as the
// test's mount() does.
Gtk::Widget* createRoutingPanel(const PanelContext& context) {
  return new RoutingPanel(context);
}

}  // namespace qvr::ui
