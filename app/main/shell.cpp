#include "app/main/shell.h"

#include "app/base/product.h"
#include "app/core/app_log.h"
#include "app/core/midi_access.h"
#include "app/core/sequencer_graph.h"
#include "app/core/shortcuts.h"
#include "app/features/monitor/monitor_shortcuts.h"
#include "app/features/promo/promo.h"
#include "app/l10n/l10n.h"
#include "app/main/startup.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

// The Monitor's commands by the names the window channel uses.
const std::vector<std::pair<std::string, std::string>>& monitorCommands() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"saveLog", "save-log"}, {"saveCsv", "save-csv"}, {"openLog", "open-log"},
      {"clear", "clear"},      {"find", "find"},        {"copy", "copy"},
  };
  return names;
}

}  // namespace

// ---- RailButton

RailButton::RailButton(const std::string& key, const std::string& icon) : icon_(icon, 20) {
  set_name(key);
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("qvr-rail-item");
  indicator_.get_style_context()->add_class("qvr-rail-indicator");
  indicator_.set_halign(Gtk::ALIGN_CENTER);
  indicator_.pack_start(icon_, Gtk::PACK_SHRINK);
  label_.get_style_context()->add_class("qvr-rail-label");
  label_.set_justify(Gtk::JUSTIFY_CENTER);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_max_width_chars(9);
  column_.pack_start(indicator_, Gtk::PACK_SHRINK);
  column_.pack_start(label_, Gtk::PACK_SHRINK);
  add(column_);
  show_all();
  label_.set_no_show_all(true);
  // Whether a destination shows depends on the UI mode, not on show_all().
  set_no_show_all(true);
  compact_ = true;
  setCompact(false);
}

void RailButton::setLabel(const Glib::ustring& label) {
  label_.set_text(label);
  if (compact_) set_tooltip_text(label);
}

void RailButton::setSelected(bool selected) {
  auto ctx = get_style_context();
  if (selected)
    ctx->add_class("qvr-selected");
  else
    ctx->remove_class("qvr-selected");
}

void RailButton::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  label_.set_visible(!compact);
  // Compact: the label moves into the tooltip.
  if (compact)
    set_tooltip_text(label_.get_text());
  else
    set_has_tooltip(false);
}

// ---- Shell::PanelActions

// The action host one panel sees: the window's, remembering which prefixes
// the panel installed so they leave the window with it.
class Shell::PanelActions : public ActionHost {
 public:
  PanelActions(Shell& shell, int index) : shell_(shell), index_(index) {}
  void install(const std::string& prefix, Glib::RefPtr<Gio::SimpleActionGroup> group,
               std::vector<ActionAccels> accels) override {
    shell_.panelPrefixes_[index_].push_back(prefix);
    shell_.actions_->install(prefix, std::move(group), std::move(accels));
  }
  bool activate(const std::string& detailedName) override {
    return shell_.actions_->activate(detailedName);
  }

 private:
  Shell& shell_;
  int index_;
};

// ---- Shell

const std::vector<ActionAccels>& Shell::accels() {
  static const std::vector<ActionAccels> table = {
      {"select-panel(0)", {"<Primary>1"}}, {"select-panel(1)", {"<Primary>2"}},
      {"select-panel(2)", {"<Primary>3"}}, {"select-panel(3)", {"<Primary>4"}},
      {"select-panel(4)", {"<Primary>5"}}, {"preferences", {"<Primary>comma"}},
  };
  return table;
}

