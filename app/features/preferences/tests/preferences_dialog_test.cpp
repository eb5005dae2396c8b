// The preferences dialog driven through its element keys with real clicks:
// real GTK widgets under Xvfb, a real preferences file and a real log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/core/support_report.h"
#include "app/features/preferences/preferences_dialog.h"
#include "app/features/preferences/tests/dialog_test_support.h"
#include "app/l10n/l10n.h"
#include "tests/harness/uitest.h"
#include "app/widgets/drop_down.h"

namespace qvr::ui {
namespace {

using namespace qvr::ui::testing;
namespace ut = qvr::uitest;

// Gives each test a scratch directory, log and recording launcher of its own. SetUp prepares GTK
// and the parent window; open() then creates the store, controller and dialog, so the helpers
// below it work only after open(). Checks usually look at two places: the controller's current
// settings, which change first, and the file, which follows through the main loop and is therefore
// waited for.
class PreferencesDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ut::initGtk();
    ::setenv("QVR_ASSETS_DIR", QVR_TEST_ASSETS_DIR, 1);
    // The theme is set anew for every test, so one that switched to dark does not affect the next.
    ut::applyTheme(false, 1.0);
    log_.init();
    parent_ = &ut::window(new Gtk::Box(), 900, 700);
  }

  void TearDown() override {
    // The dialog is transient for the parent window, so it goes first.
    dialog_.reset();
    ut::closeWindow(*parent_);
  }

  // Opens the dialog over the stored settings `initial`.
  PreferencesDialog& open(AppPreferences initial = {}) {
    // A test may open several times. The old dialog works on the old controller and store, so it
    // must be gone before they are replaced.
    dialog_.reset();
    store_ = std::make_unique<JsonFilePreferencesStore>(dir_ / "prefs.json", log_);
    // The file and the controller start from the same settings, so a later difference comes from
    // the test's own actions.
    store_->save(initial);
    prefs_ = std::make_unique<PreferencesController>(initial, *store_, log_);
    dialog_ = std::make_unique<PreferencesDialog>(parent_, *prefs_, urls_, log_);
    // The task is not awaited: the test goes on while the dialog is open.
    detach(dialog_->run());
    // Clicks need widgets that are mapped and have a size; the idle run afterwards lets pending
    // layout finish.
    EXPECT_TRUE(ut::runUntil([&] { return dialog_->get_mapped(); }));
    ut::runUntilIdle();
    return *dialog_;
  }

  // These helpers look at dialog_ when called, so after another open() they act on the new dialog.
  void press(const std::string& key) { ut::press(*dialog_, key); }
  std::string text(const std::string& key) { return ut::textOf(*dialog_, key); }
  std::string tooltip(const std::string& key) { return ut::tooltipOf(*dialog_, key); }
  // A reference cannot express "not found", so a missing key or wrong widget type throws, which
  // the test framework reports as a failure of this test.
  template <class T>
  T& widget(const std::string& key) {
    T* w = ut::findAs<T>(*dialog_, key);
    if (!w) throw std::runtime_error("no element '" + key + "'");
    return *w;
  }
  // False for a missing element as well as for a hidden one; tests for absence have to ask
  // ut::find.
  bool shown(const std::string& key) {
    ut::Element e = ut::find(*dialog_, key);
    return e && ut::isShown(*e.widget);
  }
  // Opens the drop-down and clicks the menu item with that key.
  void chooseLanguage(const std::string& itemKey) {
    press("language");
    Gtk::Menu* menu = widget<DropDown>("language").get_popup();
    // A failed assertion leaves only this helper, not the test that called it. The wait is needed
    // because the menu's items can be clicked only once it is on screen.
    ASSERT_TRUE(ut::runUntil([&] { return menu->get_mapped(); }));
    ut::press(*menu, itemKey);
    ut::runUntil([&] { return !menu->get_mapped(); });
  }
  // Reads the file again on each call, unlike prefs_->current(), which is the state in memory.
  AppPreferences stored() { return store_->load(); }

