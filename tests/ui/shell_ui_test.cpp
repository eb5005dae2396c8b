// The main window shell on real GTK widgets under Xvfb: the window in both
// themes and at the scale limits (PNG artefacts), the compact rail, the
// shortcuts, UI-mode rules, launch options, the promotion dialog, automatic
// input connection, the window channel and the start-up helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/desktop_services.h"
#include "app/core/preferences_controller.h"
#include "app/features/promo/promo.h"
#include "app/l10n/l10n.h"
#include "app/main/app_root.h"
#include "app/main/screenshot.h"
#include "app/main/shell.h"
#include "app/main/startup.h"
#include "app/main/window_channel.h"
#include "app/theme/theme.h"
#include "tests/harness/fake_midi_client.h"
#include "tests/harness/fake_services.h"
#include "tests/harness/uitest.h"
#include "app/widgets/error_widget.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scratchRoot() {
  static fs::path root = [] {
    char pattern[] = "/tmp/qvr-shell-test-XXXXXX";
    return fs::path(mkdtemp(pattern));
  }();
  return root;
}

std::string readLog() {
  std::ifstream in(AppLog::instance().path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool logHas(const std::string& text) {
  return readLog().find(text) != std::string::npos;
}


// A stand-in panel for the host's tests: a text field, a list of lines it
// was given, the commands it installs under its key's prefix, and a count of
// live instances so a test sees its destructor run.
class ProbePanel : public Gtk::Box {
 public:
  static inline std::map<std::string, int> alive;
  static inline std::vector<std::string> ran;

  ProbePanel(const PanelContext& context, std::string key)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL), context_(context), key_(std::move(key)) {
    ++alive[key_];
    set_name(key_);
    field_.set_name(key_ + "-field");
    pack_start(title_, Gtk::PACK_SHRINK);
    pack_start(field_, Gtk::PACK_SHRINK);
    pack_start(lines_, Gtk::PACK_SHRINK);
    localize(title_, [this](const AppLocalizations& t) { title_.set_text(t.navDevices()); });
    // Kept state: the field's text outlives the widget.
    auto kept = context.memory<std::string>();
    field_.set_text(*kept);
    field_.signal_changed().connect([this, kept] { *kept = field_.get_text(); });
    auto group = Gio::SimpleActionGroup::create();
    if (key_ == "monitor") {
      for (const char* name : {"save-log", "save-csv", "open-log", "clear", "find", "copy"}) {
        group->add_action(name, [this, name] {
          context_.reveal();
          ran.push_back(name);
          if (std::string(name) == "save-log")
            detach(context_.files.saveText("log", "midilog", "capture.midilog", "Save capture"));
        });
      }
      copy_ = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(group->lookup_action("copy"));
    } else {
      group->add_action("poke", [this] { ran.push_back(key_ + ".poke"); });
    }
    context.actions.install(key_, group);
    show_all();
  }
  ~ProbePanel() override { --alive[key_]; }
  void addLine(const std::string& line) {
    auto* label = Gtk::manage(new Gtk::Label(line));
    lines_.pack_start(*label, Gtk::PACK_SHRINK);
    label->show();
  }
  int lineCount() { return static_cast<int>(lines_.get_children().size()); }

 protected:
  // Copy only works while the panel is shown.
  void on_map() override {
    Gtk::Box::on_map();
    if (copy_) copy_->set_enabled(true);
  }
  void on_unmap() override {
    if (copy_) copy_->set_enabled(false);
    Gtk::Box::on_unmap();
  }

 private:
  PanelContext context_;
  std::string key_;
  Gtk::Label title_;
  Gtk::Entry field_;
  Gtk::Box lines_{Gtk::ORIENTATION_VERTICAL};
  Glib::RefPtr<Gio::SimpleAction> copy_;
};

std::vector<Destination> probeDestinations() {
  std::vector<Destination> table = standardDestinations();
  for (auto& d : table) {
    d.factory = [key = d.key](const PanelContext& c) { return new ProbePanel(c, key); };
  }
  return table;
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process-wide log and the assets come from scratch / the bundle.
    ::setenv("XDG_STATE_HOME", (scratchRoot() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratchRoot() / "config").c_str(), 1);
    ut::initGtk();
  }

  void SetUp() override {
    ProbePanel::ran.clear();
    static int n = 0;
    dir_ = scratchRoot() / ("case" + std::to_string(++n));
    fs::create_directories(dir_);
    store_ = std::make_unique<JsonFilePreferencesStore>(dir_ / "prefs.json");
    client_.addInput("14:0", "Midi Through Port-0");
    client_.addOutput("14:0", "Midi Through Port-0");
  }

  void TearDown() override {
    if (window_) ut::closeWindow(*window_);
    window_ = nullptr;
    app_.reset();
    ut::runUntilIdle();
  }

  // The main window root (theme, scale, language, shell) in a window.
  Gtk::Window& mountApp(AppPreferences prefs, int width = 1100, int height = 720,
                        bool openSettings = false) {
    prefs_ = std::make_unique<PreferencesController>(prefs, *store_);
    services_ =
        std::make_unique<AppServices>(AppServices{client_, *prefs_, windows_, files_, urls_});
    app_ = std::make_unique<MainWindowApp>(*services_, key_, openSettings);
    if (probes_) app_->setDestinations(probeDestinations());
    window_ = &ut::window(app_->build(), width, height);
    ut::runUntilIdle();
    return *window_;
  }

  static AppPreferences english() {
    AppPreferences p;
    p.language = "en";
    p.autoConnectInputs = false;
    return p;
  }

  Shell& shell() { return *app_->shell(); }
  ProbePanel& probe(int index) { return *dynamic_cast<ProbePanel*>(shell().panel(index)); }
  Gtk::Widget* focus() { return window_->get_focus(); }
  int shown() { return shell().shownIndex(); }
  Gtk::Widget* visiblePanel() { return shell().stack().get_visible_child(); }

  fs::path dir_;
  std::unique_ptr<JsonFilePreferencesStore> store_;
  std::unique_ptr<PreferencesController> prefs_;
  ut::FakeMIDIClient client_;
  ut::FakeWindowService windows_;
  ut::FakeFileDialogService files_;
  ut::FakeUrlLauncher urls_;
  bool probes_ = true;  // the panels are ProbePanels
  std::unique_ptr<AppServices> services_;
  ScreenshotKey key_;
  std::unique_ptr<MainWindowApp> app_;
  Gtk::Window* window_ = nullptr;
};

