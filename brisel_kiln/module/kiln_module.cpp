// Entry point of the `brisel._kiln` extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/lib/module.h"

PyMODINIT_FUNC PyInit__kiln(void) { return PyModuleDef_Init(brisel::kiln::kiln_module_def()); }
