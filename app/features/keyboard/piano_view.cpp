/*
 * Draws the piano, feeds mouse and keyboard events to the NotePlayer and exposes the keys to
 * assistive technology. Events are mapped to a key offset by PianoGeometry, then to a note by
 * adding the player's lowest note; drawing, names and lit states go from offset to note the same
 * way, so an octave shift changes them all together. The view keeps no lit state of its own but
 * asks the player each time. The accessible objects in the first half hold only offsets and reach
 * the view through their parent for the rest.
 */
#include "app/features/keyboard/piano_view.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <cmath>

#include "app/core/midi_display.h"
#include "app/features/keyboard/note_player.h"
#include "app/theme/theme.h"

// ---- Accessible objects
//
// The piano's accessible object (a GtkWidgetAccessible) has one child per
// key: a push button named after its note ("C4"), pressed while the key is
// lit, with the key's element key as accessible id and its extents.

extern "C" {

// GObject casts between a type and its parent by address, so the parent instance has to stay the
// first member. The offset is fixed for the life of the key; its note changes with the octave.
struct QvrPianoKeyAccessible {
  AtkObject parent;
  int offset;
};
struct QvrPianoKeyAccessibleClass {
  AtkObjectClass parentClass;
};

struct QvrPianoAccessible {
  GtkWidgetAccessible parent;
  GPtrArray* keys;
};
struct QvrPianoAccessibleClass {
  GtkWidgetAccessibleClass parentClass;
};

static void qvr_piano_key_accessible_component_init(AtkComponentIface* iface);

G_DEFINE_TYPE_WITH_CODE(QvrPianoKeyAccessible, qvr_piano_key_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT,
                                              qvr_piano_key_accessible_component_init))
G_DEFINE_TYPE(QvrPianoAccessible, qvr_piano_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

}  // extern "C"

namespace {

// Null once the widget is destroyed, because an accessible object can outlive its widget. Callers
// have to check the result each time and must not store it.
qvr::ui::PianoView* viewOf(AtkObject* accessible) {
  if (!accessible || !GTK_IS_ACCESSIBLE(accessible)) return nullptr;
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (!widget) return nullptr;
  return dynamic_cast<qvr::ui::PianoView*>(Glib::wrap(widget));
}

qvr::ui::PianoView* viewOfKey(AtkObject* key) {
  return viewOf(atk_object_get_parent(key));
}

}  // namespace

