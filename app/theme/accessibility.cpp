#include "app/theme/accessibility.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qvr::ui::a11y {

namespace {

// What the naming rule keeps for a control it names.
struct Named {
  GtkWidget* label = nullptr;  // the label whose text is the name, watched
  gulong labelHandler = 0;
};

GQuark namedQuark() {
  static const GQuark quark = g_quark_from_static_string("qvr-a11y-named");
  return quark;
}
// Set on a control named by the code: the rule leaves it alone.
GQuark explicitQuark() {
  static const GQuark quark = g_quark_from_static_string("qvr-a11y-explicit");
  return quark;
}
// Set on a widget made activatable: a control whose name joins its labels.
GQuark activatableQuark() {
  static const GQuark quark = g_quark_from_static_string("qvr-a11y-activatable");
  return quark;
}

// What an activatable widget does when it is activated (a std::function).
GQuark activateQuark() {
  static const GQuark quark = g_quark_from_static_string("qvr-a11y-activate");
  return quark;
}

// ---- The accessible of an activatable widget: a container's accessible with
// one action, "click", which activates the widget as Enter and Space do.

struct ActionAccessible {
  GtkContainerAccessible parent;
};
struct ActionAccessibleClass {
  GtkContainerAccessibleClass parent_class;
};

gint actionCount(AtkAction*) {
  return 1;
}

const gchar* actionName(AtkAction*, gint i) {
  return i == 0 ? "click" : nullptr;
}

gboolean runActivate(gpointer data) {
  auto* widget = static_cast<GtkWidget*>(data);
  auto* activate =
      static_cast<std::function<void()>*>(g_object_get_qdata(G_OBJECT(widget), activateQuark()));
  if (activate && *activate && gtk_widget_is_sensitive(widget) && !gtk_widget_in_destruction(widget))
    (*activate)();
  g_object_unref(widget);
  return G_SOURCE_REMOVE;
}

gboolean doAction(AtkAction* action, gint i) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  if (i != 0 || !widget || !gtk_widget_is_sensitive(widget) || !gtk_widget_get_visible(widget))
    return FALSE;
  // After the call has returned to the screen reader, as a button does.
  g_idle_add(runActivate, g_object_ref(widget));
  return TRUE;
}

void initAction(gpointer g_iface, gpointer) {
  auto* iface = static_cast<AtkActionIface*>(g_iface);
  iface->do_action = doAction;
  iface->get_n_actions = actionCount;
  iface->get_name = actionName;
}

GType actionAccessibleType() {
  static const GType type = [] {
    const GTypeInfo info = {sizeof(ActionAccessibleClass), nullptr, nullptr, nullptr, nullptr,
                            nullptr, sizeof(ActionAccessible), 0, nullptr, nullptr};
    const GType t = g_type_register_static(GTK_TYPE_CONTAINER_ACCESSIBLE, "QvrActionAccessible",
                                           &info, GTypeFlags(0));
    const GInterfaceInfo action = {initAction, nullptr,
                                   nullptr};
    g_type_add_interface_static(t, ATK_TYPE_ACTION, &action);
    return t;
  }();
  return type;
}

// Event boxes of classes of our own (whose type no other widget shares; an
// event box is announced through a container's accessible) get the
// accessible with the action, for every instance made from now on.
void giveAction(GtkWidget* widget) {
  const GType type = G_OBJECT_TYPE(widget);
  if (!GTK_IS_EVENT_BOX(widget) || !g_str_has_prefix(g_type_name(type), "gtkmm__CustomObject_"))
    return;
  static std::set<GType> given;
  if (!given.insert(type).second) return;
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(widget), actionAccessibleType());
}

bool isControl(GtkWidget* widget) {
  return GTK_IS_BUTTON(widget) || GTK_IS_SWITCH(widget) || GTK_IS_MENU_ITEM(widget) ||
         GTK_IS_RANGE(widget) || GTK_IS_COMBO_BOX(widget) || GTK_IS_ENTRY(widget) ||
         g_object_get_qdata(G_OBJECT(widget), activatableQuark()) != nullptr;
}

