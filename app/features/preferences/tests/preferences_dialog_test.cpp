// The preferences dialog driven through its element keys, with real GTK
// widgets, a real preferences file and a real log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/core/support_report.h"
#include "app/features/preferences/preferences_dialog.h"
#include "app/features/preferences/tests/dialog_test_support.h"
#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {
namespace {

using namespace qvr::ui::testing;

class PreferencesDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)";
    Gtk::Main::init_gtkmm_internals();
  }

  void SetUp() override {
    ::setenv("QVR_ASSETS_DIR", QVR_TEST_ASSETS_DIR, 1);
    log_.init();
    Theme::get().apply(false, 1.0);
    parent_.set_default_size(900, 700);
    parent_.show();
  }

  void TearDown() override {
    dialog_.reset();
    settle();
  }

  // Opens the dialog over stored settings `initial`.
  PreferencesDialog& open(AppPreferences initial = {}) {
    store_ = std::make_unique<JsonFilePreferencesStore>(dir_ / "prefs.json", log_);
    store_->save(initial);
    prefs_ = std::make_unique<PreferencesController>(initial, *store_, log_);
    dialog_ = std::make_unique<PreferencesDialog>(&parent_, *prefs_, urls_, log_);
    detach(dialog_->run());
    EXPECT_TRUE(runUntil([&] { return dialog_->get_mapped(); }));
    settle();
    return *dialog_;
  }

  template <class T = Gtk::Widget>
  T& key(const std::string& name) {
    T* widget = find<T>(*dialog_, name);
    if (!widget) throw std::runtime_error("no element with key " + name);
    return *widget;
  }

  void showTab(const std::string& tab) {
    // The tab's label sits in the notebook's tab bar; switching goes to its page.
    auto& label = key(tab);
    auto& tabs = dialog_->tabs();
    for (int i = 0; i < tabs.get_n_pages(); ++i)
      if (tabs.get_tab_label(*tabs.get_nth_page(i)) == &label) tabs.set_current_page(i);
    settle();
  }

  AppPreferences stored() { return store_->load(); }

  ScratchDir dir_;
  AppLog log_{dir_ / "logs"};
  RecordingUrlLauncher urls_;
  Gtk::Window parent_;
  std::unique_ptr<JsonFilePreferencesStore> store_;
  std::unique_ptr<PreferencesController> prefs_;
  std::unique_ptr<PreferencesDialog> dialog_;
};

TEST_F(PreferencesDialogTest, FrameHasFourTabsAndClosesWithItsButton) {
  auto& dialog = open();
  EXPECT_TRUE(dialog.get_modal());
  EXPECT_EQ(dialog.get_transient_for(), &parent_);
  EXPECT_LE(dialog.get_allocated_width(), 640);
  EXPECT_LE(dialog.get_allocated_height(), 620);
  EXPECT_EQ(key<Gtk::Label>("tab-general").get_text(), "General");
  EXPECT_EQ(key<Gtk::Label>("tab-monitor").get_text(), "Monitor");
  EXPECT_EQ(key<Gtk::Label>("tab-support").get_text(), "Support");
  EXPECT_EQ(key<Gtk::Label>("tab-about").get_text(), "About");

  auto& close = key<Gtk::Button>("prefs-close");
  EXPECT_EQ(close.get_label(), "OK");
  EXPECT_EQ(close.get_tooltip_text(), "Close settings");
  close.clicked();
  EXPECT_TRUE(runUntil([&] { return dialog.closed() && !dialog.get_visible(); }));
}

TEST_F(PreferencesDialogTest, LanguageDropDownShowsAndStoresTheChoice) {
  struct Case {
    std::string stored;
    Glib::ustring shown;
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
    auto& dropDown = key<DropDown>("language");
    EXPECT_EQ(dropDown.selectedText(), c.shown);
    EXPECT_EQ(dropDown.get_tooltip_text(), "Choose the app language");
    key<Gtk::MenuItem>(c.chooseKey).activate();
    EXPECT_EQ(prefs_->current().language, c.expected);
    EXPECT_TRUE(runUntil([&] { return stored().language == c.expected; }));
  }
}

