/*
 * Copies compile-time tables of the VM and the trace compiler into fresh Python objects for
 * module_exec to publish. Each builder returns a new reference, or null with the Python error set
 * after releasing its partial container.
 */
#include "brisel_kiln/src/lib/constants.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "brisel_core/src/jit/pure_builtins.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::kiln {

// The published names are not all derived from the member names (42 and 43
// are LOAD_NAME/STORE_NAME), and no native code reads the dict back.
PyObject* build_opcodes() {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& op : brisel::vm::kPublishedOpcodes) {
    PyObject* key = PyUnicode_FromStringAndSize(op.key.data(), static_cast<Py_ssize_t>(op.key.size()));
    PyObject* number = key ? PyLong_FromLong(static_cast<long>(op.code)) : nullptr;
    // A failed key leaves number null too, so this test covers all three failures. PyDict_SetItem
    // takes its own references, so both locals are released on either path.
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
  constexpr Py_ssize_t n = static_cast<Py_ssize_t>(brisel::jit::kJitPureBuiltins.size());
  PyObject* tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string_view name = brisel::jit::kJitPureBuiltins[static_cast<std::size_t>(i)];
    PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!s) {
      Py_DECREF(tuple);
      return nullptr;
    }
    // PyTuple_SET_ITEM steals the reference to s, so s is not released here.
    PyTuple_SET_ITEM(tuple, i, s);
  }
  return tuple;
}

}  // namespace brisel::kiln
