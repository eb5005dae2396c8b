#include "app/main/destinations.h"

#include "app/features/connections/connections_panel.h"
#include "app/features/devices/devices_panel.h"
#include "app/features/keyboard/keyboard_panel.h"
#include "app/features/monitor/monitor_panel.h"
#include "app/features/routing/routing_panel.h"
#include "app/features/sender/sender_panel.h"
#include "app/features/timing/timing_panel.h"
#include "app/l10n/l10n.h"
#include "app/widgets/panel_header.h"

namespace qvr::ui {

// Takes the label as a pointer to a message getter rather than as text, so the title can be read
// again from whichever set is current after a language change.
Gtk::Widget* placeholderPanel(std::string (AppLocalizations::*label)() const) {
  auto* page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* header = Gtk::manage(new PanelHeader({}));
  page->pack_start(*header, Gtk::PACK_SHRINK);
  auto* title = Gtk::manage(new Gtk::Label());
  title->get_style_context()->add_class("qvr-placeholder-title");
  title->set_vexpand(true);
  page->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  localize(*page, [header, title, label](const AppLocalizations& t) {
    header->setTitle((t.*label)());
    title->set_text((t.*label)());
  });
  page->show_all();
  return page;
}

// Rows without advancedOnly must come first: outside advanced mode the shell counts 3 panels and
// accepts indexes 0 to 2, so index 3, "sender", is refused.
const std::vector<Destination>& standardDestinations() {
  static const std::vector<Destination> table = {
      {"devices", "input", &AppLocalizations::navDevices, createDevicesPanel},
      {"monitor", "receipt", &AppLocalizations::navMonitor, createMonitorPanel},
      {"keyboard", "piano", &AppLocalizations::navKeyboard, createKeyboardPanel},
      {"sender", "send", &AppLocalizations::navSender, createSenderPanel, true},
      {"routing", "tree", &AppLocalizations::navRouting, createRoutingPanel, true},
      {"timing", "metronome", &AppLocalizations::navTiming, createTimingPanel, true},
      {"connections", "graph", &AppLocalizations::navConnections, createConnectionsPanel, true},
  };
  return table;
}

}  // namespace qvr::ui
