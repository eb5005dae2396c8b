/*
 * Shows the MIDI sequencer's clients, ports and connections as lists or as a drawn graph, and lets
 * the user connect, disconnect and tap them. Buttons do not act themselves: they activate
 * "connections.*" actions by text, and the handlers installed by the constructor start change(),
 * select(), showGraph() or load(). loadOnce() reads the sequencer into graph_, and rebuild() makes
 * rows, picture and drop-downs from that one copy, so the views agree with each other. Rebuilding
 * is put off while the panel is not mapped and made up for in on_map(). The coroutines take a
 * token from lifetime_ and check it after waiting, before they touch the panel again.
 */
#include "app/features/connections/connections_panel.h"

#include <algorithm>
#include <cctype>

#include "app/base/errors.h"
#include "app/core/app_log.h"
#include "app/core/midi_client.h"
#include "app/core/port_timeline.h"
#include "app/l10n/l10n.h"
#include "app/theme/accessibility.h"
#include "app/theme/element_keys.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

// The target of the row actions is "sender dest" (port ids hold no blank).
std::pair<std::string, std::string> splitPair(const Glib::VariantBase& value) {
  const std::string text =
      Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
  // The tap of a single port has no destination, so its text ends in the blank. For sender A that
  // is "A ": the blank is at 1, substr(2) starts right at the end and gives an empty second half,
  // which later becomes an empty PortId.
  const auto blank = text.find(' ');
  if (blank == std::string::npos) return {text, {}};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

// A row's button: runs "connections.<action>" with the row's pair through
// the window's actions.
Gtk::Button* rowButton(ActionHost& actions, const std::string& key, const std::string& action,
                       const PortId& sender, const PortId& dest) {
  auto* b = Gtk::manage(new Gtk::Button());
  b->set_name(key);
  b->set_valign(Gtk::ALIGN_CENTER);
  // The single quotes make the target a string literal, matching the "s" parameter type the
  // actions are registered with. An id must therefore hold neither a blank nor a quote.
  const std::string detailed = "connections." + action + "('" + sender.value + " " + dest.value + "')";
  // The text is copied into the handler, but the action host is held by reference and has to
  // outlive the button.
  b->signal_clicked().connect([&actions, detailed] { actions.activate(detailed); });
  return b;
}

// Joins the ids from index `from` on with ", ". For {A, B, C} and from = 1 the result is "B, C"; a
// start at or past the end gives an empty string.
std::string joinIds(const std::vector<PortId>& ids, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < ids.size(); ++i) out += (out.empty() ? "" : ", ") + ids[i].value;
  return out;
}

}  // namespace

std::string ConnectionsPanel::portKey(const PortId& id) {
  return "connections-port-" + keyPart(id.value);
}

// rebuild() names a connection's list row with this key and select() finds the row again by
// comparing names, so both must build it here.
std::string ConnectionsPanel::linkKey(const PortId& sender, const PortId& dest) {
  return "connections-link-" + keyPart(sender.value) + "-" + keyPart(dest.value);
}