extern "C" {

static gint qvr_piano_key_accessible_get_index_in_parent(AtkObject* object) {
  return reinterpret_cast<QvrPianoKeyAccessible*>(object)->offset;
}

static AtkStateSet* qvr_piano_key_accessible_ref_state_set(AtkObject* object) {
  AtkStateSet* set =
      ATK_OBJECT_CLASS(qvr_piano_key_accessible_parent_class)->ref_state_set(object);
  qvr::ui::PianoView* view = viewOfKey(object);
  if (!view) {
    // A screen reader may still hold a key after the piano is gone; DEFUNCT tells it to drop the
    // object.
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  atk_state_set_add_state(set, ATK_STATE_ENABLED);
  atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  atk_state_set_add_state(set, ATK_STATE_VISIBLE);
  // VISIBLE is set regardless, while SHOWING depends on the widget being mapped, so keys on a
  // hidden page are not reported as on screen.
  if (view->get_mapped()) atk_state_set_add_state(set, ATK_STATE_SHOWING);
  if (view->keyLit(reinterpret_cast<QvrPianoKeyAccessible*>(object)->offset))
    atk_state_set_add_state(set, ATK_STATE_PRESSED);
  return set;
}

static void qvr_piano_key_accessible_get_extents(AtkComponent* component, gint* x, gint* y,
                                                 gint* width, gint* height,
                                                 AtkCoordType coords) {
  *x = *y = *width = *height = 0;
  AtkObject* object = ATK_OBJECT(component);
  qvr::ui::PianoView* view = viewOfKey(object);
  // Before the widget is realised there is no position to report, and the zeros set above stand.
  if (!view || !view->get_window()) return;
  const Gdk::Rectangle rect = view->keyRect(reinterpret_cast<QvrPianoKeyAccessible*>(object)->offset);
  // The widget's own coordinates in its toplevel, then on the screen.
  Gtk::Widget* top = view->get_toplevel();
  int tx = 0, ty = 0;
  view->translate_coordinates(*top, rect.get_x(), rect.get_y(), tx, ty);
  // Screen coordinates add the origin of the toplevel's window. For other coordinate types the
  // result stays relative to the toplevel.
  if (coords == ATK_XY_SCREEN && top->get_window()) {
    int ox = 0, oy = 0;
    top->get_window()->get_origin(ox, oy);
    tx += ox;
    ty += oy;
  }
  *x = tx;
  *y = ty;
  *width = rect.get_width();
  *height = rect.get_height();
}

static void qvr_piano_key_accessible_component_init(AtkComponentIface* iface) {
  iface->get_extents = qvr_piano_key_accessible_get_extents;
}

static void qvr_piano_key_accessible_class_init(QvrPianoKeyAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_index_in_parent = qvr_piano_key_accessible_get_index_in_parent;
  atk->ref_state_set = qvr_piano_key_accessible_ref_state_set;
}

static void qvr_piano_key_accessible_init(QvrPianoKeyAccessible* self) {
  self->offset = 0;
}

// Counts from the geometry and not from the array, so the children are announced before the first
// one has been created.
static gint qvr_piano_accessible_get_n_children(AtkObject* object) {
  return viewOf(object) ? qvr::ui::PianoGeometry::kKeys : 0;
}

// Creates the key objects on the first call and then only renames them, so a client that holds a
// key keeps the same object across octave shifts. After one shift up, the object with offset 0
// changes its id from "key-60" to "key-72".
static void qvr_piano_accessible_update(QvrPianoAccessible* self, qvr::ui::PianoView& view) {
  if (!self->keys) {
    self->keys = g_ptr_array_new_with_free_func(g_object_unref);
    for (int offset = 0; offset < qvr::ui::PianoGeometry::kKeys; ++offset) {
      auto* key = static_cast<QvrPianoKeyAccessible*>(
          g_object_new(qvr_piano_key_accessible_get_type(), nullptr));
      key->offset = offset;
      atk_object_set_role(ATK_OBJECT(key), ATK_ROLE_PUSH_BUTTON);
      atk_object_set_parent(ATK_OBJECT(key), ATK_OBJECT(self));
      g_ptr_array_add(self->keys, key);
    }
  }
  for (int offset = 0; offset < qvr::ui::PianoGeometry::kKeys; ++offset) {
    auto* key = ATK_OBJECT(g_ptr_array_index(self->keys, offset));
    const std::string name = view.keyName(offset);
    const char* shown = atk_object_get_name(key);
    // Sets the name only when it differs, so a mere change of lit keys does not announce new
    // names.
    if (!shown || name != shown) atk_object_set_name(key, name.c_str());
    const std::string id = "key-" + std::to_string(view.noteOf(offset));
    const char* shownId = atk_object_get_accessible_id(key);
    if (!shownId || id != shownId) atk_object_set_accessible_id(key, id.c_str());
  }
}

static AtkObject* qvr_piano_accessible_ref_child(AtkObject* object, gint index) {
  qvr::ui::PianoView* view = viewOf(object);
  if (!view || index < 0 || index >= qvr::ui::PianoGeometry::kKeys) return nullptr;
  auto* self = reinterpret_cast<QvrPianoAccessible*>(object);
  // Refreshes before handing out a child, so a key just created already has its name and id.
  qvr_piano_accessible_update(self, *view);
  // ATK expects ref_child to return a new reference that the caller releases; the array keeps its
  // own.
  return ATK_OBJECT(g_object_ref(g_ptr_array_index(self->keys, index)));
}

static void qvr_piano_accessible_initialize(AtkObject* object, gpointer data) {
  ATK_OBJECT_CLASS(qvr_piano_accessible_parent_class)->initialize(object, data);
  // Set after the base class has initialised, so that nothing done there can replace the role.
  atk_object_set_role(object, ATK_ROLE_PANEL);
}

static void qvr_piano_accessible_finalize(GObject* object) {
  auto* self = reinterpret_cast<QvrPianoAccessible*>(object);
  if (self->keys) g_ptr_array_unref(self->keys);
  self->keys = nullptr;
  G_OBJECT_CLASS(qvr_piano_accessible_parent_class)->finalize(object);
}

static void qvr_piano_accessible_class_init(QvrPianoAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = qvr_piano_accessible_get_n_children;
  atk->ref_child = qvr_piano_accessible_ref_child;
  atk->initialize = qvr_piano_accessible_initialize;
  G_OBJECT_CLASS(klass)->finalize = qvr_piano_accessible_finalize;
}

static void qvr_piano_accessible_init(QvrPianoAccessible* self) {
  self->keys = nullptr;
}

// Runs while the view's own widget class is set up. It makes GTK create a QvrPianoAccessible for
// this widget instead of the accessible type inherited from the drawing area.
static void qvr_piano_view_class_init(void* klass, void*) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), qvr_piano_accessible_get_type());
}

}  // extern "C"