  // The order matters: log_ is built from dir_, and destruction runs backwards, from the dialog
  // over the controller and store to the directory.
  ScratchDir dir_;
  AppLog log_{dir_ / "logs"};
  RecordingUrlLauncher urls_;
  Gtk::Window* parent_ = nullptr;
  std::unique_ptr<JsonFilePreferencesStore> store_;
  std::unique_ptr<PreferencesController> prefs_;
  std::unique_ptr<PreferencesDialog> dialog_;
};

TEST_F(PreferencesDialogTest, FrameHasFourTabsAndClosesWithItsButton) {
  auto& dialog = open();
  EXPECT_TRUE(dialog.get_modal());
  EXPECT_EQ(dialog.get_transient_for(), parent_);
  EXPECT_LE(dialog.get_allocated_width(), 640);
  EXPECT_LE(dialog.get_allocated_height(), 620);
  EXPECT_EQ(dialog.get_title(), "Settings");
  EXPECT_EQ(text("tab-general"), "General");
  EXPECT_EQ(text("tab-monitor"), "Monitor");
  EXPECT_EQ(text("tab-support"), "Support");
  EXPECT_EQ(text("tab-about"), "About");

  press("tab-about");
  // The enumerators of PreferencesDialog serve as page numbers of the notebook.
  EXPECT_EQ(dialog.tabs().get_current_page(), PreferencesDialog::about);
  EXPECT_TRUE(shown("about-version"));
  EXPECT_FALSE(shown("language")) << "other tabs' controls are not shown";

  EXPECT_EQ(text("prefs-close"), "OK");
  EXPECT_EQ(tooltip("prefs-close"), "Close settings");
  press("prefs-close");
  // Both conditions are needed: the dialog must report itself closed and also have left the
  // screen.
  EXPECT_TRUE(ut::runUntil([&] { return dialog.closed() && !dialog.get_visible(); }));
}

