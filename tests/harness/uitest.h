// The interface test harness: real GTK widgets under Xvfb.
//
//   auto& w = uitest::window(new MyPanel(...), 900, 600);   // shown, laid out
//   uitest::press(w, "monitor-clear");                      // by element key
//   uitest::runUntil([&] { return uitest::textOf(w, "status") == "…"; });
//   uitest::writePng(w, "monitor_default");                 // artefact PNG
//
// Elements are found by element key: a widget's name, or a key → area that a
// custom-drawn widget publishes (KeyedAreaProvider). Searches cover the given
// root and, with the *Anywhere functions, every open window (dialogs).
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/theme/element_keys.h"

namespace qvr::uitest {

using namespace std::chrono_literals;

// Initializes GTK once (needs a display: run under xvfb-run), with
// animations off so tests see final states at once.
void initGtk();

// The application every test window belongs to (registered, not run), so
// that accelerators set with set_accels_for_action work as in the real
// window.
Glib::RefPtr<Gtk::Application> application();

// Runs the main loop until nothing is pending (bounded).
void runUntilIdle();
// Runs the main loop until `condition` holds or `timeout` passes; returns
// whether it holds.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);
// Runs the main loop for a while.
void runFor(std::chrono::milliseconds duration);

// A top-level window holding `content` (taken over), shown at the given size
// and laid out. Lives until closeWindow or the end of the test program.
Gtk::Window& window(Gtk::Widget* content, int width, int height);
// Resizes and waits until the new size is laid out.
void resize(Gtk::Window& window, int width, int height);
void closeWindow(Gtk::Window& window);
// Every top-level window that is open (dialogs included).
std::vector<Gtk::Window*> openWindows();

// One element found by key.
struct Element {
  Gtk::Widget* widget = nullptr;  // the widget with that name, or the publisher
  Gdk::Rectangle area;            // in widget coordinates
  std::string text;               // what it shows
  std::string tooltip;
  explicit operator bool() const { return widget != nullptr; }
};

// The first element with that key inside root (depth first), including
// published areas. Hidden widgets are skipped unless `includeHidden`.
Element find(Gtk::Widget& root, const std::string& key, bool includeHidden = false);
// The same over every open window.
Element findAnywhere(const std::string& key, bool includeHidden = false);
// Every widget with that name inside root.
std::vector<Gtk::Widget*> findAll(Gtk::Widget& root, const std::string& key);
// A widget of type T with that key, or nullptr.
template <class T>
T* findAs(Gtk::Widget& root, const std::string& key) {
  return dynamic_cast<T*>(find(root, key, true).widget);
}

// The texts a widget shows: a label's text, an entry's text, or the labels
// inside it joined by a blank.
std::string textOf(Gtk::Widget& widget);
std::string textOf(Gtk::Widget& root, const std::string& key);
std::string tooltipOf(Gtk::Widget& widget);
std::string tooltipOf(Gtk::Widget& root, const std::string& key);
// Whether the widget and all its ancestors are visible.
bool isShown(Gtk::Widget& widget);

// Presses an element: a real click (press and release of button 1) at its
// centre, delivered through the display like a user's.
void press(Gtk::Widget& root, const std::string& key);
void press(const Element& element);
void pressAnywhere(const std::string& key);
// Clicks at a point in a widget's coordinates.
void click(Gtk::Widget& widget, double x, double y, guint button = 1);
// Presses and drags from one point to another (widget coordinates).
void drag(Gtk::Widget& widget, double x0, double y0, double x1, double y1);
// A secondary-button tap.
void secondaryTap(const Element& element);
// Moves the pointer into / out of a widget (enter and leave events).
void hover(Gtk::Widget& widget, bool inside = true);

// Gives the window the keyboard focus as a window manager does when the user
// activates it (there is none under Xvfb). GTK moves the focus with Tab and
// the arrows only inside a window that has it.
void focusWindow(Gtk::Window& window);

// A key press and release sent to the widget's window (focus widget first,
// then its ancestors, as GTK delivers keys). Modifiers: GDK_CONTROL_MASK …
void pressKey(Gtk::Widget& anyWidgetInWindow, guint keyval, guint modifiers = 0);
// Only the press, or only the release, of a key (as pressKey sends them): a
// key held down, a key repeat (a second press without release), a release
// with other modifiers than the press.
void keyDown(Gtk::Widget& anyWidgetInWindow, guint keyval, guint modifiers = 0);
void keyUp(Gtk::Widget& anyWidgetInWindow, guint keyval, guint modifiers = 0);
// Pointer steps at points of a widget, delivered through the display like a
// user's: a button going down, the pointer moving (with `buttonState`, e.g.
// GDK_BUTTON1_MASK, while a button is down), a button coming up. `device`
// (default: the seat's pointer) tells pointers apart.
void buttonDown(Gtk::Widget& widget, double x, double y, guint button = 1,
                GdkDevice* device = nullptr);
void pointerMove(Gtk::Widget& widget, double x, double y, guint buttonState = GDK_BUTTON1_MASK,
                 GdkDevice* device = nullptr);
void buttonUp(Gtk::Widget& widget, double x, double y, guint button = 1,
              GdkDevice* device = nullptr);
// A pointing device other than the seat's pointer (a second mouse), or
// nullptr when the display has none.
GdkDevice* secondPointer();
// Focuses the element and types the text into it (replacing its content).
void typeText(Gtk::Widget& root, const std::string& key, const std::string& text);
// Chooses an entry of a combo box by its index or its shown text.
void choose(Gtk::Widget& root, const std::string& key, int index);
void choose(Gtk::Widget& root, const std::string& key, const std::string& text);

// Where tests write their artefacts: $QVR_TEST_ARTIFACTS, else
// <build dir>/test-artifacts.
std::filesystem::path artifactDir();
// Writes a PNG of the widget to <artifactDir>/<name>.png; returns the path.
std::filesystem::path writePng(Gtk::Widget& widget, const std::string& name);
// The RGBA colour of one pixel of a PNG rendering of the widget.
struct Pixel {
  int r, g, b, a;
};
Pixel pixelAt(Gtk::Widget& widget, int x, int y);

// Applies the theme the application would (brightness, UI scale).
void applyTheme(bool dark, double scale = 1.0);

}  // namespace qvr::uitest
