// The About tab: the application's icon, name, version and links, the
// promotion card, the licence notice and the open-source components this
// build is made of.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/core/desktop_services.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/panel_body.h"

namespace qvr::ui {

// One entry of the open-source list.
struct License {
  std::string name;
  std::string license;  // SPDX identifier
  std::optional<std::string> version;
  std::string url;
  std::string description;
};

// The components the application is built on, with the versions found when
// it was built.
const std::vector<License>& openSourceLicenses();

// The maker's rights notice (a build setting).
std::string rightsNotice();

class AboutTab : public PanelBody {
 public:
  AboutTab(UrlLauncher& urlLauncher, const AppLocalizations& texts);

  // Opens a link; a failure shows `aboutLinkFailed` in the nearest message
  // area, if there is one.
  Task<void> openLink(std::string url);

  // True when the application icon could not be loaded and the music note
  // stands in its place.
  bool showsFallbackIcon() const { return fallbackIcon_; }

 private:
  UrlLauncher& urlLauncher_;
  AppLocalizations texts_;
  bool fallbackIcon_ = false;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