// Each row opens a new dialog on a stored code, checks the entry shown and picks another. In the
// first row "pl" is shown as the system language although the setting still says "pl"; choosing
// the entry already shown must replace it with the empty code.
TEST_F(PreferencesDialogTest, LanguageDropDownShowsAndStoresTheChoice) {
  struct Case {
    std::string stored;
    std::string shown;
    std::string chooseKey;
    std::string expected;
  };
  const Case cases[] = {
      {"pl", "System language", "language-system", ""},  // not one of the eleven
      {"", "System language", "language-ja", "ja"},
      {"de", "Deutsch", "language-pt", "pt"},
      {"zh", "简体中文", "language-en", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stored language '" + c.stored + "'");
    open(AppPreferences{}.copyWith({.language = c.stored}));
    EXPECT_EQ(text("language"), c.shown);
    EXPECT_EQ(tooltip("language"), "Choose the app language");
    chooseLanguage(c.chooseKey);
    // Memory must hold the choice as soon as the menu is closed; the file may take some turns of
    // the main loop.
    EXPECT_EQ(prefs_->current().language, c.expected);
    EXPECT_TRUE(ut::runUntil([&] { return stored().language == c.expected; }));
  }
}

// A stored 3.0 lies beyond the slider's end of 2.0. The slider shows 200%, yet the setting must
// stay 3.0 until the user moves the knob, so merely opening the dialog does not rewrite it.
TEST_F(PreferencesDialogTest, UiScaleSliderShowsClampedValueAndStoresMoves) {
  open(AppPreferences{}.copyWith({.uiScale = 3.0}));
  auto& slider = widget<Gtk::Scale>("ui-scale");
  EXPECT_DOUBLE_EQ(slider.get_value(), 2.0);
  EXPECT_EQ(text("ui-scale-value"), "200%");
  EXPECT_EQ(tooltip("ui-scale"), "Adjust UI scaling (text & element size)");
  EXPECT_EQ(prefs_->current().uiScale, 3.0) << "showing clamps, storing does not";

  // Press in the middle of the slider (the knob jumps there) and drag it to
  // the first quarter.
  const double y = slider.get_allocated_height() / 2.0;
  const double w = slider.get_allocated_width();
  // A quarter of the range from 0.8 to 2.0 is 0.8 + 0.25 × 1.2 = 1.1. The bounds below leave room
  // for the knob's width and the margins of the trough.
  ut::drag(slider, w / 2, y, w / 4, y);
  const double moved = prefs_->current().uiScale;
  EXPECT_GT(moved, 0.9);
  EXPECT_LT(moved, 1.3);
  // A multiple of 0.05 times 20 is a whole number, such as 1.1 × 20 = 22; the tolerance absorbs
  // binary rounding.
  EXPECT_NEAR(moved * 20, std::round(moved * 20), 1e-9) << "a step of 0.05: " << moved;
  EXPECT_EQ(text("ui-scale-value"), std::to_string(std::lround(moved * 100)) + "%");
  // Compared exactly: the number must come back from the file unchanged.
  EXPECT_TRUE(ut::runUntil([&] { return stored().uiScale == moved; }));

  // The arrow keys move it one step.
  slider.grab_focus();
  ut::pressKey(slider, GDK_KEY_Right);
  // The sum is rounded to two decimals to remove its floating-point error; from 1.1 the expected
  // value is 115 / 100 = 1.15.
  EXPECT_DOUBLE_EQ(prefs_->current().uiScale, std::round((moved + 0.05) * 100) / 100);
}

TEST_F(PreferencesDialogTest, GeneralSegmentsStoreThemeAndUiMode) {
  open();
  EXPECT_EQ(text("ui-mode-help"),
            "Simple: Devices · Monitor · Keyboard (Sender & Routing hidden).");
  EXPECT_EQ(tooltip("ui-mode"), "UI mode: Simple (fewer panels) or Advanced (all panels)");
  EXPECT_EQ(tooltip("theme-mode"), "Choose app color mode (System, Light, Dark)");
  // The text of a segmented control is that of its segments in order, joined by blanks.
  EXPECT_EQ(text("theme-mode"), "System Light Dark");
  press("ui-mode-advanced");
  EXPECT_EQ(prefs_->current().uiMode, UiMode::advanced);
  EXPECT_EQ(text("ui-mode-help"), "Advanced: also shows Sender and Routing.");
  EXPECT_TRUE(ut::runUntil([&] { return stored().uiMode == UiMode::advanced; }));

  press("theme-mode-dark");
  EXPECT_EQ(prefs_->current().themeMode, ThemeModePref::dark);
  // The old segment is checked as well, since exactly one of the group may be active.
  EXPECT_TRUE(widget<Gtk::RadioButton>("theme-mode-dark").get_active());
  EXPECT_FALSE(widget<Gtk::RadioButton>("theme-mode-system").get_active());
  EXPECT_TRUE(ut::runUntil([&] { return stored().themeMode == ThemeModePref::dark; }));
}

// m is the expected state and starts with the same defaults as the dialog. Every step clicks one
// control and makes the same change to m, then compares all fields, so a control that also alters
// another field fails at its own step. The changes add up: after the third step time and sequence
// number are off and hex is on.
TEST_F(PreferencesDialogTest, MonitorControlsEachReplaceOneField) {
  open();
  press("tab-monitor");
  MonitorPrefs m;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"monitor-time", [&] { m.showTime = false; }},
      {"monitor-seq", [&] { m.showSeq = false; }},
      {"monitor-hex", [&] { m.showHex = true; }},
      {"monitor-middlec-c3", [&] { m.middleC3 = true; }},
      {"monitor-program-0", [&] { m.programFromOne = false; }},
      {"monitor-colorcode", [&] { m.colorCode = false; }},
      {"monitor-compact", [&] { m.compact = true; }},
  };
  for (const auto& [key, change] : steps) {
    SCOPED_TRACE(key);
    press(key);
    change();
    EXPECT_EQ(prefs_->current().monitor, m);
  }
  // Only the final state is awaited in the file; the states between may be overwritten before a
  // read sees them.
  EXPECT_TRUE(ut::runUntil([&] { return stored().monitor == m; }));
  EXPECT_EQ(text("monitor-middlec"), "C3 C4");
  EXPECT_EQ(text("monitor-program"), "1–128 0–127");
  EXPECT_EQ(tooltip("monitor-hex"), "Show hex bytes per event");

  auto& size = widget<Gtk::Scale>("monitor-fontsize");
  size.grab_focus();
  // One key press is one step: 1.0 + 0.05 = 1.05, shown as 105%.
  ut::pressKey(size, GDK_KEY_Right);
  EXPECT_DOUBLE_EQ(prefs_->current().monitor.fontSize, 1.05);
  EXPECT_EQ(text("monitor-fontsize-value"), "105%");
  // m still has the default size, so setting the size back must make both equal.
  EXPECT_EQ(prefs_->current().monitor.copyWith({.fontSize = 1.0}), m) << "only the size changed";
}

