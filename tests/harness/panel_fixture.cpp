/*
 * Hosts one panel in a test window, with fake services around it and real preferences in a scratch
 * directory. The context is put together first, creating the controllers, root box and action host
 * on first use; the factory then builds the panel from it. Panels can be destroyed and rebuilt
 * while the root box, window and controllers stay. Teardown runs from the panel down to the
 * directory.
 */
#include "tests/harness/panel_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "app/l10n/l10n.h"
#include "app/theme/theme.h"
#include "tests/harness/uitest.h"

namespace qvr::uitest {

using namespace qvr::ui;

class PanelFixture::Host : public ActionHost {
 public:
  explicit Host(WindowActions& actions) : actions_(actions) {}
  void install(const std::string& prefix, Glib::RefPtr<Gio::SimpleActionGroup> group,
               std::vector<ActionAccels> accels) override {
    prefixes.push_back(prefix);
    actions_.install(prefix, std::move(group), std::move(accels));
  }
  bool activate(const std::string& name) override { return actions_.activate(name); }
  // Clearing the list lets the next panel start with no prefixes of the old one.
  void uninstallAll() {
    for (const auto& p : prefixes) actions_.uninstall(p);
    prefixes.clear();
  }
  std::vector<std::string> prefixes;

 private:
  WindowActions& actions_;
};

PanelFixture::PanelFixture() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qvr-panel-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch directory");
  dir_ = pattern;
  prefs.language = "en";
  prefs.autoConnectInputs = false;
}

PanelFixture::~PanelFixture() {
  // The panel goes first because it was built on everything below. The host follows, since it
  // holds a reference to the WindowActions, and the two controllers go before the preferences they
  // were given.
  destroyPanel();
  host_.reset();
  actions_.reset();
  if (window_) closeWindow(*window_);
  savedRoutes_.reset();
  virtualSource_.reset();
  preferences_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

PreferencesController& PanelFixture::preferences() {
  // `prefs` is handed over on the first call only, which context() also makes.
  if (!preferences_)
    preferences_ = std::make_unique<PreferencesController>(
        prefs, JsonFilePreferencesStore(dir_ / "prefs.json"));
  return *preferences_;
}

VirtualSourceController& PanelFixture::virtualSource() {
  // The client is chosen once, here: an `engine` set after this call reaches later contexts but
  // not this controller.
  if (!virtualSource_)
    virtualSource_ = std::make_unique<VirtualSourceController>(
        engine ? *engine : static_cast<MIDIClient&>(client), preferences());
  return *virtualSource_;
}

SavedRoutesController& PanelFixture::savedRoutes() {
  if (!savedRoutes_)
    savedRoutes_ = std::make_unique<SavedRoutesController>(
        engine ? *engine : static_cast<MIDIClient&>(client), preferences());
  return *savedRoutes_;
}

PanelContext PanelFixture::context() {
  // Runs once, so a rebuilt panel gets the same root box and actions. GTK has to be initialised
  // before the box is created.
  if (!actions_) {
    initGtk();
    root_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    root_->set_name("panel-fixture");
    actions_ = std::make_unique<WindowActions>(*root_);
    host_ = std::make_unique<Host>(*actions_);
  }
  ui::MIDIClient& midi = engine ? *engine : client;
  // The lambdas read the fixture's fields when called, so a test can change `access` or `shown`
  // while the panel is up.
  return PanelContext{
      midi,         preferences(), ticker,   virtualSource(), savedRoutes(),
      windows,      files,         urls,     [this] { return access; },
      *host_,       [this] { ++reveals; },   [this] { return shown; },
      memory,       inputConnections, timeline,
  };
}

Gtk::Window& PanelFixture::mount(const PanelFactory& factory, int width, int height) {
  PanelContext ctx = context();
  applyTheme(false, 1.0);
  LocalizationScope scope(lookupAppLocalizations(resolveLocale(prefs.language)));
  panel_ = Gtk::manage(factory(ctx));
  root_->pack_start(*panel_, Gtk::PACK_EXPAND_WIDGET);
  provideLocalizations(*root_, lookupAppLocalizations(resolveLocale(prefs.language)));
  panel_->show();
  window_ = &window(root_, width, height);
  return *window_;
}

Gtk::Widget& PanelFixture::rebuild(const PanelFactory& factory) {
  // Does nothing if the test has already destroyed the panel.
  destroyPanel();
  PanelContext ctx = context();
  LocalizationScope scope(lookupAppLocalizations(resolveLocale(prefs.language)));
  panel_ = Gtk::manage(factory(ctx));
  root_->pack_start(*panel_, Gtk::PACK_EXPAND_WIDGET);
  panel_->show();
  runUntilIdle();
  return *panel_;
}

void PanelFixture::destroyPanel() {
  // A panel is set only after context() has run, so past this check host_ and root_ exist.
  if (!panel_) return;
  host_->uninstallAll();
  root_->remove(*panel_);
  delete panel_;
  panel_ = nullptr;
  runUntilIdle();
}

}  // namespace qvr::uitest
