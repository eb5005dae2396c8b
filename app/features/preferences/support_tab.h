// The Support tab: help request and support report as prepared e-mails, and
// the application log's level.
#pragma once

#include <optional>

#include "app/base/async.h"
#include "app/core/desktop_services.h"
#include "app/core/preferences_controller.h"
#include "app/core/support_report.h"
#include "app/features/preferences/prefs_controls.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/form_row.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/segmented_control.h"

namespace qvr::ui {

class AppLog;

class SupportTab : public PanelBody {
 public:
  SupportTab(PreferencesController& preferences, UrlLauncher& urlLauncher, SupportConfig config,
             AppLog& log, const AppLocalizations& texts);

  void refresh();

  // The three actions; each ends in a status text while the tab is shown.
  Task<void> requestHelp();
  Task<void> sendReport();
  Task<void> changeLogLevel(LogLevel level);

  // The status text shown, none before the first action.
  std::optional<Glib::ustring> status() const { return status_; }
  Gtk::Button& helpButton() { return *help_; }
  Gtk::Button& reportButton() { return *report_; }
  SegmentedControl& logLevel() { return *logLevel_; }
  FormRow& logLevelRow() { return *logLevelRow_; }

 private:
  void setStatus(const Glib::ustring& text);
  Glib::ustring levelLabel(LogLevel level) const;
  Glib::ustring levelHint(LogLevel level) const;

  PreferencesController& preferences_;
  UrlLauncher& urlLauncher_;
  SupportConfig config_;
  AppLog& log_;
  AppLocalizations texts_;
  std::optional<Glib::ustring> status_;
  Gtk::Button* help_ = nullptr;
  Gtk::Button* report_ = nullptr;
  Gtk::Widget* statusGap_ = nullptr;
  Gtk::Label* statusLabel_ = nullptr;
  SegmentedControl* logLevel_ = nullptr;
  FormRow* logLevelRow_ = nullptr;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