// Changes go to the controller directly, as from another window, and the widgets have to follow
// its signal. The font size 0.5 is below the slider's range and must be shown as 80%.
TEST_F(PreferencesDialogTest, ViewsFollowChangesMadeElsewhere) {
  open();
  detach(prefs_->setMonitor(MonitorPrefs{}.copyWith({.showHex = true, .fontSize = 0.5})));
  detach(prefs_->setUiMode(UiMode::advanced));
  detach(prefs_->setLanguage("fr"));
  detach(prefs_->setUiScale(1.3));
  // No main loop turn comes before these checks, so the four setters must announce their change
  // before they first suspend.
  EXPECT_TRUE(widget<Gtk::Switch>("monitor-hex").get_active());
  EXPECT_EQ(text("monitor-fontsize-value"), "80%");
  EXPECT_TRUE(widget<Gtk::RadioButton>("ui-mode-advanced").get_active());
  EXPECT_EQ(text("ui-mode-help"), "Advanced: also shows Sender and Routing.");
  EXPECT_EQ(text("language"), "Français");
  EXPECT_EQ(text("ui-scale-value"), "130%");
  detach(prefs_->setLogLevel(LogLevel::extended));
  // The log level alone is waited for before its widgets are checked, so this test does not
  // require it to change at once.
  EXPECT_TRUE(ut::runUntil([&] { return prefs_->current().logLevel == LogLevel::extended; }));
  EXPECT_TRUE(widget<Gtk::RadioButton>("log-level-extended").get_active());
  EXPECT_EQ(text("log-level-help"), "Extended: normal + verbose (detailed entries).");
  // Lets the detached tasks finish their work before the fixture is taken down.
  ut::runUntilIdle();
}

TEST_F(PreferencesDialogTest, TextsFollowTheLanguageOfTheWindowBehind) {
  // The dialog takes its texts from the window behind it, so they must be in place before it
  // opens.
  provideLocalizations(*parent_, lookupAppLocalizations(Locale{"en"}));
  open();
  press("tab-monitor");
  // The application root answers a language change with that language's set.
  prefs_->signalChanged().connect([this] {
    // A code without a matching locale leaves the texts as they are.
    if (auto locale = localeFromCode(prefs_->current().language))
      provideLocalizations(*parent_, lookupAppLocalizations(*locale));
  });
  detach(prefs_->setLanguage("de"));
  // The German texts are taken from the localization class, so a changed translation does not
  // break the test. One text is waited for; the others are then read at once.
  EXPECT_TRUE(
      ut::runUntil([&] { return text("tab-general") == AppLocalizationsDe().prefsTabGeneral(); }));
  EXPECT_EQ(tooltip("prefs-close"), AppLocalizationsDe().prefsCloseTooltip());
  EXPECT_EQ(dialog_->get_title(), AppLocalizationsDe().prefsTitle());
  EXPECT_EQ(text("language"), "Deutsch");
  // The tab chosen before the change must still be open after the texts have been replaced.
  EXPECT_EQ(dialog_->tabs().get_current_page(), PreferencesDialog::monitor) << "the tab stays";
}