// The labels inside a widget, depth first (the first one, or all).
void collectLabels(GtkWidget* widget, std::vector<GtkWidget*>& labels, bool all) {
  if (!all && !labels.empty()) return;
  if (GTK_IS_LABEL(widget)) {
    labels.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) collectLabels(GTK_WIDGET(c->data), labels, all);
  g_list_free(children);
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

void refresh(GtkWidget* widget);

void onWatchedChange(GObject*, GParamSpec*, gpointer control) {
  refresh(GTK_WIDGET(control));
}

void unwatchLabel(Named& named) {
  if (!named.label) return;
  if (g_signal_handler_is_connected(named.label, named.labelHandler))
    g_signal_handler_disconnect(named.label, named.labelHandler);
  g_object_remove_weak_pointer(G_OBJECT(named.label), reinterpret_cast<gpointer*>(&named.label));
  named.label = nullptr;
  named.labelHandler = 0;
}

void watchLabel(GtkWidget* control, Named& named, GtkWidget* label) {
  if (named.label == label) return;
  unwatchLabel(named);
  if (!label) return;
  named.label = label;
  // Cleared by GLib when the label goes before the control.
  g_object_add_weak_pointer(G_OBJECT(label), reinterpret_cast<gpointer*>(&named.label));
  named.labelHandler =
      g_signal_connect(label, "notify::label", G_CALLBACK(onWatchedChange), control);
}

void forgetNamed(gpointer data) {
  auto* named = static_cast<Named*>(data);
  unwatchLabel(*named);
  delete named;
}

// Names `widget` when it is a control without a name of its own: after the
// label inside it, else the label that labels it, else its tooltip.
void refresh(GtkWidget* widget) {
  if (!isControl(widget) || gtk_widget_in_destruction(widget) ||
      g_object_get_qdata(G_OBJECT(widget), explicitQuark()))
    return;
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (!accessible) return;
  auto* named = static_cast<Named*>(g_object_get_qdata(G_OBJECT(widget), namedQuark()));
  const bool activatable = g_object_get_qdata(G_OBJECT(widget), activatableQuark()) != nullptr;
  if (!named) {
    const std::string own = trimmed(atk_object_get_name(accessible));
    if (!own.empty() && !activatable) return;  // GTK names it (its label)
    named = new Named();
    g_object_set_qdata_full(G_OBJECT(widget), namedQuark(), named, forgetNamed);
    g_signal_connect(widget, "notify::tooltip-text", G_CALLBACK(onWatchedChange), widget);
  }

  std::string name;
  GtkWidget* source = nullptr;
  std::vector<GtkWidget*> labels;
  collectLabels(widget, labels, activatable);
  // The (first) label is watched even while it is empty: its text may come later.
  if (!labels.empty()) source = labels.front();
  for (GtkWidget* label : labels) {
    std::string text = trimmed(gtk_label_get_text(GTK_LABEL(label)));
    if (text.empty()) continue;
    if (!name.empty()) name += ", ";
    name += text;
  }
  if (name.empty()) {
    GList* mnemonic = gtk_widget_list_mnemonic_labels(widget);
    for (GList* l = mnemonic; l && name.empty(); l = l->next) {
      if (!GTK_IS_LABEL(l->data)) continue;
      name = trimmed(gtk_label_get_text(GTK_LABEL(l->data)));
      // Watched while empty too: a row's label gets its text later.
      if (!name.empty() || !source) source = GTK_WIDGET(l->data);
    }
    g_list_free(mnemonic);
  }
  if (name.empty()) {
    gchar* tooltip = gtk_widget_get_tooltip_text(widget);
    name = trimmed(tooltip);
    g_free(tooltip);
  }
  watchLabel(widget, *named, source);
  if (name.empty()) return;
  if (trimmed(atk_object_get_name(accessible)) != name)
    atk_object_set_name(accessible, name.c_str());
}

// Checks a control again once the change that is under way is complete.
void refreshSoon(GtkWidget* widget) {
  static const GQuark pending = g_quark_from_static_string("qvr-a11y-pending");
  if (g_object_get_qdata(G_OBJECT(widget), pending)) return;
  g_object_set_qdata(G_OBJECT(widget), pending, GINT_TO_POINTER(1));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<GtkWidget*>(data);
        g_object_set_qdata(G_OBJECT(w), pending, nullptr);
        refresh(w);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(widget), g_object_unref);
}

