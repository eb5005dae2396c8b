// The modal settings dialog: General, Monitor, Support and About tabs over
// one closing button. Every control writes its setting at once through the
// PreferencesController; there is nothing to cancel.
#pragma once

#include <gtkmm.h>

#include "app/core/app_log.h"
#include "app/base/async.h"
#include "app/core/desktop_services.h"
#include "app/core/preferences_controller.h"
#include "app/core/support_report.h"
#include "app/features/preferences/about_tab.h"
#include "app/features/preferences/general_tab.h"
#include "app/features/preferences/monitor_tab.h"
#include "app/features/preferences/support_tab.h"
#include "app/widgets/toast_overlay.h"

namespace qvr::ui {

class PreferencesDialog : public Gtk::Dialog {
 public:
  static constexpr double kMaxWidth = 640;
  static constexpr double kMaxHeight = 620;
  enum Tab { general = 0, monitor = 1, support = 2, about = 3 };

  // The texts come from the message set of `parent`.
  PreferencesDialog(Gtk::Window* parent, PreferencesController& preferences,
                    UrlLauncher& urlLauncher, AppLog& log = AppLog::instance(),
                    SupportConfig supportConfig = SupportConfig::standard());
  ~PreferencesDialog() override;

  // Shows the dialog; completes when it has been closed.
  Task<void> run();
  // Closes the dialog as its button does.
  void close();
  bool closed() const { return closed_.completed(); }

  Gtk::Notebook& tabs() { return tabs_; }
  void showTab(Tab tab) { tabs_.set_current_page(tab); }
  GeneralTab& generalTab() { return *general_; }
  MonitorTab& monitorTab() { return *monitor_; }
  SupportTab& supportTab() { return *support_; }
  AboutTab& aboutTab() { return *about_; }
  ToastOverlay& messages() { return overlay_; }
  Gtk::Button& closeButton() { return close_; }

 private:
  void buildTabs();
  void onPreferencesChanged();
  void fitToScreen();
  const AppLocalizations& texts() const;

  PreferencesController& preferences_;
  UrlLauncher& urlLauncher_;
  AppLog& log_;
  SupportConfig supportConfig_;
  std::string builtLocale_;

  ToastOverlay overlay_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Notebook tabs_;
  Gtk::Separator divider_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box buttonRow_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button close_;
  GeneralTab* general_ = nullptr;
  MonitorTab* monitor_ = nullptr;
  SupportTab* support_ = nullptr;
  AboutTab* about_ = nullptr;
  Completer<void> closed_;
  sigc::connection languageCheck_;  // the pending check for a new language
  Lifetime lifetime_;
};

}  // namespace qvr::ui