TEST_F(PreferencesDialogTest, LogLevelOffShowsStatusAndLogStaysSilent) {
  open();
  // While logging is on, a setting change writes its "saved" line.
  press("tab-monitor");
  press("monitor-hex");
  // Shows that a setting change does reach the log; without this the silence checked further down
  // would prove nothing.
  EXPECT_TRUE(ut::runUntil(
      [&] { return readText(log_.path()).find("[prefs] saved") != std::string::npos; }));

  press("tab-support");
  EXPECT_FALSE(shown("support-status")) << "no status before the first action";
  EXPECT_EQ(tooltip("log-level"), "Choose app log level (Off, On, Extended)");
  press("log-level-off");
  ASSERT_TRUE(ut::runUntil([&] { return shown("support-status"); }));
  EXPECT_EQ(text("support-status"), "Log level: Off");
  EXPECT_EQ(text("log-level-help"), "Off: no app logs are written.");
  // No wait is needed here: the status appears only after the save has completed.
  EXPECT_EQ(stored().logLevel, LogLevel::off);
  EXPECT_EQ(log_.level(), LogLevel::off);

  // Taken after the switch to "off", so that anything logged by the two actions below shows up as
  // a difference.
  const std::string before = readText(log_.path());
  press("support-help");
  EXPECT_TRUE(ut::runUntil([&] { return text("support-status") == "Help link opened."; }));
  press("tab-monitor");
  press("monitor-seq");
  // The save must have happened before the log is compared, and the idle run gives a late line
  // time to appear.
  EXPECT_TRUE(ut::runUntil([&] { return !stored().monitor.showSeq; }));
  ut::runUntilIdle();
  EXPECT_EQ(readText(log_.path()), before);

  press("tab-support");
  press("log-level-on");
  // Logging must also come back without a restart of the dialog.
  EXPECT_TRUE(ut::runUntil([&] { return text("support-status") == "Log level: On"; }));
  EXPECT_EQ(log_.level(), LogLevel::on);
}

