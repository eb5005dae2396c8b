// Finding the message set from real GTK widgets.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/l10n/l10n.h"

namespace qvr::ui {
namespace {

const AppLocalizations& set(const char* code) {
  // The reference outlives the Locale built here, and the tests hand it on to
  // provideLocalizations.
  return lookupAppLocalizations(Locale{code});
}

class WidgetLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check returns false without a display, where gtk_init would end the whole process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)";
    // GTK was started through its C function, so gtkmm's own type registration has to be done by
    // hand before the first widget is built.
    Gtk::Main::init_gtkmm_internals();
  }
};

TEST_F(WidgetLookupTest, WidgetsInsideAProvidedTreeFindItsSet) {
  Gtk::Window window;
  Gtk::Box outer, inner;
  Gtk::Label label("x"), innerLabel("y");
  window.add(outer);
  outer.pack_start(label);
  outer.pack_start(inner);
  inner.pack_start(innerLabel);

  EXPECT_EQ(l10n(label).localeName(), "en") << "nothing provided yet";
  provideLocalizations(window, set("ja"));
  EXPECT_EQ(l10n(label).localeName(), "ja");
  EXPECT_EQ(l10n(window).localeName(), "ja");
  EXPECT_EQ(l10n(label).navDevices(), AppLocalizationsJa().navDevices());

  // A nearer provider wins; providing again replaces.
  provideLocalizations(inner, set("ko"));
  // The search goes upwards from the widget and stops at the first provider, so inner hides the
  // window's set for innerLabel but not for label.
  EXPECT_EQ(l10n(innerLabel).localeName(), "ko");
  EXPECT_EQ(l10n(label).localeName(), "ja");
  provideLocalizations(window, set("sv"));
  EXPECT_EQ(l10n(label).localeName(), "sv");

  // A widget taken out of the tree no longer sees it.
  outer.remove(label);
  EXPECT_EQ(l10n(label).localeName(), "en");
}

TEST_F(WidgetLookupTest, DialogsPopoversAndMenusFollowTheirOwner) {
  Gtk::Window window;
  Gtk::Button button("b");
  window.add(button);
  provideLocalizations(window, set("fr"));

  Gtk::Dialog dialog;
  // A dialog is a toplevel of its own, so the way up through its parents ends there. The transient
  // link leads on to the owner.
  dialog.set_transient_for(window);
  Gtk::Label inDialog("d");
  dialog.get_content_area()->pack_start(inDialog);
  EXPECT_EQ(l10n(inDialog).localeName(), "fr");

  // The popover is tied to the button it points to, and the menu below to the widget it is
  // attached to.
  Gtk::Popover popover(button);
  Gtk::Label inPopover("p");
  popover.add(inPopover);
  EXPECT_EQ(l10n(inPopover).localeName(), "fr");

  Gtk::Menu menu;
  menu.attach_to_widget(button);
  Gtk::MenuItem item("m");
  menu.append(item);
  EXPECT_EQ(l10n(item).localeName(), "fr");
  // Undoes the attachment while menu and button both still exist.
  menu.detach();
}

// Content localized before it is put into its window: the window carries no
// set, yet its dialogs take the content's.
TEST_F(WidgetLookupTest, DialogsOfAWindowWhoseContentWasLocalizedFindTheContentsSet) {
  auto* content = Gtk::manage(new Gtk::Box());
  auto* inner = Gtk::manage(new Gtk::Box());
  content->pack_start(*inner);
  // The set sits two levels below the window, so looking upwards from the dialog is not enough:
  // the search must also go down into the owner's content.
  provideLocalizations(*inner, set("de"));
  Gtk::Window window;
  window.add(*content);

  Gtk::Dialog dialog;
  dialog.set_transient_for(window);
  Gtk::Label inDialog("d");
  dialog.get_content_area()->pack_start(inDialog);
  EXPECT_EQ(l10n(inDialog).localeName(), "de");
  EXPECT_EQ(l10n(window).localeName(), "de");
  // The dialog's own provider still wins.
  provideLocalizations(dialog, set("pt"));
  EXPECT_EQ(l10n(inDialog).localeName(), "pt");

  // Without any provider: English.
  Gtk::Window bare;
  Gtk::Dialog bareDialog;
  bareDialog.set_transient_for(bare);
  EXPECT_EQ(l10n(bareDialog).localeName(), "en");
}

TEST_F(WidgetLookupTest, WidgetsNotYetPlacedUseTheBuildScopeThenEnglish) {
  Gtk::Label loose("l");
  EXPECT_EQ(l10n(loose).localeName(), "en");
  {
    LocalizationScope scope(set("it"));
    EXPECT_EQ(l10n(loose).localeName(), "it");
    Gtk::Window window;
    provideLocalizations(window, set("nl"));
    window.add(loose);
    EXPECT_EQ(l10n(loose).localeName(), "nl") << "a provided tree wins over the scope";
    // Takes the label out before the window is destroyed, so the last check sees it without a
    // parent and without a scope.
    window.remove();
  }
  EXPECT_EQ(l10n(loose).localeName(), "en");
}

}  // namespace
}  // namespace qvr::ui
