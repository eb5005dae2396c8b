// The main window's destinations: one row per panel, in stack order (the
// index is what `selectedPanel` stores and what Ctrl+digit selects).
#pragma once

#include <string>
#include <vector>

#include "app/features/panel_host.h"
#include "app/l10n/app_localizations.h"

namespace qvr::ui {

struct Destination {
  std::string key;   // page name; the rail button is "rail-" + key
  std::string icon;  // rail icon
  std::string (AppLocalizations::*label)() const;
  PanelFactory factory;
  bool advancedOnly = false;
};

// Devices, Monitor, Keyboard, Sender, Routing.
const std::vector<Destination>& standardDestinations();

// A page with the panel's title, for a destination whose panel is not built
// yet.
Gtk::Widget* placeholderPanel(std::string (AppLocalizations::*label)() const);

}  // namespace qvr::ui
