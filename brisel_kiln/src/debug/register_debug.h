// The debugger's module registration: the classes DebugSession and
// DebugCallback and the function run_debugger.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::debug {

int register_debug(PyObject* module);

}  // namespace brisel::kiln::debug
