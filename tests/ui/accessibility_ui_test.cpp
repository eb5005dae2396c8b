// What screen readers and keyboard-only users meet: the naming rule for
// controls without a text of their own, and keyboard-only walks of the
// settings dialog and the promotion dialog (Tab reaches every control, the
// arrows, Space and Enter work them, Escape closes). Real GTK widgets under
// Xvfb, keys delivered through the window as GTK delivers a user's keys.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/core/app_log.h"
#include "app/core/preferences_controller.h"
#include "app/features/preferences/preferences_dialog.h"
#include "app/features/preferences/tests/dialog_test_support.h"
#include "app/features/promo/promo.h"
#include "app/l10n/l10n.h"
#include "app/theme/accessibility.h"
#include "app/widgets/form_group.h"
#include "app/widgets/form_row.h"
#include "app/widgets/header_action.h"
#include "app/widgets/hover_row.h"
#include "app/widgets/status_line.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

using namespace qvr::ui::testing;
namespace ut = qvr::uitest;

void setUpGtk() {
  ut::initGtk();
  a11y::installAccessibleNames();
  ::setenv("QVR_ASSETS_DIR", QVR_TEST_ASSETS_DIR, 1);
  ut::applyTheme(false, 1.0);
}

std::string nameOf(Gtk::Widget& widget) {
  return a11y::accessibleName(widget);
}

AtkRole roleOf(Gtk::Widget& widget) {
  return atk_object_get_role(gtk_widget_get_accessible(widget.gobj()));
}

std::string describe(Gtk::Widget* w) {
  if (!w) return "(none)";
  return std::string(G_OBJECT_TYPE_NAME(w->gobj())) + " '" + w->get_name() + "' (" + nameOf(*w) +
         ")";
}

// ---- the naming rule

class AccessibleNameTest : public ::testing::Test {
 protected:
  void SetUp() override { setUpGtk(); }
};

TEST_F(AccessibleNameTest, IconOnlyControlsAreNamedAfterTheirTooltipsAndFollowThem) {
  auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL);
  auto* icon = Gtk::manage(new Gtk::Button());
  icon->add(*Gtk::manage(new Icon("gear", 20)));
  icon->set_tooltip_text("Settings (Ctrl+,)");
  auto* labelled = Gtk::manage(new Gtk::Button("Clear"));
  labelled->set_tooltip_text("Clear the event list");
  auto* toggle = Gtk::manage(new Gtk::ToggleButton());
  toggle->add(*Gtk::manage(new Icon("pause", 18)));
  toggle->set_tooltip_text("Freeze the event list");
  auto* named = Gtk::manage(new Gtk::Button());
  named->add(*Gtk::manage(new Icon("close", 18)));
  named->set_tooltip_text("Close");
  a11y::setAccessibleName(*named, "Close details");
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(icon), static_cast<Gtk::Widget*>(labelled),
                         static_cast<Gtk::Widget*>(toggle), static_cast<Gtk::Widget*>(named)})
    box->pack_start(*w, Gtk::PACK_SHRINK);
  box->show_all();
  Gtk::Window& w = ut::window(box, 300, 300);

  ut::runUntilIdle();
  EXPECT_EQ(nameOf(*icon), "Settings (Ctrl+,)");
  EXPECT_EQ(roleOf(*icon), ATK_ROLE_PUSH_BUTTON);
  EXPECT_EQ(nameOf(*labelled), "Clear") << "a label inside names the button, not its tooltip";
  EXPECT_EQ(nameOf(*toggle), "Freeze the event list");
  EXPECT_EQ(roleOf(*toggle), ATK_ROLE_TOGGLE_BUTTON);
  EXPECT_EQ(nameOf(*named), "Close details");

  // A new tooltip (a toggle that now resumes) renames the control; an
  // explicit name stays.
  toggle->set_tooltip_text("Resume the event list");
  named->set_tooltip_text("Something else");
  EXPECT_EQ(nameOf(*toggle), "Resume the event list");
  EXPECT_EQ(nameOf(*named), "Close details");
  ut::closeWindow(w);
}

TEST_F(AccessibleNameTest, ButtonsThatTradeTheirLabelForAnIconKeepAName) {
  // A header action shows only its icon when its header is compact.
  auto* action = new HeaderAction(
      "delete", "Clear", [] {}, "Clear the event list");
  Gtk::Window& w = ut::window(action, 300, 100);
  EXPECT_EQ(nameOf(*action), "Clear");
  action->setCompact(true);
  ut::runUntilIdle();
  EXPECT_EQ(nameOf(*action), "Clear the event list");
  action->setCompact(false);
  ut::runUntilIdle();
  EXPECT_EQ(nameOf(*action), "Clear");
  action->setCompact(true);
  ut::runUntilIdle();
  action->setLabel("Empty");
  action->setCompact(false);
  ut::runUntilIdle();
  EXPECT_EQ(nameOf(*action), "Empty") << "the label's new text";
  ut::closeWindow(w);
}

