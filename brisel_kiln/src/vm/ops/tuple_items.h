// One item of a tuple as the tuple readers make it (read_tuple_items and
// the interpreter's inline pair read; a list or tuple loop's step too): the
// words of the types whose conversion runs no Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

// 1: None, a one-digit int, a float or a bool, its word in *out. 0: a tuple,
// str, list, dict or set, to be given a slot of its own. -1: anything else,
// which the readers refuse.
// Whether `item` is an exact int of one digit, its word in `out`: the test
// of tuple_item_word's int case alone, for a loop whose items are mostly
// counts (out of the interpreter's loop; the loop keeps its own spelling).
__attribute__((always_inline)) inline bool small_int_item_word(PyObject* item, Value* out) {
  if (Py_TYPE(item) != &PyLong_Type) return false;
  const _PyLongValue& v = reinterpret_cast<PyLongObject*>(item)->long_value;
  if (v.lv_tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return false;
  const auto sign = 1 - static_cast<std::int64_t>(v.lv_tag & _PyLong_SIGN_MASK);
  *out = Value::int47(sign * static_cast<std::int64_t>(v.ob_digit[0]));
  return true;
}

__attribute__((always_inline)) inline int tuple_item_word(PyObject* item, Value* out) {
  PyTypeObject* type = Py_TYPE(item);
  if (item == Py_None) {
    *out = Value::nil();
    return 1;
  }
  // A tuple (a tree's node) tested alone first: the compiler would join
  // the five tests into one of their flags.
  if (__builtin_expect(type == &PyTuple_Type, 1)) return 0;
  if (type == &PyUnicode_Type || type == &PyList_Type || type == &PyDict_Type || type == &PySet_Type) return 0;
  if (type == &PyLong_Type) {
    // PyUnstable_Long_IsCompact and its value on the int's tag word, spelled
    // out: in a function as large as the interpreter's loop the compiler
    // leaves those calls out of line.
    const _PyLongValue& v = reinterpret_cast<PyLongObject*>(item)->long_value;
    if (v.lv_tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return -1;
    const auto sign = 1 - static_cast<std::int64_t>(v.lv_tag & _PyLong_SIGN_MASK);
    *out = Value::int47(sign * static_cast<std::int64_t>(v.ob_digit[0]));
    return 1;
  }
  if (type == &PyFloat_Type) {
    *out = Value::from_double(reinterpret_cast<PyFloatObject*>(item)->ob_fval);
    return 1;
  }
  if (type == &PyBool_Type) {
    *out = Value::boolean(item == Py_True);
    return 1;
  }
  return -1;
}

}  // namespace brisel::kiln::vm
