#include "app/l10n/l10n.h"

#include <gtk/gtk.h>

#include <vector>

namespace qvr::ui {
namespace {

constexpr const char* kDataKey = "qvr-l10n";

std::vector<const AppLocalizations*>& scopeStack() {
  thread_local std::vector<const AppLocalizations*> stack;
  return stack;
}

sigc::signal<void()>& languageChanged() {
  static sigc::signal<void()> signal;
  return signal;
}

const AppLocalizations& english() {
  return lookupAppLocalizations(Locale{"en"});
}

// The widget whose localization applies to `w` when `w` itself has none:
// a menu's or popover's owner (a menu's parent is only its popup window),
// else the parent, else the window a toplevel is transient for.
GtkWidget* outer(GtkWidget* w) {
  if (GTK_IS_MENU(w)) {
    if (GtkWidget* owner = gtk_menu_get_attach_widget(GTK_MENU(w))) return owner;
  }
  if (GTK_IS_POPOVER(w)) {
    if (GtkWidget* owner = gtk_popover_get_relative_to(GTK_POPOVER(w))) return owner;
  }
  if (GtkWidget* parent = gtk_widget_get_parent(w)) return parent;
  if (GTK_IS_WINDOW(w)) return GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(w)));
  return nullptr;
}

const AppLocalizations* providedOn(GtkWidget* w) {
  return static_cast<const AppLocalizations*>(g_object_get_data(G_OBJECT(w), kDataKey));
}

// The first set provided inside `window`, breadth first. A window's content
// is often localized after it was built but before it was put into the
// window, so the window itself carries no set; its dialogs still belong to
// that content.
const AppLocalizations* providedInside(GtkWidget* window) {
  std::vector<GtkWidget*> level{window};
  for (int depth = 0; depth < 64 && !level.empty(); ++depth) {
    std::vector<GtkWidget*> next;
    for (GtkWidget* w : level) {
      if (!GTK_IS_CONTAINER(w)) continue;
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c; c = c->next) {
        auto* child = static_cast<GtkWidget*>(c->data);
        if (const AppLocalizations* set = providedOn(child)) {
          g_list_free(children);
          return set;
        }
        next.push_back(child);
      }
      g_list_free(children);
    }
    level = std::move(next);
  }
  return nullptr;
}

}  // namespace

void provideLocalizations(Gtk::Widget& root, const AppLocalizations& set) {
  g_object_set_data_full(G_OBJECT(root.gobj()), kDataKey, new AppLocalizations(set),
                         [](gpointer p) { delete static_cast<AppLocalizations*>(p); });
}

const AppLocalizations& l10n(const Gtk::Widget& widget) {
  // A loop of transient windows cannot be built by GTK, but stay bounded anyway.
  int depth = 0;
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w && depth < 10000;
       w = outer(w), ++depth) {
    if (const AppLocalizations* set = providedOn(w)) return *set;
    if (GTK_IS_WINDOW(w) && !gtk_widget_get_parent(w)) {
      if (const AppLocalizations* set = providedInside(w)) return *set;
    }
  }
  return l10n();
}

void localize(Gtk::Widget& owner, std::function<void(const AppLocalizations&)> apply) {
  apply(l10n(owner));
  // Tied to the owner's own life: the binding ends when the widget does.
  languageChanged().connect(
      sigc::track_obj([&owner, apply = std::move(apply)] { apply(l10n(owner)); }, owner));
}

void announceLanguageChange() {
  languageChanged().emit();
}

const AppLocalizations& l10n() {
  const auto& stack = scopeStack();
  return stack.empty() ? english() : *stack.back();
}

LocalizationScope::LocalizationScope(const AppLocalizations& set) {
  scopeStack().push_back(&set);
}

LocalizationScope::~LocalizationScope() {
  scopeStack().pop_back();
}

}  // namespace qvr::ui
