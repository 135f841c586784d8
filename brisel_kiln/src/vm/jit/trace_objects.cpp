#include "brisel_kiln/src/vm/jit/trace_objects.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "brisel_core/src/jit/runtime_entry.h"
#include "brisel_kiln/src/vm/value/object_table.h"

namespace brisel::kiln::vm {

// The generated list operations read these fields at fixed offsets.
#ifndef Py_GIL_DISABLED
static_assert(offsetof(PyObject, ob_refcnt) == brisel::jit::kRefcountOffset);
#endif
static_assert(offsetof(PyObject, ob_type) == brisel::jit::kTypeOffset);
static_assert(offsetof(PyVarObject, ob_size) == brisel::jit::kListSizeOffset);
static_assert(offsetof(PyListObject, ob_item) == brisel::jit::kListItemsOffset);
static_assert(offsetof(PyFloatObject, ob_fval) == brisel::jit::kFloatValueOffset);
static_assert(offsetof(PyLongObject, long_value.lv_tag) == brisel::jit::kIntTagOffset);
static_assert(offsetof(PyLongObject, long_value.ob_digit) == brisel::jit::kIntDigitOffset);
static_assert(PyLong_SHIFT == 30 && sizeof(digit) == 4 && _PyLong_NON_SIZE_BITS == 3 &&
              brisel::jit::kIntCompactTagLimit == (2 << _PyLong_NON_SIZE_BITS));

PyObject* exact_list(Value v) {
  if (!v.is_pyobj()) return nullptr;
  ObjectTable* table = made_object_table();
  PyObject* obj = table ? table->peek(v.index()) : nullptr;
  return obj && PyList_CheckExact(obj) ? obj : nullptr;
}

bool gives_math_sqrt(PyObject* obj) {
  // The math module's own sqrt, found once and kept.
  static PyObject* const real = [] {
    PyObject* math = PyImport_ImportModule("math");
    PyObject* f = math ? PyObject_GetAttrString(math, "sqrt") : nullptr;
    Py_XDECREF(math);
    if (!f) PyErr_Clear();
    return f;
  }();
  static PyObject* const name = PyUnicode_InternFromString("sqrt");
  if (!real || !name || !obj) return false;
  // A module's own attribute is its dictionary's entry (checked at each
  // entry of a compiled loop: no attribute machinery on that road).
  if (PyModule_CheckExact(obj)) {
    PyObject* dict = PyModule_GetDict(obj);
    PyObject* entry = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    if (entry) return entry == real;
    if (PyErr_Occurred()) PyErr_Clear();
  }
  PyObject* f = PyObject_GetAttr(obj, name);
  if (!f) {
    PyErr_Clear();
    return false;
  }
  const bool same = f == real;
  Py_DECREF(f);
  return same;
}

}  // namespace brisel::kiln::vm
