// The promotion of the maker's other product: a card with two links, the
// rail button that opens it in a dialog, and the dialog.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "app/base/async.h"
#include "app/theme/assets.h"
#include "app/theme/icon.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// Opens a link with the desktop's handler (RealUrlLauncher::openUrl);
// fails when no handler took it.
using OpenUrl = std::function<Task<void>(std::string url)>;

// The two link targets (build settings).
std::string promoWebsiteUrl();
std::string promoAppStoreUrl();

class PromoCard : public Gtk::Box {
 public:
  explicit PromoCard(OpenUrl openUrl);
  // The error text shown under the buttons, empty when none.
  Glib::ustring errorText() const;
  Task<void> openLink(std::string url);

 private:
  OpenUrl openUrl_;
  Gtk::Label error_;
  Lifetime lifetime_;
};

// Shows the promotion dialog (modal, transient for `parent`); completes
// when it is closed.
Task<void> showPromoDialog(Gtk::Window* parent, OpenUrl openUrl);

class PromoRailButton : public Gtk::Button {
 public:
  PromoRailButton(OpenUrl openUrl, bool compact);
  void setCompact(bool compact);
  bool isCompact() const { return compact_; }

 private:
  OpenUrl openUrl_;
  bool compact_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  RoundedImage icon_;
  Gtk::Label label_;
  bool dialogOpen_ = false;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
