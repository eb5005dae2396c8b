/*
 * Builds a page that identifies the application, carries a promotion card and lists licences, with
 * the constructor doing the layout in one pass from top to bottom. The two link buttons start
 * openLink, a coroutine that waits for the launcher and turns a failure into a message over the
 * tab. The component list is made once per process from version macros of the build, and the
 * constructor reads it to make one row per entry. The tab keeps its own copy of the texts, so
 * openLink can still word a failure long after construction.
 */
#include "app/features/preferences/about_tab.h"

#include <memory>

#include "app/core/support_report.h"
#include "app/features/preferences/prefs_controls.h"
#include "app/theme/icon.h"
#include "app/features/promo/promo.h"
#include "app/theme/assets.h"
#include "app/widgets/form_group.h"
#include "app/widgets/layout.h"
#include "app/widgets/toast_overlay.h"

#ifndef QVR_RIGHTS_NOTICE
#error "QVR_RIGHTS_NOTICE must be set by the build"
#endif

namespace qvr::ui {

namespace {

// A version from the build; empty when the build could not tell.
std::optional<std::string> buildVersion(const char* version) {
  // The null test must come before the dereference. Null and "" both become nullopt, which lets
  // the row show the bare name instead of a name with a trailing blank.
  if (!version || !*version) return std::nullopt;
  return std::string(version);
}

}  // namespace

// The macro has to expand to something a std::string can be made from, such as a string literal. A
// build that leaves it undefined already stops at the #error above.
std::string rightsNotice() {
  return QVR_RIGHTS_NOTICE;
}

// The list is a function-local static, so it is built on the first call and lives until the
// program exits. Callers may therefore keep the returned reference. The order of the entries is
// the order of the rows in the tab.
const std::vector<License>& openSourceLicenses() {
  static const std::vector<License> list = {
      {"GTK", "LGPL-2.1-or-later", buildVersion(QVR_VERSION_GTK), "https://www.gtk.org/",
       "Toolkit of the windows, widgets and dialogs"},
      {"gtkmm", "LGPL-2.1-or-later", buildVersion(QVR_VERSION_GTKMM), "https://www.gtkmm.org/",
       "C++ interface of GTK"},
      {"GLib", "LGPL-2.1-or-later", buildVersion(QVR_VERSION_GLIB),
       "https://gitlab.gnome.org/GNOME/glib", "Main loop, settings and desktop integration"},
      {"glibmm", "LGPL-2.1-or-later", buildVersion(QVR_VERSION_GLIBMM), "https://www.gtkmm.org/",
       "C++ interface of GLib"},
      {"libsigc++", "LGPL-3.0-or-later", buildVersion(QVR_VERSION_SIGCPP),
       "https://libsigcplusplus.github.io/libsigcplusplus/", "Type-safe callbacks"},
      {"cairo", "LGPL-2.1-only OR MPL-1.1", buildVersion(QVR_VERSION_CAIRO),
       "https://www.cairographics.org/", "2D drawing of meters, keys and icons"},
      {"Pango", "LGPL-2.0-or-later", buildVersion(QVR_VERSION_PANGO), "https://pango.gnome.org/",
       "Text layout"},
      {"libasound", "LGPL-2.1-or-later", buildVersion(QVR_VERSION_ALSA),
       "https://www.alsa-project.org/", "ALSA sequencer: MIDI ports and traffic"},
      {"nlohmann-json", "MIT", buildVersion(QVR_VERSION_JSON), "https://json.nlohmann.me/",
       "JSON of the settings and capture files"},
      {"{fmt}", "MIT", buildVersion(QVR_VERSION_FMT), "https://fmt.dev/", "Text formatting"},
  };
  return list;
}

// The order of the add calls is the order on the page. Widgets made with Gtk::manage are owned by
// the container they are packed into, so nothing here is deleted by hand.
AboutTab::AboutTab(UrlLauncher& urlLauncher, const AppLocalizations& texts)
    : urlLauncher_(urlLauncher), texts_(texts) {
  set_name("prefs-about");
  const AppLocalizations& t = texts_;

  // Identity: icon, name, version, tagline, links.
  auto* identity = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  bindMargins(*identity, 12, 12, 12, 12);
  auto* head = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*head, 12);
  // The unique_ptr holds the image until it is known whether it loaded. On success release() hands
  // it over to the container; otherwise it never joins the page and is deleted when the
  // constructor returns.
  auto image = std::make_unique<RoundedImage>(assetPath("promo/midi_velmora.png"), 48, 10);
  if (image->loaded()) {
    image->set_name("about-icon");
    // Pinned to the top, so the icon stays beside the name when the text column grows taller than
    // 48.
    image->set_valign(Gtk::ALIGN_START);
    head->pack_start(*Gtk::manage(image.release()), Gtk::PACK_SHRINK);
  } else {
    // No image: a music note stands in, in a 48 box so the text does not move.
    fallbackIcon_ = true;
    auto* note = Gtk::manage(new Icon("music-note", 40));
    note->set_name("about-icon-fallback");
    auto* holder = Gtk::manage(new Gtk::Box());
    bindSize(*holder, 48, 48);
    holder->set_valign(Gtk::ALIGN_START);
    holder->pack_start(*note, Gtk::PACK_EXPAND_WIDGET);
    head->pack_start(*holder, Gtk::PACK_SHRINK);
  }
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  column->set_valign(Gtk::ALIGN_CENTER);
  auto* name = makeLabel(std::string(kAppName), TextStyle::titleLarge);
  name->set_name("about-name");
  column->pack_start(*name, Gtk::PACK_SHRINK);
  auto* version = makeLabel(t.aboutVersion(std::string(kAppVersion)), TextStyle::bodySmall);
  version->set_name("about-version");
  column->pack_start(*version, Gtk::PACK_SHRINK);
  column->pack_start(*makeGap(4), Gtk::PACK_SHRINK);
  auto* tagline = makeLabel(t.aboutTagline(), TextStyle::bodyMedium, true);
  tagline->set_name("about-tagline");
  column->pack_start(*tagline, Gtk::PACK_SHRINK);
  head->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  identity->pack_start(*head, Gtk::PACK_SHRINK);
  identity->pack_start(*makeGap(8), Gtk::PACK_SHRINK);

