/*
 * Drives real GTK widgets from a test by building GDK events and handing them straight to GTK's
 * dispatcher, not through the display server. Elements are looked up by widget name or by the key
 * of an area that a custom-drawn widget reports; the centre of the found area then becomes the
 * pointer position. Input helpers end by running the main loop until it is quiet, so a test can
 * check the result on its next line. Test windows are owned by one static list and belong to one
 * shared application. Everything here relies on the default main context and display, so it must
 * run on the GTK thread after initGtk().
 */
#include "tests/harness/uitest.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fstream>
#include <stdexcept>

#include "app/theme/render.h"
#include "app/theme/theme.h"

namespace qvr::uitest {

namespace {
// Owns the test windows from window() until closeWindow(). The list holds pointers, so a
// Gtk::Window reference stays valid when the vector grows.
std::vector<std::unique_ptr<Gtk::Window>>& ownedWindows() {
  static std::vector<std::unique_ptr<Gtk::Window>> windows;
  return windows;
}

// Gathers texts depth first in child order and skips hidden subtrees. Empty labels are dropped,
// but an entry is added even when it is empty.
void collectLabels(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (!widget.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    if (!label->get_text().empty()) out.push_back(label->get_text());
    return;
  }
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) {
    out.push_back(entry->get_text());
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) collectLabels(*child, out);
  }
}

// Depth-first search that returns the first match: the widget's own name wins over its keyed
// areas, and those win over its children. An empty Element means nothing was found.
Element search(Gtk::Widget& widget, const std::string& key, bool includeHidden) {
  if (!includeHidden && !widget.get_visible()) return {};
  // A container can hide a child without changing the child's visible flag, as Gtk::Stack does
  // with the pages that are not current; those must not be found as if the user could reach them.
  if (!includeHidden && !widget.get_child_visible()) return {};
  if (widget.get_name() == key) {
    Element e;
    e.widget = &widget;
    // Areas are relative to the widget itself, so a match by name covers it from 0,0, in the same
    // coordinates as a keyed area.
    e.area = Gdk::Rectangle(0, 0, widget.get_allocated_width(), widget.get_allocated_height());
    e.text = textOf(widget);
    e.tooltip = tooltipOf(widget);
    return e;
  }
  if (auto* provider = dynamic_cast<const ui::KeyedAreaProvider*>(&widget)) {
    for (const auto& area : provider->keyedAreas()) {
      if (area.key == key) return Element{&widget, area.area, area.text, area.tooltip};
    }
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    // forall also reaches internal children (dialog areas, overlays).
    std::vector<Gtk::Widget*> children;
    // The children are collected first and searched afterwards, so the recursion does not run
    // inside GTK's own iteration.
    gtk_container_forall(
        container->gobj(),
        [](GtkWidget* child, gpointer data) {
          static_cast<std::vector<Gtk::Widget*>*>(data)->push_back(Glib::wrap(child));
        },
        &children);
    for (auto* child : children) {
      if (Element found = search(*child, key, includeHidden)) return found;
    }
  }
  return {};
}

// Unlike search(), this ignores visibility and keyed areas, goes on below a match, and uses
// get_children(), which leaves out internal children.
void collectNamed(Gtk::Widget& widget, const std::string& key, std::vector<Gtk::Widget*>& out) {
  if (widget.get_name() == key) out.push_back(&widget);
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) collectNamed(*child, key, out);
  }
}

// The native window and the point in it for a point of a widget.
std::pair<Glib::RefPtr<Gdk::Window>, Gdk::Point> nativePoint(Gtk::Widget& widget, double x,
                                                             double y) {
  Gtk::Widget* top = widget.get_toplevel();
  int tx = 0, ty = 0;
  // Fractions are cut off here: a centre at 12.5 becomes pixel 12.
  widget.translate_coordinates(*top, static_cast<int>(x), static_cast<int>(y), tx, ty);
  return {top->get_window(), Gdk::Point(tx, ty)};
}