Shell::Shell(AppServices services, ShellState& state, bool openSettings,
             const std::vector<Destination>& destinations)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      services_(services),
      state_(state),
      destinations_(destinations),
      openSettings_(openSettings),
      panels_(destinations.size(), nullptr),
      panelPrefixes_(destinations.size()) {
  set_name("shell");
  get_style_context()->add_class("qvr-page");
  actions_ = std::make_unique<WindowActions>(*this);
  for (std::size_t i = 0; i < destinations_.size(); ++i)
    panelHosts_.push_back(std::make_unique<PanelActions>(*this, static_cast<int>(i)));

  // Rail: destinations at the top, settings and promotion at the foot.
  rail_.get_style_context()->add_class("qvr-rail");
  rail_.set_name("rail");
  destinationsBox_.set_halign(Gtk::ALIGN_FILL);
  bindSpacing(destinationsBox_, 4);
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    const Destination& d = destinations_[i];
    auto* button = Gtk::manage(new RailButton("rail-" + d.key, d.icon));
    const int index = static_cast<int>(i);
    button->signal_clicked().connect([this, index] { selectPanel(index); });
    localize(*button, [button, label = d.label](const AppLocalizations& t) {
      button->setLabel((t.*label)());
    });
    destinationsBox_.pack_start(*button, Gtk::PACK_SHRINK);
    railButtons_.push_back(button);
  }
  rail_.pack_start(destinationsBox_, Gtk::PACK_SHRINK);
  auto* spacer = Gtk::manage(new Gtk::Box());
  rail_.pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);

  settings_.set_name("rail-settings");
  settings_.set_relief(Gtk::RELIEF_NONE);
  settings_.get_style_context()->add_class("qvr-rail-foot-button");
  settings_.set_halign(Gtk::ALIGN_CENTER);
  settings_.add(settingsIcon_);
  localize(settings_, [this](const AppLocalizations& t) {
    settings_.set_tooltip_text(withShortcut(t.prefsTitle(), accels(), "preferences"));
  });
  settings_.signal_clicked().connect([this] { detach(openPreferences()); });
  rail_.pack_start(settings_, Gtk::PACK_SHRINK);
  rail_.pack_start(*makeGap(8), Gtk::PACK_SHRINK);
  OpenUrl openUrl = [urls = &services_.urls](std::string url) {
    return urls->openUrl(std::move(url));
  };
  promo_ = Gtk::manage(new PromoRailButton(openUrl, false));
  rail_.pack_start(*promo_, Gtk::PACK_SHRINK);

  pack_start(rail_, Gtk::PACK_SHRINK);
  pack_start(divider_, Gtk::PACK_SHRINK);

  stack_.set_name("panels");
  stack_.set_hexpand(true);
  stack_.set_vexpand(true);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  overlay_.add(stack_);
  pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);

  installWindowActions();
  lifetime_.connect(services_.preferences.signalChanged(), [this] { applyMode(); });
  onThemeChanged(rail_, [this] { applyCompact(compact_); });

  show_all();
  setup();
  applyMode();
}

Shell::~Shell() {
  lifetime_.end();
  MethodChannel::named(MethodChannel::kWindows).setHandler({});
  // Panels go first: their actions leave the window with them.
  for (std::size_t i = 0; i < panels_.size(); ++i) destroyPanel(static_cast<int>(i));
  actions_.reset();
}

void Shell::installWindowActions() {
  auto group = Gio::SimpleActionGroup::create();
  auto select = Gio::SimpleAction::create("select-panel", Glib::VARIANT_TYPE_INT32);
  select->signal_activate().connect([this](const Glib::VariantBase& parameter) {
    const int index = Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(parameter).get();
    // A digit beyond the panels of the current mode does nothing.
    if (index >= 0 && index < panelCount()) selectPanel(index);
  });
  group->add_action(select);
  group->add_action("preferences", [this] { detach(openPreferences()); });
  actions_->install("win", group, accels());
  installMonitorFallback();
}

void Shell::installMonitorFallback() {
  // Until a Monitor panel installs its commands, each of them only shows the
  // Monitor; its accelerators are bound all the same, so they reach the
  // Monitor from every page.
  auto fallback = Gio::SimpleActionGroup::create();
  for (const auto& [command, action] : monitorCommands())
    fallback->add_action(action, [this] { selectPanel(kMonitorIndex); });
  actions_->install("monitor", fallback, monitorAccels());
}

void Shell::setup() {
  state_.selected = services_.preferences.current().selectedPanel;
  // The window channel; the initial always-on-top step does nothing here.
  MethodChannel::named(MethodChannel::kWindows).setHandler([this](const MethodCall& call) {
    return onNativeCall(call);
  });
  if (openSettings_ && !state_.started) {
    lifetime_.idle([this] { detach(openPreferences()); });
  }
  // Automatic connection: one pass now, then one whenever the engine says a
  // port or client came or went (which also has the saved routes follow the
  // ports and every panel list them again), and one when the user turns
  // automatic connection on. Nothing runs while nothing changes.
  detach(followPorts());
  lifetime_.connect(services_.client.signalNotice(), [this](unsigned bits) {
    if (!(bits & notice::ports)) return;
    // The routes first: a device that came back is routed again at once.
    detach(state_.savedRoutes->followPorts());
    detach(followPorts());
  });
  autoConnectWasOn_ = services_.preferences.current().autoConnectInputs;
  lifetime_.connect(services_.preferences.signalChanged(), [this] {
    const bool on = services_.preferences.current().autoConnectInputs;
    if (on && !autoConnectWasOn_) detach(autoConnectPass());
    autoConnectWasOn_ = on;
  });
  if (!state_.started) {
    detach(state_.virtualSource->restore());
    detach(state_.savedRoutes->start());
  }
  state_.started = true;
}

