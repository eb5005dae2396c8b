/*
 * Keeps a set of action groups and their accelerators on whichever toplevel window currently holds
 * the anchor widget. A change in the widget hierarchy leads to attach(), which takes the groups
 * out of the old window, inserts them into the new one and binds the accelerators. groups_ and
 * accels_ keep the wanted state while there is no window, so groups installed early are inserted
 * later. Focus changes end in the same binding step, which leaves out the text-editing keys while
 * a text field has the focus.
 */
#include "app/features/window_actions.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace qvr::ui {

namespace {

// The window this anchor lives in, when it is placed in one.
Gtk::Window* toplevelWindow(Gtk::Widget& anchor) {
  // GTK returns the topmost ancestor even when it is no window, so an anchor not yet placed in one
  // must be told apart here.
  auto* top = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  return top && top->get_is_toplevel() ? top : nullptr;
}

bool isTextField(Gtk::Widget* focus) {
  return focus && (dynamic_cast<Gtk::Editable*>(focus) || dynamic_cast<Gtk::TextView*>(focus));
}

}  // namespace

WindowActions::WindowActions(Gtk::Widget& anchor) : anchor_(anchor) {
  lifetime_.hold(anchor_.signal_hierarchy_changed().connect([this](Gtk::Widget*) { attach(); }));
  // The anchor may already sit in a window, and then no hierarchy signal would announce it.
  attach();
}

WindowActions::~WindowActions() {
  lifetime_.end();
  if (window_) {
    // Accelerators are stored on the application, so taking out the groups would not clear them.
    // This has to come before detachFromWindow(), which resets window_.
    if (auto app = window_->get_application())
      for (const auto& [name, keys] : accels_) app->unset_accels_for_action(name);
  }
  detachFromWindow();
}

bool WindowActions::isTextEditingAccel(const Glib::ustring& accel) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  // Control must be the only one of these three modifiers: "<Control>z" passes,
  // "<Control><Shift>z" does not. Text that cannot be parsed leaves no modifiers and ends here
  // too.
  if ((mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK)) != GDK_CONTROL_MASK)
    return false;
  switch (gdk_keyval_to_lower(key)) {
    case GDK_KEY_c:
    case GDK_KEY_x:
    case GDK_KEY_v:
    case GDK_KEY_a:
    case GDK_KEY_z:
      return true;
    default:
      return false;
  }
}

void WindowActions::attach() {
  Gtk::Window* window = toplevelWindow(anchor_);
  // The hierarchy can change above the anchor without changing the toplevel; the groups then stay
  // as they are.
  if (window == window_) return;
  detachFromWindow();
  window_ = window;
  if (!window_) return;
  // The window may go before this host (it is destroyed with its content).
  g_object_add_weak_pointer(G_OBJECT(window_->gobj()), reinterpret_cast<gpointer*>(&window_));
  focusWatch_ = lifetime_.hold(window_->signal_set_focus().connect(
      [this](Gtk::Widget* focus) { onFocusChanged(focus); }));
  // The signal reports only later changes, so the present focus is read once, before bindAccels()
  // depends on it.
  textFocus_ = isTextField(window_->get_focus());
  for (const auto& [prefix, group] : groups_) insert(prefix, group);
  bindAccels();
}

void WindowActions::detachFromWindow() {
  focusWatch_.disconnect();
  if (!window_) return;
  for (const auto& [prefix, group] : groups_) remove(prefix, group);
  // Must happen while window_ still points to the old window. A weak pointer left behind would
  // null window_ when that window dies, even if it held a new one by then.
  g_object_remove_weak_pointer(G_OBJECT(window_->gobj()), reinterpret_cast<gpointer*>(&window_));
  window_ = nullptr;
}

void WindowActions::install(const std::string& prefix, Glib::RefPtr<Gio::SimpleActionGroup> group,
                            std::vector<ActionAccels> accels) {
  // Removes the earlier group first: in an application window its actions were added singly, and
  // names the new group lacks would otherwise remain.
  uninstall(prefix);
  groups_[prefix] = group;
  insert(prefix, group);
  for (auto& a : accels) accels_[prefix + "." + a.action] = std::move(a.accels);
  bindAccels();
}

void WindowActions::setAccels(const std::string& detailedName,
                              std::vector<Glib::ustring> accels) {
  accels_[detailedName] = std::move(accels);
  bindAccels();
}

void WindowActions::uninstall(const std::string& prefix) {
  auto it = groups_.find(prefix);
  if (it == groups_.end()) return;
  remove(prefix, it->second);
  groups_.erase(it);
}

void WindowActions::insert(const std::string& prefix,
                           const Glib::RefPtr<Gio::SimpleActionGroup>& group) {
  if (!window_) return;
  auto* appWindow = dynamic_cast<Gtk::ApplicationWindow*>(window_);
  if (prefix == "win" && appWindow) {
    // An application window is itself the "win" group: the actions join it.
    for (const auto& name : group->list_actions()) appWindow->add_action(group->lookup_action(name));
  } else {
    window_->insert_action_group(prefix, group);
  }
}

void WindowActions::remove(const std::string& prefix,
                           const Glib::RefPtr<Gio::SimpleActionGroup>& group) {
  if (!window_) return;
  auto* appWindow = dynamic_cast<Gtk::ApplicationWindow*>(window_);
  if (prefix == "win" && appWindow) {
    for (const auto& name : group->list_actions()) appWindow->remove_action(name);
  } else {
    window_->remove_action_group(prefix);
  }
}

void WindowActions::onFocusChanged(Gtk::Widget* focus) {
  const bool text = isTextField(focus);
  // Moving between two text fields, or between two other widgets, changes no binding.
  if (text == textFocus_) return;
  textFocus_ = text;
  bindAccels();
}

void WindowActions::bindAccels() {
  if (!window_) return;
  auto app = window_->get_application();
  if (!app) return;
  for (const auto& [name, accels] : accels_) {
    std::vector<Glib::ustring> keys;
    for (const auto& accel : accels)
      if (!(textFocus_ && isTextEditingAccel(accel))) keys.push_back(accel);
    // Set even when keys is empty, since that is what releases the key. With text focus,
    // {"<Control>c", "<Control>Insert"} leaves only "<Control>Insert".
    app->set_accels_for_action(name, keys);
  }
}

// Looks the action up in groups_, not in the window, so it works without a window too. True means
// that the action was found enabled and was activated.
bool WindowActions::activate(const std::string& detailedName) {
  gchar* name = nullptr;
  GVariant* target = nullptr;
  if (!g_action_parse_detailed_name(detailedName.c_str(), &name, &target, nullptr)) return false;
  const std::string full(name);
  g_free(name);
  // Splits at the first dot: "monitor.filter.all" gives the group "monitor" and the action
  // "filter.all".
  const auto dot = full.find('.');
  bool ran = false;
  if (dot != std::string::npos) {
    auto it = groups_.find(full.substr(0, dot));
    if (it != groups_.end()) {
      GActionGroup* group = G_ACTION_GROUP(it->second->gobj());
      const std::string action = full.substr(dot + 1);
      if (g_action_group_has_action(group, action.c_str()) &&
          g_action_group_get_action_enabled(group, action.c_str())) {
        g_action_group_activate_action(group, action.c_str(), target);
        ran = true;
      }
    }
  }
  // Parsing hands over a reference to the target that activation does not consume, so it is
  // released here whether or not the action ran.
  if (target) g_variant_unref(target);
  return ran;
}

}  // namespace qvr::ui