// The innermost GDK window under a point of the native window, with the
// point in its coordinates (what the display server would pick).
GdkWindow* windowAt(GdkWindow* native, int& x, int& y) {
  GdkWindow* target = native;
  for (;;) {
    GdkWindow* found = nullptr;
    for (GList* l = gdk_window_peek_children(target); l; l = l->next) {
      auto* child = static_cast<GdkWindow*>(l->data);
      if (!gdk_window_is_visible(child)) continue;
      int cx, cy;
      gdk_window_get_position(child, &cx, &cy);
      int cw = gdk_window_get_width(child), ch = gdk_window_get_height(child);
      if (x >= cx && y >= cy && x < cx + cw && y < cy + ch) {
        found = child;
        x -= cx;
        y -= cy;
        break;  // the list starts with the topmost child
      }
    }
    if (!found) return target;
    target = found;
  }
}

// Common path of all pointer input. The event goes to the innermost GDK window under the point,
// because GTK finds the receiving widget from the event's window. Without a device given, the
// seat's pointer is used.
void sendPointer(Gtk::Widget& widget, double x, double y, GdkEventType type, guint button,
                 guint state, GdkDevice* device = nullptr) {
  auto [window, point] = nativePoint(widget, x, y);
  // Before the toplevel is realized it has no GDK window, and there is nothing to address the
  // event to.
  if (!window) throw std::runtime_error("widget '" + widget.get_name() + "' is not shown");
  int wx = point.get_x(), wy = point.get_y();
  GdkWindow* target = windowAt(window->gobj(), wx, wy);
  GdkEvent* event = gdk_event_new(type);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  gdk_event_set_device(event, device ? device : gdk_seat_get_pointer(seat));
  int rootX = 0, rootY = 0;
  gdk_window_get_root_coords(target, wx, wy, &rootX, &rootY);
  if (type == GDK_MOTION_NOTIFY) {
    // gdk_event_free() drops a reference on the window, so the event needs one of its own.
    event->motion.window = GDK_WINDOW(g_object_ref(target));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = wx;
    event->motion.y = wy;
    event->motion.x_root = rootX;
    event->motion.y_root = rootY;
    event->motion.state = state;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    // The monotonic clock counts microseconds while event times are in milliseconds.
    event->button.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    event->button.x = wx;
    event->button.y = wy;
    event->button.x_root = rootX;
    event->button.y_root = rootY;
    event->button.button = button;
    event->button.state = state;
  }
  gtk_main_do_event(event);
  gdk_event_free(event);
  runUntilIdle();
}

void simulateButton(Gtk::Widget& widget, double x, double y, guint button, GdkEventType type,
                    guint modifiers) {
  sendPointer(widget, x, y, type, button, modifiers);
}

void sendMotion(Gtk::Widget& widget, double x, double y, guint state) {
  sendPointer(widget, x, y, GDK_MOTION_NOTIFY, 0, state);
}

}  // namespace

// Safe to repeat: later calls return at once. It has to run before the first widget is created.
void initGtk() {
  static bool done = false;
  if (done) return;
  done = true;
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    throw std::runtime_error("GTK cannot open a display (run the test under xvfb-run)");
  }
  Gtk::Main::init_gtkmm_internals();
  auto settings = Gtk::Settings::get_default();
  // With animations off, widgets reach their final state at once and pictures do not depend on
  // timing; the fixed theme keeps sizes and colours from following the desktop's settings.
  settings->property_gtk_enable_animations() = false;
  settings->property_gtk_theme_name() = "Adwaita";
  application();
}

Glib::RefPtr<Gtk::Application> application() {
  static Glib::RefPtr<Gtk::Application> app = [] {
    // NON_UNIQUE lets several test programs run at the same time, each with its own instance.
    // Registration comes before any window is added.
    auto a = Gtk::Application::create("org.midivelmora.uitest", Gio::APPLICATION_NON_UNIQUE);
    a->register_application();
    return a;
  }();
  return app;
}

