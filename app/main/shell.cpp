#include "app/main/shell.h"

#include <gdk/gdkkeysyms.h>

#include "app/core/app_log.h"
#include "app/core/midi_access.h"
#include "app/core/shortcuts.h"
#include "app/features/promo/promo.h"
#include "app/l10n/l10n.h"
#include "app/main/startup.h"

namespace qvr::ui {

namespace {

struct Destination {
  const char* key;
  const char* icon;
  std::string (AppLocalizations::*label)() const;
};

const Destination kDestinations[] = {
    {"rail-devices", "input", &AppLocalizations::navDevices},
    {"rail-monitor", "receipt", &AppLocalizations::navMonitor},
    {"rail-keyboard", "piano", &AppLocalizations::navKeyboard},
    {"rail-sender", "send", &AppLocalizations::navSender},
    {"rail-routing", "tree", &AppLocalizations::navRouting},
};

}  // namespace

// Until a panel's area is part of the build its slot shows the title.
Gtk::Widget* placeholderPanel(const Glib::ustring& title) {
  auto* page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  page->pack_start(*Gtk::manage(new PanelHeader(title)), Gtk::PACK_SHRINK);
  auto* label = Gtk::manage(new Gtk::Label(title));
  label->get_style_context()->add_class("qvr-placeholder-title");
  label->set_vexpand(true);
  page->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  page->show_all();
  return page;
}

// ---- RailButton

RailButton::RailButton(const std::string& key, const std::string& icon, const Glib::ustring& label)
    : icon_(icon, 20), label_(label) {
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

// ---- Shell

Shell::Shell(AppServices services, ShellState& state, bool openSettings)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      services_(services),
      state_(state),
      openSettings_(openSettings) {
  set_name("shell");
  add_events(Gdk::KEY_PRESS_MASK);
  get_style_context()->add_class("qvr-page");
  const auto& t = l10n();

  // Rail: destinations at the top, settings and promotion at the foot.
  rail_.get_style_context()->add_class("qvr-rail");
  rail_.set_name("rail");
  destinations_.set_halign(Gtk::ALIGN_FILL);
  bindSpacing(destinations_, 4);
  for (int i = 0; i < 5; ++i) {
    const auto& d = kDestinations[i];
    auto* button = Gtk::manage(new RailButton(d.key, d.icon, (t.*d.label)()));
    button->signal_clicked().connect([this, i] { selectPanel(i); });
    destinations_.pack_start(*button, Gtk::PACK_SHRINK);
    railButtons_.push_back(button);
  }
  rail_.pack_start(destinations_, Gtk::PACK_SHRINK);
  auto* spacer = Gtk::manage(new Gtk::Box());
  rail_.pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);

  settings_.set_name("rail-settings");
  settings_.set_relief(Gtk::RELIEF_NONE);
  settings_.get_style_context()->add_class("qvr-rail-foot-button");
  settings_.set_halign(Gtk::ALIGN_CENTER);
  settings_.add(settingsIcon_);
  settings_.set_tooltip_text(withShortcut(t.prefsTitle(), ","));
  settings_.signal_clicked().connect([this] { detach(openPreferences()); });
  rail_.pack_start(settings_, Gtk::PACK_SHRINK);
  rail_.pack_start(*makeGap(8), Gtk::PACK_SHRINK);
  OpenUrl openUrl;
#if QVR_HAVE_DESKTOP_SERVICES
  openUrl = [urls = &services_.urls](std::string url) { return urls->openUrl(std::move(url)); };
#else
  openUrl = [](std::string url) -> Task<void> {
    throw std::runtime_error("no handler for " + url);
    co_return;
  };
#endif
  promo_ = Gtk::manage(new CvlRailButton(openUrl, false));
  rail_.pack_start(*promo_, Gtk::PACK_SHRINK);

  pack_start(rail_, Gtk::PACK_SHRINK);
  pack_start(divider_, Gtk::PACK_SHRINK);

  stack_.set_name("panels");
  stack_.set_hexpand(true);
  stack_.set_vexpand(true);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  overlay_.add(stack_);
  pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);

  signal_key_press_event().connect(
      [this](GdkEventKey* event) { return onKey(event, panelCount()); }, false);
  prefsChanged_ =
      services_.preferences.signalChanged().connect(sigc::mem_fun(*this, &Shell::applyMode));
  onThemeChanged(rail_, [this] { applyCompact(compact_); });

  show_all();
  applyMode();
  setup();
}

Shell::~Shell() {
  lifetime_.end();
  MethodChannel::named(MethodChannel::kWindows).setHandler({});
  autoConnectTimer_.disconnect();
  prefsChanged_.disconnect();
  compactIdle_.disconnect();
  activeWatch_.disconnect();
  windowKeys_.disconnect();
}