TEST_F(PreferencesDialogTest, UiScaleSliderShowsClampedValueAndStoresMoves) {
  open(AppPreferences{}.copyWith({.uiScale = 3.0}));
  auto& slider = key<Gtk::Scale>("ui-scale");
  auto& value = key<Gtk::Label>("ui-scale-value");
  EXPECT_DOUBLE_EQ(slider.get_value(), 2.0);
  EXPECT_EQ(value.get_text(), "200%");
  EXPECT_EQ(slider.get_tooltip_text(), "Adjust UI scaling (text & element size)");
  EXPECT_EQ(prefs_->current().uiScale, 3.0) << "showing clamps, storing does not";

  // One step to the left, as the arrow key moves it.
  slider.signal_move_slider().emit(Gtk::SCROLL_STEP_LEFT);
  EXPECT_DOUBLE_EQ(prefs_->current().uiScale, 1.95);
  EXPECT_EQ(value.get_text(), "195%");
  EXPECT_TRUE(runUntil([&] { return stored().uiScale == 1.95; }));

  // Values between the steps land on the nearest step.
  slider.set_value(1.1624);
  EXPECT_DOUBLE_EQ(prefs_->current().uiScale, 1.15);
  EXPECT_EQ(value.get_text(), "115%");
  slider.set_value(0.1);
  EXPECT_DOUBLE_EQ(prefs_->current().uiScale, 0.8);
  EXPECT_EQ(value.get_text(), "80%");
}

TEST_F(PreferencesDialogTest, UiModeChangesHelpTextAndSetting) {
  open();
  showTab("tab-general");
  auto& help = key<Gtk::Label>("ui-mode-help");
  EXPECT_EQ(help.get_text(), "Simple: Devices · Monitor · Keyboard (Sender & Routing hidden).");
  EXPECT_EQ(key("ui-mode").get_tooltip_text(),
            "UI mode: Simple (fewer panels) or Advanced (all panels)");
  key<Gtk::RadioButton>("ui-mode-advanced").clicked();
  EXPECT_EQ(prefs_->current().uiMode, UiMode::advanced);
  EXPECT_EQ(help.get_text(), "Advanced: also shows Sender and Routing.");
  EXPECT_TRUE(runUntil([&] { return stored().uiMode == UiMode::advanced; }));

  key<Gtk::RadioButton>("theme-mode-dark").clicked();
  EXPECT_EQ(prefs_->current().themeMode, ThemeModePref::dark);
  EXPECT_TRUE(key<Gtk::RadioButton>("theme-mode-dark").get_active());
  EXPECT_FALSE(key<Gtk::RadioButton>("theme-mode-system").get_active());
}

TEST_F(PreferencesDialogTest, MonitorControlsEachReplaceOneField) {
  open();
  showTab("tab-monitor");
  const MonitorPrefs defaults;
  struct Case {
    std::string key;
    std::function<void(Gtk::Widget&)> press;
    MonitorPrefs expected;
  };
  auto toggle = [](Gtk::Widget& w) { dynamic_cast<Gtk::Switch&>(w).activate(); };
  auto click = [](Gtk::Widget& w) { dynamic_cast<Gtk::Button&>(w).clicked(); };
  MonitorPrefs m = defaults;
  std::vector<Case> cases;
  m.showTime = false, cases.push_back({"monitor-time", toggle, m});
  m.showSeq = false, cases.push_back({"monitor-seq", toggle, m});
  m.showHex = true, cases.push_back({"monitor-hex", toggle, m});
  m.middleC3 = true, cases.push_back({"monitor-middlec-c3", click, m});
  m.programFromOne = false, cases.push_back({"monitor-program-0", click, m});
  m.colorCode = false, cases.push_back({"monitor-colorcode", toggle, m});
  m.compact = true, cases.push_back({"monitor-compact", toggle, m});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    c.press(key(c.key));
    EXPECT_EQ(prefs_->current().monitor, c.expected);
  }
  EXPECT_TRUE(runUntil([&] { return stored().monitor == m; }));

  // The text size slider: shown clamped, stored per step.
  auto& size = key<Gtk::Scale>("monitor-fontsize");
  size.signal_move_slider().emit(Gtk::SCROLL_STEP_RIGHT);
  EXPECT_DOUBLE_EQ(prefs_->current().monitor.fontSize, 1.05);
  EXPECT_EQ(key<Gtk::Label>("monitor-fontsize-value").get_text(), "105%");
  EXPECT_EQ(key("monitor-hex").get_tooltip_text(), "Show hex bytes per event");
}