// The default window in light and dark and at the two scale limits, kept as
// PNG artefacts; the rail follows the logical height of each.
TEST_F(ShellTest, DefaultWindowInBothThemesAndAtTheScaleLimits) {
  struct Case {
    const char* name;
    ThemeModePref theme;
    double scale;
    bool dark;
    bool compact;  // 720 / scale < 620
  };
  const Case cases[] = {
      {"shell-light", ThemeModePref::light, 1.0, false, false},
      {"shell-dark", ThemeModePref::dark, 1.0, true, false},
      {"shell-scale-0.8", ThemeModePref::light, 0.8, false, false},
      {"shell-scale-2.0", ThemeModePref::dark, 2.0, true, true},
      {"shell-scale-5-clamped", ThemeModePref::light, 5.0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppPreferences p = english();
    p.themeMode = c.theme;
    p.uiScale = c.scale;
    p.uiMode = UiMode::advanced;
    Gtk::Window& w = mountApp(p);
    const double scale = clampScale(c.scale);
    EXPECT_EQ(Theme::get().isDark(), c.dark);
    EXPECT_EQ(Theme::get().scale(), scale);
    EXPECT_EQ(shell().isCompact(), c.compact);
    Gtk::Widget* rail = ut::find(w, "rail").widget;
    ASSERT_NE(rail, nullptr);
    EXPECT_EQ(rail->get_allocated_width(), std::lround((c.compact ? 56 : 72) * scale));
    // The panel area shows the palette's page background.
    const Palette& palette = c.dark ? Palette::dark() : Palette::light();
    ut::Pixel bg =
        ut::pixelAt(shell(), shell().get_allocated_width() - 5, shell().get_allocated_height() - 5);
    EXPECT_NEAR(bg.r, palette.bg.r, 3);
    EXPECT_NEAR(bg.b, palette.bg.b, 3);
    EXPECT_EQ(ut::textOf(w, "rail-devices"), c.compact ? "" : "Devices");
    auto png = ut::writePng(*window_, c.name);
    EXPECT_GT(fs::file_size(png), 5000u);
    ut::closeWindow(*window_);
    window_ = nullptr;
    app_.reset();
  }
}

TEST_F(ShellTest, CompactRailBelow620LogicalPixels) {
  Gtk::Window& w = mountApp(english(), 1100, 619);
  EXPECT_TRUE(shell().isCompact());
  for (const auto& [key, label] :
       {std::pair{"rail-devices", "Devices"}, std::pair{"rail-monitor", "Monitor"},
        std::pair{"rail-keyboard", "Keyboard"}}) {
    EXPECT_EQ(ut::tooltipOf(w, key), label);
    EXPECT_EQ(ut::textOf(w, key), "");
  }
  // The rail's new width is laid out on a later frame than the switch.
  Gtk::Widget* rail = ut::find(w, "rail").widget;
  const auto railWidthBecomes = [&](int width) {
    ut::runUntil([&] { return rail->get_allocated_width() == width; });
    return rail->get_allocated_width();
  };
  EXPECT_EQ(railWidthBecomes(56), 56);
  EXPECT_EQ(ut::tooltipOf(w, "cvl-rail-button"),
            "Corvelle — the songbook app from the maker of MIDI Velmora");
  EXPECT_EQ(ut::textOf(w, "cvl-rail-button"), "");
  ut::writePng(w, "shell-compact-619");

  ut::resize(w, 1100, 620);
  EXPECT_FALSE(shell().isCompact());
  EXPECT_EQ(ut::tooltipOf(w, "rail-devices"), "");
  EXPECT_EQ(ut::textOf(w, "rail-devices"), "Devices");
  EXPECT_EQ(ut::textOf(w, "cvl-rail-button"), "Corvelle");
  EXPECT_EQ(railWidthBecomes(72), 72);
  EXPECT_EQ(ut::tooltipOf(w, "rail-settings"), "Settings (Ctrl+,)");
}

TEST_F(ShellTest, ScaleOnePointTwoFiveMakes720Compact) {
  AppPreferences p = english();
  p.uiScale = 1.25;
  Gtk::Window& w = mountApp(p, 1100, 720);  // 576 logical
  EXPECT_TRUE(shell().isCompact());
  Gtk::Widget* rail = ut::find(w, "rail").widget;
  ut::runUntil([&] { return rail->get_allocated_width() == 70; });
  EXPECT_EQ(rail->get_allocated_width(), 70);  // 56 × 1.25
  ut::resize(w, 1100, 775);                                          // 620 logical
  EXPECT_FALSE(shell().isCompact());
}

TEST_F(ShellTest, ControlDigitsSelectPanelsOfTheMode) {
  Gtk::Window& w = mountApp(english());
  ut::pressKey(w, GDK_KEY_2, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(prefs_->current().selectedPanel, 1);
  ut::pressKey(w, GDK_KEY_3, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(visiblePanel(), shell().panel(2));
  // Simple mode has three panels: Ctrl+4 is ignored; Ctrl+Alt+1 too.
  ut::pressKey(w, GDK_KEY_4, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 2);
  ut::pressKey(w, GDK_KEY_1, GDK_CONTROL_MASK | GDK_MOD1_MASK);
  EXPECT_EQ(shown(), 2);
  ut::pressKey(w, GDK_KEY_1);
  EXPECT_EQ(shown(), 2);
  EXPECT_TRUE(ut::runUntil([&] { return store_->load().selectedPanel == 2; }));

  detach(prefs_->setUiMode(UiMode::advanced));
  ut::runUntilIdle();
  ut::pressKey(w, GDK_KEY_5, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 4);
  EXPECT_EQ(visiblePanel(), shell().panel(4));
  ut::press(w, "rail-sender");
  EXPECT_EQ(shown(), 3);
  EXPECT_EQ(prefs_->current().selectedPanel, 3);
}

// The focus sits in a field of a page that the shortcut hides: every
// shortcut still reaches the window afterwards.
TEST_F(ShellTest, ShortcutsWorkAfterTheFocusedPageWasHidden) {
  AppPreferences p = english();
  p.uiMode = UiMode::advanced;
  Gtk::Window& w = mountApp(p);
  ut::typeText(w, "devices-field", "typed");
  ASSERT_EQ(focus(), ut::find(w, "devices-field").widget);
  ut::pressKey(w, GDK_KEY_2, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 1);
  // The hidden field gave the focus up; the page of the field is not focusable.
  EXPECT_NE(focus(), ut::find(w, "devices-field", true).widget);
  ut::pressKey(w, GDK_KEY_1, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 0);

  struct Case {
    guint key;
    guint mods;
    int shownAfter;
    const char* ran;  // monitor command, or nullptr
  };
  const Case cases[] = {
      {GDK_KEY_4, GDK_CONTROL_MASK, 3, nullptr},
      {GDK_KEY_s, GDK_CONTROL_MASK, 1, "save-log"},
      {GDK_KEY_5, GDK_CONTROL_MASK, 4, nullptr},
      {GDK_KEY_S, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 1, "save-csv"},
      {GDK_KEY_3, GDK_CONTROL_MASK, 2, nullptr},
      {GDK_KEY_o, GDK_CONTROL_MASK, 1, "open-log"},
      {GDK_KEY_1, GDK_CONTROL_MASK, 0, nullptr},
      {GDK_KEY_k, GDK_CONTROL_MASK, 1, "clear"},
      {GDK_KEY_2, GDK_CONTROL_MASK, 1, nullptr},
      {GDK_KEY_f, GDK_CONTROL_MASK, 1, "find"},
      // The focus is in the Monitor's own field: the field copies.
      {GDK_KEY_c, GDK_CONTROL_MASK, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(gdk_keyval_name(c.key));
    // Before each key, the focus goes into the field of the page shown now.
    const std::string field = shell().stack().get_visible_child_name() + "-field";
    ut::typeText(w, field, "x");
    ProbePanel::ran.clear();
    ut::pressKey(w, c.key, c.mods);
    EXPECT_EQ(shown(), c.shownAfter);
    EXPECT_EQ(ProbePanel::ran,
              c.ran ? std::vector<std::string>{c.ran} : std::vector<std::string>{});
    if (c.key == GDK_KEY_s) {
      EXPECT_EQ(prefs_->current().selectedPanel, 1);
    }
  }
  // The focused field's page is hidden: Ctrl+C is the Monitor's copy again.
  ut::pressKey(w, GDK_KEY_1, GDK_CONTROL_MASK);
  ut::typeText(w, "devices-field", "x");
  ut::pressKey(w, GDK_KEY_2, GDK_CONTROL_MASK);
  ProbePanel::ran.clear();
  ut::pressKey(w, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_EQ(ProbePanel::ran, std::vector<std::string>{"copy"});
  ut::pressKey(w, GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_EQ(shell().preferencesRequests(), 1);
  ut::runUntilIdle();
  for (auto* top : ut::openWindows())
    if (top != &w) top->hide();
}

TEST_F(ShellTest, MonitorShortcutsRunTheMonitorsCommandsFromEveryPage) {
  Gtk::Window& w = mountApp(english());
  ASSERT_EQ(shown(), 0);
  files_.nextSaveName = "capture.midilog";
  ut::pressKey(w, GDK_KEY_s, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), Shell::kMonitorIndex);
  EXPECT_EQ(prefs_->current().selectedPanel, 1);
  // The Monitor's save went through the file dialog service.
  ASSERT_TRUE(ut::runUntil([&] { return files_.saved.size() == 1; }));
  EXPECT_EQ(files_.saved[0].suggestedName, "capture.midilog");
  ut::pressKey(w, GDK_KEY_S, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  ut::pressKey(w, GDK_KEY_o, GDK_CONTROL_MASK);
  ut::pressKey(w, GDK_KEY_k, GDK_CONTROL_MASK);
  ut::pressKey(w, GDK_KEY_f, GDK_CONTROL_MASK);
  ut::pressKey(w, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_EQ(ProbePanel::ran, (std::vector<std::string>{"save-log", "save-csv", "open-log",
                                                       "clear", "find", "copy"}));

  // Ctrl+C belongs to a focused text field: the field copies its selection.
  ut::typeText(w, "monitor-field", "abc");
  auto* field = ut::findAs<Gtk::Entry>(w, "monitor-field");
  field->select_region(0, -1);
  auto clipboard = Gtk::Clipboard::get();
  clipboard->set_text("before");
  ProbePanel::ran.clear();
  ut::pressKey(w, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_TRUE(ProbePanel::ran.empty());
  EXPECT_EQ(clipboard->wait_for_text(), "abc");
  // On another page Ctrl+C copies nothing from the Monitor.
  ut::pressKey(w, GDK_KEY_1, GDK_CONTROL_MASK);
  ut::pressKey(w, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_TRUE(ProbePanel::ran.empty());
  EXPECT_EQ(shown(), 0);
}

// Without a Monitor panel of its own (the placeholder), a Monitor shortcut
// still shows the Monitor.
TEST_F(ShellTest, MonitorShortcutWithoutMonitorCommandsShowsTheMonitor) {
  probes_ = false;
  Gtk::Window& w = mountApp(english());
  ut::pressKey(w, GDK_KEY_k, GDK_CONTROL_MASK);
  EXPECT_EQ(shown(), 1);
}

// Advanced → simple destroys the Sender and Routing panels (with their
// actions); back to advanced builds new ones, which find their kept state.
TEST_F(ShellTest, ModeSwitchDestroysAndRebuildsTheAdvancedPanels) {
  AppPreferences p = english();
  p.uiMode = UiMode::advanced;
  Gtk::Window& w = mountApp(p);
  EXPECT_EQ(ProbePanel::alive["sender"], 1);
  EXPECT_EQ(ProbePanel::alive["routing"], 1);
  ut::pressKey(w, GDK_KEY_4, GDK_CONTROL_MASK);
  ut::typeText(w, "sender-field", "F0 7E 7F 06 01 F7");
  EXPECT_TRUE(shell().actions().activate("sender.poke"));

  detach(prefs_->setUiMode(UiMode::simple));
  ut::runUntilIdle();
  EXPECT_EQ(ProbePanel::alive["sender"], 0);
  EXPECT_EQ(ProbePanel::alive["routing"], 0);
  EXPECT_EQ(shell().panel(3), nullptr);
  EXPECT_FALSE(shell().actions().activate("sender.poke"));
  EXPECT_EQ(ProbePanel::alive["monitor"], 1);

  detach(prefs_->setUiMode(UiMode::advanced));
  ut::runUntilIdle();
  EXPECT_EQ(ProbePanel::alive["sender"], 1);
  EXPECT_EQ(ut::textOf(w, "sender-field"), "F0 7E 7F 06 01 F7");
  EXPECT_TRUE(shell().actions().activate("sender.poke"));
  // Closing the window destroys every panel.
  ut::closeWindow(*window_);
  window_ = nullptr;
  app_.reset();
  for (const auto& [key, n] : ProbePanel::alive) EXPECT_EQ(n, 0) << key;
}

TEST_F(ShellTest, ControlCommaAsksForThePreferences) {
  Gtk::Window& w = mountApp(english());
  ut::pressKey(w, GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_EQ(shell().preferencesRequests(), 1);
  EXPECT_TRUE(logHas("[shell] open preferences"));
  // Close whatever dialog opened.
  ut::runUntilIdle();
  for (auto* top : ut::openWindows()) {
    if (top != &w) top->hide();
  }
}

TEST_F(ShellTest, StoredPanelBeyondTheModeShowsDevicesUntilAdvanced) {
  AppPreferences p = english();
  p.selectedPanel = 4;
  Gtk::Window& w = mountApp(p);
  EXPECT_EQ(shown(), 0);
  EXPECT_EQ(visiblePanel(), shell().panel(0));
  EXPECT_TRUE(ut::find(w, "rail-devices").widget->get_style_context()->has_class("qvr-selected"));
  EXPECT_FALSE(ut::isShown(*ut::find(w, "rail-routing", true).widget));
  detach(prefs_->setUiMode(UiMode::advanced));
  ut::runUntilIdle();
  EXPECT_EQ(shown(), 4);
  EXPECT_EQ(visiblePanel(), shell().panel(4));
  EXPECT_EQ(prefs_->current().selectedPanel, 4);
  // Back to simple: the Routing panel goes away, Devices shows again.
  detach(prefs_->setUiMode(UiMode::simple));
  ut::runUntilIdle();
  EXPECT_EQ(shell().panel(4), nullptr);
  EXPECT_EQ(shown(), 0);
}

// --panel=9 is accepted by the options and shown as the first panel;
// --theme=dark shows dark without touching the file until that very
// setting changes.
TEST_F(ShellTest, LaunchOptionsOverrideInMemoryOnly) {
  AppPreferences file = english();
  file.themeMode = ThemeModePref::light;
  store_->save(file);
  AppPreferences loaded =
      applyLaunchArgs(store_->load(), {"--theme=dark", "--panel=9", "--ui-mode=Advanced"});
  EXPECT_EQ(loaded.selectedPanel, 9);
  EXPECT_EQ(loaded.uiMode, UiMode::simple);
  mountApp(loaded);
  EXPECT_TRUE(Theme::get().isDark());
  EXPECT_EQ(shown(), 0);
  EXPECT_EQ(store_->load().themeMode, ThemeModePref::light);
  detach(prefs_->setUiScale(1.25));
  ut::runUntilIdle();
  EXPECT_TRUE(ut::runUntil([&] { return store_->load().uiScale == 1.25; }));
  EXPECT_EQ(store_->load().themeMode, ThemeModePref::light);
  EXPECT_EQ(Theme::get().scale(), 1.25);
}

// A language change changes the texts in place: panels are not rebuilt and
// keep what they hold.
TEST_F(ShellTest, LanguageChangeKeepsThePanelsAndTheirState) {
  Gtk::Window& w = mountApp(english());
  EXPECT_EQ(ut::textOf(w, "rail-devices"), "Devices");
  Gtk::Widget* monitor = shell().panel(1);
  ut::typeText(w, "devices-field", "half-typed message");
  for (int i = 0; i < 3; ++i) probe(1).addLine("event " + std::to_string(i));

  detach(prefs_->setLanguage("de"));
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(w, "rail-devices"), "Geräte");
  EXPECT_EQ(ut::tooltipOf(w, "rail-settings"), "Einstellungen (Ctrl+,)");
  EXPECT_EQ(shell().panel(1), monitor);
  EXPECT_EQ(ProbePanel::alive["monitor"], 1);
  EXPECT_EQ(probe(1).lineCount(), 3);
  EXPECT_EQ(ut::textOf(w, "devices-field"), "half-typed message");
  // Texts bound in a panel follow too.
  EXPECT_NE(ut::textOf(*shell().panel(1)).find("Geräte"), std::string::npos);

  // Compact rail in German: the tooltips are German as well.
  ut::resize(w, 1100, 600);
  EXPECT_EQ(ut::tooltipOf(w, "rail-devices"), "Geräte");
}

TEST_F(ShellTest, PromotionDialogOpensFromTheRail) {
  Gtk::Window& w = mountApp(english());
  ut::press(w, "cvl-rail-button");
  ASSERT_TRUE(ut::runUntil([] { return static_cast<bool>(ut::findAnywhere("cvl-promo-dialog")); }));
  auto* dialog = dynamic_cast<Gtk::Dialog*>(ut::findAnywhere("cvl-promo-dialog").widget);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->get_modal());
  EXPECT_EQ(dialog->get_transient_for(), &w);
  EXPECT_LE(dialog->get_allocated_width(), 440);
  EXPECT_EQ(ut::textOf(*dialog, "cvl-appstore"), "View in App Store");
  EXPECT_EQ(ut::tooltipOf(*dialog, "cvl-appstore"), "Open Corvelle in the App Store");
  EXPECT_EQ(ut::textOf(*dialog, "cvl-website"), "Website");
  EXPECT_NE(ut::textOf(*dialog, "cvl-promo").find("FROM THE MAKER OF MIDI VELMORA"),
            std::string::npos);
  ut::writePng(*dialog, "promo-dialog");
  ut::press(*dialog, "cvl-promo-close");
  // Closed and gone.
  EXPECT_TRUE(ut::runUntil([] { return !ut::findAnywhere("cvl-promo-dialog"); }));
}

TEST_F(ShellTest, PromoCardShowsAFailedLinkUntilASuccessfulOne) {
  ut::applyTheme(false, 1.0);
  bool fail = true;
  std::vector<std::string> opened;
  auto* card = new PromoCard([&](std::string url) -> Task<void> {
    opened.push_back(url);
    co_await yieldToMainLoop();
    if (fail) throw UrlLaunchError("no handler for " + url);
  });
  Gtk::Window& w = ut::window(card, 440, 300);
  ut::press(w, "cvl-appstore");
  ASSERT_TRUE(ut::runUntil([&] { return !card->errorText().empty(); }));
  EXPECT_EQ(card->errorText(),
            "Link could not be opened (no handler for " + promoAppStoreUrl() + ")");
  ut::writePng(w, "promo-card-error");
  fail = false;
  ut::press(w, "cvl-website");
  EXPECT_TRUE(ut::runUntil([&] { return card->errorText().empty(); }));
  EXPECT_EQ(opened, (std::vector<std::string>{promoAppStoreUrl(), promoWebsiteUrl()}));
  ut::closeWindow(w);
}

TEST_F(ShellTest, AutoConnectSkipsItsOwnSourceAndNeverRetriesAFailedPort) {
  client_.addInput("130:0", "MIDI Velmora", true);
  client_.addInput("20:0", "Keystation");
  client_.addInput("24:0", "Launchpad");
  client_.failures["connectInput 20:0"] = "connect failed";
  AppPreferences p = english();
  p.autoConnectInputs = true;
  mountApp(p);
  // 14:0 at once; the failure ends that pass before 24:0, and a follow-up
  // pass takes 24:0 without trying 20:0 again.
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.count("14:0") == 1; }));
  ASSERT_TRUE(ut::runUntil([&] { return client_.count("connectInput 20:0") == 1; }));
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.count("24:0") == 1; }));
  // A port announced later gets a pass of its own; nothing is tried again.
  client_.addInput("28:0", "Pads");
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.count("28:0") == 1; }));
  ut::runFor(300ms);
  EXPECT_EQ(client_.count("connectInput 20:0"), 1);
  EXPECT_EQ(client_.count("connectInput 14:0"), 1);
  EXPECT_EQ(client_.count("connectInput 24:0"), 1);
  EXPECT_EQ(client_.count("connectInput 130:0"), 0);
  // A disconnected port is not reconnected while the window lives.
  client_.connectedInputs.erase("14:0");
  client_.notify(notice::ports);
  ut::runFor(300ms);
  EXPECT_EQ(client_.connectedInputs.count("14:0"), 0u);
  EXPECT_GE(client_.count("listInputs"), 3);
}

