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

// How a loop body ended: with its value, a break or continue, or a failure.
enum class BodyEnd { Done, Break, Continue, Failed };

// The raised exception (one must be set) read as a loop body's end: a
// BreakLoop or ContinueLoop signal is taken, any other exception is left set
// (Failed).
BodyEnd body_end_of_raised();

}  // namespace brisel::kiln::core::registry