// A control is (re)checked when it is shown and when anything inside it is
// shown: a button whose label gives way to an icon loses its name then. A
// child is shown while it is being added, before its parent lists it, so
// the control is checked once that is done.
gboolean onMap(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 1) return TRUE;
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_WIDGET(object)) return TRUE;
  GtkWidget* widget = GTK_WIDGET(object);
  refresh(widget);
  for (GtkWidget* parent = gtk_widget_get_parent(widget); parent;
       parent = gtk_widget_get_parent(parent)) {
    if (isControl(parent)) {
      refreshSoon(parent);
      break;
    }
  }
  return TRUE;
}

}  // namespace

void installAccessibleNames() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // The class must exist before its signal can be looked up.
  gpointer klass = g_type_class_ref(GTK_TYPE_WIDGET);
  const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(map, 0, onMap, nullptr, nullptr);
  g_type_class_unref(klass);
}

Glib::ustring accessibleName(Gtk::Widget& widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  const char* name = accessible ? atk_object_get_name(accessible) : nullptr;
  return name ? name : "";
}

void setAccessibleName(Gtk::Widget& widget, const Glib::ustring& name) {
  g_object_set_qdata(G_OBJECT(widget.gobj()), explicitQuark(), GINT_TO_POINTER(1));
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_name(accessible, name.c_str());
}

void labelFor(Gtk::Label& label, Gtk::Widget& control) {
  GtkWidget* target = control.gobj();
  // A container around one control (a slider with its value) is labelled
  // through that control.
  if (!isControl(target) && GTK_IS_CONTAINER(target)) {
    std::vector<GtkWidget*> controls;
    std::vector<GtkWidget*> stack{target};
    while (!stack.empty()) {
      GtkWidget* w = stack.back();
      stack.pop_back();
      if (w != target && isControl(w)) {
        controls.push_back(w);
        continue;
      }
      if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) stack.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    }
    if (controls.size() == 1) {
      target = controls.front();
    } else if (AtkObject* group = gtk_widget_get_accessible(target)) {
      // Several controls (a segmented choice): the label names their group.
      atk_object_set_name(group, label.get_text().c_str());
    }
  }
  gtk_label_set_mnemonic_widget(label.gobj(), target);
  // Watched from now on, also while the control is not on screen: the
  // label's text usually comes later, with the language's texts.
  refresh(target);
}

void makeActivatable(Gtk::Widget& widget, std::function<void()> activate) {
  g_object_set_qdata(G_OBJECT(widget.gobj()), activatableQuark(), GINT_TO_POINTER(1));
  giveAction(widget.gobj());
  g_object_set_qdata_full(G_OBJECT(widget.gobj()), activateQuark(),
                          new std::function<void()>(activate),
                          [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  widget.set_can_focus(true);
  widget.set_focus_on_click(false);
  widget.add_events(Gdk::KEY_PRESS_MASK);
  widget.signal_key_press_event().connect(
      [activate = std::move(activate)](GdkEventKey* event) {
        const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
        if (mods != 0) return false;
        switch (event->keyval) {
          case GDK_KEY_Return:
          case GDK_KEY_KP_Enter:
          case GDK_KEY_ISO_Enter:
          case GDK_KEY_space:
          case GDK_KEY_KP_Space:
            if (activate) activate();
            return true;
          default:
            return false;
        }
      },
      false);
  // A widget without a window of its own draws no focus ring: the content
  // shows the focus (style class qvr-keyboard-focus).
  auto focusShown = [w = &widget](bool on) {
    Gtk::Widget* shown = w;
    if (auto* bin = dynamic_cast<Gtk::Bin*>(w); bin && bin->get_child()) shown = bin->get_child();
    if (on)
      shown->get_style_context()->add_class("qvr-keyboard-focus");
    else
      shown->get_style_context()->remove_class("qvr-keyboard-focus");
  };
  widget.signal_focus_in_event().connect([focusShown](GdkEventFocus*) {
    focusShown(true);
    return false;
  });
  widget.signal_focus_out_event().connect([focusShown](GdkEventFocus*) {
    focusShown(false);
    return false;
  });
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_role(accessible, ATK_ROLE_PUSH_BUTTON);
  if (widget.get_mapped()) refresh(widget.gobj());
}

}  // namespace qvr::ui::a11y