// The order of the steps matters: widgets first, then the actions that use them, then show_all()
// followed by the calls that hide parts again, and last the subscriptions and the first load,
// whose handlers expect all members to be set.
ConnectionsPanel::ConnectionsPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      memory_(context.memory<ConnectionsMemory>()) {
  set_name("connections");
  // Taken before the signal is connected further down, so setRenumbered() has a list to compare
  // with and the first rebuild already knows the renumbered ports.
  renumbered_ = context_.timeline.renumbered();
  // Texts are blank here and in the widgets below; the localize() callback fills them in, so they
  // can be set again for another language.
  header_ = Gtk::manage(new PanelHeader("", ""));
  pack_start(*header_, Gtk::PACK_SHRINK);
  body_ = Gtk::manage(new PanelBody());
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);

  // Lists or the drawn graph.
  view_ = Gtk::manage(new SegmentedControl(
      "connections-view", {{"connections-view-list", " ", {}}, {"connections-view-graph", " ", {}}}));
  view_->set_halign(Gtk::ALIGN_START);
  view_->setSelected(0);
  // A click goes through the action instead of calling showGraph() directly, which keeps the
  // action's state and the control in step. Segment 0 is the list, segment 1 the graph.
  view_->signalChosen().connect([this](int index) {
    context_.actions.activate(index == 1 ? "connections.view('graph')" : "connections.view('list')");
  });
  body_->add(view_);

  status_label_ = Gtk::manage(makeLabel("", TextStyle::bodyMedium, true));
  status_label_->set_name("connections-status");
  status_label_->set_xalign(0);
  body_->add(status_label_);

  flags_ = Gtk::manage(new FormGroup(" "));
  flags_->set_name("connections-flags");
  body_->add(flags_);

  // A new connection between any two ports.
  from_ = Gtk::manage(new DropDown("connections-from", {}, ""));
  to_ = Gtk::manage(new DropDown("connections-to", {}, ""));
  exclusive_ = Gtk::manage(new Gtk::CheckButton());
  exclusive_->set_name("connections-exclusive");
  timestamps_ = Gtk::manage(new Gtk::CheckButton());
  timestamps_->set_name("connections-timestamps");
  connect_ = Gtk::manage(new Gtk::Button());
  connect_->set_name("connections-connect");
  connect_->set_halign(Gtk::ALIGN_START);
  connect_->signal_clicked().connect([this] { context_.actions.activate("connections.connect"); });
  fromRow_ = new FormRow(" ", {}, from_, 140);
  toRow_ = new FormRow(" ", {}, to_, 140);
  auto* options = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  options->get_style_context()->add_class("qvr-form-row");
  bindSpacing(*options, 16);
  options->pack_start(*exclusive_, Gtk::PACK_SHRINK);
  options->pack_start(*timestamps_, Gtk::PACK_SHRINK);
  options->pack_start(*connect_, Gtk::PACK_SHRINK);
  form_ = Gtk::manage(new FormGroup(" ", nullptr, {fromRow_, toRow_, options}));
  form_->set_name("connections-new");
  body_->add(form_);

  // The drawn graph, and what can be done with the connection chosen in it.
  graphView_ = Gtk::manage(new GraphView("connections-graph"));
  // The index counts the links of the picture now shown, which picture() fills in the order of
  // graph_.connections. It is checked because it is used to look up the pair of ids that the
  // action needs.
  lifetime_.connect(graphView_->signalLinkPressed(), [this](std::size_t index) {
    const auto& links = graphView_->picture().links;
    if (index >= links.size()) return;
    context_.actions.activate("connections.select('" + links[index].sender.value + " " +
                              links[index].dest.value + "')");
  });
  selectedLabel_ = Gtk::manage(makeLabel("", TextStyle::bodyMedium, true));
  selectedLabel_->set_name("connections-selected");
  selectedLabel_->set_xalign(0);
  selectedTap_ = Gtk::manage(new Gtk::Button());
  selectedTap_->set_valign(Gtk::ALIGN_CENTER);
  selectedCut_ = Gtk::manage(new Gtk::Button());
  selectedCut_->set_name("connections-selected-disconnect");
  selectedCut_->set_valign(Gtk::ALIGN_CENTER);
  // Reads selected_ at the time of the click, not when the handler is made. One button serves both
  // directions: "tap" turns into "untap" when the chosen connection is already tapped, while
  // "disconnect" passes through unchanged.
  const auto onSelected = [this](const char* action) {
    if (!selected_) return;
    const std::string what =
        std::string(action) == "tap" && tapped(selected_->first, selected_->second) ? "untap"
                                                                                     : action;
    context_.actions.activate("connections." + what + "('" + selected_->first.value + " " +
                              selected_->second.value + "')");
  };
  selectedTap_->signal_clicked().connect([onSelected] { onSelected("tap"); });
  selectedCut_->signal_clicked().connect([onSelected] { onSelected("disconnect"); });
  auto* selectedRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  selectedRow->get_style_context()->add_class("qvr-form-row");
  bindSpacing(*selectedRow, 10);
  selectedRow->pack_start(*selectedLabel_, Gtk::PACK_EXPAND_WIDGET);
  selectedRow->pack_end(*selectedCut_, Gtk::PACK_SHRINK);
  selectedRow->pack_end(*selectedTap_, Gtk::PACK_SHRINK);
  auto* graphCell = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  graphCell->get_style_context()->add_class("qvr-form-row");
  graphCell->pack_start(*graphView_, Gtk::PACK_SHRINK);
  graphGroup_ = Gtk::manage(new FormGroup(" ", nullptr, {graphCell, selectedRow}));
  graphGroup_->set_name("connections-graph-group");
  body_->add(graphGroup_);

  links_ = Gtk::manage(new FormGroup(" "));
  links_->set_name("connections-links");
  body_->add(links_);
  tapNote_ = Gtk::manage(makeLabel("", TextStyle::bodySmall, true));
  tapNote_->set_name("connections-tap-note");
  tapNote_->get_style_context()->add_class("qvr-muted");
  tapNote_->set_xalign(0);
  body_->add(tapNote_);

  ports_ = Gtk::manage(new FormGroup(" "));
  ports_->set_name("connections-ports");
  body_->add(ports_);

  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("connect", [this] {
    // The drop-down positions are indexes into fromPorts_ and toPorts_, which rebuildForm() fills
    // in step with the items. A negative position means nothing is chosen; in that case, or past
    // the end, nothing is started.
    const int f = from_->selected();
    const int d = to_->selected();
    if (f < 0 || d < 0 || f >= static_cast<int>(fromPorts_.size()) ||
        d >= static_cast<int>(toPorts_.size()))
      return;
    detach(change("connect", fromPorts_[static_cast<std::size_t>(f)].value,
                  toPorts_[static_cast<std::size_t>(d)].value));
  });
  const auto pairType = Glib::VariantType("s");
  // The three actions differ just in the word handed to change(). Each handler keeps its own
  // std::string copy of the name, since the loop variable is gone when the action runs.
  for (const char* name : {"disconnect", "tap", "untap"}) {
    actions_->add_action_with_parameter(name, pairType,
                                        [this, what = std::string(name)](const Glib::VariantBase& v) {
                                          auto [sender, dest] = splitPair(v);
                                          detach(change(what, sender, dest));
                                        });
  }
  actions_->add_action_with_parameter("select", pairType, [this](const Glib::VariantBase& v) {
    auto [sender, dest] = splitPair(v);
    select(PortId{sender}, PortId{dest});
  });
  // With a handler of its own the radio action no longer changes its state by itself, so the
  // handler does it. Other values are dropped before they can become the state.
  viewAction_ = actions_->add_action_radio_string(
      "view",
      [this](const Glib::ustring& value) {
        if (value != "list" && value != "graph") return;
        viewAction_->change_state(value);
        showGraph(value == "graph");
      },
      memory_->graph ? "graph" : "list");
  actions_->add_action("reload", [this] { detach(load()); });
  // The group name is the prefix in the action texts built in this panel, such as
  // "connections.tap('A B')"; changing it here means changing it there.
  context_.actions.install("connections", actions_);

  show_all();
  // Set after show_all() so that the empty status line stays hidden, also when rebuild() calls
  // show_all_children() later.
  status_label_->set_no_show_all(true);
  status_label_->hide();
  // Has to follow show_all(), which would otherwise leave the graph and the lists visible
  // together.
  showGraph(memory_->graph);

  localize(*this, [this](const AppLocalizations& t) {
    header_->setTitle(t.connectionsTitle());
    header_->setSubtitle(t.connectionsSubtitle());
    flags_->setTitle(t.connectionsFlags());
    ports_->setTitle(t.connectionsPorts());
    links_->setTitle(t.connectionsLinks());
    form_->setTitle(t.connectionsNew());
    fromRow_->label().set_text(t.connectionsFrom());
    toRow_->label().set_text(t.connectionsTo());
    a11y::setAccessibleName(*from_, t.connectionsFrom());
    a11y::setAccessibleName(*to_, t.connectionsTo());
    exclusive_->set_label(t.connectionsExclusiveOption());
    exclusive_->set_tooltip_text(t.connectionsExclusiveTooltip());
    timestamps_->set_label(t.connectionsTimestampsOption());
    timestamps_->set_tooltip_text(t.connectionsTimestampsTooltip());
    connect_->set_label(t.connectionsConnect());
    connect_->set_tooltip_text(t.connectionsConnectTooltip());
    tapNote_->set_text(t.connectionsTapNote());
    view_->setLabel(0, t.connectionsViewList());
    view_->setLabel(1, t.connectionsViewGraph());
    view_->set_tooltip_text(t.connectionsViewTooltip());
    a11y::setAccessibleName(view_->segment(0), t.connectionsViewList());
    a11y::setAccessibleName(view_->segment(1), t.connectionsViewGraph());
    graphGroup_->setTitle(t.connectionsViewGraph());
    selectedCut_->set_label(t.connectionsDisconnect());
    selectedCut_->set_tooltip_text(t.connectionsDisconnectTooltip());
    // The rows hold translated text put together in rebuild(), so new labels alone are not enough:
    // the rows are made again from the graph already loaded, without asking the sequencer.
    rebuildWhenShown();
  });

  // Ports that came back under another number, as the shell's timeline of
  // ports coming and going records them.
  lifetime_.connect(context_.timeline.signalChanged(),
                    [this] { setRenumbered(context_.timeline.renumbered()); });
  // Ports and connections that come and go, whoever changed them.
  lifetime_.connect(context_.client.signalNotice(), [this](unsigned bits) {
    // The notice is a bit mask; a notice without the ports bit causes no reading.
    if (bits & notice::ports) detach(load());
  });
  detach(load());
}

