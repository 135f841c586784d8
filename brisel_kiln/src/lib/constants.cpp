#include "brisel_kiln/src/lib/constants.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "brisel_core/src/vm/opcode.h"

namespace brisel::kiln {
namespace constants_detail {

constexpr const char* kJitPureBuiltins[] = {
    "abs", "all", "any", "bool", "complex", "dict", "divmod", "enumerate", "filter",
    "float", "fold", "int", "len", "list", "map", "max", "min", "pow",
    "range", "reduce", "round", "set", "sorted", "str", "sum", "tuple", "zip",
};
static_assert(std::size(kJitPureBuiltins) == 27);

}  // namespace constants_detail

// The published names are not all derived from the member names (42 and 43
// are LOAD_NAME/STORE_NAME), and no native code reads the dict back.
PyObject* build_opcodes() {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& op : brisel::vm::kPublishedOpcodes) {
    PyObject* key = PyUnicode_FromStringAndSize(op.key.data(), static_cast<Py_ssize_t>(op.key.size()));
    PyObject* number = key ? PyLong_FromLong(static_cast<long>(op.code)) : nullptr;
    if (!number || PyDict_SetItem(dict, key, number) < 0) {
      Py_XDECREF(key);
      Py_XDECREF(number);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(key);
    Py_DECREF(number);
  }
  return dict;
}

PyObject* build_jit_pure_builtins() {
  constexpr Py_ssize_t n = static_cast<Py_ssize_t>(std::size(constants_detail::kJitPureBuiltins));
  PyObject* tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* s = PyUnicode_FromString(constants_detail::kJitPureBuiltins[i]);
    if (!s) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i, s);
  }
  return tuple;
}

}  // namespace brisel::kiln
