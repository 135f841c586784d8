// The control-flow signals of the package (brisel.nodes: BreakLoop,
// ContinueLoop, ReturnValue): their classes read once, a new instance
// raised for every signal, and the test that tells a signal from a failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::core::registry {

enum class Signal { Break, Continue, Return };

// Raises a new instance of the signal's class (a ReturnValue made with
// `value`); always null, with the signal or the error of reading the class
// set.
PyObject* raise_signal(Signal signal, PyObject* value);

}  // namespace brisel::kiln::core::registry