TEST_F(PreferencesDialogTest, ViewsFollowChangesMadeElsewhere) {
  open();
  detach(prefs_->setMonitor(MonitorPrefs{}.copyWith({.showHex = true, .fontSize = 0.5})));
  detach(prefs_->setUiMode(UiMode::advanced));
  detach(prefs_->setLogLevel(LogLevel::extended));
  detach(prefs_->setLanguage("fr"));
  EXPECT_TRUE(key<Gtk::Switch>("monitor-hex").get_active());
  EXPECT_EQ(key<Gtk::Label>("monitor-fontsize-value").get_text(), "80%");
  EXPECT_TRUE(key<Gtk::RadioButton>("ui-mode-advanced").get_active());
  EXPECT_EQ(key<DropDown>("language").selectedText(), "Français");
  EXPECT_TRUE(runUntil([&] { return prefs_->current().logLevel == LogLevel::extended; }));
  EXPECT_TRUE(key<Gtk::RadioButton>("log-level-extended").get_active());
  EXPECT_EQ(key<Gtk::Label>("log-level-help").get_text(),
            "Extended: normal + verbose (detailed entries).");
  settle();
}

TEST_F(PreferencesDialogTest, TextsFollowTheLanguageOfTheWindowBehind) {
  provideLocalizations(parent_, lookupAppLocalizations(Locale{"en"}));
  open();
  showTab("tab-monitor");
  // The application root answers a language change with the new message set.
  prefs_->signalChanged().connect([this] {
    if (auto locale = localeFromCode(prefs_->current().language))
      provideLocalizations(parent_, lookupAppLocalizations(*locale));
  });
  key<Gtk::MenuItem>("language-de").activate();
  EXPECT_TRUE(runUntil([&] {
    auto* tab = find<Gtk::Label>(*dialog_, "tab-general");
    return tab && tab->get_text() == AppLocalizationsDe().prefsTabGeneral();
  }));
  EXPECT_EQ(key<Gtk::Button>("prefs-close").get_tooltip_text(),
            AppLocalizationsDe().prefsCloseTooltip());
  EXPECT_EQ(key<DropDown>("language").selectedText(), "Deutsch");
  EXPECT_EQ(dialog_->tabs().get_current_page(), 1) << "the shown tab stays";
}

TEST_F(PreferencesDialogTest, LogLevelOffShowsStatusAndLogStaysSilent) {
  open();
  showTab("tab-support");
  // While logging is on, a setting change writes its "saved" line.
  key<Gtk::Switch>("monitor-hex").activate();
  EXPECT_TRUE(runUntil([&] { return readText(log_.path()).find("saved") != std::string::npos; }));

  key<Gtk::RadioButton>("log-level-off").clicked();
  ASSERT_TRUE(runUntil([&] { return shown(find(*dialog_, "support-status")); }));
  EXPECT_EQ(key<Gtk::Label>("support-status").get_text(), "Log level: Off");
  EXPECT_EQ(key<Gtk::Label>("log-level-help").get_text(), "Off: no app logs are written.");
  EXPECT_EQ(stored().logLevel, LogLevel::off);
  EXPECT_EQ(log_.level(), LogLevel::off);

  const std::string before = readText(log_.path());
  key<Gtk::Switch>("monitor-seq").activate();
  EXPECT_TRUE(runUntil([&] { return !stored().monitor.showSeq; }));
  key<Gtk::Button>("support-help").clicked();
  EXPECT_TRUE(runUntil([&] { return urls_.opened.size() == 1; }));
  settle();
  EXPECT_EQ(readText(log_.path()), before);

  key<Gtk::RadioButton>("log-level-extended").clicked();
  EXPECT_TRUE(runUntil(
      [&] { return key<Gtk::Label>("support-status").get_text() == "Log level: Extended"; }));
}

