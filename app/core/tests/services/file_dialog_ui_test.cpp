// The real file choosers under X (GTK's own dialog, no portal): each is
// titled by what it does, and a cancel is no result.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/core/app_log.h"
#include "app/core/desktop_services.h"

namespace qvr::ui {
namespace {

// The file chooser dialog open now, if any.
GtkWidget* openChooser() {
  // The caller owns the list but not the widgets in it, so only the list is freed and the returned
  // pointer is borrowed from GTK. With several choosers open the last one in the list would win.
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// Runs the main loop by hand until a chooser shows, cancels it and runs on until the task ends.
// Both waits share one ten-second limit, and the title is returned even if the second wait runs
// out, so callers must check done() before result().
template <class T>
std::string titleAndCancel(Task<T>& task) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  GtkWidget* dialog = nullptr;
  // FALSE keeps the iteration from blocking, so the time limit is looked at on every turn.
  while (!(dialog = openChooser()) && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  if (!dialog) return "(no dialog)";
  // Copied before the response, which may destroy the dialog and its title with it.
  const std::string title = gtk_window_get_title(GTK_WINDOW(dialog));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  while (!task.done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  return title;
}

TEST(FileDialogUiTest, EachChooserIsTitledByWhatItDoes) {
  ::setenv("GTK_USE_PORTAL", "0", 1);
  // gtkmm's type tables must be ready before the first Gtk::Window is made, since no Gtk::Main
  // object sets them up here.
  Gtk::Main::init_gtkmm_internals();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Gtk::Window parent;
  RealFileDialogService files(&parent, AppLog::instance());

  Task<std::optional<ChosenFile>> open = files.chooseOpen({"midilog"}, "Open capture");
  EXPECT_EQ(titleAndCancel(open), "Open capture");
  ASSERT_TRUE(open.done());
  EXPECT_EQ(open.result(), std::nullopt);

  // The first chooser's task is finished by now, so the search for an open dialog cannot pick up
  // the old one.
  Task<std::optional<std::string>> text = files.saveText("x", "midilog", "a.midilog", "Save capture");
  EXPECT_EQ(titleAndCancel(text), "Save capture");
  ASSERT_TRUE(text.done());
  EXPECT_EQ(text.result(), std::nullopt);

  Task<std::optional<std::string>> bytes = files.saveBytes({0xF0, 0xF7}, "syx", "a.syx", "Save SysEx");
  EXPECT_EQ(titleAndCancel(bytes), "Save SysEx");
  ASSERT_TRUE(bytes.done());
  EXPECT_EQ(bytes.result(), std::nullopt);
}

}  // namespace
}  // namespace qvr::ui