// The expected links are spelled out: form encoding with "+" for a blank, the
// dash as its three UTF-8 bytes, every other character but letters, digits
// and "-._~" as %XX.
TEST_F(PreferencesDialogTest, HelpAndReportOpenMailLinksWithEncodedSubjectAndBody) {
  // The line contains blanks, an ampersand, a colon and a question mark, which would break the
  // link or cut its body short if they were not encoded.
  log_.add("monitor", "50 events & 2 files: ok?");
  // Two settings differ from the defaults, so the report must carry the current ones. The scale
  // has to appear as 300%, the stored value, not as the slider's limit of 200%.
  open(AppPreferences{}.copyWith({.themeMode = ThemeModePref::dark, .uiScale = 3.0}));
  press("tab-support");
  EXPECT_EQ(tooltip("support-help"), "Open an e-mail to support");
  EXPECT_EQ(tooltip("support-report"), "Send app info, settings & log as a report");
  const std::string mailto = "mailto:" + std::string(supportAddress());

  press("support-help");
  ASSERT_TRUE(ut::runUntil([&] { return shown("support-status"); }));
  EXPECT_EQ(text("support-status"), "Help link opened.");
  ASSERT_EQ(urls_.opened.size(), 1u);
  const std::string help = urls_.opened[0];
  // rfind with position 0 tests for a prefix. The expected text stops after "linux+" because what
  // follows depends on the machine.
  EXPECT_EQ(
      help.rfind(mailto + "?subject=MIDI+Velmora+%E2%80%94+Help&body=Please+briefly+describe+your+"
                          "problem+with+MIDI+Velmora+Version+2.0.1.%0A%0APlatform%3A+linux+",
                 0),
      0u)
      << help;
  EXPECT_EQ(help.find_first_of(" \n"), std::string::npos) << help;

  press("support-report");
  // The link count is awaited because the status still shows the help text, and the report first
  // reads the log on another thread.
  ASSERT_TRUE(ut::runUntil([&] { return urls_.opened.size() == 2; }));
  EXPECT_TRUE(ut::runUntil([&] { return text("support-status") == "Support report opened."; }));
  const std::string report = urls_.opened[1];
  EXPECT_EQ(report.rfind(mailto + "?subject=MIDI+Velmora+%E2%80%94+Support+Report"
                                  "&body=MIDI+Velmora+%E2%80%94+Support+Report%0ACreated%3A+",
                         0),
            0u)
      << report;
  // The parts are searched one by one since the creation time and platform details between them
  // vary. "%0A%0A%23%23+App" stands for a blank line followed by "## App".
  for (const char* part :
       {"%0A%0A%23%23+App%0AName%3A+MIDI+Velmora%0AVersion%3A+2.0.1%0APlatform%3A+linux+",
        "%0A%0A%23%23+Settings%0A-+Theme%3A+dark%0A-+UI+scale%3A+300%25%0A-+UI+mode%3A+simple%0A"
        "-+Log+level%3A+on%0A-+Monitor%3A+colorCode%3Dtrue%2C+Seq%3Dtrue%2C+Hex%3Dfalse%2C+"
        "compact%3Dfalse%0A%0A%23%23+Log+%28last+lines%29%0A",
        "Z+%5Bmonitor%5D+50+events+%26+2+files%3A+ok%3F%0A"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\nin " << report;
  }
  // The time must be in UTC with three or six digits of fraction, its colons encoded as %3A; the
  // escaped plus sign is the encoded blank.
  EXPECT_TRUE(std::regex_search(report, std::regex("Created%3A\\+\\d{4}-\\d\\d-\\d\\dT\\d\\d%3A"
                                                   "\\d\\d%3A\\d\\d\\.\\d{3}(\\d{3})?Z%0A")))
      << report;
}

TEST_F(PreferencesDialogTest, MailLinkFailuresBecomeStatusTexts) {
  open();
  press("tab-support");
  // From here on the launcher records the link and then throws this text, which must reappear
  // inside the status.
  urls_.failure = "no handler for mailto:x";
  press("support-help");
  EXPECT_TRUE(ut::runUntil(
      [&] { return text("support-status") == "Contact unavailable (no handler for mailto:x)"; }));
  press("support-report");
  // The text differs from the one of the help request, so the wait cannot be satisfied by the
  // status left over from it.
  EXPECT_TRUE(ut::runUntil([&] {
    return text("support-status") == "Report could not be sent (no handler for mailto:x)";
  }));
  EXPECT_TRUE(dialog_->get_visible()) << "a failure never closes the dialog";
}

// Checks the page's fixed texts first, then its links with a launcher that works, and at last the
// same privacy link with one that fails.
TEST_F(PreferencesDialogTest, AboutShowsIdentityLinksAndTheBuildsComponents) {
  open();
  press("tab-about");
  EXPECT_TRUE(shown("about-icon"));
  EXPECT_FALSE(ut::find(*dialog_, "about-icon-fallback", true));
  EXPECT_EQ(text("about-version"), "Version 2.0.1");
  EXPECT_TRUE(shown("cvl-promo"));
  EXPECT_EQ(text("about-rights"), rightsNotice());
  EXPECT_EQ(text("about-website"), AppLocalizationsEn().aboutWebsite());

  // Versions come from the build: GTK's is the one these headers belong to.
  EXPECT_EQ(text("about-license-GTK"), "GTK " + std::to_string(GTK_MAJOR_VERSION) + "." +
                                           std::to_string(GTK_MINOR_VERSION) + "." +
                                           std::to_string(GTK_MICRO_VERSION));
  // Only the form is checked, as the versions depend on the build: a name without blanks, a blank,
  // then two or three numbers joined by dots.
  for (const char* name : {"gtkmm", "GLib", "libasound", "nlohmann-json", "{fmt}"}) {
    const std::string shown = text(std::string("about-license-") + name);
    EXPECT_TRUE(std::regex_match(shown, std::regex("\\S+ \\d+\\.\\d+(\\.\\d+)?"))) << shown;
  }

  press("about-website");
  press("about-privacy");
  // Waits for both links, then compares them in the order of the clicks.
  ASSERT_TRUE(ut::runUntil([&] { return urls_.opened.size() == 2; }));
  EXPECT_EQ(urls_.opened[0], makerUrl());
  EXPECT_EQ(urls_.opened[1], privacyUrl());
  ut::runUntilIdle();
  // A link that opens leaves no message. The idle run before it gives a wrong one time to appear.
  EXPECT_EQ(dialog_->messages().currentText(), "");

  urls_.failure = "no handler for " + std::string(privacyUrl());
  press("about-privacy");
  EXPECT_TRUE(ut::runUntil([&] {
    return dialog_->messages().currentText() ==
           "Link could not be opened (no handler for " + std::string(privacyUrl()) + ")";
  }));
}

// Points the assets directory to an empty one, so the icon file cannot be found. The page must
// show its drawn substitute and still fill in the other texts. The variable belongs to the whole
// process; SetUp sets it again for the next test of this fixture.
TEST_F(PreferencesDialogTest, MissingIconAssetShowsTheMusicNote) {
  ScratchDir empty;
  ::setenv("QVR_ASSETS_DIR", empty.path().c_str(), 1);
  open();
  press("tab-about");
  EXPECT_TRUE(dialog_->aboutTab().showsFallbackIcon());
  EXPECT_TRUE(shown("about-icon-fallback"));
  EXPECT_FALSE(ut::find(*dialog_, "about-icon", true));
  EXPECT_EQ(text("about-version"), "Version 2.0.1");
  ut::runUntilIdle();
  EXPECT_EQ(dialog_->messages().currentText(), "");
  // A missing picture must neither raise a message in the dialog nor leave an error in the log.
  EXPECT_EQ(readText(log_.path()).find("ERROR"), std::string::npos);
  ut::writePng(*dialog_, "prefs-about-fallback-icon");
}

// Opens the dialog once per theme and writes a picture of each tab. Their look is not compared
// with anything; only the file sizes are checked.
TEST_F(PreferencesDialogTest, ScreenshotsOfEveryTabInLightAndDark) {
  for (bool dark : {false, true}) {
    ut::applyTheme(dark, 1.0);
    // The stored preference matches the theme applied above, so the selected segment in the
    // picture agrees with the colours.
    open(AppPreferences{}.copyWith(
        {.themeMode = dark ? ThemeModePref::dark : ThemeModePref::light}));
    for (const char* tab : {"general", "monitor", "support", "about"}) {
      press(std::string("tab-") + tab);
      if (std::string(tab) == "support") {
        press("support-help");
        // Only makes the status line part of the picture; whether it appears is checked in other
        // tests.
        ut::runUntil([&] { return shown("support-status"); });
      }
      // Gives the tab time to be drawn after the switch before it is captured.
      ut::runFor(std::chrono::milliseconds(100));
      const auto path =
          ut::writePng(*dialog_, std::string("prefs-") + tab + (dark ? "-dark" : "-light"));
      EXPECT_GT(std::filesystem::file_size(path), 5000u) << path;
      if (std::string(tab) == "about") {
        // The open-source list at the end of the tab.
        auto adjustment = dialog_->aboutTab().get_vadjustment();
        // GTK limits the value to the upper end less the page size, so this scrolls exactly to the
        // bottom.
        adjustment->set_value(adjustment->get_upper());
        ut::runFor(std::chrono::milliseconds(100));
        ut::writePng(*dialog_, std::string("prefs-about-end") + (dark ? "-dark" : "-light"));
      }
    }
  }
  // The theme applies to the whole process, so the light one is put back.
  ut::applyTheme(false, 1.0);
}

}  // namespace
}  // namespace qvr::ui