// A drawn status line has no label inside: screen readers read its text as
// its name, which follows every change of the text.
TEST_F(AccessibleNameTest, ADrawnStatusLineIsReadAsItsText) {
  auto* line = new StatusLine();
  line->set_name("status");
  Gtk::Window& w = ut::window(line, 120, 40);
  EXPECT_EQ(roleOf(*line), ATK_ROLE_STATUSBAR);
  line->setText("received 10 · dropped 0 · notes 2");
  ut::runUntilIdle();
  EXPECT_EQ(nameOf(*line), "received 10 · dropped 0 · notes 2");
  line->setText("Saved: identity.syx");
  line->setAccent(true);
  ut::runUntilIdle();
  EXPECT_EQ(nameOf(*line), "Saved: identity.syx");
  // One line of its font tall, cut short to the width it has.
  EXPECT_GT(line->get_allocated_height(), 0);
  line->setText(std::string(200, 'x'));
  ut::runUntilIdle();
  EXPECT_TRUE(line->ellipsized());
  EXPECT_GT(line->textWidth(), line->get_allocated_width());
  line->setText("ok");
  ut::runUntilIdle();
  EXPECT_FALSE(line->ellipsized());
  ut::closeWindow(w);
}

TEST_F(AccessibleNameTest, FormRowsLabelTheirControls) {
  auto* toggle = new Gtk::Switch();
  auto* slider = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL);
  auto* scale = Gtk::manage(new Gtk::Scale(Gtk::ORIENTATION_HORIZONTAL));
  slider->pack_start(*scale, Gtk::PACK_EXPAND_WIDGET);
  slider->pack_start(*Gtk::manage(new Gtk::Label("100%")), Gtk::PACK_SHRINK);
  auto* group = new FormGroup(
      {}, nullptr,
      {new FormRow("Connect inputs automatically", "Every MIDI input is monitored", toggle),
       new FormRow("UI scale", {}, slider, 150)});
  group->show_all();
  Gtk::Window& w = ut::window(group, 600, 300);
  EXPECT_EQ(nameOf(*toggle), "Connect inputs automatically");
  EXPECT_EQ(nameOf(*scale), "UI scale") << "the slider inside the row's control";
  // The relation screen readers read the label from.
  AtkRelationSet* relations =
      atk_object_ref_relation_set(gtk_widget_get_accessible(GTK_WIDGET(toggle->gobj())));
  EXPECT_TRUE(atk_relation_set_contains(relations, ATK_RELATION_LABELLED_BY));
  g_object_unref(relations);
  ut::closeWindow(w);
}

TEST_F(AccessibleNameTest, ClickableRowsWorkByKeyboardAndAreAnnouncedAsButtons) {
  int taps = 0;
  auto* content = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL);
  content->pack_start(*Gtk::manage(new Gtk::Label("Midi Through Port-0")), Gtk::PACK_SHRINK);
  content->pack_start(*Gtk::manage(new Gtk::Label("14:0")), Gtk::PACK_SHRINK);
  auto* row = Gtk::manage(new HoverRow(content, [&] { ++taps; }));
  auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL);
  auto* before = Gtk::manage(new Gtk::Button("Refresh"));
  box->pack_start(*before, Gtk::PACK_SHRINK);
  box->pack_start(*row, Gtk::PACK_SHRINK);
  box->show_all();
  Gtk::Window& w = ut::window(box, 400, 200);
  EXPECT_EQ(roleOf(*row), ATK_ROLE_PUSH_BUTTON);
  EXPECT_EQ(nameOf(*row), "Midi Through Port-0, 14:0");
  before->grab_focus();
  ut::focusWindow(w);
  ut::pressKey(w, GDK_KEY_Tab);
  ASSERT_EQ(w.get_focus(), row) << "Tab reaches the row, not " << describe(w.get_focus());
  EXPECT_TRUE(row->get_child()->get_style_context()->has_class("qvr-keyboard-focus"));
  ut::pressKey(w, GDK_KEY_Return);
  ut::pressKey(w, GDK_KEY_space);
  ut::pressKey(w, GDK_KEY_KP_Enter);
  EXPECT_EQ(taps, 3);
  ut::pressKey(w, GDK_KEY_Return, GDK_CONTROL_MASK);
  EXPECT_EQ(taps, 3) << "a shortcut with Enter is not a tap";
  ut::pressKey(w, GDK_KEY_Tab);
  EXPECT_FALSE(row->get_child()->get_style_context()->has_class("qvr-keyboard-focus"));
  ut::closeWindow(w);
}

// ---- keyboard-only walks