  auto* links = Gtk::manage(new WrapRow(4));
  auto* website = makeIconButton("about-website", "globe", t.aboutWebsite(),
                                 std::string(makerUrl()), "qvr-text");
  auto* privacy = makeIconButton("about-privacy", "privacy", t.aboutPrivacy(),
                                 std::string(privacyUrl()), "qvr-text");
  // The click handler cannot wait, so the task is detached and openLink reports failures itself.
  // The address is copied into a string that the coroutine owns, because it is needed after the
  // handler has returned.
  website->signal_clicked().connect([this] { detach(openLink(std::string(makerUrl()))); });
  privacy->signal_clicked().connect([this] { detach(openLink(std::string(privacyUrl()))); });
  links->addChild(*website);
  links->addChild(*privacy);
  identity->pack_start(*links, Gtk::PACK_SHRINK);
  add(new FormGroup({}, nullptr, {identity}));

  // The promotion card, 12 below.
  add(makeGap(12));
  // The card gets a pointer to the launcher instead of this tab, so its callback needs nothing
  // from the tab; the launcher must outlive the card. The launcher's task goes back to the card,
  // so a failure here does not pass through openLink.
  auto* promo = Gtk::manage(new PromoCard(
      [launcher = &urlLauncher_](std::string url) { return launcher->openUrl(std::move(url)); }));
  add(promo);

  // Licence notice.
  auto* notice = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  bindMargins(*notice, 12, 10, 12, 10);
  auto* rights = makeLabel(rightsNotice(), TextStyle::labelLarge);
  rights->set_name("about-rights");
  // One line with an ellipsis keeps a long notice from widening the page; what does not fit is cut
  // at the end.
  rights->set_single_line_mode(true);
  rights->set_ellipsize(Pango::ELLIPSIZE_END);
  notice->pack_start(*rights, Gtk::PACK_SHRINK);
  notice->pack_start(*makeGap(2), Gtk::PACK_SHRINK);
  notice->pack_start(*makeLabel(t.aboutLicenseNote(), TextStyle::bodySmall, true),
                     Gtk::PACK_SHRINK);
  add(new FormGroup(t.aboutLicense(), nullptr, {notice}));

  // Open-source components.
  std::vector<Gtk::Widget*> rows;
  // The rows are collected as plain pointers first because FormGroup takes them as one list.
  for (const License& entry : openSourceLicenses()) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    row->get_style_context()->add_class("qvr-form-row");
    bindSpacing(*row, 12);
    // The tooltip carries what the row itself does not show: the description, then the address on
    // a second line.
    row->set_tooltip_text(entry.description + "\n" + entry.url);
    auto* label = makeLabel(entry.version ? entry.name + " " + *entry.version : entry.name,
                            TextStyle::bodyMedium);
    label->set_name("about-license-" + entry.name);
    label->set_valign(Gtk::ALIGN_CENTER);
    // The name takes the free width and is the part that gets shortened. The licence identifier,
    // packed at the other end, keeps its full width, so a long one such as "LGPL-2.1-only OR
    // MPL-1.1" stays readable.
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    auto* id = makeLabel(entry.license, TextStyle::bodySmall);
    id->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    row->pack_end(*id, Gtk::PACK_SHRINK);
    rows.push_back(row);
  }
  add(new FormGroup(t.aboutOpenSource(), nullptr, rows));
  // GTK 3 widgets start hidden, and the dialog's buildTabs calls show() on the page alone. Without
  // this call, a tab built again after a language change would come up empty.
  show_all();
}

// The address is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the caller has gone on.
Task<void> AboutTab::openLink(std::string url) {
  // Taken before the first suspension, while the tab surely exists. The dialog may delete the tab
  // during the wait, by closing or by building its tabs again, and the token is how the code below
  // finds out.
  AliveToken alive = lifetime_.token();
  std::string failure;
  try {
    // A named task: GCC 12 mishandles temporaries inside co_await.
    Task<void> opening = urlLauncher_.openUrl(url);
    co_await std::move(opening);
    co_return;
  } catch (const std::exception& e) {
    // The text is copied because the exception ends with its handler, while the message is shown
    // after it.
    failure = e.what();
  }
  // This test must stay ahead of the message, which uses both the widget and texts_; neither
  // exists any more once the tab is gone.
  if (!alive) co_return;
  // Shown when a message area surrounds the tab; otherwise the launcher's
  // log line is all that remains.
  ToastOverlay::showFor(*this, texts_.aboutLinkFailed(failure));
}

}  // namespace qvr::ui
