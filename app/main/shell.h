// The main window's content: the navigation rail, the panels and what they
// share (selected panel, refresh ticker, window actions), the keyboard
// shortcuts, automatic input connection and the window channel handler.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "app/base/lifetime.h"
#include "app/main/app_root.h"
#include "app/main/destinations.h"
#include "app/features/window_actions.h"
#include "app/main/window_channel.h"
#include "app/theme/icon.h"
#include "app/widgets/toast_overlay.h"

namespace qvr::ui {

class PromoRailButton;

// One destination of the rail: icon above label (label hidden when compact).
class RailButton : public Gtk::Button {
 public:
  RailButton(const std::string& key, const std::string& icon);
  void setLabel(const Glib::ustring& label);
  void setSelected(bool selected);
  void setCompact(bool compact);
  bool isCompact() const { return compact_; }
  Glib::ustring labelText() const { return label_.get_text(); }

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box indicator_{Gtk::ORIENTATION_HORIZONTAL};
  Icon icon_;
  Gtk::Label label_;
  bool compact_ = false;
};

class Shell : public Gtk::Box {
 public:
  static constexpr int kMonitorIndex = 1;
  static constexpr double kCompactBelow = 620;

  // The accelerators of the window's own actions ("win.…"); the Monitor's
  // are its own (monitorAccels()).
  static const std::vector<ActionAccels>& accels();

  Shell(AppServices services, ShellState& state, bool openSettings,
        const std::vector<Destination>& destinations = standardDestinations());
  ~Shell() override;

  // The panels of the current UI mode.
  int panelCount() const;
  // The panel shown: the selected index, or 0 when it is beyond the panels.
  int shownIndex() const;
  bool isCompact() const { return compact_; }

  // "saveLog", "saveCsv", "openLog", "clear", "find", "copy": shows the
  // Monitor and runs its command of that name, if it has one.
  void runMonitorAction(const std::string& name);
  Task<void> openPreferences();
  void selectPanel(int index);
  // One pass of automatic input connection.
  // `portsChanged`: the engine announced a port change; the panels then list
  // the ports again whether or not the pass connected anything. `inputs`:
  // the inputs as just listed (the pass lists them itself without).
  Task<void> autoConnectPass(bool portsChanged = false,
                             std::optional<std::vector<PortInfo>> inputs = std::nullopt);
  // After the engine said ports came or went: the inputs that went away,
  // an automatic connection pass from the same listing, then the timeline.
  Task<void> followPorts();

  // Test hooks.
  int preferencesRequests() const { return preferencesRequests_; }
  Gtk::Stack& stack() { return stack_; }
  Gtk::Widget* panel(int index) const;
  WindowActions& actions() { return *actions_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;

 private:
  class PanelActions;
  void setup();
  void installWindowActions();
  void installMonitorFallback();
  void applyMode();
  void applyCompact(bool compact);
  void updateSelection();
  Gtk::Widget* buildPanel(int index);
  void destroyPanel(int index);
  nlohmann::json onNativeCall(const MethodCall& call);
  Task<void> openKeyboard();
  Task<void> persistMainTopmost(bool on);
  void onToplevelActive();

  AppServices services_;
  ShellState& state_;
  const std::vector<Destination> destinations_;
  bool openSettings_;
  bool compact_ = false;
  bool advanced_ = false;
  bool preferencesOpen_ = false;
  int preferencesRequests_ = 0;
  bool wasActive_ = true;
  bool autoConnectWasOn_ = false;

  Gtk::Box rail_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box destinationsBox_{Gtk::ORIENTATION_VERTICAL};
  std::vector<RailButton*> railButtons_;
  Gtk::Button settings_;
  Icon settingsIcon_{"gear", 20};
  PromoRailButton* promo_ = nullptr;
  Gtk::Separator divider_{Gtk::ORIENTATION_VERTICAL};
  ToastOverlay overlay_;
  Gtk::Stack stack_;
  std::vector<Gtk::Widget*> panels_;
  // The action group prefixes each panel installed.
  std::vector<std::vector<std::string>> panelPrefixes_;
  std::unique_ptr<WindowActions> actions_;
  std::vector<std::unique_ptr<PanelActions>> panelHosts_;

  sigc::connection compactIdle_;
  sigc::connection activeWatch_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