namespace qvr::ui {

namespace {

void setColor(const Cairo::RefPtr<Cairo::Context>& cr, const Color& c) {
  cr->set_source_rgba(c.red(), c.green(), c.blue(), c.a);
}

void roundedBottom(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                   double r) {
  // Limits the radius to half of either side, so the two corner arcs cannot overlap on a narrow
  // key.
  r = std::min({r, w / 2, h / 2});
  cr->begin_new_sub_path();
  cr->move_to(x, y);
  cr->line_to(x + w, y);
  cr->line_to(x + w, y + h - r);
  // Cairo's y axis points down, so the arc from 0 to π/2 runs from the right side to the bottom
  // edge.
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->line_to(x + r, y + h);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->close_path();
}

}  // namespace

// The custom type name gives the view a GType of its own, which the extra class initialiser needs:
// the accessible type is then set on this class and not on every drawing area.
PianoView::PianoView(NotePlayer& player)
    : Glib::ObjectBase("QvrPianoView"),
      Glib::ExtraClassInit(qvr_piano_view_class_init),
      Gtk::DrawingArea(),
      player_(player) {
  set_name("piano");
  set_can_focus(true);
  set_hexpand(true);
  set_vexpand(true);
  // GTK delivers only the events a widget has asked for. Without the motion mask there is no
  // gliding, and without the release masks notes would not end.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK |
             Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK | Gdk::FOCUS_CHANGE_MASK);
  onThemeChanged(*this, [this] { queue_draw(); });
  // The pointer's grab went elsewhere: its note ends.
  signal_grab_broken_event().connect([this](GdkEventGrabBroken*) {
    player_.cancelPointer();
    return false;
  });
}

void PianoView::setMiddleC3(bool on) {
  if (middleC3_ == on) return;
  middleC3_ = on;
  update();
}

// The constructor connects nothing to the player's signalChanged, so a change of held or sounding
// notes reaches the screen and the accessible keys through a call to this from outside.
void PianoView::update() {
  queue_draw();
  updateAccessible();
}

void PianoView::updateAccessible() {
  // The key objects exist once a screen reader (or a test) asked for them.
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()));
  // The type check guards the cast below, since GTK may return another kind of accessible object.
  if (!accessible || !G_TYPE_CHECK_INSTANCE_TYPE(accessible, qvr_piano_accessible_get_type()))
    return;
  auto* self = reinterpret_cast<QvrPianoAccessible*>(accessible);
  // Stops here so that a repaint does not create 24 objects nobody has asked for.
  if (!self->keys) return;
  qvr_piano_accessible_update(self, *this);
  for (int offset = 0; offset < PianoGeometry::kKeys; ++offset) {
    auto* key = ATK_OBJECT(g_ptr_array_index(self->keys, offset));
    // Reports the current state of each key, changed or not, so no earlier state has to be
    // remembered.
    atk_object_notify_state_change(key, ATK_STATE_PRESSED, keyLit(offset));
  }
}

// Computed afresh on each call, so it follows a new size or scale without any invalidation. At
// scale 1.5 an allocation of 1080 × 309 pixels becomes 720 × 206 logical ones.
PianoGeometry PianoView::geometry() const {
  // Drawn in logical pixels at the UI scale.
  const double scale = Theme::get().scale();
  return PianoGeometry(get_allocated_width() / scale, get_allocated_height() / scale);
}