ConnectionsPanel::~ConnectionsPanel() {
  // Ends the tokens held by coroutines that are still waiting. When they resume they see that the
  // panel is gone and return without touching its members.
  lifetime_.end();
}

Task<void> ConnectionsPanel::load() {
  return reloads_.request();
}

void ConnectionsPanel::setRenumbered(std::vector<RenumberedPort> renumbered) {
  // Most changes of the timeline renumber nothing; the rows stay then.
  if (renumbered == renumbered_) return;
  // Stored even while the panel is hidden; the rows that show it follow on the next rebuild.
  renumbered_ = std::move(renumbered);
  rebuildWhenShown();
}

// Reads the sequencer once and replaces graph_ on success. On failure the previous graph_ stays,
// so rebuild() shows the error above the last known ports rather than an empty panel.
Task<void> ConnectionsPanel::loadOnce() {
  // Taken before the first suspension, while the panel surely exists; after that the token is what
  // tells whether members may be used.
  AliveToken alive = lifetime_.token();
  try {
    Task<SequencerGraph> reading = context_.client.sequencerGraph();
    SequencerGraph g = co_await std::move(reading);
    if (!alive) co_return;
    // Rows are made again only when something changed: a row the user is
    // about to press stays while other programs come and go elsewhere.
    if (loaded_ && loadError_.empty() && g == graph_) co_return;
    // Reached on the first reading even if the graph is empty and equals the initial graph_,
    // because loaded_ is still false. It is also reached after an error with an unchanged graph,
    // so that the error row disappears.
    graph_ = std::move(g);
    loaded_ = true;
    loadError_.clear();
  } catch (...) {
    // The failure can also arrive after the panel has gone, so the check is needed on this path
    // too, before loadError_ is written.
    if (!alive) co_return;
    loadError_ = describeFailure(std::current_exception());
    AppLog::instance().add("connections", "sequencerGraph failed: " + loadError_);
  }
  rebuildWhenShown();
}