void Shell::setup() {
  // The window channel; the initial always-on-top step does nothing here.
  MethodChannel::named(MethodChannel::kWindows).setHandler([this](const MethodCall& call) {
    return onNativeCall(call);
  });
  if (openSettings_ && !state_.started) {
    Glib::signal_idle().connect_once(sigc::track_obj([this] { detach(openPreferences()); }, *this));
  }
  // Automatic connection: one pass now, then every 2 s (each tick also
  // retries the pending saved routes).
  detach(autoConnectPass());
  autoConnectTimer_ = Glib::signal_timeout().connect(
      [this] {
        detach(autoConnectPass());
#if QVR_HAVE_SAVED_ROUTES
        if (state_.savedRoutes) detach(state_.savedRoutes->restorePending());
#endif
        return true;
      },
      2000);
  if (!state_.started) {
#if QVR_HAVE_VIRTUAL_SOURCE
    if (!state_.virtualSource)
      state_.virtualSource =
          std::make_unique<VirtualSourceController>(services_.client, services_.preferences);
    detach(state_.virtualSource->restore());
#endif
#if QVR_HAVE_SAVED_ROUTES
    if (!state_.savedRoutes)
      state_.savedRoutes =
          std::make_unique<SavedRoutesController>(services_.client, services_.preferences);
    detach(state_.savedRoutes->start());
#endif
  }
  state_.started = true;
}

void Shell::on_map() {
  Gtk::Box::on_map();
  // The shown destination takes the keyboard focus when the shell is first
  // shown (the shell hears the keys from there); the lifecycle listener
  // counts the window becoming active again as a resume.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (top && !top->get_focus()) railButtons_[shownIndex()]->grab_focus();
  if (!activeWatch_.connected()) {
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
      wasActive_ = window->property_is_active().get_value();
      activeWatch_ = window->property_is_active().signal_changed().connect(
          sigc::mem_fun(*this, &Shell::onToplevelActive));
      // Keys that no widget took, also while nothing has the focus (the
      // focused widget was on a panel that is hidden now).
      windowKeys_ = window->signal_key_press_event().connect(
          [this](GdkEventKey* event) { return onKey(event, panelCount()); }, true);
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
  return advanced_ ? 5 : 3;
}

int Shell::shownIndex() const {
  return state_.selected >= 0 && state_.selected < panelCount() ? state_.selected : 0;
}

Gtk::Widget* Shell::panel(int index) const {
  return index >= 0 && index < 5 ? panels_[index] : nullptr;
}

Gtk::Widget* Shell::buildPanel(int index) {
  const auto& t = l10n();
  const Glib::ustring title = (t.*kDestinations[index].label)();
  return buildGuarded(kDestinations[index].key + 5, [&]() -> Gtk::Widget* {
    switch (index) {
      case 0:
#if defined(QVR_HAVE_DEVICES_PANEL) && QVR_HAVE_VIRTUAL_SOURCE
        return createDevicesPanel(
            DevicesPanelInputs{services_.client, state_.ticker, *state_.virtualSource,
                               [] { return checkLinuxMidiAccess(); }, services_.preferences});
#else
        break;
#endif
      case 1:
#if defined(QVR_HAVE_MONITOR_PANEL) && QVR_HAVE_DESKTOP_SERVICES
        return createMonitorPanel(MonitorPanelInputs{services_.client, services_.preferences,
                                                     services_.windows, services_.files,
                                                     state_.monitorActions});
#else
        break;
#endif
      case 2:
#ifdef QVR_HAVE_KEYBOARD_PANEL
        return createKeyboardPanel(KeyboardPanelInputs{services_.client, services_.preferences});
#else
        break;
#endif
      case 3:
#if defined(QVR_HAVE_SENDER_PANEL) && QVR_HAVE_DESKTOP_SERVICES && QVR_HAVE_VIRTUAL_SOURCE
        return createSenderPanel(SenderPanelInputs{services_.client, state_.ticker,
                                                   services_.windows, *state_.virtualSource,
                                                   services_.preferences});
#else
        break;
#endif
      case 4:
#if defined(QVR_HAVE_ROUTING_PANEL) && QVR_HAVE_SAVED_ROUTES
        return createRoutingPanel(
            RoutingPanelInputs{services_.client, state_.ticker, *state_.savedRoutes});
#else
        break;
#endif
    }
    return placeholderPanel(title);
  });
}

void Shell::applyMode() {
  const bool advanced = services_.preferences.current().uiMode == UiMode::advanced;
  const bool first = panels_[0] == nullptr;
  if (first || advanced != advanced_) {
    advanced_ = advanced;
    // Every panel of the mode stays alive; Sender and Routing exist only in
    // advanced mode.
    for (int i = 0; i < 5; ++i) {
      const bool wanted = i < panelCount();
      if (wanted && !panels_[i]) {
        panels_[i] = Gtk::manage(buildPanel(i));
        // A panel without a name of its own is found by its area's name.
        const std::string name = panels_[i]->get_name();
        if (name.empty() || name.rfind("Gtk", 0) == 0 || name.rfind("gtkmm", 0) == 0)
          panels_[i]->set_name(kDestinations[i].key + 5);
        stack_.add(*panels_[i], kDestinations[i].key + 5);
        panels_[i]->show();
      } else if (!wanted && panels_[i]) {
        stack_.remove(*panels_[i]);
        panels_[i] = nullptr;
      }
      railButtons_[i]->set_visible(wanted);
    }
  }
  updateSelection();
}

void Shell::updateSelection() {
  const int shown = shownIndex();
  for (int i = 0; i < 5; ++i) railButtons_[i]->setSelected(i == shown);
  if (panels_[shown]) stack_.set_visible_child(*panels_[shown]);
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
  compactIdle_ = Glib::signal_idle().connect([this] {
    applyCompact(get_allocated_height() / Theme::get().scale() < kCompactBelow);
    return false;
  });
}

void Shell::applyCompact(bool compact) {
  compact_ = compact;
  for (auto* button : railButtons_) button->setCompact(compact);
  if (promo_) promo_->setCompact(compact);
  rail_.set_size_request(Theme::get().px(compact ? 56 : 72), -1);
}

bool Shell::onKey(const GdkEventKey* event, int panelCount) {
  if (!event || event->type != GDK_KEY_PRESS) return false;
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (!(mods & GDK_CONTROL_MASK) || (mods & GDK_MOD1_MASK)) return false;
  const bool shift = mods & GDK_SHIFT_MASK;
  // The digit keys of the main row, whatever the keyboard layout makes of
  // them with Shift.
  const guint16 code = event->hardware_keycode;
  guint key = gdk_keyval_to_lower(event->keyval);
  int digit = -1;
  if (key >= GDK_KEY_1 && key <= GDK_KEY_5) digit = static_cast<int>(key - GDK_KEY_1) + 1;
  if (digit < 0 && code >= 10 && code <= 14) digit = code - 9;  // X11 keycodes of 1..5
  if (digit > 0) {
    const int index = digit - 1;
    if (index >= panelCount) return false;
    selectPanel(index);
    return true;
  }
  std::string action;
  switch (key) {
    case GDK_KEY_s:
      action = shift ? "saveCsv" : "saveLog";
      break;
    case GDK_KEY_o:
      action = "openLog";
      break;
    case GDK_KEY_k:
      action = "clear";
      break;
    case GDK_KEY_f:
      action = "find";
      break;
    case GDK_KEY_c: {
      if (shownIndex() != kMonitorIndex) return false;
      auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
      Gtk::Widget* focus = window ? window->get_focus() : nullptr;
      if (focus && (dynamic_cast<Gtk::Entry*>(focus) || dynamic_cast<Gtk::TextView*>(focus) ||
                    dynamic_cast<Gtk::Editable*>(focus)))
        return false;
      action = "copy";
      break;
    }
    case GDK_KEY_comma:
      detach(openPreferences());
      return true;
    default:
      return false;
  }
  runMonitorAction(action);
  return true;
}

void Shell::runMonitorAction(const std::string& name) {
  if (shownIndex() != kMonitorIndex) selectPanel(kMonitorIndex);
  if (auto* callback = state_.monitorActions.byName(name); callback && *callback) (*callback)();
}

Task<void> Shell::openPreferences() {
  AliveToken alive = lifetime_.token();
  ++preferencesRequests_;
  if (preferencesOpen_) co_return;
  AppLog::instance().add("shell", "open preferences");
#if defined(QVR_HAVE_PREFERENCES_PANEL) && QVR_HAVE_DESKTOP_SERVICES
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window || !window->get_is_toplevel()) co_return;
  preferencesOpen_ = true;
  co_await showPreferencesDialog(*window, services_.preferences, services_.urls);
  if (!alive) co_return;
  preferencesOpen_ = false;
#endif
  co_return;
}

