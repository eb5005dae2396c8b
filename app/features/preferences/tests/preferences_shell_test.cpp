// The preferences dialog over the real main window shell: the ways it is
// opened, and a setting changed in it reaching the window behind at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/features/preferences/preferences_dialog.h"
#include "app/features/preferences/tests/dialog_test_support.h"
#include "app/main/app_root.h"
#include "app/main/shell.h"
#include "app/main/window_channel.h"
#include "tests/harness/fake_midi_client.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

using namespace qvr::ui::testing;
namespace ut = qvr::uitest;

// The shell's own log lines go to the process-wide log: keep it in scratch.
ScratchDir& stateDir() {
  // Created on first use and shared by all the tests of the suite, since the environment variable
  // set from it outlives a single test.
  static ScratchDir dir;
  return dir;
}

class PreferencesInShellTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is constructed, so both variables are in place before
  // GTK, the log or a shell can read them. The final 1 overwrites values inherited from the user's
  // session.
  static void SetUpTestSuite() {
    ::setenv("XDG_STATE_HOME", stateDir().path().c_str(), 1);
    ::setenv("QVR_ASSETS_DIR", QVR_TEST_ASSETS_DIR, 1);
    ut::initGtk();
  }

  void SetUp() override { ut::applyTheme(false, 1.0); }

  // The window goes while the fixture's members still exist: they are destroyed only after
  // TearDown, and the idle run lets work queued by the closing finish against live services.
  void TearDown() override {
    if (window_) ut::closeWindow(*window_);
    ut::runUntilIdle();
  }

  // Builds the services over the fixture's members, then a shell over those. Tests call it first,
  // because railShows reads window_.
  Gtk::Window& mount(bool openSettings = false) {
    services_ =
        std::make_unique<AppServices>(AppServices{client_, prefs_, windows_, files_, urls_});
    shell_ = new Shell(*services_, state_, openSettings);
    window_ = &ut::window(shell_, 1000, 760);
    return *window_;
  }

  // Looks the dialog up afresh at each call, so a poll sees it come and go. It is null when there
  // is none or when the name belongs to another kind of widget.
  static Gtk::Dialog* openDialog() {
    ut::Element e = ut::findAnywhere("preferences-dialog");
    return e ? dynamic_cast<Gtk::Dialog*>(e.widget) : nullptr;
  }

  // A missing entry and a hidden one both count as not shown, so the tests don't depend on how the
  // rail leaves an entry out.
  bool railShows(const std::string& key) {
    ut::Element e = ut::find(*window_, key);
    return e && ut::isShown(*e.widget);
  }

  // Order matters from here on: the log and the store need the directory, the controller needs
  // both, and state_ needs the client and the controller.
  ScratchDir dir_;
  AppLog log_{dir_ / "logs"};
  JsonFilePreferencesStore store_{dir_ / "prefs.json", log_};
  PreferencesController prefs_{AppPreferences{}, store_, log_};
  ut::FakeMIDIClient client_;
  RealWindowService windows_;
  RealFileDialogService files_{nullptr, log_};
  RealUrlLauncher urls_{nullptr, log_};
  ShellState state_{client_, prefs_};
  std::unique_ptr<AppServices> services_;
  Shell* shell_ = nullptr;
  Gtk::Window* window_ = nullptr;
};

TEST_F(PreferencesInShellTest, EveryWayOfOpeningShowsTheDialogOverTheWindow) {
  const std::vector<std::pair<std::string, std::function<void(Gtk::Window&)>>> ways = {
      {"rail-settings", [](Gtk::Window& w) { ut::press(w, "rail-settings"); }},
      {"Ctrl+comma", [](Gtk::Window& w) { ut::pressKey(w, GDK_KEY_comma, GDK_CONTROL_MASK); }},
      {"openPreferences",
       [](Gtk::Window&) {
         MethodChannel::named(MethodChannel::kWindows).invoke("openPreferences");
       }},
  };
  // One window serves all the ways, so each later round also checks that the dialog can be opened
  // again after closing.
  Gtk::Window& window = mount();
  for (const auto& [name, open] : ways) {
    SCOPED_TRACE(name);
    // A dialog left from the round before would satisfy the wait below without the new way having
    // done anything.
    ASSERT_EQ(openDialog(), nullptr);
    open(window);
    ASSERT_TRUE(ut::runUntil([] { return openDialog() != nullptr; }));
    Gtk::Dialog* dialog = openDialog();
    EXPECT_EQ(dialog->get_transient_for(), &window);
    EXPECT_TRUE(dialog->get_modal());
    ut::press(*dialog, "prefs-close");
    EXPECT_TRUE(ut::runUntil([] { return openDialog() == nullptr; }));
  }
}

TEST_F(PreferencesInShellTest, StartOptionOpensTheDialogAfterTheFirstFrame) {
  // Nothing is pressed here: the constructor flag alone has to bring the dialog up.
  mount(true);
  ASSERT_TRUE(ut::runUntil([] { return openDialog() != nullptr; }));
  ut::press(*openDialog(), "prefs-close");
  EXPECT_TRUE(ut::runUntil([] { return openDialog() == nullptr; }));
}

TEST_F(PreferencesInShellTest, AdvancedModeAddsSenderAndRoutingBehindTheDialogAtOnce) {
  Gtk::Window& window = mount();
  EXPECT_TRUE(railShows("rail-devices"));
  EXPECT_FALSE(railShows("rail-sender"));
  EXPECT_FALSE(railShows("rail-routing"));

  ut::press(window, "rail-settings");
  ASSERT_TRUE(ut::runUntil([] { return openDialog() != nullptr; }));
  Gtk::Dialog& dialog = *openDialog();
  EXPECT_EQ(ut::textOf(dialog, "ui-mode-help"),
            "Simple: Devices · Monitor · Keyboard (Sender & Routing hidden).");
  ut::press(dialog, "ui-mode-advanced");
  // The dialog is still open at this point, which is what shows that the rail follows the setting
  // at once and not on closing.
  ut::runUntilIdle();
  EXPECT_TRUE(railShows("rail-sender"));
  EXPECT_TRUE(railShows("rail-routing"));
  EXPECT_EQ(ut::textOf(dialog, "ui-mode-help"), "Advanced: also shows Sender and Routing.");
  EXPECT_TRUE(dialog.get_visible()) << "the dialog stays open";
  ut::writePng(window, "prefs-over-shell-advanced");

  ut::press(dialog, "ui-mode-simple");
  ut::runUntilIdle();
  EXPECT_FALSE(railShows("rail-sender"));
  EXPECT_FALSE(railShows("rail-routing"));
  ut::press(dialog, "prefs-close");
  EXPECT_TRUE(ut::runUntil([] { return openDialog() == nullptr; }));
  // Read after closing, so it also shows that the close kept the last choice made.
  EXPECT_EQ(prefs_.current().uiMode, UiMode::simple);
}

}  // namespace
}  // namespace qvr::ui