void ConnectionsPanel::rebuildWhenShown() {
  // Making the rows of a whole graph costs tens of milliseconds on a slow
  // machine, and ports come and go while the user looks at another panel,
  // where the main loop is busy connecting them: a hidden panel makes its
  // rows when it is shown again.
  if (!get_mapped()) {
    // Remembers that something was missed. Several changes while hidden leave one flag and so cost
    // one rebuild on showing.
    rowsStale_ = true;
    return;
  }
  rowsStale_ = false;
  rebuild(l10n(*this));
}

void ConnectionsPanel::on_map() {
  // The base class has to run first: it marks the widget as mapped, and rebuildWhenShown() would
  // otherwise see a hidden panel and put the work off again.
  Gtk::Box::on_map();
  if (rowsStale_) rebuildWhenShown();
}

// Compares both ends. An empty target stands for the tap of the port itself, which is a different
// entry from a tap on one of its connections: {A, empty} does not match {A, B}.
bool ConnectionsPanel::tapped(const PortId& source, const PortId& target) const {
  return std::find(graph_.taps.begin(), graph_.taps.end(), TapInfo{source, target}) !=
         graph_.taps.end();
}

// Runs one change, reports the outcome in the status line and reads the graph again. The strings
// are taken by value because the coroutine outlives the action handler that started it. A call
// during another change is dropped, not queued.
Task<void> ConnectionsPanel::change(std::string what, std::string sender, std::string dest) {
  if (busy_) co_return;
  AliveToken alive = lifetime_.token();
  busy_ = true;
  // Greys out the form's button; the row buttons stay pressable, and busy_ turns their changes
  // away.
  connect_->set_sensitive(false);
  const AppLocalizations& t = l10n(*this);
  // The labels are looked up before the wait, since a reload may replace graph_ meanwhile and a
  // disconnected port may have lost its name by then. Without a destination the message names just
  // the sender.
  const std::string from = portLabel(graph_, PortId{sender});
  const std::string to = dest.empty() ? std::string() : portLabel(graph_, PortId{dest});
  const std::string pair = to.empty() ? from : t.connectionsPair(from, to);
  std::string done;
  std::string failed;
  try {
    MIDIClient& client = context_.client;
    if (what == "connect") {
      // The options are read at this moment, so ticking a box later does not affect a running
      // change. The timestamps box feeds both of the last two arguments.
      Task<void> call = client.connectPorts(PortId{sender}, PortId{dest}, exclusive_->get_active(),
                                            timestamps_->get_active(), timestamps_->get_active());
      co_await std::move(call);
      done = t.connectionsConnected(pair);
    } else if (what == "disconnect") {
      Task<void> call = client.disconnectPorts(PortId{sender}, PortId{dest});
      co_await std::move(call);
      done = t.connectionsDisconnected(pair);
    } else if (what == "tap") {
      Task<void> call = client.addTap(PortId{sender}, PortId{dest});
      co_await std::move(call);
      done = t.connectionsTapStarted(pair);
    } else {
      // Whatever is not one of the three words above ends here; the actions pass "untap".
      Task<void> call = client.removeTap(PortId{sender}, PortId{dest});
      co_await std::move(call);
      done = t.connectionsTapEnded(pair);
    }
  } catch (const std::exception& e) {
    failed = e.what();
  }
  // The wait above may have outlived the panel; nothing from busy_ on may be touched in that case.
  if (!alive) co_return;
  // Released before the reload below, so the next change can start while the graph is still being
  // read.
  busy_ = false;
  connect_->set_sensitive(true);
  if (!failed.empty()) {
    const bool tapping = what == "tap" || what == "untap";
    setStatus(tapping ? t.connectionsTapFailed(failed) : t.connectionsFailed(failed), true);
    AppLog::instance().add("connections", what + " " + sender + " " + dest + " failed: " + failed);
  } else {
    setStatus(done, false);
  }
  // Done after a failure as well, so the rows show what the sequencer really holds and not what
  // was asked for.
  Task<void> reading = load();
  co_await std::move(reading);
}

void ConnectionsPanel::setStatus(const std::string& text, bool error) {
  // Kept besides the label because rebuild() decides from status_ whether the line is visible
  // after it has shown all children.
  status_ = text;
  status_label_->set_text(text);
  auto style = status_label_->get_style_context();
  if (error)
    style->add_class("qvr-error-text");
  else
    style->remove_class("qvr-error-text");
  status_label_->set_visible(!text.empty());
}

