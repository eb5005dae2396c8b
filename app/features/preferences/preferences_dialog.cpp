/*
 * Builds the modal settings window, sizes it to its monitor and lets a coroutine wait until it is
 * closed. The constructor lays out the notebook above the button row, then buildTabs() fills the
 * notebook with four pages in the current language. A preference change schedules an idle check
 * that builds the pages again only if the locale differs from `builtLocale_`. The button and
 * dialog responses both lead to close(), which completes `closed_` and so ends the task returned
 * by run().
 */
#include "app/features/preferences/preferences_dialog.h"

#include <algorithm>
#include <memory>

#include "app/features/panel_host.h"
#include "app/l10n/l10n.h"

namespace qvr::ui {

PreferencesDialog::PreferencesDialog(Gtk::Window* parent, PreferencesController& preferences,
                                     UrlLauncher& urlLauncher, AppLog& log,
                                     SupportConfig supportConfig)
    : preferences_(preferences),
      urlLauncher_(urlLauncher),
      log_(log),
      supportConfig_(std::move(supportConfig)) {
  set_name("preferences-dialog");
  set_modal(true);
  if (parent) set_transient_for(*parent);
  set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
  set_skip_taskbar_hint(true);
  get_style_context()->add_class("qvr-preferences-dialog");

  // The dialog's own button row replaces the action area.
  Gtk::Box* content = get_content_area();
  content->set_border_width(0);
  content->set_spacing(0);
  for (Gtk::Widget* child : content->get_children()) {
    if (dynamic_cast<Gtk::ButtonBox*>(child)) {
      child->hide();
      // Without this flag a later show_all() on an ancestor would bring the hidden button row
      // back.
      child->set_no_show_all(true);
    }
  }

  tabs_.set_name("prefs-tabs");
  tabs_.set_show_border(false);
  tabs_.set_scrollable(false);
  tabs_.set_vexpand(true);
  column_.pack_start(tabs_, Gtk::PACK_EXPAND_WIDGET);
  column_.pack_start(divider_, Gtk::PACK_SHRINK);

  close_.set_name("prefs-close");
  close_.get_style_context()->add_class("qvr-filled");
  close_.signal_clicked().connect(sigc::mem_fun(*this, &PreferencesDialog::close));
  buttonRow_.pack_end(close_, Gtk::PACK_SHRINK);
  bindMargins(buttonRow_, 16, 16, 16, 16);
  column_.pack_start(buttonRow_, Gtk::PACK_SHRINK);

  overlay_.add(column_);
  content->pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);

  buildTabs();
  overlay_.show_all();

  // GTK also emits a response for Escape and for the window's own close button, so those paths
  // complete `closed_` as well and run() does not stay suspended.
  signal_response().connect([this](int) { close(); });
  lifetime_.connect(preferences_.signalChanged(), [this] { onPreferencesChanged(); });
  onThemeChanged(*this, [this] { fitToScreen(); });
}

// Ending the lifetime comes first, before the members its callbacks use go away. Completing
// `closed_` then releases a run() still waiting when the dialog is destroyed without close().
PreferencesDialog::~PreferencesDialog() {
  lifetime_.end();
  closed_.complete();
}

const AppLocalizations& PreferencesDialog::texts() const {
  return l10n(*this);
}

