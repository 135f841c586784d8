// Broadcasts in the tree-walking executor: a Broadcast node evaluated, and
// what its operator means (a boolean mask, a callable, a global function
// named by the operator text, a symbol of the operator tables, "and"/"or",
// the ND forms), handed to the kernels of core/broadcast/ or to the ND
// handlers. The VM's Python-backed host reaches apply_broadcast through the
// Registry method `_apply_broadcast`, with operands that are values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace brisel::kiln::core::registry {

struct Registry;

// The node's target evaluated, then its ND form or apply_broadcast with
// the operand evaluated (an operand of None is none).
PyObject* handle_broadcast(const Registry& r, PyObject* node);

// `op` is a value or an unevaluated node; `operand` (null or None: no
// operand) is a value.
PyObject* apply_broadcast(const Registry& r, PyObject* target, PyObject* op, PyObject* operand, bool is_filter);

// One ND map or ND recursion per element of the target, the function (a
// node or a value) evaluated for each; the elements are values, a None
// element included. A tuple for a tuple target, else a list.
PyObject* broadcast_nd_map(const Registry& r, PyObject* target, PyObject* function);
PyObject* broadcast_nd_recursion(const Registry& r, PyObject* target, PyObject* function);

// Raise ValueError "Binary operator '{}' requires an operand" / "Filter
// operator '{}' requires an operand"; always null.
PyObject* binary_operand_missing_error(std::string_view symbol);
PyObject* filter_operand_missing_error(std::string_view symbol);

}  // namespace brisel::kiln::core::registry