// Every widget inside `root` that the keyboard should reach: shown,
// sensitive and focusable.
// A container that takes the focus only when nothing inside it does (a
// scrolled page) counts through its content.
void collectFocusable(Gtk::Widget& widget, std::vector<Gtk::Widget*>& out) {
  if (!widget.get_mapped() || !widget.is_sensitive()) return;
  const std::size_t before = out.size();
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) collectFocusable(*child, out);
  }
  if (widget.get_can_focus() && out.size() == before) out.push_back(&widget);
}

// Presses Tab until the focus comes back to where it started; returns the
// widgets it went through, in order.
std::vector<Gtk::Widget*> tabCycle(Gtk::Window& window) {
  std::vector<Gtk::Widget*> seen;
  Gtk::Widget* start = window.get_focus();
  if (start) seen.push_back(start);
  for (int i = 0; i < 200; ++i) {
    ut::pressKey(window, GDK_KEY_Tab);
    Gtk::Widget* now = window.get_focus();
    if (!now || now == start) break;
    if (!start) start = now;
    seen.push_back(now);
  }
  return seen;
}

// Tabs to `target`; false when a whole cycle does not reach it.
bool tabTo(Gtk::Window& window, Gtk::Widget& target) {
  for (int i = 0; i < 200 && window.get_focus() != &target; ++i) ut::pressKey(window, GDK_KEY_Tab);
  return window.get_focus() == &target;
}

// Every focusable control of `root` is in one Tab cycle of `window`, and
// each one that Tab stops at has an accessible name.
void expectTabReachesEverything(Gtk::Window& window, Gtk::Widget& root, const std::string& where) {
  std::vector<Gtk::Widget*> focusable;
  collectFocusable(root, focusable);
  ASSERT_FALSE(focusable.empty()) << where;
  const std::vector<Gtk::Widget*> cycle = tabCycle(window);
  std::string order;
  for (Gtk::Widget* w : cycle) order += "\n  " + describe(w);
  SCOPED_TRACE(where + ": Tab order" + order);
  const std::set<Gtk::Widget*> reached(cycle.begin(), cycle.end());
  for (Gtk::Widget* w : focusable)
    EXPECT_TRUE(reached.count(w)) << where << ": Tab never reaches " << describe(w);
  for (Gtk::Widget* w : cycle) {
    if (dynamic_cast<Gtk::Notebook*>(w)) continue;  // its tabs carry the names
    EXPECT_FALSE(nameOf(*w).empty()) << where << ": nameless " << describe(w);
  }
}

class KeyboardWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setUpGtk();
    log_.init();
    parent_ = &ut::window(new Gtk::Box(), 900, 700);
  }
  void TearDown() override {
    dialog_.reset();
    ut::closeWindow(*parent_);
  }

  PreferencesDialog& openPreferences() {
    store_ = std::make_unique<JsonFilePreferencesStore>(dir_ / "prefs.json", log_);
    store_->save(AppPreferences{});
    prefs_ = std::make_unique<PreferencesController>(AppPreferences{}, *store_, log_);
    dialog_ = std::make_unique<PreferencesDialog>(parent_, *prefs_, urls_, log_);
    detach(dialog_->run());
    EXPECT_TRUE(ut::runUntil([&] { return dialog_->get_mapped(); }));
    ut::runUntilIdle();
    return *dialog_;
  }
  template <class T>
  T& widget(Gtk::Widget& root, const std::string& key) {
    T* w = ut::findAs<T>(root, key);
    if (!w) throw std::runtime_error("no element '" + key + "'");
    return *w;
  }

  ScratchDir dir_;
  AppLog log_{dir_ / "logs"};
  RecordingUrlLauncher urls_;
  Gtk::Window* parent_ = nullptr;
  std::unique_ptr<JsonFilePreferencesStore> store_;
  std::unique_ptr<PreferencesController> prefs_;
  std::unique_ptr<PreferencesDialog> dialog_;
};