void PreferencesDialog::buildTabs() {
  const AppLocalizations& t = texts();
  // The promotion card takes its texts from the scope while it is built.
  LocalizationScope scope(t);
  // Remembered for the idle check in onPreferencesChanged(), which compares it with the locale
  // then in force.
  builtLocale_ = std::string(t.localeName());
  set_title(t.prefsTitle());
  close_.set_label(t.prefsOk());
  close_.set_tooltip_text(t.prefsCloseTooltip());

  // Read before the pages go, so that a language change leaves the user on the same tab. An empty
  // notebook reports -1, which becomes 0 on the first build.
  const int page = std::max(tabs_.get_current_page(), 0);
  while (tabs_.get_n_pages() > 0) {
    // Container::remove keeps the C++ page alive for the delete.
    Gtk::Widget* child = tabs_.get_nth_page(0);
    tabs_.remove(*child);
    delete child;
  }
  // These pointers are replaced on every build. A reference obtained from generalTab() or its
  // siblings is therefore dangling after a language change and must be fetched again.
  general_ = new GeneralTab(preferences_, t);
  monitor_ = new MonitorTab(preferences_, t);
  support_ = new SupportTab(preferences_, urlLauncher_, supportConfig_, log_, t);
  about_ = new AboutTab(urlLauncher_, t);
  // The order must match the Tab enum, because showTab() passes the enum value straight on as a
  // page index: `support` is 2 and has to be the third entry.
  const std::pair<Gtk::Widget*, std::pair<const char*, std::string>> pages[] = {
      {general_, {"tab-general", t.prefsTabGeneral()}},
      {monitor_, {"tab-monitor", t.prefsTabMonitor()}},
      {support_, {"tab-support", t.prefsTabSupport()}},
      {about_, {"tab-about", t.prefsTabAbout()}},
  };
  for (const auto& [widget, tab] : pages) {
    auto* label = Gtk::manage(new Gtk::Label(tab.second));
    label->set_name(tab.first);
    tabs_.append_page(*Gtk::manage(widget), *label);
    // Pages are shown here because the constructor's show_all() does not run again on a rebuild.
    // GtkNotebook also refuses to switch to a page whose child is hidden, so this has to precede
    // set_current_page().
    widget->show();
    label->show();
  }
  tabs_.set_current_page(page);
}

void PreferencesDialog::onPreferencesChanged() {
  // Each tab follows the change itself. A new language needs new texts:
  // the tabs are built again once every listener (the application root,
  // which chooses the language) has seen the change, and never from inside
  // the handler of the control that made it.
  if (languageCheck_.connected()) return;
  // Changes that arrive while the check is pending share it; it looks up the locale only when it
  // runs, so it sees the latest one.
  languageCheck_ = lifetime_.idle([this] {
    if (std::string(texts().localeName()) != builtLocale_) buildTabs();
  });
}

void PreferencesDialog::fitToScreen() {
  // 640 × 620 at the UI scale, never larger than the screen's work area.
  auto& theme = Theme::get();
  int width = theme.px(kMaxWidth), height = theme.px(kMaxHeight);
  if (auto screen = get_screen()) {
    auto display = screen->get_display();
    Glib::RefPtr<Gdk::Monitor> monitor;
    // The parent's monitor is preferred so that the limit fits the screen the dialog opens on. A
    // parent not yet realized has no GDK window, and a display may have no primary monitor, hence
    // the two fallbacks.
    if (auto* parent = get_transient_for(); parent && parent->get_window())
      monitor = display->get_monitor_at_window(parent->get_window());
    if (!monitor) monitor = display->get_primary_monitor();
    if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
    if (monitor) {
      Gdk::Rectangle area;
      monitor->get_workarea(area);
      // An empty work area is ignored, as taking the minimum with 0 would collapse the window.
      // With a wanted height of 620 and a work area 600 high, the result is 600.
      if (area.get_width() > 0) width = std::min(width, area.get_width());
      if (area.get_height() > 0) height = std::min(height, area.get_height());
    }
  }
  Gdk::Geometry geometry{};
  geometry.max_width = width;
  geometry.max_height = height;
  set_geometry_hints(*this, geometry, Gdk::HINT_MAX_SIZE);
  // The default size counts only until the window is first shown; resize() is what changes one
  // already open when the theme changes.
  set_default_size(width, height);
  resize(width, height);
}

Task<void> PreferencesDialog::run() {
  show();
  present();
  Task<void> closing = closed_.task();
  co_await std::move(closing);
}

// Several paths can lead here, so a second call returns at once. Completing comes last because it
// releases the caller of run(), which may then destroy the dialog.
void PreferencesDialog::close() {
  if (closed_.completed()) return;
  hide();
  closed_.complete();
}

Task<void> showPreferencesDialog(Gtk::Window& parent, PreferencesController& preferences,
                                 UrlLauncher& urlLauncher, SupportConfig supportConfig) {
  // The coroutine owns the dialog, which lives until run() has finished. `preferences` and
  // `urlLauncher` are held by reference and must outlive the returned task.
  auto dialog = std::make_unique<PreferencesDialog>(&parent, preferences, urlLauncher,
                                                    AppLog::instance(), std::move(supportConfig));
  Task<void> running = dialog->run();
  co_await std::move(running);
}

}  // namespace qvr::ui
