// Shared pieces of the Python IR node classes: their object fields are the
// binding layer's owned references, plus small helpers for the hand-written
// behaviour of some classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::ir {

using Field = bind::ObjectRef;

// An optional argument: the default when it was not given or is None,
// otherwise a 64-bit integer (the error names the argument).
bool optional_i64_arg(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out);

// `!=` of a node with hand-written equality: the negation of the truth
// value of `self == other`, taken through the interpreter's protocol.
inline PyObject* negated_equality(PyObject* self, PyObject* other) { return bind::record_not_equal(self, other); }

// The rich-comparison result for a C++ truth value.
inline PyObject* bool_result(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

}  // namespace brisel::kiln::ir