void runUntilIdle() {
  // Layout and drawing run on the frame clock (about every 16 ms) and input
  // comes back through the X server: the loop is idle once two rounds of
  // 20 ms in a row found nothing to do.
  int quiet = 0;
  // Work in a round sets the count back: busy, quiet, busy, quiet, quiet ends after the fifth
  // round. The limit of 500 rounds ends the wait even if something keeps the loop busy.
  for (int round = 0; round < 500 && quiet < 2; ++round) {
    // Waits until the X server has handled the requests sent so far, so that the events they cause
    // are seen in this round.
    gdk_display_sync(gdk_display_get_default());
    bool busy = false;
    int n = 0;
    // The cap keeps a source that is always ready from holding the loop in this round for ever.
    while (g_main_context_pending(nullptr) && n++ < 10000) {
      g_main_context_iteration(nullptr, FALSE);
      busy = true;
    }
    quiet = busy ? 0 : quiet + 1;
    if (!busy) g_usleep(20000);
  }
}

// The condition is tested before the deadline, so it is evaluated at least once even with a zero
// timeout. Returns false on timeout; callers that need the condition must check the result.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
    else
      g_usleep(2000);
  }
  return true;
}

void runFor(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
    else
      g_usleep(2000);
  }
  // Work that became ready at the end is still finished, so the call takes somewhat longer than
  // the duration asked for.
  runUntilIdle();
}

// Returns a window that is mapped and laid out. The list keeps ownership, and content is managed,
// so it is deleted together with the window; the caller must not delete either.
Gtk::Window& window(Gtk::Widget* content, int width, int height) {
  initGtk();
  auto owned = std::make_unique<Gtk::Window>();
  Gtk::Window& w = *owned;
  ownedWindows().push_back(std::move(owned));
  // In the application, as the real window is: accelerators need it.
  application()->add_window(w);
  w.set_default_size(width, height);
  w.set_title("MIDI Velmora test");
  if (content) {
    w.add(*Gtk::manage(content));
    content->show();
  }
  w.show();
  w.resize(width, height);
  // A timeout is not reported: the window is returned even if it did not reach the width within
  // three seconds.
  runUntil([&] { return w.get_mapped() && w.get_allocated_width() == width; }, 3s);
  runUntilIdle();
  return w;
}

void resize(Gtk::Window& w, int width, int height) {
  w.resize(width, height);
  runUntil([&] { return w.get_allocated_width() == width && w.get_allocated_height() == height; },
           3s);
  runUntilIdle();
}

// Does nothing but run the loop for a window that window() did not create. Otherwise the erase
// destroys it, and references to it or its managed content are invalid afterwards.
void closeWindow(Gtk::Window& w) {
  auto& owned = ownedWindows();
  for (auto it = owned.begin(); it != owned.end(); ++it) {
    if (it->get() == &w) {
      (*it)->hide();
      application()->remove_window(w);
      owned.erase(it);
      break;
    }
  }
  runUntilIdle();
}

std::vector<Gtk::Window*> openWindows() {
  std::vector<Gtk::Window*> out;
  for (auto* w : Gtk::Window::list_toplevels()) {
    // Popup windows such as menus and tooltips have another window type and are left out.
    if (w->get_visible() && w->get_window_type() == Gtk::WINDOW_TOPLEVEL) out.push_back(w);
  }
  return out;
}

Element find(Gtk::Widget& root, const std::string& key, bool includeHidden) {
  return search(root, key, includeHidden);
}

Element findAnywhere(const std::string& key, bool includeHidden) {
  for (auto* w : openWindows()) {
    if (Element e = search(*w, key, includeHidden)) return e;
  }
  return {};
}

std::vector<Gtk::Widget*> findAll(Gtk::Widget& root, const std::string& key) {
  std::vector<Gtk::Widget*> out;
  collectNamed(root, key, out);
  return out;
}

// Labels, entries and text combos give their own text; other widgets give the texts below them
// joined with spaces. The parts "a", "" and "b", the middle one from an empty entry, become "a",
// two spaces, "b".
std::string textOf(Gtk::Widget& widget) {
  std::vector<std::string> parts;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) return label->get_text();
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) return entry->get_text();
  if (auto* combo = dynamic_cast<Gtk::ComboBoxText*>(&widget)) return combo->get_active_text();
  collectLabels(widget, parts);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string textOf(Gtk::Widget& root, const std::string& key) {
  // Hidden elements count here, so a test can read a text that is not on screen; press() accepts
  // only what is visible.
  Element e = find(root, key, true);
  if (!e) throw std::runtime_error("no element '" + key + "'");
  return e.text;
}

