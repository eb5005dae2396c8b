/*
 * Gives a self-drawn widget an accessible object whose children stand for its items. When GTK
 * makes the accessible, initialize links it and the C++ source to each other; a child holds just
 * its owner and an index. Questions about a child's state or place go through the owner to the
 * source and are answered with fresh data, while accessibleItemsChanged pushes new texts and
 * counts the other way. Either side can end first, so detachAccessibleItems and finalize both cut
 * the link, and a child still held elsewhere then reports itself defunct.
 */
#include "app/widgets/accessible_items.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>

namespace qvr::ui {

// Reaches the private accessible pointer of a source from the C callbacks.
struct AccessibleItemsAccess {
  // Returns a reference, so callers can set and clear the link as well as read it.
  static void*& accessible(AccessibleItemsSource& s) { return s.accessible_; }
};

}  // namespace qvr::ui

using qvr::ui::AccessibleItem;
using qvr::ui::AccessibleItemsAccess;
using qvr::ui::AccessibleItemsSource;

// ---- One item: a plain accessible object with a place on screen.

struct QvrItemsAccessible;

struct QvrItemAccessible {
  // The parent instance has to come first: the casts between AtkObject, AtkComponent and this
  // struct rely on it.
  AtkObject parent;
  QvrItemsAccessible* owner;  // not owned; cleared when the owner lets go
  // Fixed once makeChild has set it: items come and go at the end, so no child is renumbered.
  int index;
};

struct QvrItemAccessibleClass {
  AtkObjectClass parent_class;
};

// ---- The widget's accessible: its children are the widget's items.

struct QvrItemsAccessible {
  GtkWidgetAccessible parent;
  AccessibleItemsSource* source;  // cleared when the widget goes
  GPtrArray* children;            // QvrItemAccessible* or nullptr (not made yet)
  // Owned here: replaced when the name changes, freed in finalize.
  gchar* name;                    // the last name handed out
};

struct QvrItemsAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

// Declared ahead because the type definition below names it.
static void qvr_item_accessible_component_init(AtkComponentIface* iface);

G_DEFINE_TYPE_WITH_CODE(QvrItemAccessible, qvr_item_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT,
                                              qvr_item_accessible_component_init))