// Lists what the port can do as one comma-separated line, in a fixed order whatever the bits. A
// port with none of the tested properties gives an empty string.
std::string ConnectionsPanel::portDetails(const AppLocalizations& t, const GraphPort& p) const {
  std::vector<std::string> parts;
  const unsigned caps = p.capabilities;
  if (caps & portCap::read) parts.push_back(t.connectionsCapRead());
  if (caps & portCap::write) parts.push_back(t.connectionsCapWrite());
  if (caps & portCap::subsRead) parts.push_back(t.connectionsCapSubsRead());
  if (caps & portCap::subsWrite) parts.push_back(t.connectionsCapSubsWrite());
  if (caps & portCap::duplex) parts.push_back(t.connectionsCapDuplex());
  if (caps & portCap::noExport) parts.push_back(t.connectionsCapNoExport());
  if (isHiddenPort(p)) parts.push_back(t.connectionsHidden());
  // The sequencer's port type bits that say what is behind the port.
  if (p.type & (1u << 16)) parts.push_back(t.connectionsTypeHardware());
  if (p.type & (1u << 17)) parts.push_back(t.connectionsTypeSoftware());
  // Two bits lead to the same word, which appears once even if both are set. A type of (1 << 16) |
  // (1 << 18) gives hardware, then synth.
  if (p.type & ((1u << 10) | (1u << 18))) parts.push_back(t.connectionsTypeSynth());
  if (p.type & (1u << 20)) parts.push_back(t.connectionsTypeApplication());
  std::string out;
  for (const std::string& s : parts) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The queue and the kind of time are mentioned just when timeUpdate is set. With timeUpdate,
// timeReal false and queue 3 the part reads ticks and "3". A plain connection gives an empty
// string, which callers test to leave out the separator.
std::string ConnectionsPanel::linkDetails(const AppLocalizations& t, const GraphConnection& c) const {
  std::vector<std::string> parts;
  if (c.exclusive) parts.push_back(t.connectionsExclusive());
  if (c.timeUpdate) {
    parts.push_back(t.connectionsTimestamps(c.timeReal ? t.connectionsRealTime() : t.connectionsTicks(),
                                            std::to_string(c.queue)));
  }
  if (tapped(c.sender, c.dest)) parts.push_back(t.connectionsTapped());
  std::string out;
  for (const std::string& s : parts) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Makes all rows, the picture and the drop-downs anew from graph_, renumbered_, loadError_ and
// selected_. Old row widgets are discarded, so no pointer to a row may be kept across a call;
// select() looks rows up by name for that reason.
void ConnectionsPanel::rebuild(const AppLocalizations& t) {
  // Flags.
  flags_->clearRows();
  const std::vector<GraphFlag> flags = graphFlags(graph_, renumbered_);
  int n = 0;
  for (const GraphFlag& f : flags) {
    std::string text;
    switch (f.kind) {
      case GraphFlag::Kind::duplicateName:
        text = t.connectionsFlagDuplicate(f.name, joinIds(f.ports));
        break;
      case GraphFlag::Kind::hiddenReader:
        // The first port is the hidden reader, the others are joined from index 1. at() throws
        // rather than reading past the end if a flag comes without ports.
        text = t.connectionsFlagHidden(f.name, f.ports.at(0).value, joinIds(f.ports, 1));
        break;
      case GraphFlag::Kind::bridge:
        text = t.connectionsFlagBridge(f.name, joinIds(f.ports));
        break;
      case GraphFlag::Kind::renumbered:
        // Here the order of the ports has a meaning: index 0 is the old number, index 1 the new
        // one.
        text = t.connectionsFlagRenumbered(f.name, f.ports.at(0).value, f.ports.at(1).value);
        break;
    }
    auto* label = Gtk::manage(makeLabel(text, TextStyle::bodyMedium, true));
    label->set_name("connections-flag-" + std::to_string(n++));
    label->set_xalign(0);
    label->get_style_context()->add_class("qvr-form-row");
    flags_->addRow(label);
  }
  flags_->set_visible(!flags.empty());

  // Clients and their ports.
  ports_->clearRows();
  if (!loadError_.empty()) {
    auto* label = Gtk::manage(makeLabel(t.connectionsLoadFailed(loadError_), TextStyle::bodyMedium, true));
    label->set_name("connections-load-error");
    label->get_style_context()->add_class("qvr-error-text");
    label->set_xalign(0);
    ports_->addRow(label);
  }
  for (const GraphClient& c : graph_.clients) {
    // Card and process are added when known. Card 0 is a valid card and is shown, whereas a pid of
    // 0 is not.
    std::string kind = c.kernel ? t.connectionsKernel() : t.connectionsUser();
    if (isOwnClient(c.name)) kind += ", " + t.connectionsOwn();
    if (c.card >= 0) kind += ", " + t.connectionsCard(std::to_string(c.card));
    if (c.pid > 0) kind += ", " + t.connectionsPid(std::to_string(c.pid));
    const std::string title = t.connectionsClient(std::to_string(c.client), c.name, kind);
    auto* head = Gtk::manage(makeLabel(title, TextStyle::titleSmall, true));
    head->set_name("connections-client-" + std::to_string(c.client));
    head->set_xalign(0);
    head->get_style_context()->add_class("qvr-form-row");
    ports_->addRow(head);
    for (const GraphPort& p : graph_.ports) {
      // Ports are grouped by scanning the full list for each client, which keeps their order
      // within the client. A port whose client is not listed gets no row.
      if (p.client != c.client) continue;
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
      row->get_style_context()->add_class("qvr-form-row");
      bindSpacing(*row, 10);
      const std::string key = portKey(p.id);
      row->set_name(key);
      auto* id = Gtk::manage(makeLabel(p.id.value, TextStyle::bodyMedium));
      id->set_width_chars(7);
      id->set_xalign(0);
      id->get_style_context()->add_class("qvr-muted");
      auto* name = Gtk::manage(makeLabel(p.name, TextStyle::bodyMedium));
      name->set_xalign(0);
      name->set_ellipsize(Pango::ELLIPSIZE_END);
      const std::string details = portDetails(t, p);
      auto* info = Gtk::manage(makeLabel(details, TextStyle::bodySmall, true));
      info->set_name(key + "-details");
      info->set_xalign(0);
      info->get_style_context()->add_class("qvr-muted");
      row->pack_start(*id, Gtk::PACK_SHRINK);
      row->pack_start(*name, Gtk::PACK_SHRINK);
      row->pack_start(*info, Gtk::PACK_EXPAND_WIDGET);
      // A tap listens to what a port sends, so ports without the read capability get no button.
      // The empty PortId asks for the port itself and not one of its connections.
      if (p.capabilities & portCap::read) {
        const bool on = tapped(p.id, PortId{});
        // The widget name follows the state as well as the action: the same port has "-tap" at the
        // end before and "-untap" once it is tapped.
        auto* b = rowButton(context_.actions, key + (on ? "-untap" : "-tap"),
                            on ? "untap" : "tap", p.id, PortId{});
        b->set_label(on ? t.connectionsUntap() : t.connectionsTap());
        b->set_tooltip_text(on ? t.connectionsUntapTooltip() : t.connectionsTapTooltip());
        a11y::setAccessibleName(*b, (on ? t.connectionsUntap() : t.connectionsTap()) + ": " +
                                        portLabel(graph_, p.id));
        row->pack_end(*b, Gtk::PACK_SHRINK);
      }
      a11y::setAccessibleName(*row, t.connectionsPortA11y(p.id.value, portLabel(graph_, p.id), details));
      ports_->addRow(row);
    }
  }

  // Connections.
  links_->clearRows();
  if (graph_.connections.empty()) {
    auto* none = Gtk::manage(makeLabel(t.connectionsNoLinks(), TextStyle::bodyMedium, true));
    none->set_name("connections-no-links");
    none->set_xalign(0);
    none->get_style_context()->add_class("qvr-muted");
    links_->addRow(none);
  }
  for (const GraphConnection& c : graph_.connections) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    row->get_style_context()->add_class("qvr-form-row");
    bindSpacing(*row, 10);
    const std::string key = linkKey(c.sender, c.dest);
    row->set_name(key);
    const std::string pair =
        t.connectionsPair(portLabel(graph_, c.sender) + " (" + c.sender.value + ")",
                          portLabel(graph_, c.dest) + " (" + c.dest.value + ")");
    auto* text = Gtk::manage(makeLabel(pair, TextStyle::bodyMedium, true));
    text->set_xalign(0);
    const std::string details = linkDetails(t, c);
    auto* info = Gtk::manage(makeLabel(details, TextStyle::bodySmall));
    info->set_name(key + "-details");
    info->get_style_context()->add_class("qvr-muted");
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*info, Gtk::PACK_SHRINK);
    const bool on = tapped(c.sender, c.dest);
    auto* tap = rowButton(context_.actions, key + (on ? "-untap" : "-tap"), on ? "untap" : "tap",
                          c.sender, c.dest);
    tap->set_label(on ? t.connectionsUntap() : t.connectionsTap());
    tap->set_tooltip_text(on ? t.connectionsUntapTooltip() : t.connectionsTapTooltip());
    a11y::setAccessibleName(*tap, (on ? t.connectionsUntap() : t.connectionsTap()) + ": " + pair);
    auto* cut = rowButton(context_.actions, key + "-disconnect", "disconnect", c.sender, c.dest);
    cut->set_label(t.connectionsDisconnect());
    cut->set_tooltip_text(t.connectionsDisconnectTooltip());
    a11y::setAccessibleName(*cut, t.connectionsDisconnect() + ": " + pair);
    // With pack_end the first widget packed sits at the outer edge, so the disconnect button comes
    // last in the row and the tap button just before it.
    row->pack_end(*cut, Gtk::PACK_SHRINK);
    row->pack_end(*tap, Gtk::PACK_SHRINK);
    a11y::setAccessibleName(*row, details.empty() ? pair : pair + ", " + details);
    // The rows are new and carry no mark yet, so the chosen connection gets its highlight back
    // here; select() handles the later changes.
    if (selected_ && selected_->first == c.sender && selected_->second == c.dest)
      row->get_style_context()->add_class("qvr-link-selected");
    links_->addRow(row);
  }

  // The drawn graph; a chosen connection that is gone is no longer chosen.
  if (selected_ && std::none_of(graph_.connections.begin(), graph_.connections.end(),
                                [this](const GraphConnection& c) {
                                  return c.sender == selected_->first && c.dest == selected_->second;
                                }))
    selected_.reset();
  // Must come before updateSelection() at the end, which looks the chosen connection up in the
  // picture's links.
  graphView_->setPicture(picture(t, flags));

  rebuildForm();
  // Shows the new rows but also reveals groups that were hidden. The four calls that follow put
  // the visibility right again and must stay after it.
  show_all_children();
  flags_->set_visible(!flags.empty());
  status_label_->set_visible(!status_.empty());
  showGraph(graphShown_);
  updateSelection(t);
}