void Shell::on_map() {
  Gtk::Box::on_map();
  // Keyboard users start on the shown destination (unless the shown panel
  // took the focus itself); the lifecycle listener counts the window
  // becoming active again as a resume.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (top && !top->get_focus()) railButtons_[shownIndex()]->grab_focus();
  if (!activeWatch_.connected()) {
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
      wasActive_ = window->property_is_active().get_value();
      activeWatch_ = lifetime_.hold(window->property_is_active().signal_changed().connect(
          [this] { onToplevelActive(); }));
    }
  }
}

void Shell::onToplevelActive() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  const bool active = window && window->property_is_active().get_value();
  if (active && !wasActive_) state_.ticker.increment();
  wasActive_ = active;
}

int Shell::panelCount() const {
  int count = 0;
  for (const auto& d : destinations_) count += advanced_ || !d.advancedOnly;
  return count;
}

int Shell::shownIndex() const {
  return state_.selected >= 0 && state_.selected < panelCount() ? state_.selected : 0;
}

Gtk::Widget* Shell::panel(int index) const {
  return index >= 0 && index < static_cast<int>(panels_.size()) ? panels_[index] : nullptr;
}

Gtk::Widget* Shell::buildPanel(int index) {
  const Destination& d = destinations_[index];
  // Panels built after the first build (a switch to advanced mode) find the
  // window's language through the scope.
  LocalizationScope scope(l10n(*this));
  PanelContext context = panelContext(
      services_, state_, d.key, *panelHosts_[index], [this, index] { selectPanel(index); },
      [this, index] { return shownIndex() == index; });
  return buildGuarded(d.key, [&] { return d.factory(context); });
}

void Shell::destroyPanel(int index) {
  Gtk::Widget* widget = panels_[index];
  if (!widget) return;
  panels_[index] = nullptr;
  for (const auto& prefix : panelPrefixes_[index]) {
    actions_->uninstall(prefix);
    if (prefix == "monitor") installMonitorFallback();
  }
  panelPrefixes_[index].clear();
  stack_.remove(*widget);
  // A managed widget taken out of its container stays alive in gtkmm 3
  // unless it is deleted.
  delete widget;
}

void Shell::applyMode() {
  const bool advanced = services_.preferences.current().uiMode == UiMode::advanced;
  const bool first = panels_.empty() || panels_[0] == nullptr;
  if (first || advanced != advanced_) {
    advanced_ = advanced;
    // Every panel of the mode stays alive while the mode lasts; the others
    // are destroyed (with everything they started).
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
      const bool wanted = advanced_ || !destinations_[i].advancedOnly;
      if (wanted && !panels_[i]) {
        Gtk::Widget* widget = Gtk::manage(buildPanel(static_cast<int>(i)));
        panels_[i] = widget;
        stack_.add(*widget, destinations_[i].key);
        // A panel without a name of its own is found by its area's name.
        const std::string name = widget->get_name();
        if (name.empty() || name.rfind("Gtk", 0) == 0 || name.rfind("gtkmm", 0) == 0)
          widget->set_name(destinations_[i].key);
        widget->show();
      } else if (!wanted && panels_[i]) {
        destroyPanel(static_cast<int>(i));
      }
      railButtons_[i]->set_visible(wanted);
    }
  }
  updateSelection();
}

void Shell::updateSelection() {
  const int shown = shownIndex();
  for (std::size_t i = 0; i < railButtons_.size(); ++i)
    railButtons_[i]->setSelected(static_cast<int>(i) == shown);
  Gtk::Widget* page = panels_[shown];
  if (!page) return;
  // Only the shown page takes keyboard focus: a hidden page (the Keyboard
  // plays notes from the keys it receives) never keeps it.
  for (auto* p : panels_)
    if (p) p->set_sensitive(p == page);
  stack_.set_visible_child(*page);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    Gtk::Widget* focus = window->get_focus();
    if (focus && !focus->is_ancestor(*page) && focus != page) window->unset_focus();
  }
}

void Shell::selectPanel(int index) {
  if (index < 0 || index >= panelCount()) return;
  state_.selected = index;
  updateSelection();
  detach(services_.preferences.setSelectedPanel(index));
}

void Shell::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool compact = allocation.get_height() / Theme::get().scale() < kCompactBelow;
  if (compact == compact_ || compactIdle_.connected()) return;
  // A different rail asks for a new layout: applied once this one is done.
  compactIdle_ = lifetime_.idle(
      [this] { applyCompact(get_allocated_height() / Theme::get().scale() < kCompactBelow); });
}

