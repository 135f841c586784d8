#include "brisel_kiln/src/vm/value/pair_cache.h"

namespace brisel::kiln::vm {
namespace pair_cache_detail {

PyObject* kept[kPairCacheSize];
std::size_t count = 0;

namespace {

// The most items waiting in keep: a deeper chain of pairs goes on through
// Python's own deallocation, which limits its recursion.
constexpr std::size_t kPending = 64;

// Whether `obj` is a pair that keep takes, `at` pairs kept already. The
// size is read from the object itself: Py_SIZE asserts on the type.
__attribute__((always_inline)) inline bool keepable(PyObject* obj, std::size_t at) {
  return Py_IS_TYPE(obj, &PyTuple_Type) && reinterpret_cast<PyVarObject*>(obj)->ob_size == 2 &&
         Py_REFCNT(obj) == 1 && at < kPairCacheSize;
}

}  // namespace

// A tree of pairs mostly dies whole, from its root: the pairs among the
// items that die with it are kept too, in the order in which the tuples'
// own deallocation would drop them (the last item first, depth first). The
// last item that is a pair goes on at once; the first waits for it and
// its own items. The count of kept pairs stays in a register and goes
// back to memory before anything that may run code (an item's release may
// drop the last handle of another pair, which comes here again).
void keep(PyObject* pair) {
  PyObject* pending[kPending];
  std::size_t n = 0;
  std::size_t at = count;
  while (pair) {
    // Out of the collector's lists first: what an item's release runs (a
    // finaliser) may ask the collector for its objects.
    if (__builtin_expect(tuple_is_tracked(pair), 0)) PyObject_GC_UnTrack(pair);
    PyObject** items = reinterpret_cast<PyTupleObject*>(pair)->ob_item;
    PyObject* const a = items[0];
    PyObject* const b = items[1];
    items[0] = nullptr;
    items[1] = nullptr;
    kept[at++] = pair;
    pair = nullptr;
    // None (a leaf's items) holds no count to drop: a leaf goes on to the
    // waiting items at once.
    if (__builtin_expect(a != Py_None || b != Py_None, 1)) {
      if (a && a != Py_None) pending[n++] = a;
      if (b && b != Py_None) {
        if (n < kPending && keepable(b, at)) {
          pair = b;
          continue;
        }
        count = at;
        bind::release_object_holding_lock(b);
        at = count;
      }
    }
    while (n != 0) {
      PyObject* const item = pending[--n];
      if (n < kPending && keepable(item, at)) {
        pair = item;
        break;
      }
      count = at;
      bind::release_object_holding_lock(item);
      at = count;
    }
  }
  count = at;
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
