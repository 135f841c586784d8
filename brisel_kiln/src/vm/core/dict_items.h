// The counter update of the interpreter's loop on a dict (`d[k] =
// d.get(k, c) + n`) and the read and store of a str key's item, inline
// there: their own steps are few beside the dict's lookup and store, and a
// call would add a stack frame to each.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"

namespace brisel::kiln::vm {

// `d[k] = d.get(k, *fallback) + step` (`fallback` the get's default, read
// only where the key is absent) or, with `fallback` null, `d[k] = d[k] +
// step` on the words where they lie (all borrowed; a subtraction is a
// negative `step`): an exact dict whose keys are all strs, an exact str
// key, a found value that is an int of one digit (or, for `get`, no value
// at all and an Int default). No Python code runs on the way. 1: stored;
// 0: nothing done, for the instructions to run one by one; -1: the store
// failed (out of memory) with the Python error set and the dict as it was.
// bump_dict_entry does it on the objects. `fallback` is a callable that
// answers the default's word (null for the item read's form), asked only
// where the key is absent.
//
// With `by_text`, a key the inline lookup could not tell (a key without
// its hash yet, an equal str of another object: a word just split off a
// line) has the whole update run out of line, its entry found by text
// (bump_dict_entry_undecided); without it, the public API reads the value
// and the dict's own store writes the new one. The out-of-line road is
// taken whole, with nothing of the inline one left to finish after it:
// the interpreter's loop then keeps no value across that call.
template <bool by_text = false, class Fallback>
__attribute__((always_inline)) inline int bump_dict_entry(PyObject* obj, PyObject* k, Fallback fallback,
                                                          std::int64_t step);
// 1, 0 or -1 as bump_dict_entry answers, or kBumpAbsent where the dict
// holds no such key (the default's to decide).
inline constexpr int kBumpAbsent = 2;
__attribute__((noinline)) int bump_dict_entry_by_text(PyObject* obj, PyObject* k, std::int64_t step);
// bump_dict_entry's road for a key its inline lookup could not tell: the
// entry found by text (a key no entry has takes the default) and the new
// count stored; a table that lookup does not know is left to the
// instructions. `fallback` the get's default, or null.
__attribute__((noinline)) int bump_dict_entry_undecided(PyObject* obj, PyObject* k, const Value* fallback,
                                                        std::int64_t step);
// bump_dict_item by text, out of line (the wider counter update's step
// between the loops). `fallback` the get's default, or null.
__attribute__((noinline)) int bump_dict_item_by_text(Value dict, Value key, const Value* fallback, std::int64_t step);
template <bool by_text = false, class Fallback>
__attribute__((always_inline)) inline int bump_dict_item(Value dict, Value key, Fallback fallback,
                                                         std::int64_t step) {
  PyObject* obj;
  PyObject* k;
  if (!peek_two_objects(dict, key, &obj, &k)) return 0;
  return bump_dict_entry<by_text>(obj, k, fallback, step);
}

// bump_dict_item with the key's object at hand (borrowed: the loop's item,
// which the key's slot holds).
template <class Fallback>
__attribute__((always_inline)) inline int bump_dict_item_keyed(Value dict, PyObject* k, Fallback fallback,
                                                               std::int64_t step) {
  if (!dict.is_pyobj()) return 0;
  PyObject* obj = loop_peek(made_object_table(), dict.index());
  return obj ? bump_dict_entry(obj, k, fallback, step) : 0;
}

// The rest of bump_dict_entry once the key's value is known: `found` (null
// where the dict holds no such key: the default then counts) stepped and
// stored, in its entry's value slot `slot` where the lookup gave one.
template <class Fallback>
__attribute__((always_inline)) inline int bump_found_entry(PyObject* obj, PyObject* k, PyObject** slot,
                                                           PyObject* found, Fallback fallback, std::int64_t step);

template <bool by_text, class Fallback>
__attribute__((always_inline)) inline int bump_dict_entry(PyObject* obj, PyObject* k, Fallback fallback,
                                                          std::int64_t step) {
  // An exact str's hash and comparison are the interpreter's own: the
  // lookup and the store run no Python code and cannot fail but for memory.
  if (Py_TYPE(obj) != &PyDict_Type || Py_TYPE(k) != &PyUnicode_Type) return 0;
  // A str keeps its hash once it is asked (every key the dict holds was),
  // so the lookup goes straight to the table; an unhashed one asks first.
  const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(k)->hash;
  // The found entry's value slot: the store writes it, with no second
  // lookup. Null when the key is absent or the public API answered.
  const StrKeySlot at = find_str_slot(obj, k, hash);
  PyObject** const slot = at.value;
  PyObject* found = nullptr;
  if (__builtin_expect(at.where == StrKeyLookup::Found, 1)) {
    found = *slot;
  } else if (at.where == StrKeyLookup::MayRunCode) {
    // A key of another type with the key's hash would have its `__eq__`
    // asked, which the instructions one by one ask once.
    return 0;
  } else if (at.where == StrKeyLookup::Undecided) {
    if constexpr (by_text) {
      return bump_dict_entry_undecided(obj, k, fallback(), step);
    } else {
      // Borrowed: nothing runs that could drop it before it is read.
      found = hash != -1 ? _PyDict_GetItem_KnownHash(obj, k, hash) : PyDict_GetItemWithError(obj, k);
      // Only where the table's layout is not known can a comparison have
      // failed: the instructions one by one report it.
      if (!found && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
      }
    }
  }
  return bump_found_entry(obj, k, slot, found, fallback, step);
}

template <class Fallback>
__attribute__((always_inline)) inline int bump_found_entry(PyObject* obj, PyObject* k, PyObject** slot,
                                                           PyObject* found, Fallback fallback, std::int64_t step) {
  std::int64_t n;
  if (found) {
    // PyUnstable_Long_IsCompact and its value on the int's tag word, as
    // tuple_item_word reads them: one digit, either sign.
    if (Py_TYPE(found) != &PyLong_Type) return 0;
    const _PyLongValue& v = reinterpret_cast<PyLongObject*>(found)->long_value;
    if (v.lv_tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return 0;
    // The sign bits: 0 positive, 1 zero (whose digit is 0), 2 negative.
    n = static_cast<std::int64_t>(v.ob_digit[0]);
    if (v.lv_tag & 2) n = -n;
  } else if (const Value* d = fallback(); d && d->is_int()) {
    n = d->as_int();
  } else {
    return 0;  // the subscript's KeyError (or another default) is the instructions' to raise
  }
  // Both operands fit 47 bits, so the sum fits 64: the int the Add would
  // give, as the Python int the store would make of it.
  n += step;
  PyObject* small = small_int_object(n);
  if (slot && dict_unwatched(obj)) {
    // The entry found above takes the new int; the old one is an int,
    // whose drop runs no code. An int only the dict holds takes a new
    // value of one digit itself (a shared small int is always the shared
    // object).
    if (!small && Py_REFCNT(found) == 1 && n > -(std::int64_t{1} << PyLong_SHIFT) &&
        n < (std::int64_t{1} << PyLong_SHIFT)) {
      auto& lv = reinterpret_cast<PyLongObject*>(found)->long_value;
      lv.lv_tag = (std::uintptr_t{1} << _PyLong_NON_SIZE_BITS) | (n < 0 ? 2u : 0u);
      lv.ob_digit[0] = static_cast<digit>(n < 0 ? -n : n);
      note_dict_value_replaced(obj);
      return 1;
    }
    // A new int of its own, not the conversions' kept one (int_to_py):
    // held by the dict alone, the next update writes it in place.
    // The small ints are immortal: no count to add.
    static_assert(PY_VERSION_HEX >= 0x030C0000 || !kDictEntriesKnown);
    PyObject* v = small ? small : PyLong_FromLongLong(n);
    if (!v) return -1;
    replace_entry_value(obj, slot, v);
    return 1;
  }
  // The slots keep the dict and the key: no code runs that could change
  // them. A small int is the interpreter's own object, borrowed.
  if (small) return PyDict_SetItem(obj, k, small) < 0 ? -1 : 1;
  PyObject* v = int_to_py(n);
  if (!v) return -1;
  const int rc = PyDict_SetItem(obj, k, v);
  Py_DECREF(v);
  return rc < 0 ? -1 : 1;
}

// `d[k]` on the words where they lie (both borrowed): the value of an exact
// str key an exact dict's table of strs holds, as a value of its own (a
// number, nil or a bool its word, a str or container a new handle; no
// Python code runs). True with `*out` set; false, with nothing done, for
// anything else (the subscript then decides).
__attribute__((always_inline)) inline bool read_dict_str_item(Value dict, Value key, Value* out) {
  PyObject* obj;
  PyObject* k;
  if (!peek_two_objects(dict, key, &obj, &k)) return false;
  if (Py_TYPE(obj) != &PyDict_Type || Py_TYPE(k) != &PyUnicode_Type) return false;
  PyObject** slot;
  if (find_str_entry(obj, k, reinterpret_cast<PyASCIIObject*>(k)->hash, &slot) != StrKeyLookup::Found) return false;
  const int word = tuple_item_word(*slot, out);
  if (word != 0) return word == 1;
  std::optional<Value> v = value_from_py(*slot);
  if (!v) {
    PyErr_Clear();  // the read one by one meets the same want of memory
    return false;
  }
  *out = *v;
  return true;
}

// `d[k] = v` on the words where they lie (all three borrowed): an exact
// dict whose table of strs holds the exact str `k` takes the object of `v`
// (a number, nil, a bool or a handle's object: making it runs no Python
// code) in that entry, the old value dropped after, as the store itself
// drops it. True: stored; false: nothing done, for the instructions to run
// one by one (a missing key, another table or value, a watched dict, an
// untracked dict taking a collected object, no memory for the object).
__attribute__((always_inline)) inline bool store_dict_str_item(Value dict, Value key, Value value) {
  if (!value.is_int() && !value.is_float() && !value.is_nil() && !value.is_bool() && !value.is_pyobj()) return false;
  PyObject* obj;
  PyObject* k;
  if (!peek_two_objects(dict, key, &obj, &k)) return false;
  if (Py_TYPE(obj) != &PyDict_Type || Py_TYPE(k) != &PyUnicode_Type || !dict_unwatched(obj)) return false;
  PyObject** slot;
  if (find_str_entry(obj, k, reinterpret_cast<PyASCIIObject*>(k)->hash, &slot) != StrKeyLookup::Found) return false;
  PyObject* v = value_to_py(value);
  if (!v) {
    PyErr_Clear();  // the store one by one meets the same want of memory
    return false;
  }
  if (!dict_takes_untracked(obj, v)) {
    Py_DECREF(v);
    return false;
  }
  replace_entry_value(obj, slot, v);
  return true;
}

}  // namespace brisel::kiln::vm
