// The General tab: language, theme, UI scale and UI mode.
#pragma once

#include "app/base/lifetime.h"
#include "app/core/preferences_controller.h"
#include "app/features/preferences/prefs_controls.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/form_row.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/segmented_control.h"

namespace qvr::ui {

class GeneralTab : public PanelBody {
 public:
  static constexpr double kLabelWidth = 150;

  GeneralTab(PreferencesController& preferences, const AppLocalizations& texts);

  // Shows the controller's current settings.
  void refresh();

  DropDown& language() { return *language_; }
  SegmentedControl& themeMode() { return *theme_; }
  PercentageSlider& uiScale() { return *uiScale_; }
  SegmentedControl& uiMode() { return *uiMode_; }
  FormRow& uiModeRow() { return *uiModeRow_; }

  // The drop-down's values: "" (the system language), then the eleven codes.
  static std::vector<std::string> languageValues();

 private:
  void onLanguageChosen(int index);
  void onThemeChosen(int index);
  void onScaleChanged(double value);
  void onUiModeChosen(int index);

  PreferencesController& preferences_;
  AppLocalizations texts_;
  DropDown* language_ = nullptr;
  SegmentedControl* theme_ = nullptr;
  PercentageSlider* uiScale_ = nullptr;
  SegmentedControl* uiMode_ = nullptr;
  FormRow* uiModeRow_ = nullptr;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
