// The number items of lists read inside the hot loop: a float or small int
// item of an exact list at an int index, the commonest read of numeric code
// (`b[0] - b2[0]`, `perm[i]`), without the call of read_sequence_item.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

// read_sequence_item of an exact list whose item at the int `key` (in
// range, either sign) is a float or a one-digit int: true with `*out` set,
// both words left to the caller. False, with nothing done, for anything
// else, which read_sequence_item (and the general path behind it) decides.
__attribute__((always_inline)) inline bool read_list_number(Value object, Value key, Value* out) {
  if (!key.is_int()) return false;
  ObjectTable* table = made_object_table();
  PyObject* obj = __builtin_expect(table != nullptr, 1) ? table->peek(object.index()) : nullptr;
  if (!obj || Py_TYPE(obj) != &PyList_Type) return false;
  const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
  std::int64_t i = key.as_int();
  if (i < 0) i += n;
  if (static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(n)) return false;
  PyObject* item = reinterpret_cast<PyListObject*>(obj)->ob_item[i];
  if (Py_IS_TYPE(item, &PyFloat_Type)) {
    *out = Value::from_double(reinterpret_cast<PyFloatObject*>(item)->ob_fval);
    return true;
  }
  if (Py_IS_TYPE(item, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
    *out = Value::int47(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
    return true;
  }
  return false;
}

}  // namespace brisel::kiln::vm