// Turns graph_ into the data the graph view draws, without changing the panel. Flags are sorted by
// what they mark first, so that boxes, ports and links can then be tested one by one.
GraphPicture ConnectionsPanel::picture(const AppLocalizations& t,
                                       const std::vector<GraphFlag>& flags) const {
  // The ports a flag names (for a hidden reader the reader, for a renumbered
  // port its new number) and the clients that are bridges.
  std::vector<PortId> flaggedPorts;
  std::vector<std::string> bridges;
  for (const GraphFlag& f : flags) {
    switch (f.kind) {
      case GraphFlag::Kind::duplicateName:
        flaggedPorts.insert(flaggedPorts.end(), f.ports.begin(), f.ports.end());
        break;
      case GraphFlag::Kind::hiddenReader:
        flaggedPorts.push_back(f.ports.at(0));
        break;
      case GraphFlag::Kind::renumbered:
        flaggedPorts.push_back(f.ports.at(1));
        break;
      case GraphFlag::Kind::bridge:
        bridges.push_back(f.name);
        break;
    }
  }
  const auto isFlagged = [&](const PortId& id) {
    return std::find(flaggedPorts.begin(), flaggedPorts.end(), id) != flaggedPorts.end();
  };
  GraphPicture pic;
  pic.summary = t.connectionsGraphSummary(std::to_string(graph_.clients.size()),
                                          std::to_string(graph_.ports.size()),
                                          std::to_string(graph_.connections.size()));
  pic.sendersTitle = t.connectionsGraphSenders();
  pic.receiversTitle = t.connectionsGraphReceivers();
  // Ports that send on the left; those that receive, or do neither, on the
  // right, so that every port is drawn.
  for (const bool senders : {true, false}) {
    for (const GraphClient& c : graph_.clients) {
      GraphPicture::Box box;
      box.title = std::to_string(c.client) + " " + c.name;
      // Bridges are matched by client name, so clients that share the name are marked alike.
      box.flagged = std::find(bridges.begin(), bridges.end(), c.name) != bridges.end();
      for (const GraphPort& p : graph_.ports) {
        if (p.client != c.client) continue;
        const bool sends = p.capabilities & portCap::read;
        const bool receives = (p.capabilities & portCap::write) || !sends;
        // A port with read and write passes in both rounds and is drawn on both sides. One with
        // read alone appears on the left. One with neither has sends false and receives true, and
        // so lands on the right.
        if (senders ? !sends : !receives) continue;
        GraphPicture::Port port;
        port.id = p.id;
        // The side is part of the key, so a port drawn on both sides still has two different keys.
        port.key = std::string(senders ? "connections-graph-out-" : "connections-graph-in-") +
                   keyPart(p.id.value);
        port.name = p.id.value + " " + p.name;
        port.flagged = isFlagged(p.id);
        port.a11y = t.connectionsPortA11y(p.id.value, portLabel(graph_, p.id), portDetails(t, p));
        if (port.flagged) port.a11y += ", " + t.connectionsFlagged();
        box.ports.push_back(std::move(port));
      }
      // A client with no port on this side gets no empty box there.
      if (!box.ports.empty()) (senders ? pic.senders : pic.receivers).push_back(std::move(box));
    }
  }
  // The order of the links is the order of graph_.connections. Their positions are the indexes
  // reported on a press and passed to setSelected().
  for (const GraphConnection& c : graph_.connections) {
    GraphPicture::Link link;
    link.sender = c.sender;
    link.dest = c.dest;
    link.key = "connections-graph-link-" + keyPart(c.sender.value) + "-" + keyPart(c.dest.value);
    // One flagged end is enough to mark the whole connection.
    link.flagged = isFlagged(c.sender) || isFlagged(c.dest);
    link.tapped = tapped(c.sender, c.dest);
    const std::string pair =
        t.connectionsPair(portLabel(graph_, c.sender) + " (" + c.sender.value + ")",
                          portLabel(graph_, c.dest) + " (" + c.dest.value + ")");
    const std::string details = linkDetails(t, c);
    // updateSelection() also shows this text in the line below the graph, so it is visible and not
    // just read aloud.
    link.a11y = details.empty() ? pair : pair + ", " + details;
    if (link.flagged) link.a11y += ", " + t.connectionsFlagged();
    pic.links.push_back(std::move(link));
  }
  return pic;
}