G_DEFINE_TYPE(QvrItemsAccessible, qvr_items_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

namespace {

// Can be null while the owner still exists, once GTK has parted the widget from its accessible;
// callers therefore test this besides the source.
GtkWidget* ownerWidget(QvrItemsAccessible* owner) {
  return owner ? gtk_accessible_get_widget(GTK_ACCESSIBLE(owner)) : nullptr;
}

// Fetches the item anew at each call. It fails, leaving `out` untouched, when the owner or source
// is gone or the index is past the present count, as when the source shrank and
// accessibleItemsChanged has not run yet.
bool itemOf(QvrItemAccessible* item, AccessibleItem& out) {
  if (!item->owner || !item->owner->source) return false;
  if (item->index < 0 || item->index >= item->owner->source->accessibleItemCount()) return false;
  out = item->owner->source->accessibleItem(item->index);
  return true;
}

// The ATK setters notify listeners, so each is called just for a real difference and an unchanged
// refresh stays silent. The null tests come first because a std::string can't be compared with a
// null pointer.
void setTexts(AtkObject* child, const AccessibleItem& item) {
  const char* name = atk_object_get_name(child);
  if (!name || item.name != name) atk_object_set_name(child, item.name.c_str());
  const char* description = atk_object_get_description(child);
  if (!description || item.description != description)
    atk_object_set_description(child, item.description.c_str());
  if (atk_object_get_role(child) != item.role) atk_object_set_role(child, item.role);
}

// The new reference passes to the caller, who stores it in the children array. Texts are set here
// so that the child is complete before it is announced or handed out.
QvrItemAccessible* makeChild(QvrItemsAccessible* owner, int index) {
  auto* child = static_cast<QvrItemAccessible*>(g_object_new(qvr_item_accessible_get_type(), nullptr));
  child->owner = owner;
  child->index = index;
  if (owner->source && index < owner->source->accessibleItemCount())
    setTexts(ATK_OBJECT(child), owner->source->accessibleItem(index));
  return child;
}

// Drops every child (the widget went or the accessible ends).
void dropChildren(QvrItemsAccessible* owner) {
  if (!owner->children) return;
  for (guint i = 0; i < owner->children->len; ++i) {
    auto* child = static_cast<QvrItemAccessible*>(g_ptr_array_index(owner->children, i));
    if (!child) continue;
    // Cleared before the notification, so a listener that asks for the state at once already gets
    // defunct. The child may outlive the unref below if someone else holds it, and must not point
    // to the owner then.
    child->owner = nullptr;
    atk_object_notify_state_change(ATK_OBJECT(child), ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(child);
  }
  // The array has no free function, so shrinking it releases nothing; the references are given up
  // one by one above.
  g_ptr_array_set_size(owner->children, 0);
}

}  // namespace

// ---- QvrItemAccessible

static void qvr_item_accessible_init(QvrItemAccessible* self) {
  self->owner = nullptr;
  // Fails the range test in itemOf until makeChild sets a real place.
  self->index = -1;
}

static AtkObject* qvr_item_accessible_get_parent(AtkObject* obj) {
  auto* self = reinterpret_cast<QvrItemAccessible*>(obj);
  return self->owner ? ATK_OBJECT(self->owner) : nullptr;
}

static gint qvr_item_accessible_get_index_in_parent(AtkObject* obj) {
  return reinterpret_cast<QvrItemAccessible*>(obj)->index;
}

// Builds a new set whose reference goes to the caller. A lost widget or item yields defunct alone,
// without the usual enabled, sensitive and visible states.
static AtkStateSet* qvr_item_accessible_ref_state_set(AtkObject* obj) {
  auto* self = reinterpret_cast<QvrItemAccessible*>(obj);
  AtkStateSet* set = atk_state_set_new();
  AccessibleItem item;
  GtkWidget* widget = ownerWidget(self->owner);
  if (!widget || !itemOf(self, item)) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  atk_state_set_add_state(set, ATK_STATE_ENABLED);
  atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  atk_state_set_add_state(set, ATK_STATE_VISIBLE);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  const auto& a = item.area;
  // Touching an edge is not enough: in a widget 100 wide, an item at x -20 with width 30 ends at
  // 10 and is inside, while one starting at 100 is outside.
  const bool inside = a.get_x() + a.get_width() > 0 && a.get_x() < w &&
                      a.get_y() + a.get_height() > 0 && a.get_y() < h;
  if (inside && gtk_widget_get_mapped(widget)) atk_state_set_add_state(set, ATK_STATE_SHOWING);
  return set;
}

static void qvr_item_accessible_class_init(QvrItemAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_parent = qvr_item_accessible_get_parent;
  atk->get_index_in_parent = qvr_item_accessible_get_index_in_parent;
  atk->ref_state_set = qvr_item_accessible_ref_state_set;
}

static void qvr_item_accessible_get_extents(AtkComponent* component, gint* x, gint* y,
                                            gint* width, gint* height, AtkCoordType coords) {
  *x = *y = *width = *height = -1;
  auto* self = reinterpret_cast<QvrItemAccessible*>(component);
  GtkWidget* widget = ownerWidget(self->owner);
  AccessibleItem item;
  // The four -1 values set above remain the answer for an item that no longer exists.
  if (!widget || !itemOf(self, item)) return;
  int ix = item.area.get_x(), iy = item.area.get_y();
  *width = item.area.get_width();
  *height = item.area.get_height();
  // The parent is the widget itself, whose coordinates the item areas already use.
  if (coords == ATK_XY_PARENT) {
    *x = ix;
    *y = iy;
    return;
  }
  // Window coordinates are relative to the toplevel, and screen coordinates add its origin. An
  // item at x 5 in a widget 40 from the left edge gives 45, or 345 when the window starts at 300.
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int tx = ix, ty = iy;
  if (top != widget) gtk_widget_translate_coordinates(widget, top, ix, iy, &tx, &ty);
  if (coords == ATK_XY_SCREEN) {
    GdkWindow* window = gtk_widget_get_window(top);
    int ox = 0, oy = 0;
    // There is no window before the toplevel is realized; the offset then stays 0.
    if (window) gdk_window_get_origin(window, &ox, &oy);
    tx += ox;
    ty += oy;
  }
  *x = tx;
  *y = ty;
}

static void qvr_item_accessible_component_init(AtkComponentIface* iface) {
  iface->get_extents = qvr_item_accessible_get_extents;
}

// ---- QvrItemsAccessible

static void qvr_items_accessible_init(QvrItemsAccessible* self) {
  self->source = nullptr;
  self->children = g_ptr_array_new();
  self->name = nullptr;
}

// ATK receives a bare pointer, so the text must outlive this call. It is kept in self->name and
// replaced on a change only, which keeps a pointer handed out earlier valid until then. An empty
// name falls back to the parent class.
static const gchar* qvr_items_accessible_get_name(AtkObject* obj) {
  auto* self = reinterpret_cast<QvrItemsAccessible*>(obj);
  if (self->source && ownerWidget(self)) {
    const std::string name = self->source->accessibleName();
    if (!name.empty()) {
      if (!self->name || name != self->name) {
        g_free(self->name);
        self->name = g_strdup(name.c_str());
      }
      return self->name;
    }
  }
  return ATK_OBJECT_CLASS(qvr_items_accessible_parent_class)->get_name(obj);
}

static void qvr_items_accessible_initialize(AtkObject* obj, gpointer data) {
  ATK_OBJECT_CLASS(qvr_items_accessible_parent_class)->initialize(obj, data);
  auto* self = reinterpret_cast<QvrItemsAccessible*>(obj);
  // `data` is the GtkWidget. If it has no C++ wrapper, or one that is no AccessibleItemsSource,
  // the cast gives null and the accessible simply has no children.
  Glib::ObjectBase* wrapper = Glib::ObjectBase::_get_current_wrapper(G_OBJECT(data));
  self->source = dynamic_cast<AccessibleItemsSource*>(wrapper);
  if (self->source) AccessibleItemsAccess::accessible(*self->source) = self;
  atk_object_set_role(obj, ATK_ROLE_PANEL);
}

static gint qvr_items_accessible_get_n_children(AtkObject* obj) {
  auto* self = reinterpret_cast<QvrItemsAccessible*>(obj);
  if (!self->source || !ownerWidget(self)) return 0;
  return self->source->accessibleItemCount();
}

static AtkObject* qvr_items_accessible_ref_child(AtkObject* obj, gint index) {
  auto* self = reinterpret_cast<QvrItemsAccessible*>(obj);
  if (!self->source || !ownerWidget(self)) return nullptr;
  if (index < 0 || index >= self->source->accessibleItemCount()) return nullptr;
  // Asking for item 7 first grows the array to 8 and leaves the new slots before it null until
  // they are asked for.
  if (static_cast<guint>(index) >= self->children->len)
    g_ptr_array_set_size(self->children, static_cast<guint>(index) + 1);
  gpointer& slot = g_ptr_array_index(self->children, index);
  if (!slot) slot = makeChild(self, index);
  // The array keeps its own reference; the added one belongs to the caller.
  return ATK_OBJECT(g_object_ref(slot));
}

// The accessible can live on after its widget, so the children are dropped here and not just in
// finalize.
static void qvr_items_accessible_widget_unset(GtkAccessible* accessible) {
  auto* self = reinterpret_cast<QvrItemsAccessible*>(accessible);
  dropChildren(self);
  if (GTK_ACCESSIBLE_CLASS(qvr_items_accessible_parent_class)->widget_unset)
    GTK_ACCESSIBLE_CLASS(qvr_items_accessible_parent_class)->widget_unset(accessible);
}

static void qvr_items_accessible_finalize(GObject* obj) {
  auto* self = reinterpret_cast<QvrItemsAccessible*>(obj);
  dropChildren(self);
  g_ptr_array_free(self->children, TRUE);
  g_free(self->name);
  // Otherwise the source would keep a pointer to freed memory and use it at its next change.
  if (self->source) AccessibleItemsAccess::accessible(*self->source) = nullptr;
  G_OBJECT_CLASS(qvr_items_accessible_parent_class)->finalize(obj);
}

static void qvr_items_accessible_class_init(QvrItemsAccessibleClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qvr_items_accessible_finalize;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->initialize = qvr_items_accessible_initialize;
  atk->get_name = qvr_items_accessible_get_name;
  atk->get_n_children = qvr_items_accessible_get_n_children;
  atk->ref_child = qvr_items_accessible_ref_child;
  GTK_ACCESSIBLE_CLASS(klass)->widget_unset = qvr_items_accessible_widget_unset;
}

namespace qvr::ui {

// Does nothing when the widget's own destructor has already detached.
AccessibleItemsSource::~AccessibleItemsSource() {
  detachAccessibleItems();
}

// The accessible may live on afterwards, with no children and the parent class's name. Clearing
// accessible_ makes a repeated call, or a later accessibleItemsChanged, return early.
void AccessibleItemsSource::detachAccessibleItems() {
  if (!accessible_) return;
  auto* acc = static_cast<QvrItemsAccessible*>(accessible_);
  dropChildren(acc);
  acc->source = nullptr;
  accessible_ = nullptr;
}

void useItemsAccessible(void* gClass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(gClass), qvr_items_accessible_get_type());
}

// Compares the item count with the array length, null slots included. With 5 known and 3 now,
// items 0 to 2 get new texts, then 4 and 3 are removed; with 3 known and 5 now, 3 and 4 are made
// and announced.
void accessibleItemsChanged(Gtk::Widget& widget) {
  auto* source = dynamic_cast<AccessibleItemsSource*>(&widget);
  if (!source) return;
  auto* self = static_cast<QvrItemsAccessible*>(AccessibleItemsAccess::accessible(*source));
  if (!self) return;
  const std::string name = source->accessibleName();
  // Announces the change without storing it: self->name follows when a listener reads the name.
  if (!name.empty() && (!self->name || name != self->name))
    g_object_notify(G_OBJECT(self), "accessible-name");
  const int count = std::max(0, source->accessibleItemCount());
  const int known = static_cast<int>(self->children->len);
  // Items that stay: new texts in place.
  for (int i = 0; i < std::min(count, known); ++i) {
    auto* child = static_cast<QvrItemAccessible*>(g_ptr_array_index(self->children, i));
    if (child) setTexts(ATK_OBJECT(child), source->accessibleItem(i));
  }
  // Items gone: removed from the end.
  for (int i = known - 1; i >= count; --i) {
    auto* child = static_cast<QvrItemAccessible*>(g_ptr_array_index(self->children, i));
    // The child is null if nobody asked for it; the removal is announced all the same.
    g_signal_emit_by_name(self, "children-changed::remove", i, child);
    if (child) {
      child->owner = nullptr;
      atk_object_notify_state_change(ATK_OBJECT(child), ATK_STATE_DEFUNCT, TRUE);
      g_object_unref(child);
    }
  }
  if (count < known) g_ptr_array_set_size(self->children, static_cast<guint>(count));
  // Items new: announced, their objects made as they are announced.
  if (count > known) {
    // The array grows before the first signal and each slot is filled before its own, so a
    // listener that calls ref_child gets the announced object instead of causing a second one.
    g_ptr_array_set_size(self->children, static_cast<guint>(count));
    for (int i = known; i < count; ++i) {
      QvrItemAccessible* child = makeChild(self, i);
      g_ptr_array_index(self->children, i) = child;
      g_signal_emit_by_name(self, "children-changed::add", i, child);
    }
  }
}

}  // namespace qvr::ui