std::optional<int> PianoView::offsetAt(double x, double y) const {
  const double scale = Theme::get().scale();
  // Event positions are in widget pixels and need the same division as the size. At scale 1.5 an x
  // of 60 becomes 40, which is 30 within the keyboard after the margin of 10.
  return geometry().keyAtArea(x / scale, y / scale);
}

int PianoView::noteOf(int offset) const {
  return player_.lowNote() + offset;
}

std::string PianoView::keyName(int offset) const {
  return noteName(noteOf(offset), middleC3_);
}

bool PianoView::keyLit(int offset) const {
  return player_.isLit(noteOf(offset));
}

// Returns widget pixels, not logical ones, as the accessible extents need. In a 720 × 206 area at
// scale 1, the lowest white key gives x 10 to 59 and y 125 to 204: black keys reach down to 0.62 ×
// 200 = 124, and one more unit clears their edge, where a press still counts as black.
Gdk::Rectangle PianoView::keyRect(int offset) const {
  const PianoGeometry g = geometry();
  const double s = Theme::get().scale();
  const auto& k = g.key(offset);
  double top = k.y;
  double height = k.height;
  if (!k.black) {
    // The part of a white key that no black key covers: where a press
    // plays this key.
    const double covered = 0.62 * g.keyHeight() + 1;
    top = covered;
    height = k.y + k.height - covered;
  }
  // Rounds the near edges up and the far edges down, so the rectangle never reaches past the key
  // into a neighbour.
  const int x = static_cast<int>(std::ceil((g.originX() + k.x) * s));
  const int y = static_cast<int>(std::ceil((g.originY() + top) * s));
  const int right = static_cast<int>(std::floor((g.originX() + k.x + k.width) * s));
  const int bottom = static_cast<int>(std::floor((g.originY() + top + height) * s));
  // Clamped because a very narrow key can round to a right edge left of its start.
  return Gdk::Rectangle(x, y, std::max(0, right - x), std::max(0, bottom - y));
}

// The ids have the same "key-" plus note form as the accessible ids; change both together.
std::vector<KeyedArea> PianoView::keyedAreas() const {
  std::vector<KeyedArea> out;
  out.reserve(PianoGeometry::kKeys);
  for (int offset = 0; offset < PianoGeometry::kKeys; ++offset)
    out.push_back(KeyedArea{"key-" + std::to_string(noteOf(offset)), keyRect(offset),
                            keyName(offset), {}});
  return out;
}

void PianoView::drawKey(const Cairo::RefPtr<Cairo::Context>& cr, const PianoGeometry& g,
                        int offset) {
  const Palette& p = Theme::get().palette();
  const auto& k = g.key(offset);
  const bool lit = keyLit(offset);
  const double x = g.originX() + k.x, y = g.originY() + k.y;
  if (!k.black) {
    // Inset by half a unit so that the one-unit outline lies within the key and on whole pixels at
    // scale 1.
    roundedBottom(cr, x + 0.5, y + 0.5, k.width - 1, k.height - 1, 4);
    setColor(cr, lit ? p.accent : (p.isDark() ? Color::hex(0xE4E4EA) : Color::hex(0xFFFFFF)));
    // Keeps the path, which the outline below strokes again.
    cr->fill_preserve();
    setColor(cr, p.isDark() ? Color::hex(0x34343C) : p.borderStrong);
    cr->set_line_width(1);
    cr->stroke();
  } else {
    roundedBottom(cr, x, y, k.width, k.height, 3);
    setColor(cr, lit ? p.accent : (p.isDark() ? Color::hex(0x0C0C0F) : Color::hex(0x1F1F26)));
    cr->fill();
  }
  // The note name near the lower edge.
  auto layout = create_pango_layout(keyName(offset));
  Pango::FontDescription font;
  font.set_family("Sans");
  // An absolute size in logical units; the scaled context enlarges the text together with the
  // keys.
  font.set_absolute_size((k.black ? 8.5 : 10.5) * PANGO_SCALE);
  font.set_weight(lit ? Pango::WEIGHT_SEMIBOLD : Pango::WEIGHT_NORMAL);
  layout->set_font_description(font);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  // Leaves one unit free on each side: a black key 29 wide shows names up to 27 wide. Returning
  // here skips only the label, as the key is already painted.
  if (tw > k.width - 2) return;  // too narrow to read
  const Color text = lit ? p.onAccent
                         : (k.black ? Color::hex(0xA1A1AA)
                                    : (p.isDark() ? Color::hex(0x5B5B64) : p.textMuted));
  setColor(cr, text);
  cr->move_to(x + (k.width - tw) / 2, y + k.height - th - 6);
  layout->show_in_cairo_context(cr);
}