// Switches between the graph and the two lists; flags, status and the form stay in both views. The
// choice is written to memory_, where the constructor looks for it. rebuild() calls this with the
// current value merely to restore the visibility.
void ConnectionsPanel::showGraph(bool on) {
  graphShown_ = on;
  memory_->graph = on;
  view_->setSelected(on ? 1 : 0);
  graphGroup_->set_visible(on);
  links_->set_visible(!on);
  ports_->set_visible(!on);
}

void ConnectionsPanel::select(const PortId& sender, const PortId& dest) {
  const bool known = std::any_of(graph_.connections.begin(), graph_.connections.end(),
                                 [&](const GraphConnection& c) {
                                   return c.sender == sender && c.dest == dest;
                                 });
  // The pair comes from an action's text and may name a connection that has since gone; the
  // earlier choice then stays as it is.
  if (!known) return;
  selected_ = std::make_pair(sender, dest);
  // The list row of the same connection is marked too.
  const std::string key = linkKey(sender, dest);
  // Marks the rows in place instead of rebuilding them. The name comparison also takes the mark
  // off the row chosen before.
  for (Gtk::Widget* row : links_->card().get_children()) {
    auto style = row->get_style_context();
    if (row->get_name() == key)
      style->add_class("qvr-link-selected");
    else
      style->remove_class("qvr-link-selected");
  }
  updateSelection(l10n(*this));
}

