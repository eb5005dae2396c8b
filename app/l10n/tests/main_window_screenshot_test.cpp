// The main window in Japanese and German, as a user sees it: written as PNG
// artefacts, with every shown label checked for missing glyphs and for being
// cut where the English text fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/core/desktop_services.h"
#include "app/core/preferences_controller.h"
#include "app/l10n/l10n.h"
#include "app/main/app_root.h"
#include "app/main/shell.h"
#include "tests/harness/fake_midi_client.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ShownLabel {
  std::string text;
  bool cut = false;  // ellipsized
  int unknownGlyphs = 0;
};

// Every shown label of the tree, keyed by its position (the widget tree is
// the same in every language).
void collectLabels(Gtk::Widget& widget, const std::string& path,
                   std::map<std::string, ShownLabel>& out) {
  if (!widget.get_visible() || !widget.get_child_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    auto layout = label->get_layout();
    out[path] = {label->get_text(), pango_layout_is_ellipsized(layout->gobj()) != 0,
                 pango_layout_get_unknown_glyphs_count(layout->gobj())};
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    int i = 0;
    for (Gtk::Widget* child : container->get_children())
      collectLabels(*child, path + "/" + std::to_string(i++) + G_OBJECT_TYPE_NAME(child->gobj()),
                    out);
  }
}

struct Rendering {
  std::map<std::string, ShownLabel> labels;
  bool dialogShown = false;
  std::vector<fs::path> pngs;
};

// Builds the main window in `language` with two ports, shows each panel of
// the advanced mode and each tab of the settings dialog, and records what
// they show.
Rendering render(const std::string& language, const std::vector<std::string>& panels,
                 bool writePngs) {
  uitest::FakeMIDIClient client;
  client.addInput("20:0", "Keystation 49 MIDI 1");
  client.addInput("14:0", "Midi Through Port-0");
  client.addOutput("14:0", "Midi Through Port-0");
  client.addOutput("128:0", "Synth Input", true);

  const fs::path dir = fs::temp_directory_path() / ("qvr_l10n_shot_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AppPreferences prefs;
  prefs.language = language;
  prefs.uiMode = UiMode::advanced;
  prefs.themeMode = ThemeModePref::light;
  PreferencesController controller(prefs, JsonFilePreferencesStore(dir / "prefs.json"));
  RealWindowService windows;
  RealFileDialogService files;
  RealUrlLauncher urls;
  AppServices services{client, controller, windows, files, urls};
  MainWindowApp app(services, ScreenshotKey(), false);
  Gtk::Window& window = uitest::window(app.build(), 1100, 720);
  uitest::runFor(300ms);

  Rendering r;
  for (std::size_t i = 0; i < panels.size(); ++i) {
    uitest::press(window, panels[i]);
    uitest::runUntilIdle();
    collectLabels(window, panels[i], r.labels);
    if (writePngs)
      r.pngs.push_back(
          uitest::writePng(window, "main_window_" + language + "_" + std::to_string(i)));
  }
  // The settings dialog, tab by tab.
  uitest::press(window, "rail-settings");
  if (uitest::runUntil([] { return bool(uitest::findAnywhere("preferences-dialog")); })) {
    auto* dialog = dynamic_cast<Gtk::Window*>(uitest::findAnywhere("preferences-dialog").widget);
    auto* tabs = dynamic_cast<Gtk::Notebook*>(uitest::findAnywhere("prefs-tabs", true).widget);
    r.dialogShown = dialog && tabs;
    for (int t = 0; r.dialogShown && t < tabs->get_n_pages(); ++t) {
      tabs->set_current_page(t);
      uitest::runUntilIdle();
      collectLabels(*dialog, "prefs-tab-" + std::to_string(t), r.labels);
      if (writePngs)
        r.pngs.push_back(
            uitest::writePng(*dialog, "preferences_" + language + "_" + std::to_string(t)));
    }
    uitest::pressAnywhere("prefs-close");
    uitest::runUntil([] { return !uitest::findAnywhere("preferences-dialog"); });
  }
  uitest::closeWindow(window);
  uitest::runUntilIdle();
  fs::remove_all(dir);
  return r;
}

// Japanese and German are written as PNGs; every language is checked.
TEST(MainWindowScreenshots, EveryLanguageShowsItsTextsWhole) {
  uitest::initGtk();
  const std::vector<std::string> panels = {"rail-devices", "rail-monitor", "rail-keyboard",
                                           "rail-sender", "rail-routing"};
  const Rendering english = render("en", panels, false);
  ASSERT_FALSE(english.labels.empty());
  for (const auto& locale : supportedLocales()) {
    const std::string& language = locale.languageCode;
    if (language == "en") continue;
    SCOPED_TRACE(language);
    const bool pngs = language == "ja" || language == "de";
    const Rendering shown = render(language, panels, pngs);
    const auto& set = lookupAppLocalizations(locale);
    // The window really is in that language.
    bool railInLanguage = false;
    for (const auto& [path, label] : shown.labels) railInLanguage |= label.text == set.navDevices();
    EXPECT_TRUE(railInLanguage) << "no label reads " << set.navDevices();
    for (const auto& [path, label] : shown.labels) {
      EXPECT_EQ(label.unknownGlyphs, 0) << "missing glyphs in \"" << label.text << "\" at " << path;
      auto en = english.labels.find(path);
      if (label.cut && en != english.labels.end() && !en->second.cut)
        ADD_FAILURE() << "\"" << label.text << "\" is cut where the English \"" << en->second.text
                      << "\" fits (" << path << ")";
    }
    for (const auto& png : shown.pngs) {
      EXPECT_TRUE(fs::exists(png)) << png;
      EXPECT_GT(fs::file_size(png), 1000u) << png;
    }
    EXPECT_TRUE(shown.dialogShown);
    const std::size_t expectedPngs = pngs ? panels.size() + 4 : 0;
    EXPECT_EQ(shown.pngs.size(), expectedPngs);
  }
}

}  // namespace
}  // namespace qvr::ui