// One pass by hand at a time: the ticker counts exactly the passes that
// connected something.
TEST_F(ShellTest, TickerIncrementsExactlyWhenAPassConnectedSomething) {
  // Turning automatic connection on makes a pass of its own (14:0); the
  // ports below are put in place without a notice, so only the passes by
  // hand see them.
  mountApp(english());
  detach(prefs_->setAutoConnectInputs(true));
  ASSERT_TRUE(ut::runUntil([&] { return client_.connectedInputs.count("14:0") == 1; }));
  ut::runUntilIdle();
  RefreshTicker& ticker = app_->state().ticker;
  struct Step {
    const char* what;
    std::function<void()> arrange;
    int increments;
  };
  const Step steps[] = {
      {"a new port is connected", [&] { client_.inputs.push_back(client_.port("28:0", "Drums")); },
       1},
      {"nothing new", [] {}, 0},
      {"a new port that fails", [&] {
         client_.inputs.push_back(client_.port("20:0", "Keystation"));
         client_.failures["connectInput 20:0"] = "busy";
       }, 0},
      {"the failed port again, and a new one",
       [&] { client_.inputs.push_back(client_.port("24:0", "Pads")); }, 1},
      {"the listing fails", [&] { client_.failures["listInputs"] = "gone"; }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.arrange();
    const int before = ticker.value();
    Task<void> pass = shell().autoConnectPass();
    ut::runUntil([&] { return pass.done(); });
    ASSERT_TRUE(pass.done());
    EXPECT_EQ(ticker.value() - before, step.increments);
  }
}

// The window closes while a pass waits for the engine: the pass ends without
// touching the shell.
TEST_F(ShellTest, APassOutlivingTheShellEndsQuietly) {
  AppPreferences p = english();
  p.autoConnectInputs = true;
  client_.failures["connectInput 14:0"] = "late failure";
  mountApp(p);
  Task<void> pass = shell().autoConnectPass();
  ut::closeWindow(*window_);
  window_ = nullptr;
  app_.reset();
  ut::runUntil([&] { return pass.done(); });
  EXPECT_TRUE(pass.done());
}

TEST_F(ShellTest, AutoConnectOffConnectsNothing) {
  AppPreferences p = english();
  p.autoConnectInputs = false;
  mountApp(p);
  ut::runFor(2300ms);
  EXPECT_EQ(client_.count("connectInput"), 0);
  EXPECT_TRUE(app_->state().triedInputs.empty());
  // Switched on while running: the next pass connects.
  detach(prefs_->setAutoConnectInputs(true));
  EXPECT_TRUE(ut::runUntil([&] { return client_.connectedInputs.count("14:0") == 1; }, 4s));
}

TEST_F(ShellTest, WindowChannelMethods) {
  Gtk::Window& w = mountApp(english());
  (void)w;
  MethodChannel& channel = MethodChannel::named(MethodChannel::kWindows);
  ASSERT_TRUE(channel.hasHandler());
  const int ticks = app_->state().ticker.value();
  EXPECT_TRUE(channel.invoke("appBecameActive").is_null());
  EXPECT_EQ(app_->state().ticker.value(), ticks + 1);
  EXPECT_TRUE(logHas("[shell] app became active → refresh MIDI ports"));

  channel.invoke("menuAction", {{"name", "clear"}});
  EXPECT_EQ(ProbePanel::ran, std::vector<std::string>{"clear"});
  EXPECT_EQ(shown(), 1);
  ut::pressKey(*window_, GDK_KEY_1, GDK_CONTROL_MASK);
  channel.invoke("menuAction", {{"name", 7}});
  EXPECT_EQ(shown(), 0);
  channel.invoke("menuAction", {{"name", "bogus"}});
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(ProbePanel::ran, std::vector<std::string>{"clear"});

  channel.invoke("toggleAlwaysOnTop", {{"on", true}});
  EXPECT_TRUE(ut::runUntil([&] { return prefs_->current().mainOnTop; }));
  EXPECT_TRUE(logHas("[shell] always-on-top(main) via titlebar = true"));
  channel.invoke("toggleAlwaysOnTop", {{"on", "yes"}});
  EXPECT_TRUE(ut::runUntil([&] { return !prefs_->current().mainOnTop; }));

  channel.invoke("keyboardVisibility", {{"visible", true}});
  EXPECT_TRUE(ut::runUntil([&] { return prefs_->current().keyboardOpen; }));
  channel.invoke("keyboardVisibility", {{"visible", 1}});
  EXPECT_TRUE(ut::runUntil([&] { return !prefs_->current().keyboardOpen; }));

  // openKeyboard stores the wish first; the window service then fails.
  channel.invoke("openKeyboard");
  EXPECT_TRUE(ut::runUntil([&] { return prefs_->current().keyboardOpen; }));
  ut::runUntilIdle();
  EXPECT_EQ(windows_.keyboardRequests, 1);
  EXPECT_FALSE(logHas("[shell] keyboard window opened"));

  channel.invoke("noSuchMethod", {{"on", true}});
  // The handler goes with the shell.
  ut::closeWindow(*window_);
  window_ = nullptr;
  app_.reset();
  EXPECT_FALSE(channel.hasHandler());
}

TEST_F(ShellTest, AWidgetThatFailsToBuildIsReplacedAndLogged) {
  ut::applyTheme(false, 1.0);
  Gtk::Widget* widget = buildGuarded(
      "test panel", []() -> Gtk::Widget* { throw std::runtime_error("broken panel"); });
  ASSERT_NE(dynamic_cast<MidiVelmoraErrorWidget*>(widget), nullptr);
  EXPECT_TRUE(logHas(std::string("[") + kToolkitErrorTag +
                     "] ERROR: building test panel failed: broken panel"));
  Gtk::Window& w = ut::window(widget, 400, 300);
  EXPECT_NE(ut::textOf(w, "error-widget").find("Unexpected error"), std::string::npos);
  ut::writePng(w, "error-widget");
  ut::closeWindow(w);
}

TEST_F(ShellTest, ScreenshotHookWritesThePngOrFallsBackToTheTemporaryDirectory) {
  Gtk::Window& w = mountApp(english());
  (void)w;
  ::setenv("QVR_SCREENSHOT_SETTLE_MS", "10", 1);
  // Blank: nothing happens.
  ::setenv("QVR_SCREENSHOT_DIR", "   ", 1);
  blockOn(maybeScreenshot(key_, AppLog::instance(), "blank"));
  EXPECT_FALSE(logHas("blank.png"));

  ::setenv("QVR_SCREENSHOT_DIR", (" " + (dir_ / "shots").string() + " ").c_str(), 1);
  blockOn(maybeScreenshot(key_, AppLog::instance(), "main"));
  EXPECT_TRUE(fs::exists(dir_ / "shots" / "main.png"));
  EXPECT_TRUE(logHas("[screenshot] saved " + (dir_ / "shots" / "main.png").string() + " ("));

  // A directory nobody can create, not even root.
  const fs::path fallback = fs::path(Glib::get_tmp_dir()) / "qvr_unwritable.png";
  fs::remove(fallback);
  ::setenv("QVR_SCREENSHOT_DIR", "/proc/qvr-no-such-dir", 1);
  blockOn(maybeScreenshot(key_, AppLog::instance(), "unwritable"));
  EXPECT_TRUE(fs::exists(fallback));
  EXPECT_TRUE(logHas("[screenshot] QVR_SCREENSHOT_DIR not writable → " + fallback.string()));
  EXPECT_TRUE(logHas("[screenshot] saved " + fallback.string() + " ("));
  fs::remove(fallback);

  // Nothing carries the key: logged as an error, start-up goes on.
  ScreenshotKey unmounted;
  blockOn(maybeScreenshot(unmounted, AppLog::instance(), "none"));
  EXPECT_TRUE(logHas("[screenshot] ERROR: failed: Screenshot key not mounted (context == null)"));
  ::unsetenv("QVR_SCREENSHOT_DIR");
}

}  // namespace
}  // namespace qvr::ui
