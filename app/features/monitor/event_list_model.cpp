#include "app/features/monitor/event_list_model.h"

#include <algorithm>
#include <chrono>

#include <glibmm/main.h>

namespace qvr::ui {

// ---- The GtkTreeModel implementation -------------------------------------------
//
// A plain GObject implementing GtkTreeModel over EventListModel::rows(): the
// iterator's user_data is the row's position, its stamp the model's stamp of
// that moment. Written against the C interface because a list model is an
// interface implementation, not a widget: nothing here allocates per call.

namespace {

// The GObject must stay the first member, since the casts between GObject, GtkTreeModel and
// EventStore rely on one shared address. The owner is a plain back pointer and holds no reference.
struct EventStore {
  GObject parent;
  EventListModel* owner;
};

EventListModel* ownerOf(GtkTreeModel* model) {
  return reinterpret_cast<EventStore*>(model)->owner;
}

bool setIter(GtkTreeModel* model, GtkTreeIter* iter, std::size_t index) {
  EventListModel* owner = ownerOf(model);
  if (!owner || index >= owner->viewSize()) {
    iter->stamp = 0;
    return false;
  }
  iter->stamp = owner->stamp();
  iter->user_data = GSIZE_TO_POINTER(index);
  iter->user_data2 = nullptr;
  iter->user_data3 = nullptr;
  return true;
}

std::size_t positionOf(const GtkTreeIter* iter) {
  return GPOINTER_TO_SIZE(iter->user_data);
}

GtkTreeModelFlags storeFlags(GtkTreeModel*) {
  return GTK_TREE_MODEL_LIST_ONLY;
}

gint storeColumns(GtkTreeModel*) {
  return 1;
}

GType storeColumnType(GtkTreeModel*, gint) {
  return G_TYPE_INT64;
}

// A flat list has paths of depth 1 alone. The sign is checked before the cast, which would turn -1
// into a huge position.
gboolean storeGetIter(GtkTreeModel* model, GtkTreeIter* iter, GtkTreePath* path) {
  if (gtk_tree_path_get_depth(path) != 1) return FALSE;
  const gint index = gtk_tree_path_get_indices(path)[0];
  return index >= 0 && setIter(model, iter, static_cast<std::size_t>(index));
}

GtkTreePath* storeGetPath(GtkTreeModel*, GtkTreeIter* iter) {
  return gtk_tree_path_new_from_indices(static_cast<gint>(positionOf(iter)), -1);
}

void storeGetValue(GtkTreeModel* model, GtkTreeIter* iter, gint, GValue* value) {
  // The value arrives uninitialised and must be given its type even when there is no row; a stale
  // iterator then reads as 0.
  g_value_init(value, G_TYPE_INT64);
  EventListModel* owner = ownerOf(model);
  const MonitorRow* row = owner ? owner->rowAt(iter) : nullptr;
  g_value_set_int64(value, row ? row->seq : 0);
}

// Moves the iterator on in place. In a list of 3 rows, position 2 becomes 3, setIter() refuses it
// and the walk ends.
gboolean storeIterNext(GtkTreeModel* model, GtkTreeIter* iter) {
  return setIter(model, iter, positionOf(iter) + 1);
}

gboolean storeIterPrevious(GtkTreeModel* model, GtkTreeIter* iter) {
  const std::size_t index = positionOf(iter);
  // Handled before the subtraction, because an unsigned 0 - 1 would wrap around.
  if (index == 0) {
    iter->stamp = 0;
    return FALSE;
  }
  return setIter(model, iter, index - 1);
}

gboolean storeIterChildren(GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent) {
  if (parent) return FALSE;
  return setIter(model, iter, 0);
}

gboolean storeIterHasChild(GtkTreeModel*, GtkTreeIter*) {
  return FALSE;
}

gint storeIterNChildren(GtkTreeModel* model, GtkTreeIter* iter) {
  EventListModel* owner = ownerOf(model);
  if (iter || !owner) return 0;
  return static_cast<gint>(owner->viewSize());
}

gboolean storeIterNthChild(GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent, gint n) {
  if (parent || n < 0) return FALSE;
  return setIter(model, iter, static_cast<std::size_t>(n));
}

gboolean storeIterParent(GtkTreeModel*, GtkTreeIter*, GtkTreeIter*) {
  return FALSE;
}

void initTreeModel(gpointer g, gpointer) {
  auto* iface = static_cast<GtkTreeModelIface*>(g);
  iface->get_flags = storeFlags;
  iface->get_n_columns = storeColumns;
  iface->get_column_type = storeColumnType;
  iface->get_iter = storeGetIter;
  iface->get_path = storeGetPath;
  iface->get_value = storeGetValue;
  iface->iter_next = storeIterNext;
  iface->iter_previous = storeIterPrevious;
  iface->iter_children = storeIterChildren;
  iface->iter_has_child = storeIterHasChild;
  iface->iter_n_children = storeIterNChildren;
  iface->iter_nth_child = storeIterNthChild;
  iface->iter_parent = storeIterParent;
}

GType eventStoreType() {
  // The static runs the registration once, as a type name can be registered only once per process.
  // The interface is added before the first instance is made.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(EventStore);
    const GType t =
        g_type_register_static(G_TYPE_OBJECT, "QvrMonitorEventStore", &info, GTypeFlags(0));
    GInterfaceInfo model{};
    model.interface_init = initTreeModel;
    g_type_add_interface_static(t, GTK_TYPE_TREE_MODEL, &model);
    return t;
  }();
  return type;
}

}  // namespace

