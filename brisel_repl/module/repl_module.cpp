// Entry point of the `brisel._repl` extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/lib/module.h"

PyMODINIT_FUNC PyInit__repl(void) { return PyModuleDef_Init(brisel::repl::repl_module_def()); }
