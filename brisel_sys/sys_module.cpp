// `brisel.brisel_sys`: the system plugin as a Python extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int sys_exec(PyObject*) { return 0; }

PyModuleDef_Slot sys_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(sys_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef sys_def = {
    PyModuleDef_HEAD_INIT, "brisel_sys", "The Brisel system plugin.", 0, nullptr, sys_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_brisel_sys(void) { return PyModuleDef_Init(&sys_def); }