void Shell::applyCompact(bool compact) {
  compact_ = compact;
  for (auto* button : railButtons_) button->setCompact(compact);
  if (promo_) promo_->setCompact(compact);
  rail_.set_size_request(Theme::get().px(compact ? 56 : 72), -1);
}

void Shell::runMonitorAction(const std::string& name) {
  if (shownIndex() != kMonitorIndex) selectPanel(kMonitorIndex);
  for (const auto& [command, action] : monitorCommands()) {
    if (command == name) {
      actions_->activate("monitor." + action);
      return;
    }
  }
}

Task<void> Shell::openPreferences() {
  AliveToken alive = lifetime_.token();
  ++preferencesRequests_;
  if (preferencesOpen_) co_return;
  AppLog::instance().add("shell", "open preferences");
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window || !window->get_is_toplevel()) co_return;
  preferencesOpen_ = true;
  // The support report carries the sequencer's graph as the engine lists it.
  SupportConfig support = SupportConfig::standard();
  support.engineSections = [client = &services_.client]() -> Task<std::string> {
    return graphReportSection(*client);
  };
  co_await showPreferencesDialog(*window, services_.preferences, services_.urls,
                                 std::move(support));
  if (!alive) co_return;
  preferencesOpen_ = false;
}

Task<void> Shell::autoConnectPass(bool portsChanged, std::optional<std::vector<PortInfo>> inputs) {
  // The pass outlives the shell when the window closes during a call: after
  // every co_await only `state` (owned by the window's root) is touched, and
  // `this` only while the shell is alive.
  AliveToken alive = lifetime_.token();
  if (!services_.preferences.current().autoConnectInputs) {
    // The panels list the new ports all the same.
    if (portsChanged) state_.ticker.increment();
    co_return;
  }
  MIDIClient& client = services_.client;
  PreferencesController& preferences = services_.preferences;
  ShellState& state = state_;
  InputConnections& connections = state.inputConnections;
  int connected = 0;
  bool listed = false, endedEarly = false;
  try {
    std::vector<PortInfo> ports;
    if (inputs) {
      ports = std::move(*inputs);
    } else {
      Task<std::vector<PortInfo>> listing = client.listInputs();
      ports = co_await std::move(listing);
    }
    listed = true;
    for (const auto& port : ports) {
      // Switched off meanwhile (in the Devices panel): no further connects.
      if (!preferences.current().autoConnectInputs) break;
      // The application's own published source is never listened to, and an
      // input the user switched off stays off.
      if (port.name == kProductName || connections.switchedOff(port.name) ||
          connections.released(port.id.value))
        continue;
      if (state.triedInputs.count(port.id.value)) continue;
      state.triedInputs.insert(port.id.value);
      co_await client.connectInput(port.id);
      // The user turned automatic connection or this input off while the
      // connect was under way: undo it, unless someone connected it since.
      if ((!preferences.current().autoConnectInputs || connections.switchedOff(port.name)) &&
          !connections.connected(port.id.value)) {
        co_await client.disconnectInput(port.id);
        continue;
      }
      connections.setConnected(port.id.value, true);
      ++connected;
    }
  } catch (const std::exception& e) {
    // The pass ends; the failed port stays tried, and the ports after it
    // get a pass of their own at once (a failed listing waits for the next
    // notice). The log gets each new failure once.
    endedEarly = listed;
    if (state.lastAutoConnectFailure != e.what()) {
      state.lastAutoConnectFailure = e.what();
      AppLog::instance().add("shell", std::string("auto-connect pass ended: ") + e.what());
    }
  }
  if ((connected > 0 || portsChanged) && alive) state.ticker.increment();
  // Each failed port is tried once, so these follow-up passes end.
  if (endedEarly && alive) lifetime_.idle([this] { detach(autoConnectPass()); });
}

