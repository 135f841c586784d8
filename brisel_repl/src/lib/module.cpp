#include "brisel_repl/src/lib/module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::repl {
namespace {

int repl_exec(PyObject*) { return 0; }

PyModuleDef_Slot repl_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(repl_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef repl_def = {
    PyModuleDef_HEAD_INIT, "_repl", "The Brisel terminal REPL.", 0, nullptr, repl_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyModuleDef* repl_module_def() { return &repl_def; }

}  // namespace brisel::repl
