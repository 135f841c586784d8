// The counter update of the interpreter's loop on a dict (`d[k] =
// d.get(k, c) + n`), inline there: its own steps are few beside the dict's
// lookup and store, and a call would add a stack frame to each.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/ops/collections.h"

namespace brisel::kiln::vm {

// `d[k] = d.get(k, fallback) + step` (`get`) or `d[k] = d[k] + step` on the
// words where they lie (both borrowed; a subtraction is a negative `step`):
// an exact dict, an exact str key, a found value that is a small int (or,
// for `get`, no value at all). No Python code runs on the way. 1: stored;
// 0: nothing done, for the instructions to run one by one; -1: the store
// failed (out of memory) with the Python error set and the dict as it was.
__attribute__((always_inline)) inline int bump_dict_item(Value dict, Value key, bool get, std::int64_t fallback,
                                                         std::int64_t step) {
  if (!dict.is_pyobj() || !key.is_pyobj()) return 0;
  ObjectTable* table = made_object_table();
  PyObject* obj;
  PyObject* k;
  if (!table || !table->try_peek_two(dict.index(), key.index(), &obj, &k)) return 0;
  // An exact str's hash and comparison are the interpreter's own: the
  // lookup and the store run no Python code and cannot fail but for memory.
  if (Py_TYPE(obj) != &PyDict_Type || Py_TYPE(k) != &PyUnicode_Type) return 0;
  // A str keeps its hash once it is asked (every key the dict holds was),
  // so the lookup goes straight to the table; an unhashed one asks first.
  const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(k)->hash;
  // Borrowed: nothing runs that could drop it before it is read.
  PyObject* found = hash != -1 ? _PyDict_GetItem_KnownHash(obj, k, hash) : PyDict_GetItemWithError(obj, k);
  std::int64_t n = fallback;
  if (found) {
    // PyUnstable_Long_IsCompact and its value on the int's tag word, as
    // tuple_item_word reads them: one digit, either sign.
    if (Py_TYPE(found) != &PyLong_Type) return 0;
    const _PyLongValue& v = reinterpret_cast<PyLongObject*>(found)->long_value;
    if (v.lv_tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return 0;
    n = (1 - static_cast<std::int64_t>(v.lv_tag & _PyLong_SIGN_MASK)) * static_cast<std::int64_t>(v.ob_digit[0]);
  } else if (PyErr_Occurred()) {
    PyErr_Clear();  // the instructions one by one report it
    return 0;
  } else if (!get) {
    return 0;  // the subscript's KeyError is the instructions' to raise
  }
  // Both operands fit 47 bits, so the sum fits 64: the int the Add would
  // give, as the Python int the store would make of it.
  n += step;
  // The slots keep the dict and the key: no code runs that could change
  // them. A small int is the interpreter's own object, borrowed.
  if (PyObject* small = small_int_object(n)) return PyDict_SetItem(obj, k, small) < 0 ? -1 : 1;
  PyObject* v = int_to_py(n);
  if (!v) return -1;
  const int rc = PyDict_SetItem(obj, k, v);
  Py_DECREF(v);
  return rc < 0 ? -1 : 1;
}

}  // namespace brisel::kiln::vm