// ---- EventListModel --------------------------------------------------------------

EventListModel::EventListModel(MonitorState& state)
    : state_(state), object_(G_OBJECT(g_object_new(eventStoreType(), nullptr))) {
  reinterpret_cast<EventStore*>(object_)->owner = this;
  state_.signalPrepended().connect(sigc::mem_fun(*this, &EventListModel::onPrepended));
  state_.signalTrimming().connect(sigc::mem_fun(*this, &EventListModel::onTrimming));
  state_.signalResetting().connect(sigc::mem_fun(*this, &EventListModel::onResetting));
  state_.signalReset().connect(sigc::mem_fun(*this, &EventListModel::onReset));
  // Takes in the events the state already holds; later ones come through the signals.
  rebuild();
}

EventListModel::~EventListModel() {
  announcer_.disconnect();
  // A view that still holds the object sees an empty list from now on.
  reinterpret_cast<EventStore*>(object_)->owner = nullptr;
  g_object_unref(object_);
}

GtkTreeModel* EventListModel::gobj() const {
  return GTK_TREE_MODEL(object_);
}

const MonitorRow* EventListModel::rowAt(const GtkTreeIter* iter) const {
  if (!iter || iter->stamp != stamp_) return nullptr;
  return rowAt(positionOf(iter));
}

// Binary search over falling ids. With ids 9, 7, 4, a search for 7 stops at position 1; a search
// for 5 stops at the 4, which does not match, and gives none.
std::optional<std::size_t> EventListModel::indexOf(std::uint64_t rowId) const {
  // The shown rows keep the list's order: ids fall from top to bottom.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), rowId,
                             [](const MonitorRow* row, std::uint64_t id) { return row->id > id; });
  if (it == rows_.end() || (*it)->id != rowId) return std::nullopt;
  return static_cast<std::size_t>(it - rows_.begin());
}

void EventListModel::setFilter(Filter filter) {
  filter_ = std::move(filter);
  refilter();
}

void EventListModel::refilter() {
  detach_.emit();
  rebuild();
  attachInSteps();
  changed_.emit();
}

