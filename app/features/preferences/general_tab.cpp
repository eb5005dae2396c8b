/*
 * Ties four controls to the settings of a PreferencesController in both directions. A choice
 * arrives as an index, is turned into a value and is stored by a detached task if it differs from
 * the current setting. The controller's change signal runs refresh, which writes the settings back
 * into the controls. Indices are the link between the two sides, so each value list must keep the
 * order of the items in its control.
 */
#include "app/features/preferences/general_tab.h"
#include "app/widgets/form_group.h"

namespace qvr::ui {

namespace {
// In the order of the theme segments: 0 system, 1 light, 2 dark. Changing it means changing the
// segments in the constructor, the loop bound in indexOf and the range test in onThemeChosen as
// well.
constexpr ThemeModePref kThemes[] = {ThemeModePref::system, ThemeModePref::light,
                                     ThemeModePref::dark};
// In the order of the mode segments. refresh writes the same positions by hand, 1 for advanced and
// 0 otherwise.
constexpr UiMode kModes[] = {UiMode::simple, UiMode::advanced};

// The reverse of kThemes: dark gives 2. A mode that is not in the table falls back to 0, the
// system segment.
int indexOf(ThemeModePref mode) {
  for (int i = 0; i < 3; ++i)
    if (kThemes[i] == mode) return i;
  return 0;
}
}  // namespace

// Slot 0 is taken by "", so the first language option has index 1, the second 2 and so on. The
// constructor builds the drop-down's items from the same loop, which keeps both lists in step.
std::vector<std::string> GeneralTab::languageValues() {
  std::vector<std::string> values{""};
  for (const LanguageOption& option : languageOptions()) values.emplace_back(option.code);
  return values;
}

GeneralTab::GeneralTab(PreferencesController& preferences, const AppLocalizations& texts)
    : preferences_(preferences), texts_(texts) {
  set_name("prefs-general");
  const AppLocalizations& t = texts_;

  std::vector<DropDown::Item> items{{"language-system", t.prefsLanguageSystem()}};
  for (const LanguageOption& option : languageOptions())
    items.push_back(
        {"language-" + std::string(option.code), Glib::ustring(std::string(option.name))});
  language_ = Gtk::manage(new DropDown("language", items, t.prefsLanguageTooltip()));
  language_->signalChosen().connect(sigc::mem_fun(*this, &GeneralTab::onLanguageChosen));
  add(new FormGroup({}, nullptr, {new FormRow(t.prefsLanguage(), {}, language_, kLabelWidth)}));

  theme_ = Gtk::manage(
      new SegmentedControl("theme-mode",
                           {{"theme-mode-system", t.prefsThemeSystem(), "brightness-auto"},
                            {"theme-mode-light", t.prefsThemeLight(), "sun"},
                            {"theme-mode-dark", t.prefsThemeDark(), "moon"}},
                           t.prefsThemeTooltip()));
  theme_->signalChosen().connect(sigc::mem_fun(*this, &GeneralTab::onThemeChosen));
  uiScale_ =
      Gtk::manage(new PercentageSlider("ui-scale", "ui-scale-value", t.prefsUiScaleTooltip()));
  uiScale_->signalChanged().connect(sigc::mem_fun(*this, &GeneralTab::onScaleChanged));
  add(new FormGroup({}, nullptr,
                    {new FormRow(t.prefsTheme(), {}, theme_, kLabelWidth),
                     new FormRow(t.prefsUiScale(), {}, uiScale_, kLabelWidth)}));

  uiMode_ = Gtk::manage(new SegmentedControl("ui-mode",
                                             {{"ui-mode-simple", t.prefsUiModeSimple(), {}},
                                              {"ui-mode-advanced", t.prefsUiModeAdvanced(), {}}},
                                             t.prefsUiModeTooltip()));
  uiMode_->signalChosen().connect(sigc::mem_fun(*this, &GeneralTab::onUiModeChosen));
  uiModeRow_ = new FormRow(t.prefsUiMode(), t.prefsUiModeSimpleHint(), uiMode_);
  uiModeRow_->help().set_name("ui-mode-help");
  add(new FormGroup({}, nullptr, {uiModeRow_}));

  // Must follow the creation of the controls, since refresh dereferences them without a test.
  refresh();
  lifetime_.connect(preferences_.signalChanged(), [this] { refresh(); });
}

void GeneralTab::refresh() {
  const AppPreferences& p = preferences_.current();
  const auto values = languageValues();
  // Starts at the system entry, so a stored code that matches no option shows as index 0. The
  // search can begin at 1 because "" is slot 0.
  int language = 0;
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] == p.language) language = static_cast<int>(i);
  language_->setSelected(language);
  theme_->setSelected(indexOf(p.themeMode));
  uiScale_->setValue(p.uiScale);
  const bool advanced = p.uiMode == UiMode::advanced;
  uiMode_->setSelected(advanced ? 1 : 0);
  // The row was built with the hint for the simple mode, so the hint has to be set along with the
  // segment.
  uiModeRow_->setHelp(advanced ? texts_.prefsUiModeAdvancedHint() : texts_.prefsUiModeSimpleHint());
}

void GeneralTab::onLanguageChosen(int index) {
  const auto values = languageValues();
  if (index < 0 || index >= static_cast<int>(values.size())) return;
  // Choosing the shown item still stores it: a code outside the eleven shows
  // as the system language and is replaced by "" when that is chosen.
  if (values[index] == preferences_.current().language) return;
  detach(preferences_.setLanguage(values[index]));
}

void GeneralTab::onThemeChosen(int index) {
  // The range tests come first so that an index such as -1 or 3 never reads kThemes. Choosing the
  // current theme again starts no write.
  if (index < 0 || index > 2 || kThemes[index] == preferences_.current().themeMode) return;
  detach(preferences_.setThemeMode(kThemes[index]));
}

// No comparison is needed here: the slider reports a change only when its value differs from the
// last one, and setValue reports nothing.
void GeneralTab::onScaleChanged(double value) {
  detach(preferences_.setUiScale(value));
}

void GeneralTab::onUiModeChosen(int index) {
  if (index < 0 || index > 1 || kModes[index] == preferences_.current().uiMode) return;
  detach(preferences_.setUiMode(kModes[index]));
}

}  // namespace qvr::ui