// The expected links, spelled out: form encoding with "+" for a blank and the
// dash as its three UTF-8 bytes.
TEST_F(PreferencesDialogTest, HelpAndReportOpenMailLinksWithEncodedSubjectAndBody) {
  log_.add("monitor", "50 events & 2 files: ok?");
  open(AppPreferences{}.copyWith({.themeMode = ThemeModePref::dark, .uiScale = 3.0}));
  showTab("tab-support");
  const std::string mailto = "mailto:" + std::string(supportAddress());

  key<Gtk::Button>("support-help").clicked();
  ASSERT_TRUE(runUntil([&] { return shown(find(*dialog_, "support-status")); }));
  EXPECT_EQ(key<Gtk::Label>("support-status").get_text(), "Help link opened.");
  ASSERT_EQ(urls_.opened.size(), 1u);
  const std::string help = urls_.opened[0];
  EXPECT_EQ(help.rfind(mailto + "?subject=MIDI+Velmora+%E2%80%94+Help&body=Please+briefly+"
                                "describe+your+problem+with+MIDI+Velmora+Version+2.0.1.%0A%0A"
                                "Platform%3A+linux+",
                       0),
            0u)
      << help;
  EXPECT_EQ(help.find(' '), std::string::npos);

  key<Gtk::Button>("support-report").clicked();
  ASSERT_TRUE(runUntil([&] { return urls_.opened.size() == 2; }));
  EXPECT_TRUE(runUntil(
      [&] { return key<Gtk::Label>("support-status").get_text() == "Support report opened."; }));
  const std::string report = urls_.opened[1];
  const std::string head = mailto +
                           "?subject=MIDI+Velmora+%E2%80%94+Support+Report"
                           "&body=MIDI+Velmora+%E2%80%94+Support+Report%0ACreated%3A+";
  EXPECT_EQ(report.rfind(head, 0), 0u) << report;
  for (const char* part :
       {"%0A%0A%23%23+App%0AName%3A+MIDI+Velmora%0AVersion%3A+2.0.1%0APlatform%3A+linux+",
        "%0A%0A%23%23+Settings%0A-+Theme%3A+dark%0A-+UI+scale%3A+300%25%0A-+UI+mode%3A+simple%0A"
        "-+Log+level%3A+on%0A-+Monitor%3A+colorCode%3Dtrue%2C+Seq%3Dtrue%2C+Hex%3Dfalse%2C+"
        "compact%3Dfalse%0A%0A%23%23+Log+%28last+lines%29%0A",
        "+%5Bmonitor%5D+50+events+%26+2+files%3A+ok%3F%0A"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\nin " << report;
  }
  // Created: an ISO time in UTC, e.g. 2026-12-15T05:01:02.345Z.
  EXPECT_TRUE(std::regex_search(report, std::regex("Created%3A\\+\\d{4}-\\d\\d-\\d\\dT\\d\\d%3A"
                                                   "\\d\\d%3A\\d\\d\\.\\d{3}(\\d{3})?Z%0A")))
      << report;
}

TEST_F(PreferencesDialogTest, MailLinkFailuresBecomeStatusTexts) {
  open();
  showTab("tab-support");
  urls_.failure = "no handler for mailto:x";
  key<Gtk::Button>("support-help").clicked();
  EXPECT_TRUE(runUntil([&] {
    return key<Gtk::Label>("support-status").get_text() ==
           "Contact unavailable (no handler for mailto:x)";
  }));
  key<Gtk::Button>("support-report").clicked();
  EXPECT_TRUE(runUntil([&] {
    return key<Gtk::Label>("support-status").get_text() ==
           "Report could not be sent (no handler for mailto:x)";
  }));
  EXPECT_TRUE(dialog_->get_visible()) << "a failure never closes the dialog";
}

TEST_F(PreferencesDialogTest, AboutShowsIdentityLinksAndTheBuildsComponents) {
  open();
  showTab("tab-about");
  EXPECT_TRUE(shown(find(*dialog_, "about-icon")));
  EXPECT_EQ(find(*dialog_, "about-icon-fallback"), nullptr);
  EXPECT_EQ(key<Gtk::Label>("about-version").get_text(), "Version 2.0.1");
  EXPECT_TRUE(shown(find(*dialog_, "cvl-promo")));
  EXPECT_EQ(key<Gtk::Label>("about-rights").get_text(), rightsNotice());

  // Versions come from the build: GTK's must be the one these headers belong to.
  const std::string gtk = "GTK " + std::to_string(GTK_MAJOR_VERSION) + "." +
                          std::to_string(GTK_MINOR_VERSION) + "." +
                          std::to_string(GTK_MICRO_VERSION);
  EXPECT_EQ(key<Gtk::Label>("about-license-GTK").get_text(), gtk);
  for (const char* name : {"gtkmm", "GLib", "libasound", "nlohmann-json", "{fmt}"}) {
    auto* label = find<Gtk::Label>(*dialog_, std::string("about-license-") + name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_TRUE(std::regex_match(std::string(label->get_text()),
                                 std::regex(std::string("\\S+ \\d+\\.\\d+(\\.\\d+)?"))))
        << label->get_text();
  }

  key<Gtk::Button>("about-website").clicked();
  key<Gtk::Button>("about-privacy").clicked();
  ASSERT_TRUE(runUntil([&] { return urls_.opened.size() == 2; }));
  EXPECT_EQ(urls_.opened[0], makerUrl());
  EXPECT_EQ(urls_.opened[1], privacyUrl());
  settle();
  EXPECT_EQ(dialog_->messages().currentText(), "");

  urls_.failure = "no handler for " + std::string(privacyUrl());
  key<Gtk::Button>("about-privacy").clicked();
  EXPECT_TRUE(runUntil([&] {
    return dialog_->messages().currentText() ==
           "Link could not be opened (no handler for " + std::string(privacyUrl()) + ")";
  }));
}

TEST_F(PreferencesDialogTest, MissingIconAssetShowsTheMusicNote) {
  ScratchDir empty;
  ::setenv("QVR_ASSETS_DIR", empty.path().c_str(), 1);
  open();
  showTab("tab-about");
  EXPECT_TRUE(dialog_->aboutTab().showsFallbackIcon());
  EXPECT_TRUE(shown(find(*dialog_, "about-icon-fallback")));
  EXPECT_EQ(find(*dialog_, "about-icon"), nullptr);
  settle();
  EXPECT_EQ(dialog_->messages().currentText(), "");
  EXPECT_EQ(readText(log_.path()).find("ERROR"), std::string::npos);
}

TEST_F(PreferencesDialogTest, ScreenshotsOfEveryTabInLightAndDark) {
  const std::filesystem::path out = QVR_TEST_SCREENSHOT_DIR;
  for (bool dark : {false, true}) {
    Theme::get().apply(dark, 1.0);
    open(AppPreferences{}.copyWith(
        {.themeMode = dark ? ThemeModePref::dark : ThemeModePref::light, .uiScale = 1.15}));
    for (const char* tab : {"general", "monitor", "support", "about"}) {
      showTab(std::string("tab-") + tab);
      if (std::string(tab) == "support") {
        key<Gtk::Button>("support-help").clicked();
        runUntil([&] { return shown(find(*dialog_, "support-status")); });
      }
      settle(10);
      const auto path = out / (std::string("prefs-") + tab + (dark ? "-dark" : "-light") + ".png");
      writePng(*dialog_, path);
      EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
    dialog_.reset();
  }
  Theme::get().apply(false, 1.0);
}

}  // namespace
}  // namespace qvr::ui