void EventListModel::rebuild() {
  announcer_.disconnect();
  known_ = static_cast<std::size_t>(-1);
  rows_.clear();
  ++stamp_;
  const auto& events = state_.events();
  if (!filter_) {
    // Adopted rows bring the list that shows them all, made off the main
    // thread.
    std::deque<const MonitorRow*> all = state_.takeRowPointers();
    if (!all.empty()) {
      rows_.swap(all);
      return;
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i)
    if (passes(events[i], i)) rows_.push_back(&events[i]);
}

void EventListModel::attachInSteps() {
  if (rows_.size() > kAnnounceStep) {
    known_ = kAnnounceStep;
    ++stamp_;
    announcer_ = Glib::signal_idle().connect(sigc::mem_fun(*this, &EventListModel::announceStep),
                                             Glib::PRIORITY_DEFAULT_IDLE);
  }
  attach_.emit();
}

bool EventListModel::announceStep() {
  // What a step may cost is a time, not a count of rows: the view's
  // bookkeeping per row grows with the list and is many times slower on a
  // slow machine.
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kAnnounceBudget;
  do {
    const std::size_t end = std::min(rows_.size(), known_ + kAnnounceChunk);
    while (known_ < end) {
      ++known_;
      insertedAt(static_cast<int>(known_ - 1));
    }
  } while (known_ < rows_.size() && Clock::now() < until);
  if (known_ < rows_.size()) return true;
  known_ = static_cast<std::size_t>(-1);
  changed_.emit();
  return false;
}

void EventListModel::stopAnnouncing() {
  if (!announcing()) return;
  announcer_.disconnect();
  detach_.emit();
  known_ = static_cast<std::size_t>(-1);
  ++stamp_;
}

// Called once the row is already in rows_, because setIter() checks the position against the
// current size.
void EventListModel::insertedAt(int index) {
  ++stamp_;
  GtkTreeIter iter;
  setIter(gobj(), &iter, static_cast<std::size_t>(index));
  GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
  gtk_tree_model_row_inserted(gobj(), path, &iter);
  gtk_tree_path_free(path);
}

// Called once the row has left rows_, with the position it had before.
void EventListModel::deletedAt(int index) {
  ++stamp_;
  GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
  gtk_tree_model_row_deleted(gobj(), path);
  gtk_tree_path_free(path);
}

void EventListModel::onPrepended(std::size_t n) {
  if (announcing()) {
    // Rare (a file is shown frozen): the view takes the whole list anew.
    stopAnnouncing();
    for (std::size_t k = n; k-- > 0;) {
      const MonitorRow& row = state_.events()[k];
      if (passes(row, k)) rows_.push_front(&row);
    }
    ++stamp_;
    attach_.emit();
    changed_.emit();
    return;
  }
  const auto& events = state_.events();
  if (!filter_ && n > 0 && rows_.size() == MonitorState::kLiveLimit &&
      events.size() == rows_.size() + n && shiftAllowed_ && shiftAllowed_()) {
    // The trim that follows takes as many rows off the bottom.
    for (std::size_t k = n; k-- > 0;) rows_.push_front(&events[k]);
    ++stamp_;
    shifting_ = n;
    return;
  }
  if (n > kRebuildAbove) {
    // The old pointers are still valid (rows were only added in front).
    detach_.emit();
    rebuild();
    attach_.emit();
  } else {
    prepending_.emit();
    // Oldest of the new rows first, so the newest ends on top.
    for (std::size_t k = n; k-- > 0;) {
      const MonitorRow& row = events[k];
      if (!passes(row, k)) continue;
      rows_.push_front(&row);
      insertedAt(0);
    }
  }
  changed_.emit();
}

void EventListModel::onTrimming(std::size_t from) {
  const auto& events = state_.events();
  if (from >= events.size()) return;
  if (announcing()) {
    stopAnnouncing();
    std::size_t j = events.size();
    while (j-- > from && !rows_.empty())
      if (rows_.back() == &events[j]) rows_.pop_back();
    ++stamp_;
    attach_.emit();
    changed_.emit();
    return;
  }
  if (shifting_ > 0) {
    const std::size_t doomed = events.size() - from;
    shifting_ = 0;
    if (doomed <= rows_.size()) rows_.resize(rows_.size() - doomed);
    ++stamp_;
    if (rows_.size() == MonitorState::kLiveLimit) {
      shifted_.emit();
    } else {
      // Not the length the view knows: it takes the list anew.
      detach_.emit();
      rebuild();
      attach_.emit();
    }
    changed_.emit();
    return;
  }
  const bool rebuildAll = events.size() - from > kRebuildAbove;
  if (rebuildAll) detach_.emit();
  // The shown rows are the events in the same order: the doomed ones are a
  // tail of them.
  std::size_t j = events.size();
  while (j-- > from && !rows_.empty()) {
    if (rows_.back() != &events[j]) continue;
    rows_.pop_back();
    if (!rebuildAll) deletedAt(static_cast<int>(rows_.size()));
  }
  if (rebuildAll) {
    ++stamp_;
    attach_.emit();
  }
  changed_.emit();
}

void EventListModel::onResetting() {
  // The view lets go of the rows it knows before the model shows others.
  announcer_.disconnect();
  detach_.emit();
  known_ = static_cast<std::size_t>(-1);
  rows_.clear();
  ++stamp_;
}

void EventListModel::onReset() {
  rebuild();
  attachInSteps();
  changed_.emit();
}

}  // namespace qvr::ui