Task<void> Shell::followPorts() {
  AliveToken alive = lifetime_.token();
  MIDIClient& client = services_.client;
  ShellState& state = state_;
  std::vector<PortInfo> inputs, outputs;
  // The listings and the inputs the engine reads, asked at once: one round
  // trip to the engine before the pass. Each is awaited, so a failure of any
  // is heard here. Only inputs shown connected before the question can have
  // been ended by another program: a connect that ends while it is under
  // way may have been answered after it.
  const std::set<std::string> shownBefore = state.inputConnections.connectedIds();
  Task<std::vector<PortInfo>> listingInputs = client.listInputs();
  Task<std::vector<PortInfo>> listingOutputs = client.listOutputs();
  Task<std::vector<PortId>> listingReading = client.listConnectedInputs();
  std::string failure;
  try {
    inputs = co_await std::move(listingInputs);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  try {
    outputs = co_await std::move(listingOutputs);
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
  }
  std::vector<PortId> reading;
  std::string readingFailure;
  try {
    reading = co_await std::move(listingReading);
  } catch (const std::exception& e) {
    readingFailure = e.what();
  }
  if (!failure.empty()) {
    AppLog::instance().add("shell", "port listing failed: " + failure);
    co_return;
  }
  if (!alive) co_return;
  const std::uint64_t listing = ++state.portListings;
  const gint64 listedAt = g_get_real_time();
  std::map<std::string, std::string> listed;
  for (const PortInfo& p : inputs) listed.emplace(p.id.value, p.name);
  // An input that went away took its subscription with it; the engine's
  // connection of it is closed too, so that whatever comes back at that
  // address (or the same device, at its old number) is connected anew.
  std::vector<std::string> vanished;
  if (state.listedOnce) {
    for (const auto& [id, name] : state.listedInputs) {
      const auto now = listed.find(id);
      if (now == listed.end() || now->second != name) vanished.push_back(id);
    }
  }
  state.listedInputs = std::move(listed);
  state.listedOnce = true;
  for (const std::string& id : vanished) {
    // Also when a panel already dropped it from its rows: the engine answers
    // an input it has no connection of with success.
    state.triedInputs.erase(id);
    state.inputConnections.setReleased(id, false);
    state.inputConnections.setConnected(id, false);
    try {
      // Made before the co_await: g++ 12 mishandles a temporary argument of
      // an awaited call inside a try block.
      Task<void> closing = client.disconnectInput(PortId{id});
      co_await std::move(closing);
    } catch (const std::exception& e) {
      AppLog::instance().add("shell", "closing the connection of " + id + " failed: " + e.what());
    }
    if (!alive) co_return;
  }
  // A connection another program ended while its port stayed: the engine
  // no longer reads the input, so neither does its row; automatic
  // connection leaves the address alone until the port comes back or the
  // user connects it.
  if (!readingFailure.empty()) {
    AppLog::instance().add("shell", "listing the connected inputs failed: " + readingFailure);
    co_return;
  }
  std::set<std::string> read;
  for (const PortId& id : reading) read.insert(id.value);
  const std::set<std::string> shown = state.inputConnections.connectedIds();
  for (const std::string& id : shown) {
    if (read.count(id) || !shownBefore.count(id) || !state.listedInputs.count(id)) continue;
    AppLog::instance().add("shell", "input " + id + ": its connection was ended by another program");
    state.inputConnections.setReleased(id, true);
    state.inputConnections.setConnected(id, false);
  }
  // The pass connects from this listing: a new input is connected without
  // listing the inputs again. The timeline is written after it, so its rows
  // are not laid out while the connection is still to be asked for.
  Task<void> pass = autoConnectPass(true, inputs);
  co_await std::move(pass);
  if (!alive || listing <= state.timelineListing) co_return;
  state.timelineListing = listing;
  state.timeline.observe(inputs, outputs, listedAt);
}

nlohmann::json Shell::onNativeCall(const MethodCall& call) {
  AppLog& log = AppLog::instance();
  if (call.method == "openKeyboard") {
    detach(openKeyboard());
  } else if (call.method == "openPreferences") {
    detach(openPreferences());
  } else if (call.method == "toggleAlwaysOnTop") {
    detach(persistMainTopmost(call.boolArg("on")));
  } else if (call.method == "keyboardVisibility") {
    detach(services_.preferences.setKeyboardOpen(call.boolArg("visible")));
  } else if (call.method == "menuAction") {
    if (const std::string* name = call.textArg("name")) runMonitorAction(*name);
  } else if (call.method == "appBecameActive") {
    log.add("shell", "app became active → refresh MIDI ports");
    state_.ticker.increment();
  }
  return nlohmann::json();
}

Task<void> Shell::openKeyboard() {
  co_await services_.preferences.setKeyboardOpen(true);
  co_await services_.windows.openKeyboard();
  AppLog::instance().add("shell", "keyboard window opened");
}

Task<void> Shell::persistMainTopmost(bool on) {
  AppLog::instance().add(
      "shell", std::string("always-on-top(main) via titlebar = ") + (on ? "true" : "false"));
  co_await services_.preferences.setMainOnTop(on);
}

}  // namespace qvr::ui
