#pragma once

#include <gtkmm.h>

#include <vector>

#include "app/widgets/header_action.h"
#include "app/base/lifetime.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// Title row of a panel: title (subtitle as its tooltip), status (from 420
// logical pixels), extras and actions; compact below `compactBelow`.
class PanelHeader : public Gtk::Box {
 public:
  PanelHeader(const Glib::ustring& title, const Glib::ustring& subtitle = {},
              Gtk::Widget* status = nullptr, std::vector<Gtk::Widget*> extras = {},
              std::vector<HeaderAction*> actions = {}, double compactBelow = 0);
  void setTitle(const Glib::ustring& title);
  void setSubtitle(const Glib::ustring& subtitle);
  bool isCompact() const { return compact_; }
  bool statusShown() const { return statusShown_; }
  Gtk::Label& titleLabel() { return title_; }
  const std::vector<HeaderAction*>& actions() const { return actions_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void applyWidth(double logicalWidth);
  Gtk::Label title_;
  Gtk::Widget* status_ = nullptr;
  Gtk::Box extrasBox_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box actionsBox_{Gtk::ORIENTATION_HORIZONTAL};
  std::vector<HeaderAction*> actions_;
  double compactBelow_;
  bool compact_ = false;
  bool statusShown_ = true;
  double pendingWidth_ = -1;
  sigc::connection idle_;  // the pending layout, at most one
  Lifetime lifetime_;
};

}  // namespace qvr::ui