namespace qvr::ui {
namespace {

// Takes one row from wide to narrow and back. Equal y positions mean side by side; a larger y for
// the second button means it has moved to its own line.
TEST(WrapRowTest, ButtonsSideBySideUntilTheWidthRunsOut) {
  uitest::initGtk();
  auto* row = new WrapRow(8);
  auto* first = Gtk::manage(new Gtk::Button("Request help"));
  auto* second = Gtk::manage(new Gtk::Button("Send support report"));
  row->addChild(*first);
  row->addChild(*second);
  row->show_all();
  Gtk::Window& window = uitest::window(row, 600, 100);
  EXPECT_FALSE(row->isWrapped());
  EXPECT_EQ(first->get_allocation().get_y(), second->get_allocation().get_y());

  uitest::resize(window, 150, 200);
  // The row changes its direction in a pending layout step after the new width arrives, so the
  // result has to be waited for.
  EXPECT_TRUE(uitest::runUntil([&] { return row->isWrapped(); }));
  // The direction changes before the buttons receive their new places; their positions are
  // meaningful only after this.
  uitest::runUntilIdle();
  EXPECT_GT(second->get_allocation().get_y(), first->get_allocation().get_y());

  // The way back matters too: a row that has wrapped must notice that both buttons fit side by
  // side again.
  uitest::resize(window, 600, 200);
  EXPECT_TRUE(uitest::runUntil([&] { return !row->isWrapped(); }));
  uitest::closeWindow(window);
}

}  // namespace
}  // namespace qvr::ui
