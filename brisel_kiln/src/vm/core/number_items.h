// The number items of lists as the interpreter loops read and store them:
// a float or small int item of an exact list at an int index, the commonest
// item operation of numeric code (`b[3] = b[3] - dx * m`, `perm[i]`),
// inline, without the calls and result records of the general item paths.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/value/small_ints.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"

namespace brisel::kiln::vm {

// Whether the Int key `i` names an item of a list of `n` (a negative key
// counts from the end, as Python's own index does), `i` made the position.
__attribute__((always_inline)) inline bool list_position(std::int64_t& i, Py_ssize_t n) {
  if (i < 0) i += n;
  return static_cast<std::uint64_t>(i) < static_cast<std::uint64_t>(n);
}

// The object of the handle `index` that the calling loop holds (in a slot,
// on the stack or among the constants), borrowed. The loops run attached to
// the interpreter, so the table's lock is not taken (ObjectTable::
// peek_attached); a build without the interpreter lock takes it.
__attribute__((always_inline)) inline PyObject* loop_peek(ObjectTable* table, std::uint32_t index) {
#ifdef Py_GIL_DISABLED
  return table->peek(index);
#else
  return table->peek_attached(index);
#endif
}

// The number item of read_list_number in the object `obj` (any object; no
// Python code runs).
__attribute__((always_inline)) inline bool list_number_of(PyObject* obj, Value key, Value* out) {
  if (!obj || Py_TYPE(obj) != &PyList_Type) return false;
  const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
  std::int64_t i = key.as_int();
  if (!list_position(i, n)) return false;
  PyObject* item = reinterpret_cast<PyListObject*>(obj)->ob_item[i];
  if (Py_IS_TYPE(item, &PyFloat_Type)) {
    *out = Value::from_double(reinterpret_cast<PyFloatObject*>(item)->ob_fval);
    return true;
  }
  if (std::int64_t n; run_small_int(item, &n)) {
    *out = Value::int47(n);
    return true;
  }
  if (Py_IS_TYPE(item, &PyLong_Type)) {
    // PyUnstable_Long_IsCompact and PyUnstable_Long_CompactValue on the
    // int's tag word, spelled out: in a loop function as large as the
    // interpreter's the compiler leaves those calls out of line.
    const _PyLongValue& v = reinterpret_cast<PyLongObject*>(item)->long_value;
    if (v.lv_tag < (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) {
      const auto sign = 1 - static_cast<std::int64_t>(v.lv_tag & _PyLong_SIGN_MASK);
      *out = Value::int47(sign * static_cast<std::int64_t>(v.ob_digit[0]));
      return true;
    }
  }
  return false;
}

// read_sequence_item of an exact list whose item at the int `key` (in
// range, either sign) is a float or a one-digit int: true with `*out` set,
// both words left to the caller. False, with nothing done, for anything
// else, which read_sequence_item (and the general path behind it) decides.
__attribute__((always_inline)) inline bool read_list_number(Value object, Value key, Value* out) {
  if (!object.is_pyobj() || !key.is_int()) return false;
  ObjectTable* table = made_object_table();
  return list_number_of(__builtin_expect(table != nullptr, 1) ? loop_peek(table, object.index()) : nullptr, key, out);
}

// read_list_number, the list's handle copied (one more counted) under the
// same lock of the object table when the item is read: for the start of an
// update, whose store takes that handle.
__attribute__((always_inline)) inline bool read_list_number_cloning(Value object, Value key, Value* out) {
  if (!object.is_pyobj() || !key.is_int()) return false;
  ObjectTable* table = made_object_table();
  return __builtin_expect(table != nullptr, 1) &&
         table->try_clone_if(object.index(), [key, out](PyObject* obj) { return list_number_of(obj, key, out); }) == 1;
}

// set_item_taking's commonest cases alone, with a plain answer: a small
// int, or a float over a float only the list holds, stored into an exact
// list at an int index in range. True with the list's handle given up (the
// key and the value hold nothing); false with nothing done otherwise.
__attribute__((always_inline)) inline bool store_list_number(Value object, Value key, Value value) {
  if (!object.is_pyobj() || !key.is_int()) return false;
  PyObject* small = nullptr;
  if (value.is_int()) {
    small = small_int_object(value.as_int());
    if (!small) return false;
  } else if (!value.is_float()) {
    return false;
  }
  // Decided before the handle is given up, so that the store itself cannot
  // fail: a small int is the interpreter's one object of its value (what
  // its conversion gives), and a float only this list holds takes the new
  // number itself (no program can tell it from a new float in its place).
  std::int64_t i = key.as_int();
  const auto storable = [&i, small](PyObject* o) {
    if (Py_TYPE(o) != &PyList_Type) return false;
    const Py_ssize_t n = reinterpret_cast<PyVarObject*>(o)->ob_size;
    if (!list_position(i, n)) return false;
    if (small) return true;
#ifndef Py_GIL_DISABLED
    PyObject* old = reinterpret_cast<PyListObject*>(o)->ob_item[i];
    return Py_IS_TYPE(old, &PyFloat_Type) && Py_REFCNT(old) == 1;
#else
    return false;
#endif
  };
  ObjectTable* table = made_object_table();
  PyObject* obj;
  bool last = false;
  if (__builtin_expect(table == nullptr, 0) || table->try_take_if(object.index(), storable, &obj, &last) != 1) {
    return false;
  }
  PyObject** slot = &reinterpret_cast<PyListObject*>(obj)->ob_item[i];
  PyObject* const old = *slot;
  if (!small) {
    reinterpret_cast<PyFloatObject*>(old)->ob_fval = value.as_double();
  } else if (small != old) {
    // The same object in place already is the store done.
    *slot = Py_NewRef(small);
    Py_DECREF(old);
  }
  if (__builtin_expect(last, 0)) Py_DECREF(obj);
  return true;
}

// `slot = object[key]` for a str or container item of an exact list or
// tuple at an int index in range, over a handle in the slot: the item takes
// the slot's handle under one lock of the object table (the slot's own
// table entry when it held the handle's last count; without the lock when
// the slot alone holds it, ObjectTable::sole_object_attached). The item
// (borrowed: the slot holds it) when stored; null with nothing done
// otherwise.
__attribute__((always_inline)) inline PyObject* read_object_item_into(Value object, Value key, Value& slot) {
  if (!object.is_pyobj() || !key.is_int() || !slot.is_pyobj()) return nullptr;
  ObjectTable* table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return nullptr;
  const auto pick = [key](PyObject* obj) __attribute__((always_inline)) -> PyObject* {
    PyTypeObject* const type = Py_TYPE(obj);
    PyObject* const* items;
    if (type == &PyList_Type) items = reinterpret_cast<PyListObject*>(obj)->ob_item;
    else if (type == &PyTuple_Type) items = reinterpret_cast<PyTupleObject*>(obj)->ob_item;
    else return nullptr;
    const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
    std::int64_t i = key.as_int();
    if (!list_position(i, n)) return nullptr;
    PyObject* item = items[i];
    // A str first, the commonest such item.
    Value word;
    return Py_TYPE(item) == &PyUnicode_Type || tuple_item_word(item, &word) == 0 ? Py_NewRef(item) : nullptr;
  };
#ifndef Py_GIL_DISABLED
  if (PyObject** held = table->sole_object_attached(slot.index(), 1)) {
    PyObject* obj = loop_peek(table, object.index());
    PyObject* item = obj ? pick(obj) : nullptr;
    if (!item) return nullptr;
    PyObject* old = *held;
    *held = item;
    release_freed_object(old);
    return item;
  }
#endif
  std::uint32_t index;
  PyObject* freed;
  PyObject* item = nullptr;
  const auto picked = [&pick, &item](PyObject* obj) __attribute__((always_inline)) -> PyObject* {
    return item = pick(obj);
  };
  if (table->try_peek_release_insert(object.index(), slot.index(), 1, picked, &index, &freed) != 1) return nullptr;
  slot = Value::pyobj(index);
  if (freed) release_freed_object(freed);
  return item;
}

// The objects of two handles (borrowed), as loop_peek reads them, for the
// groups that read one list and store into another (or the same): false,
// with nothing done, for words that are not both handles (the general
// paths then decide).
__attribute__((always_inline)) inline bool peek_two_objects(Value a, Value b, PyObject** oa, PyObject** ob) {
  if (!a.is_pyobj() || !b.is_pyobj()) return false;
  ObjectTable* table = made_object_table();
#ifdef Py_GIL_DISABLED
  return __builtin_expect(table != nullptr, 1) && table->try_peek_two(a.index(), b.index(), oa, ob);
#else
  return __builtin_expect(table != nullptr, 1) && table->peek_two_attached(a.index(), b.index(), oa, ob);
#endif
}

// The store of store_list_number_in_place into the object `obj` (any
// object; borrowed).
__attribute__((always_inline)) inline bool store_list_number_into(PyObject* obj, Value key, Value value) {
  if (!key.is_int()) return false;
  // A small int over a small int, both of the run (small_ints.h): the
  // pointer alone changes, as neither has a count to change.
  if (PyObject* const run = value.is_int() ? run_small_int_object(value.as_int()) : nullptr;
      run && Py_TYPE(obj) == &PyList_Type) {
    const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
    std::int64_t i = key.as_int();
    if (!list_position(i, n)) return false;
    PyObject** slot = &reinterpret_cast<PyListObject*>(obj)->ob_item[i];
    PyObject* const old = *slot;
    *slot = run;
    // Anything else in its place goes after the store, as below.
    if (std::int64_t unused; !run_small_int(old, &unused)) Py_DECREF(old);
    return true;
  }
  PyObject* small = nullptr;
  if (value.is_int()) {
    small = small_int_object(value.as_int());
    if (!small) return false;
  } else if (!value.is_float()) {
    return false;
  }
  if (Py_TYPE(obj) != &PyList_Type) return false;
  const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
  std::int64_t i = key.as_int();
  if (!list_position(i, n)) return false;
  PyObject** slot = &reinterpret_cast<PyListObject*>(obj)->ob_item[i];
  PyObject* const old = *slot;
  if (!small) {
#ifndef Py_GIL_DISABLED
    if (Py_IS_TYPE(old, &PyFloat_Type) && Py_REFCNT(old) == 1) {
      reinterpret_cast<PyFloatObject*>(old)->ob_fval = value.as_double();
      return true;
    }
#endif
    PyObject* f = PyFloat_FromDouble(value.as_double());
    if (__builtin_expect(f == nullptr, 0)) {
      PyErr_Clear();  // the general store meets the same shortage and reports it
      return false;
    }
    *slot = f;
  } else if (small != old) {
    *slot = Py_NewRef(small);
  } else {
    return true;
  }
  // The item's old object goes after the store, as the list's own store
  // drops it (its end may run Python code; the slot still holds the list).
  Py_DECREF(old);
  return true;
}

// The store of store_list_number into a list that the caller's word keeps
// (borrowed: the handle is neither taken nor given up), for the fused item
// stores of the hot loop, which read the list from its slot. A float over
// an item that is not a float only the list holds takes a new float, as the
// general store would make it. True when stored; false with nothing done.
__attribute__((always_inline)) inline bool store_list_number_in_place(Value object, Value key, Value value) {
  if (!object.is_pyobj()) return false;
  ObjectTable* table = made_object_table();
  PyObject* obj = __builtin_expect(table != nullptr, 1) ? loop_peek(table, object.index()) : nullptr;
  return obj && store_list_number_into(obj, key, value);
}

// The small int of `item` when it is the interpreter's one object of that
// value (small_int_object), as read_list_number would read it.
__attribute__((always_inline)) inline bool shared_small_int(PyObject* item, Value* out) {
  if (std::int64_t n; run_small_int(item, &n)) {
    *out = Value::int47(n);
    return true;
  }
  if (!Py_IS_TYPE(item, &PyLong_Type)) return false;
  const _PyLongValue& v = reinterpret_cast<PyLongObject*>(item)->long_value;
  if (v.lv_tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return false;
  const auto sign = 1 - static_cast<std::int64_t>(v.lv_tag & _PyLong_SIGN_MASK);
  const std::int64_t n = sign * static_cast<std::int64_t>(v.ob_digit[0]);
  if (small_int_object(n) != item) return false;
  *out = Value::int47(n);
  return true;
}

// `t = xs[i]; xs[i] = xs[j]; xs[j] = t` on an exact list whose items at
// the Int keys `i` and `j` (in range, either sign) are shared small ints:
// the two objects trade places (what the three stores leave, as each small
// int converts back to its one object; no count changes) and `*first` is
// the word of the item that was at `i`. False with nothing done otherwise.
__attribute__((always_inline)) inline bool swap_small_int_items(Value object, Value i, Value j, Value* first) {
  if (!object.is_pyobj() || !i.is_int() || !j.is_int()) return false;
  ObjectTable* table = made_object_table();
  PyObject* obj = __builtin_expect(table != nullptr, 1) ? loop_peek(table, object.index()) : nullptr;
  if (!obj || Py_TYPE(obj) != &PyList_Type) return false;
  const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
  std::int64_t a = i.as_int(), b = j.as_int();
  if (!list_position(a, n) || !list_position(b, n)) return false;
  PyObject** items = reinterpret_cast<PyListObject*>(obj)->ob_item;
  PyObject* const x = items[a];
  PyObject* const y = items[b];
  Value unused;
  if (!shared_small_int(x, first) || !shared_small_int(y, &unused)) return false;
  items[a] = y;
  items[b] = x;
  return true;
}

// `to[k] = from[j]` of two exact lists (borrowed; the same one or two)
// whose item at `j` is a small int of the run (small_ints.h), at Int keys
// in range (either sign): the item's object goes into its place, which is
// what storing its number does; an item there that is not of the run is
// dropped after, as the list's own store drops it. False with nothing done
// otherwise.
__attribute__((always_inline)) inline bool copy_run_int_item(PyObject* to, Value k, PyObject* from, Value j) {
  if (!k.is_int() || !j.is_int() || Py_TYPE(to) != &PyList_Type || Py_TYPE(from) != &PyList_Type) return false;
  const Py_ssize_t nf = reinterpret_cast<PyVarObject*>(from)->ob_size;
  const Py_ssize_t nt = reinterpret_cast<PyVarObject*>(to)->ob_size;
  std::int64_t a = j.as_int(), b = k.as_int();
  if (!list_position(a, nf) || !list_position(b, nt)) return false;
  PyObject* const item = reinterpret_cast<PyListObject*>(from)->ob_item[a];
  std::int64_t unused;
  if (!run_small_int(item, &unused)) return false;
  PyObject** const slot = &reinterpret_cast<PyListObject*>(to)->ob_item[b];
  PyObject* const old = *slot;
  *slot = item;
  if (!run_small_int(old, &unused)) Py_DECREF(old);
  return true;
}

// The slot of a float item of an exact list at an Int key (in range,
// either sign) in `obj` (any object, or null), or behind `object`
// (borrowed), or null. Nothing is done; the
// pointer stays good while no Python code runs.
__attribute__((always_inline)) inline PyObject** list_float_slot_of(PyObject* obj, Value key) {
  if (!obj || Py_TYPE(obj) != &PyList_Type || !key.is_int()) return nullptr;
  const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
  std::int64_t i = key.as_int();
  if (!list_position(i, n)) return nullptr;
  PyObject** slot = &reinterpret_cast<PyListObject*>(obj)->ob_item[i];
  return Py_IS_TYPE(*slot, &PyFloat_Type) ? slot : nullptr;
}
__attribute__((always_inline)) inline PyObject** list_float_slot(Value object, Value key) {
  if (!object.is_pyobj()) return nullptr;
  ObjectTable* table = made_object_table();
  return list_float_slot_of(__builtin_expect(table != nullptr, 1) ? loop_peek(table, object.index()) : nullptr, key);
}

// Stores the float `x` into the list slot `slot` that holds a float (from
// list_float_slot): over a float only the list holds, in place; otherwise
// a new float, the old one dropped after (a float's end runs no Python
// code). False, with nothing done, when no float can be made.
__attribute__((always_inline)) inline bool store_float_in_slot(PyObject** slot, double x) {
  PyObject* const old = *slot;
#ifndef Py_GIL_DISABLED
  if (Py_REFCNT(old) == 1) {
    reinterpret_cast<PyFloatObject*>(old)->ob_fval = x;
    return true;
  }
#endif
  PyObject* f = PyFloat_FromDouble(x);
  if (__builtin_expect(f == nullptr, 0)) {
    PyErr_Clear();  // the general store meets the same shortage and reports it
    return false;
  }
  *slot = f;
  Py_DECREF(old);
  return true;
}

}  // namespace brisel::kiln::vm
