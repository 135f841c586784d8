// Pairs as the interpreter loops build and unpack them (`tuple(a, b)` and
// `left, right = node`, the shape of every tree of tuples): build_sequence
// and read_tuple_items for two items, inline, without the calls, their
// result records, the arrays sized for sixteen and the size read the
// compiler leaves out of line in a function as large as the loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

// read_tuple_items(object, 2, out), the same items made the same way: None,
// small ints, floats and bools as words, a tuple, str, list, dict or set item
// in a slot of its own. The pair is read without the table's lock (this
// thread holds the interpreter lock and the handle: peek_attached), so that
// a pair whose items take no slot (a tree's leaf) takes no lock at all; the
// slots of the others are taken under one lock. A contended lock or a table
// without freed slots goes to read_tuple_items, as does a handle that
// peek_attached does not read (it reports the error); false for any other
// value, which the general unpack takes.
__attribute__((always_inline)) inline bool read_pair_items(Value object, Value* out) {
  if (!object.is_pyobj()) return false;
  ObjectTable* table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return false;
  PyObject* const obj = table->peek_attached(object.index());
  if (__builtin_expect(obj == nullptr, 0)) return read_tuple_items(object, 2, out);
  if (!Py_IS_TYPE(obj, &PyTuple_Type) || reinterpret_cast<PyVarObject*>(obj)->ob_size != 2) return false;
  PyObject* const first = reinterpret_cast<PyTupleObject*>(obj)->ob_item[0];
  PyObject* const second = reinterpret_cast<PyTupleObject*>(obj)->ob_item[1];
  // The two shapes of a tree's nodes first: a leaf of two None (no lock)
  // and a node of two tuples (two slots taken under one lock).
  if (first == Py_None && second == Py_None) {
    out[0] = Value::nil();
    out[1] = Value::nil();
    return true;
  }
  if (Py_IS_TYPE(first, &PyTuple_Type) && Py_IS_TYPE(second, &PyTuple_Type)) {
    std::uint32_t first_handle;
    std::uint32_t second_handle;
    if (__builtin_expect(!table->try_insert_two(first, second, &first_handle, &second_handle), 0))
      return read_tuple_items(object, 2, out);
    Py_INCREF(first);
    Py_INCREF(second);
    out[0] = Value::pyobj(first_handle);
    out[1] = Value::pyobj(second_handle);
    return true;
  }
  const int first_word = tuple_item_word(first, &out[0]);
  if (first_word < 0) return false;
  const int second_word = tuple_item_word(second, &out[1]);
  if (second_word < 0) return false;
  if (first_word > 0 && second_word > 0) return true;
  // Each item that takes a slot (tuple_item_word's 0), or null.
  const auto pick = [first, second, first_word, second_word](PyObject*, PyObject** a, PyObject** b)
                        __attribute__((always_inline)) -> bool {
    *a = first_word == 0 ? first : nullptr;
    *b = second_word == 0 ? second : nullptr;
    return true;
  };
  PyObject* own_first;
  PyObject* own_second;
  std::uint32_t first_handle = 0;
  std::uint32_t second_handle = 0;
  const int got =
      table->try_peek_insert_two(object.index(), pick, &own_first, &own_second, &first_handle, &second_handle);
  if (__builtin_expect(got != 1, 0)) return read_tuple_items(object, 2, out);
  if (own_first) {
    Py_INCREF(own_first);
    out[0] = Value::pyobj(first_handle);
  }
  if (own_second) {
    Py_INCREF(own_second);
    out[1] = Value::pyobj(second_handle);
  }
  return true;
}

// build_sequence of a tuple of `a` and `b` (taken) when both are object
// handles (a tree's node: both given up and the pair's slot taken under one
// lock) or both nil (a leaf): true with the pair's word in `*out`. False
// with nothing done otherwise; build_sequence decides the rest and reports
// its failures.
__attribute__((always_inline)) inline bool build_pair(Value a, Value b, Value* out) {
  ObjectTable* table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return false;
  // A kept pair (pair_cache.h) or a new one, filled and then tracked by the
  // collector only where it could be part of a cycle. The two shapes go
  // their own ways from the first test on.
  bool kept;
  std::uint32_t index;
  if (a.is_pyobj() && b.is_pyobj()) {
    PyObject* seq = take_pair_quick(&kept);
    if (__builtin_expect(seq == nullptr, 0)) return false;  // build_sequence tries again and reports it
    PyObject** items = reinterpret_cast<PyTupleObject*>(seq)->ob_item;
    bool last[2];
    if (__builtin_expect(table->try_take_two_insert(a.index(), b.index(), seq, &items[0], &items[1], &last[0],
                                                    &last[1], &index),
                         1)) {
      // A handle that was not its slot's last leaves the slot its reference.
      if (!last[0]) Py_INCREF(items[0]);
      if (!last[1]) Py_INCREF(items[1]);
      settle_pair_tracking_quick(seq, kept);
      *out = Value::pyobj(index);
      return true;
    }
    Py_DECREF(seq);
    return false;
  }
  if (!a.is_nil() || !b.is_nil()) return false;
  PyObject* seq = take_pair_quick(&kept);
  if (__builtin_expect(seq == nullptr, 0)) return false;
  PyObject** items = reinterpret_cast<PyTupleObject*>(seq)->ob_item;
  items[0] = Py_None;  // immortal: no count
  items[1] = Py_None;
  // A kept pair is untracked already; a new one of None items is untracked.
  if (!kept) settle_pair_tracking(seq, kept);
  if (__builtin_expect(table->try_insert(seq, &index), 1)) {
    *out = Value::pyobj(index);
    return true;
  }
  Py_DECREF(seq);
  return false;
}

}  // namespace brisel::kiln::vm
