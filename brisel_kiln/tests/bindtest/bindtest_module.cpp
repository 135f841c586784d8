// `brisel._kiln_bindtest`: the probe classes of the binding layer as a
// module of their own, for the Python tests of the class machinery. Never
// part of `_kiln`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/tests/bind_probe.h"

namespace brisel::kiln::bind_probe {
namespace bindtest_detail {

int bindtest_exec(PyObject* m) {
  if (bind::add_class(m, "Probe", type_object_Probe) < 0) return -1;
  if (bind::add_class(m, "Bound", type_object_Bound) < 0) return -1;
  if (bind::add_class(m, "Open", type_object_Open) < 0) return -1;
  if (bind::add_class(m, "Derived", type_object_Derived) < 0) return -1;
  if (bind::add_class(m, "Sealed", type_object_Sealed) < 0) return -1;
  return 0;
}

PyModuleDef_Slot bindtest_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(bindtest_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef bindtest_def = {
    PyModuleDef_HEAD_INIT, "_kiln_bindtest", "Probe classes of the binding layer (tests only).", 0, nullptr,
    bindtest_slots,        nullptr,          nullptr,                                           nullptr,
};

}  // namespace bindtest_detail
}  // namespace brisel::kiln::bind_probe

PyMODINIT_FUNC PyInit__kiln_bindtest(void) { return PyModuleDef_Init(&brisel::kiln::bind_probe::bindtest_detail::bindtest_def); }
