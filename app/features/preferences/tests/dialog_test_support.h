// What the preferences dialog tests share: a scratch directory, a URL
// launcher that records the links it is asked to open, widget lookup by
// element key, main-loop pumping and PNG capture.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/async.h"
#include "app/core/desktop_services.h"

namespace qvr::ui::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvr_prefs_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records every link; fails with `failure` when it is set, as a desktop
// without a handler does.
class RecordingUrlLauncher final : public UrlLauncher {
 public:
  std::vector<std::string> opened;
  std::string failure;

  Task<void> openUrl(std::string url) override {
    opened.push_back(url);
    // Completes from the main loop, as the desktop's answer does.
    co_await yieldToMainLoop();
    if (!failure.empty()) throw UrlLaunchError(failure);
  }
};

// Runs the main loop until `done` holds or `timeout` has passed; returns
// whether it holds.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) break;
    g_usleep(2000);
  }
  return true;
}

// Lets pending events, idle handlers and redraws run.
inline void settle(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
}

namespace detail {
inline void collect(GtkWidget* widget, const std::string& key, std::vector<GtkWidget*>& out) {
  if (key == gtk_widget_get_name(widget)) out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    // Internal children too: a notebook's tab labels, a menu button's menu.
    std::pair<const std::string*, std::vector<GtkWidget*>*> args{&key, &out};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* args = static_cast<std::pair<const std::string*, std::vector<GtkWidget*>*>*>(data);
          collect(child, *args->first, *args->second);
        },
        &args);
  }
  if (GTK_IS_MENU_BUTTON(widget)) {
    if (GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(widget)))
      collect(GTK_WIDGET(menu), key, out);
  }
}
}  // namespace detail

// Every widget inside `root` (itself included) whose element key is `key`.
inline std::vector<Gtk::Widget*> findAll(Gtk::Widget& root, const std::string& key) {
  std::vector<GtkWidget*> raw;
  detail::collect(root.gobj(), key, raw);
  std::vector<Gtk::Widget*> out;
  for (GtkWidget* w : raw) out.push_back(Glib::wrap(w));
  return out;
}

// The one widget with that key, as T; nullptr when there is none.
template <class T = Gtk::Widget>
T* find(Gtk::Widget& root, const std::string& key) {
  auto all = findAll(root, key);
  return all.empty() ? nullptr : dynamic_cast<T*>(all.front());
}

// Whether a widget and all its ancestors are visible and mapped.
inline bool shown(Gtk::Widget* widget) {
  return widget && widget->get_visible() && widget->get_mapped();
}

// Draws a realized widget (a window) into a PNG file.
inline void writePng(Gtk::Widget& widget, const std::filesystem::path& path) {
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  widget.draw(cr);
  surface->flush();
  std::filesystem::create_directories(path.parent_path());
  surface->write_to_png(path.string());
}

}  // namespace qvr::ui::testing