Task<void> Shell::autoConnectPass() {
  AliveToken alive = lifetime_.token();
  if (!services_.preferences.current().autoConnectInputs) co_return;
  MIDIClient& client = services_.client;
  std::set<std::string>& tried = state_.triedInputs;
  RefreshTicker& ticker = state_.ticker;
  int connected = 0;
  try {
    auto ports = co_await client.listInputs();
    for (const auto& port : ports) {
      // The application's own published source is never listened to.
      if (port.name == "MIDI Velmora") continue;
      if (tried.count(port.id.value)) continue;
      tried.insert(port.id.value);
      co_await client.connectInput(port.id);
      ++connected;
    }
  } catch (const std::exception& e) {
    // The pass ends; the failed port stays tried. The log gets each new
    // failure once, not every 2 s.
    if (state_.lastAutoConnectFailure != e.what()) {
      state_.lastAutoConnectFailure = e.what();
      AppLog::instance().add("shell", std::string("auto-connect pass ended: ") + e.what());
    }
  }
  if (connected > 0 && alive) ticker.increment();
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
#if QVR_HAVE_DESKTOP_SERVICES
  co_await services_.windows.openKeyboard();
#else
  throw std::runtime_error("Window operation not supported: openKeyboard");
#endif
  AppLog::instance().add("shell", "keyboard window opened");
}

Task<void> Shell::persistMainTopmost(bool on) {
  AppLog::instance().add(
      "shell", std::string("always-on-top(main) via titlebar = ") + (on ? "true" : "false"));
  co_await services_.preferences.setMainOnTop(on);
}

}  // namespace qvr::ui