TEST_F(KeyboardWalkTest, SettingsDialogByKeyboardAlone) {
  PreferencesDialog& dialog = openPreferences();
  ut::focusWindow(dialog);
  Gtk::Notebook& tabs = dialog.tabs();

  // Every tab: the arrows on the tab strip choose it, Tab reaches every
  // control on it.
  for (int page = 0; page < tabs.get_n_pages(); ++page) {
    SCOPED_TRACE("tab " + std::to_string(page));
    ASSERT_TRUE(tabTo(dialog, tabs)) << "Tab reaches the tab strip";
    for (int i = tabs.get_current_page(); i < page; ++i) ut::pressKey(dialog, GDK_KEY_Right);
    ASSERT_EQ(tabs.get_current_page(), page);
    ut::runUntilIdle();
    expectTabReachesEverything(dialog, *tabs.get_nth_page(page), "tab " + std::to_string(page));
  }

  // Working the General tab: Space on a theme segment, the arrows on the
  // scale slider, Enter on the language drop-down and in its menu.
  ASSERT_TRUE(tabTo(dialog, tabs));
  ut::pressKey(dialog, GDK_KEY_Home);
  ASSERT_EQ(tabs.get_current_page(), PreferencesDialog::general);
  auto& dark = widget<Gtk::Widget>(dialog, "theme-mode-dark");
  ASSERT_TRUE(tabTo(dialog, dark));
  ut::pressKey(dialog, GDK_KEY_space);
  EXPECT_TRUE(ut::runUntil([&] { return store_->load().themeMode == ThemeModePref::dark; }));

  auto& scale = widget<Gtk::Scale>(dialog, "ui-scale");
  ASSERT_TRUE(tabTo(dialog, scale));
  ut::pressKey(dialog, GDK_KEY_Right);
  EXPECT_TRUE(ut::runUntil([&] { return store_->load().uiScale > 1.0; }));

  auto& language = widget<DropDown>(dialog, "language");
  ASSERT_TRUE(tabTo(dialog, language));
  ut::pressKey(dialog, GDK_KEY_Return);
  Gtk::Menu* menu = language.get_popup();
  ASSERT_TRUE(ut::runUntil([&] { return menu->get_mapped(); })) << "Enter opens the menu";
  // The items: System language, English, Deutsch, … ; Down to Deutsch.
  Gtk::MenuItem& german = widget<Gtk::MenuItem>(*menu, "language-de");
  for (const char* item : {"language-system", "language-en", "language-de"})
    EXPECT_FALSE(nameOf(widget<Gtk::MenuItem>(*menu, item)).empty()) << item;
  for (int i = 0; i < 12 && menu->get_selected_item() != &german; ++i)
    ut::pressKey(*menu, GDK_KEY_Down);
  ASSERT_EQ(menu->get_selected_item(), &german) << "Down reaches Deutsch";
  ut::pressKey(*menu, GDK_KEY_Return);
  EXPECT_TRUE(ut::runUntil([&] { return !menu->get_mapped(); }));
  EXPECT_TRUE(ut::runUntil([&] { return store_->load().language == "de"; }))
      << "stored: '" << store_->load().language << "'";

  // Escape closes the dialog.
  ut::pressKey(dialog, GDK_KEY_Escape);
  EXPECT_TRUE(ut::runUntil([&] { return dialog.closed() && !dialog.get_visible(); }));
}

TEST_F(KeyboardWalkTest, PromotionDialogByKeyboardAlone) {
  std::vector<std::string> opened;
  bool closed = false;
  auto run = [&]() -> Task<void> {
    co_await showPromoDialog(parent_, [&](std::string url) -> Task<void> {
      opened.push_back(url);
      co_return;
    });
    closed = true;
  };
  detach(run());
  ASSERT_TRUE(ut::runUntil([] { return static_cast<bool>(ut::findAnywhere("cvl-promo-dialog")); }));
  auto* dialog = dynamic_cast<Gtk::Dialog*>(ut::findAnywhere("cvl-promo-dialog").widget);
  ASSERT_NE(dialog, nullptr);
  ut::focusWindow(*dialog);

  expectTabReachesEverything(*dialog, *dialog, "promotion dialog");
  auto& website = widget<Gtk::Button>(*dialog, "cvl-website");
  auto& store = widget<Gtk::Button>(*dialog, "cvl-appstore");
  ASSERT_TRUE(tabTo(*dialog, website));
  ut::pressKey(*dialog, GDK_KEY_Return);
  ASSERT_TRUE(tabTo(*dialog, store));
  ut::pressKey(*dialog, GDK_KEY_space);
  EXPECT_TRUE(ut::runUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (std::vector<std::string>{promoWebsiteUrl(), promoAppStoreUrl()}));
  EXPECT_FALSE(closed);

  ut::pressKey(*dialog, GDK_KEY_Escape);
  EXPECT_TRUE(ut::runUntil([&] { return closed; })) << "Escape closes the dialog";
  EXPECT_TRUE(ut::runUntil([] { return !ut::findAnywhere("cvl-promo-dialog"); }));

  // The close button by keyboard as well.
  closed = false;
  detach(run());
  ASSERT_TRUE(ut::runUntil([] { return static_cast<bool>(ut::findAnywhere("cvl-promo-dialog")); }));
  dialog = dynamic_cast<Gtk::Dialog*>(ut::findAnywhere("cvl-promo-dialog").widget);
  ut::focusWindow(*dialog);
  ASSERT_TRUE(tabTo(*dialog, widget<Gtk::Button>(*dialog, "cvl-promo-close")));
  ut::pressKey(*dialog, GDK_KEY_Return);
  EXPECT_TRUE(ut::runUntil([&] { return closed; }));
}

}  // namespace
}  // namespace qvr::ui