// Brings the line below the graph in step with selected_. It works from the picture's links, so a
// chosen pair that is not drawn counts as no choice: the hint is shown and both buttons are
// hidden.
void ConnectionsPanel::updateSelection(const AppLocalizations& t) {
  std::optional<std::size_t> index;
  const auto& links = graphView_->picture().links;
  if (selected_) {
    for (std::size_t i = 0; i < links.size(); ++i)
      if (links[i].sender == selected_->first && links[i].dest == selected_->second) index = i;
  }
  graphView_->setSelected(index);
  selectedTap_->set_visible(index.has_value());
  selectedCut_->set_visible(index.has_value());
  if (!index) {
    selectedLabel_->set_text(t.connectionsSelectHint());
    a11y::setAccessibleName(*selectedLabel_, t.connectionsSelectHint());
    return;
  }
  const std::string& text = links[*index].a11y;
  selectedLabel_->set_text(t.connectionsSelected(text));
  // The single tap button changes its name, label and tooltip with the state, in the same way as
  // the row buttons.
  const bool on = links[*index].tapped;
  const std::string key = on ? "connections-selected-untap" : "connections-selected-tap";
  selectedTap_->set_name(key);
  selectedTap_->set_label(on ? t.connectionsUntap() : t.connectionsTap());
  selectedTap_->set_tooltip_text(on ? t.connectionsUntapTooltip() : t.connectionsTapTooltip());
  a11y::setAccessibleName(*selectedTap_, (on ? t.connectionsUntap() : t.connectionsTap()) + ": " + text);
  a11y::setAccessibleName(*selectedCut_, t.connectionsDisconnect() + ": " + text);
}

void ConnectionsPanel::rebuildForm() {
  // Any port that sends can be the sender, any port that receives the
  // destination; the sequencer says whether it lets the two be connected.
  const auto keep = [this](DropDown& drop, std::vector<PortId>& ids, unsigned cap) {
    // The choice is remembered by port id, because positions shift when ports come and go. With
    // {A, B, C} and B chosen at 1, losing A gives {B, C}, and B is selected again at 0.
    const int at = drop.selected();
    const PortId chosen = at >= 0 && at < static_cast<int>(ids.size())
                              ? ids[static_cast<std::size_t>(at)]
                              : PortId{};
    ids.clear();
    std::vector<DropDown::Item> items;
    int selected = -1;
    for (const GraphPort& p : graph_.ports) {
      if (!(p.capabilities & cap)) continue;
      // Read before push_back, when the size is the position this port is about to get.
      if (p.id == chosen) selected = static_cast<int>(ids.size());
      // The id and its item are added together, so position i means the same port in both; the
      // connect action depends on this.
      ids.push_back(p.id);
      items.push_back(DropDown::Item{drop.get_name() + "-" + keyPart(p.id.value),
                                     portLabel(graph_, p.id) + " (" + p.id.value + ")"});
    }
    drop.setItems(items);
    // If the chosen port has gone, selected is still -1 and the drop-down keeps whatever
    // setItems() left.
    if (selected >= 0) drop.setSelected(selected);
  };
  keep(*from_, fromPorts_, portCap::read);
  keep(*to_, toPorts_, portCap::write);
}

Gtk::Widget* createConnectionsPanel(const PanelContext& context) {
  // The widget is managed, so the container it is added to takes over its ownership and the caller
  // does not delete it.
  return Gtk::manage(new ConnectionsPanel(context));
}

}  // namespace qvr::ui