std::string tooltipOf(Gtk::Widget& widget) {
  if (!widget.get_has_tooltip()) return {};
  return widget.get_tooltip_text();
}

std::string tooltipOf(Gtk::Widget& root, const std::string& key) {
  Element e = find(root, key, true);
  if (!e) throw std::runtime_error("no element '" + key + "'");
  return e.tooltip;
}

// The widget's own flags are not enough: one hidden ancestor takes it off the screen. The final
// check also requires that it is really mapped.
bool isShown(Gtk::Widget& widget) {
  for (Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (!w->get_visible() || !w->get_child_visible()) return false;
  }
  return widget.get_mapped();
}

void press(const Element& e) {
  if (!e) throw std::runtime_error("press: no such element");
  // The centre is in the widget's coordinates: an area at x 10 with width 5 gives 12.5.
  const double x = e.area.get_x() + e.area.get_width() / 2.0;
  const double y = e.area.get_y() + e.area.get_height() / 2.0;
  click(*e.widget, x, y);
}

void press(Gtk::Widget& root, const std::string& key) {
  Element e = find(root, key);
  if (!e) throw std::runtime_error("press: no element '" + key + "'");
  press(e);
}

void pressAnywhere(const std::string& key) {
  Element e = findAnywhere(key);
  if (!e) throw std::runtime_error("press: no element '" + key + "' in any window");
  press(e);
}

void click(Gtk::Widget& widget, double x, double y, guint button) {
  // The pointer moves there first, so widgets that follow the position know it before the press.
  sendMotion(widget, x, y, 0);
  simulateButton(widget, x, y, button, GDK_BUTTON_PRESS, 0);
  // A release carries the state from just before it, in which the button still counts as held; the
  // press above therefore has no button in its state.
  simulateButton(widget, x, y, button, GDK_BUTTON_RELEASE,
                 button == 1   ? GDK_BUTTON1_MASK
                 : button == 3 ? GDK_BUTTON3_MASK
                               : 0);
}

void secondaryTap(const Element& e) {
  click(*e.widget, e.area.get_x() + e.area.get_width() / 2.0,
        e.area.get_y() + e.area.get_height() / 2.0, 3);
}

void drag(Gtk::Widget& widget, double x0, double y0, double x1, double y1) {
  sendMotion(widget, x0, y0, 0);
  simulateButton(widget, x0, y0, 1, GDK_BUTTON_PRESS, 0);
  const int steps = 8;
  // Intermediate motions let drag thresholds and handlers see a real movement. From 0 to 80 they
  // land on 10, 20 and so on up to 80, so the last one is already at the release point.
  for (int i = 1; i <= steps; ++i) {
    sendMotion(widget, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, GDK_BUTTON1_MASK);
  }
  simulateButton(widget, x1, y1, 1, GDK_BUTTON_RELEASE, GDK_BUTTON1_MASK);
}

// Sends a single enter or leave event without moving the pointer. The widget must be realized,
// since its GDK window is read at once.
void hover(Gtk::Widget& widget, bool inside) {
  GdkEvent* event = gdk_event_new(inside ? GDK_ENTER_NOTIFY : GDK_LEAVE_NOTIFY);
  GdkWindow* target = widget.get_window()->gobj();
  // Event boxes and other widgets with an input window of their own get the
  // crossing on that window.
  if (auto* box = dynamic_cast<Gtk::EventBox*>(&widget)) {
    GList* windows = gdk_window_peek_children(target);
    for (GList* l = windows; l; l = l->next) {
      gpointer user = nullptr;
      gdk_window_get_user_data(static_cast<GdkWindow*>(l->data), &user);
      // The user data of a GDK window is the widget it belongs to, which tells the box's own input
      // window from those of its neighbours. Without a match the widget's window is kept.
      if (user == box->gobj()) target = static_cast<GdkWindow*>(l->data);
    }
  }
  event->crossing.window = GDK_WINDOW(g_object_ref(target));
  event->crossing.send_event = TRUE;
  event->crossing.detail = GDK_NOTIFY_ANCESTOR;
  event->crossing.mode = GDK_CROSSING_NORMAL;
  event->crossing.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
  runUntilIdle();
}

