#include "brisel_kiln/src/vm/value/pair_cache.h"

namespace brisel::kiln::vm {
namespace pair_cache_detail {

PyObject* kept[kPairCacheSize];
std::size_t count = 0;

namespace {

// The most items waiting in keep: a deeper chain of pairs goes on through
// Python's own deallocation, which limits its recursion.
constexpr std::size_t kPending = 64;

bool keepable(PyObject* obj) {
  return Py_IS_TYPE(obj, &PyTuple_Type) && Py_SIZE(obj) == 2 && Py_REFCNT(obj) == 1 && count < kPairCacheSize;
}

}  // namespace

// A tree of pairs mostly dies whole, from its root: the pairs among the
// items that die with it are kept too, in the order in which the tuples'
// own deallocation would drop them (the last item first, depth first).
void keep(PyObject* pair) {
  PyObject* pending[kPending];
  std::size_t n = 0;
  while (pair) {
    // Out of the collector's lists first: what an item's release runs (a
    // finaliser) may ask the collector for its objects.
    if (tuple_is_tracked(pair)) PyObject_GC_UnTrack(pair);
    PyObject** items = reinterpret_cast<PyTupleObject*>(pair)->ob_item;
    PyObject* a = items[0];
    PyObject* b = items[1];
    items[0] = nullptr;
    items[1] = nullptr;
    kept[count++] = pair;
    // None (a leaf's items) holds no count to drop.
    if (a && a != Py_None) pending[n++] = a;
    if (b && b != Py_None) pending[n++] = b;
    pair = nullptr;
    while (n != 0) {
      PyObject* item = pending[--n];
      if (n + 2 <= kPending && keepable(item)) {
        pair = item;
        break;
      }
      bind::release_object_holding_lock(item);
    }
  }
}

}  // namespace pair_cache_detail

namespace {

// Whether the collector must track a tuple holding `item`: the rule by
// which a collection would untrack the tuple (no item that is a collected
// object, or one that is a tuple it does not track), applied when the
// tuple is made. A tree of pairs of None and such pairs is then never on
// the collector's lists: nothing in it can be part of a cycle.
bool item_needs_tracking(PyObject* item) {
  PyTypeObject* type = Py_TYPE(item);
  if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) return false;
  return type != &PyTuple_Type || PyObject_GC_IsTracked(item);
}

}  // namespace

PyObject* take_pair(bool* kept) {
  if (pair_cache_detail::count != 0) {
    *kept = true;
    return pair_cache_detail::kept[--pair_cache_detail::count];
  }
  *kept = false;
  PyObject* seq = PyTuple_New(2);
  if (!seq) PyErr_Clear();
  return seq;
}

void settle_pair_tracking(PyObject* seq, bool kept) {
  PyObject** items = reinterpret_cast<PyTupleObject*>(seq)->ob_item;
  const bool track = item_needs_tracking(items[0]) || item_needs_tracking(items[1]);
  if (track && kept) PyObject_GC_Track(seq);
  else if (!track && !kept) PyObject_GC_UnTrack(seq);
}

}  // namespace brisel::kiln::vm
