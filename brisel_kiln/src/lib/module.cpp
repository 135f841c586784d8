#include "lib/module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln {
namespace {

// Registers the module's classes, functions and constants. Importing creates
// no VM, table, thread or file: everything else is made on first use.
int kiln_exec(PyObject* module) {
  PyObject* all = PyList_New(0);
  if (!all) return -1;
  if (PyModule_Add(module, "__all__", all) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kiln_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kiln_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kiln_def = {
    PyModuleDef_HEAD_INIT,
    "_kiln",
    "Native core of the Brisel language.",
    0,
    nullptr,
    kiln_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyModuleDef* kiln_module_def() { return &kiln_def; }

}  // namespace brisel::kiln
