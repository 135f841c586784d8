// Tuples of two kept for reuse: a program that builds and drops trees of
// pairs (`tuple(a, b)`, one per node) would otherwise pay Python's whole
// deallocation and allocation of a tuple for every node (its trashcan, the
// thread-state lookups of the free list, the collector's count), about two
// hundred instructions.
//
// A pair whose last handle the object table gives up while its only
// reference is the table's is not deallocated: it is taken out of the
// collector's lists, its items are dropped and set null, and it waits here
// (at most kPairCacheSize of them); so do the pairs among its items that
// die with it. The list holds a whole tree of some 65,000 nodes (3.6 MB at
// most, kept once the program has dropped them): a dropped tree is mostly
// followed by a new one of its size. The interpreter's pair build takes one
// back and fills it. No program sees a kept pair: it has no reference but
// this list's, and the collector does not list it.
//
// The list is guarded by the interpreter lock: only its holder keeps or
// takes a pair. Without that lock (a free-threaded Python) nothing is kept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::vm {

inline constexpr std::size_t kPairCacheSize = 65536;

namespace pair_cache_detail {
extern PyObject* kept[kPairCacheSize];
extern std::size_t count;
// Keeps `pair` (an exact tuple of two whose one reference the caller gives
// up, the list not full) and drops its items, keeping those that are pairs
// it held alone while the list has room.
void keep(PyObject* pair);
}  // namespace pair_cache_detail

// Drops the last reference of an object the object table freed, the
// interpreter lock held: a pair is kept for reuse, anything else goes to
// bind::release_object_holding_lock. An object that others hold too (a
// tree's item, which its parent holds) is only counted down here: nothing
// is freed and no code runs, so the deferred releases wait for the next
// release that frees.
__attribute__((always_inline)) inline void release_freed_object(PyObject* obj) {
#ifndef Py_GIL_DISABLED
  if (Py_REFCNT(obj) > 1) {
    Py_DECREF(obj);
    return;
  }
  if (Py_IS_TYPE(obj, &PyTuple_Type) && reinterpret_cast<PyVarObject*>(obj)->ob_size == 2 && Py_REFCNT(obj) == 1 &&
      pair_cache_detail::count < kPairCacheSize) {
    pair_cache_detail::keep(obj);
    return;
  }
#endif
  bind::release_object_holding_lock(obj);
}

// A kept pair (untracked, both items null, one reference: the caller's;
// `*kept` true), or a new one from PyTuple_New (tracked, `*kept` false), or
// null with no Python error set when neither can be had. The caller fills
// both items and then settles its tracking (settle_pair_tracking), or gives
// it back with Py_DECREF. Out of line, as is the settling, but for their
// common cases (take_pair_quick, settle_pair_tracking_quick): a tree's
// build is a kept pair of untracked items.
PyObject* take_pair(bool* kept);

// take_pair with its common case (a kept pair there) inline.
__attribute__((always_inline)) inline PyObject* take_pair_quick(bool* kept) {
  if (__builtin_expect(pair_cache_detail::count != 0, 1)) {
    *kept = true;
    return pair_cache_detail::kept[--pair_cache_detail::count];
  }
  return take_pair(kept);
}

// Settles the tracking of the pair `seq` from take_pair, its items set:
// the collector tracks it only where it could be part of a cycle.
void settle_pair_tracking(PyObject* seq, bool kept);

// Whether the collector tracks the tuple `t`. Read inline where CPython
// 3.13 keeps it with the GIL (the collector's link word just before the
// object, zero while untracked; a tuple has no other pre-header); any other
// build asks PyObject_GC_IsTracked.
__attribute__((always_inline)) inline bool tuple_is_tracked(PyObject* t) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  return reinterpret_cast<const std::uintptr_t*>(t)[-2] != 0;
#else
  return PyObject_GC_IsTracked(t);
#endif
}

// Whether a pair holding `item` needs no tracking for its sake, decided
// inline for a tree's items: an exact tuple the collector does not track
// (an inner node's items, tested first), or None. False
// (settle_pair_tracking decides) for anything else.
__attribute__((always_inline)) inline bool pair_item_needs_no_tracking(PyObject* item) {
  return (Py_IS_TYPE(item, &PyTuple_Type) && !tuple_is_tracked(item)) || item == Py_None;
}

// settle_pair_tracking of a kept pair whose items need no tracking is
// nothing to do: only the other cases make the call.
__attribute__((always_inline)) inline void settle_pair_tracking_quick(PyObject* seq, bool kept) {
  PyObject** items = reinterpret_cast<PyTupleObject*>(seq)->ob_item;
  if (kept && pair_item_needs_no_tracking(items[0]) && pair_item_needs_no_tracking(items[1])) return;
  settle_pair_tracking(seq, kept);
}

}  // namespace brisel::kiln::vm
