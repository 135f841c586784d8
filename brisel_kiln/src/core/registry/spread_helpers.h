// What a Registry installs into its context's globals when it is built.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::core::registry {

// "globals", "locals" and the four __brisel_spread_* helpers, in that
// order; false with the failing step's error (earlier steps stay done).
bool build_spread_helpers(PyObject* context);

}  // namespace brisel::kiln::core::registry