bool PianoView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double s = Theme::get().scale();
  cr->save();
  cr->scale(s, s);
  const PianoGeometry g = geometry();
  // White keys first, because the black ones overlap them: at pitch 50 the first black key spans
  // 23 to 52, across the two white keys that meet near 50.
  for (int offset = 0; offset < PianoGeometry::kKeys; ++offset)
    if (!g.key(offset).black) drawKey(cr, g, offset);
  for (int offset = 0; offset < PianoGeometry::kKeys; ++offset)
    if (g.key(offset).black) drawKey(cr, g, offset);
  cr->restore();
  return true;
}

bool PianoView::on_button_press_event(GdkEventButton* event) {
  // GTK sends these in addition to the ordinary press of the second click, so fast repeated clicks
  // still play each time.
  if (event->type != GDK_BUTTON_PRESS) return true;  // double and triple clicks
  // Key events go to the focused widget, so a click on the piano also makes the computer keys
  // play.
  grab_focus();
  const auto offset = offsetAt(event->x, event->y);
  // Remembers where the press began; the tap is emitted on release, even if the pointer has left
  // the key by then.
  if (event->button == 3) secondaryOnKey_ = offset.has_value();
  std::optional<int> note;
  if (offset) note = noteOf(*offset);
  player_.pointerDown(NotePlayer::Pointer{event->device, event->button}, note);
  return true;
}

bool PianoView::on_motion_notify_event(GdkEventMotion* event) {
  // Without a glide the motion is left to other handlers. A move by a different device gets past
  // this test but is ignored in pointerMove.
  if (!player_.gliding()) return false;
  const auto offset = offsetAt(event->x, event->y);
  std::optional<int> note;
  if (offset) note = noteOf(*offset);
  player_.pointerMove(event->device, note);
  return true;
}

bool PianoView::on_button_release_event(GdkEventButton* event) {
  player_.pointerUp(NotePlayer::Pointer{event->device, event->button});
  // The exchange clears the flag, so one press gives at most one tap.
  if (event->button == 3 && std::exchange(secondaryOnKey_, false)) secondaryTap_.emit();
  return true;
}

bool PianoView::on_key_press_event(GdkEventKey* event) {
  // Without a hardware code the keyval stands in for it, with bit 24 set to keep it apart from
  // real codes, which are 16 bits wide. The release handler has to build the same number, or the
  // key would not be found in the player.
  if (player_.keyDown(event->keyval, event->hardware_keycode ? event->hardware_keycode
                                                             : event->keyval | 0x1000000u,
                      event->state))
    return true;
  return Gtk::DrawingArea::on_key_press_event(event);
}

bool PianoView::on_key_release_event(GdkEventKey* event) {
  if (player_.keyUp(event->keyval, event->hardware_keycode ? event->hardware_keycode
                                                           : event->keyval | 0x1000000u,
                    event->state))
    return true;
  return Gtk::DrawingArea::on_key_release_event(event);
}

bool PianoView::on_focus_out_event(GdkEventFocus* event) {
  // Keys released while the focus is elsewhere are never seen here.
  player_.releaseComputerKeys();
  return Gtk::DrawingArea::on_focus_out_event(event);
}

void PianoView::on_unmap() {
  // Hidden: no release of a key or the pointer can reach it any more.
  player_.releaseEverything();
  // Otherwise a release after the piano is shown again could emit a tap for a press made before it
  // was hidden.
  secondaryOnKey_ = false;
  Gtk::DrawingArea::on_unmap();
}

}  // namespace qvr::ui