// Delivers the focus change directly to the window, so it does not depend on a window manager
// giving it focus. An unrealized window is left alone.
void focusWindow(Gtk::Window& window) {
  GdkWindow* gdkWindow = window.get_window() ? window.get_window()->gobj() : nullptr;
  if (!gdkWindow) return;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gdkWindow));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdkWindow));
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_widget_send_focus_change(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
  runUntilIdle();
}

namespace {

// Sends one key event to the toplevel, which passes it on to accelerators and the focused widget;
// the given widget only serves to find that window. The main loop is not run here, the callers do
// that.
void sendKey(Gtk::Widget& anyWidget, GdkEventType type, guint keyval, guint modifiers) {
  Gtk::Widget* top = anyWidget.get_toplevel();
  GdkWindow* window = top->get_window()->gobj();
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = modifiers;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n) &&
      n > 0) {
    // The first key that produces this symbol is used, for code that looks at the hardware key and
    // not the symbol. When the keymap has none, both fields stay zero.
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

void pressKey(Gtk::Widget& anyWidget, guint keyval, guint modifiers) {
  // Press and release follow each other directly; the loop runs only after both. Use keyDown() and
  // keyUp() to look at the state in between.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) sendKey(anyWidget, type, keyval, modifiers);
  runUntilIdle();
}

void keyDown(Gtk::Widget& anyWidget, guint keyval, guint modifiers) {
  sendKey(anyWidget, GDK_KEY_PRESS, keyval, modifiers);
  runUntilIdle();
}

void keyUp(Gtk::Widget& anyWidget, guint keyval, guint modifiers) {
  sendKey(anyWidget, GDK_KEY_RELEASE, keyval, modifiers);
  runUntilIdle();
}

// First part of a gesture in steps: buttonDown(), pointerMove() with the button's mask, then
// buttonUp(). Passing another device lets a test interleave two pointers.
void buttonDown(Gtk::Widget& widget, double x, double y, guint button, GdkDevice* device) {
  sendPointer(widget, x, y, GDK_MOTION_NOTIFY, 0, 0, device);
  sendPointer(widget, x, y, GDK_BUTTON_PRESS, button, 0, device);
}

void pointerMove(Gtk::Widget& widget, double x, double y, guint buttonState, GdkDevice* device) {
  sendPointer(widget, x, y, GDK_MOTION_NOTIFY, 0, buttonState, device);
}

void buttonUp(Gtk::Widget& widget, double x, double y, guint button, GdkDevice* device) {
  sendPointer(widget, x, y, GDK_BUTTON_RELEASE, button,
              button == 1   ? GDK_BUTTON1_MASK
              : button == 2 ? GDK_BUTTON2_MASK
              : button == 3 ? GDK_BUTTON3_MASK
                            : 0,
              device);
}

// Looks for a device of the seat other than its main pointer. The result is null when there is
// none, and belongs to GDK, so only the list is freed.
GdkDevice* secondPointer() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* main = gdk_seat_get_pointer(seat);
  GList* slaves = gdk_seat_get_slaves(seat, GDK_SEAT_CAPABILITY_POINTER);
  GdkDevice* other = nullptr;
  for (GList* l = slaves; l && !other; l = l->next) {
    if (l->data != main) other = static_cast<GdkDevice*>(l->data);
  }
  g_list_free(slaves);
  return other;
}

void typeText(Gtk::Widget& root, const std::string& key, const std::string& text) {
  Element e = find(root, key);
  if (!e) throw std::runtime_error("typeText: no element '" + key + "'");
  Gtk::Widget* target = e.widget;
  // A combo box with an entry takes no text itself; its child is the editable part.
  if (auto* combo = dynamic_cast<Gtk::ComboBox*>(target); combo && combo->get_has_entry())
    target = combo->get_child();
  if (auto* editable = dynamic_cast<Gtk::Editable*>(target)) {
    target->grab_focus();
    // The old text is removed to the end (-1), so the new text replaces it and is not appended.
    editable->delete_text(0, -1);
    int pos = 0;
    // The length is in bytes, which is what size() gives for UTF-8 text; pos is moved behind the
    // inserted text.
    editable->insert_text(text, static_cast<int>(text.size()), pos);
    editable->set_position(-1);
    if (auto* entry = dynamic_cast<Gtk::Entry*>(target)) entry->signal_changed();
  } else if (auto* view = dynamic_cast<Gtk::TextView*>(target)) {
    target->grab_focus();
    view->get_buffer()->set_text(text);
  } else {
    throw std::runtime_error("typeText: '" + key + "' takes no text");
  }
  runUntilIdle();
}

void choose(Gtk::Widget& root, const std::string& key, int index) {
  auto* combo = findAs<Gtk::ComboBox>(root, key);
  if (!combo) throw std::runtime_error("choose: no combo box '" + key + "'");
  combo->set_active(index);
  runUntilIdle();
}

// Compares with the first model column, where a text combo keeps the visible text. The first of
// several equal entries wins, and a missing one throws so that a typing error in a test is
// noticed.
void choose(Gtk::Widget& root, const std::string& key, const std::string& text) {
  auto* combo = findAs<Gtk::ComboBoxText>(root, key);
  if (!combo) throw std::runtime_error("choose: no combo box '" + key + "'");
  auto model = combo->get_model();
  int index = 0;
  for (auto it = model->children().begin(); it != model->children().end(); ++it, ++index) {
    Glib::ustring value;
    it->get_value(0, value);
    if (value == text) {
      combo->set_active(index);
      runUntilIdle();
      return;
    }
  }
  throw std::runtime_error("choose: '" + key + "' has no entry '" + text + "'");
}

std::filesystem::path artifactDir() {
  // The environment wins over the directory set at build time, and that over the temporary
  // directory; an empty variable counts as not set.
  if (const char* env = std::getenv("QVR_TEST_ARTIFACTS"); env && *env) return env;
#ifdef QVR_TEST_ARTIFACTS_DIR
  return QVR_TEST_ARTIFACTS_DIR;
#else
  return std::filesystem::temp_directory_path() / "qvr-test-artifacts";
#endif
}

std::filesystem::path writePng(Gtk::Widget& widget, const std::string& name) {
  runUntilIdle();
  auto bytes = ui::widgetPng(widget);
  auto path = artifactDir() / (name + ".png");
  // name may contain slashes, so the parent of the final path is created and not just the artifact
  // directory.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

Pixel pixelAt(Gtk::Widget& widget, int x, int y) {
  runUntilIdle();
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  {
    auto cr = Cairo::Context::create(surface);
    // A widget without a background of its own would leave transparent pixels; painting the
    // toplevel's background first gives the colour seen on screen.
    if (auto* top = widget.get_toplevel(); top && top != &widget)
      top->get_style_context()->render_background(cr, 0, 0, w, h);
    gtk_widget_draw(widget.gobj(), cr->cobj());
  }
  surface->flush();
  // Rows are stride bytes apart, which may be more than four times the width. x and y must lie
  // inside the widget's allocation.
  const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
  // Cairo stores premultiplied BGRA in native order.
  const int a = p[3];
  // Undoes the premultiplication: a stored 64 with alpha 128 gives 64 * 255 / 128 = 127. Alpha 0
  // gives 0 and avoids the division.
  auto un = [a](int c) { return a ? std::min(255, c * 255 / a) : 0; };
  return Pixel{un(p[2]), un(p[1]), un(p[0]), a};
}

// The theme applies to the whole process, so it stays in force for later windows until the next
// call.
void applyTheme(bool dark, double scale) {
  initGtk();
  ui::Theme::get().apply(dark, scale);
  runUntilIdle();
}

}  // namespace qvr::uitest
