#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/operands.h"
#include "brisel_kiln/src/core/registry/registry.h"

// Logical operators, membership, identity and comparisons yield True or
// False, never an operand; only `??` yields an operand.

namespace brisel::kiln::core::registry {
namespace logical_detail {

// Evaluates the operands one at a time; the first whose truth equals
// `stop` ends the walk with `stop`.
PyObject* short_circuit(const Registry& r, PyObject* args, bool stop) {
  Operands ops(args);
  // The size is asked again each turn because evaluating an operand can change the list the
  // operands come from.
  for (Py_ssize_t i = 0; i < ops.size(); ++i) {
    Owned node(ops.get(i));
    Owned value(exec_stmt(r, node.get()));
    if (!value) return nullptr;
    int t = PyObject_IsTrue(value.get());
    if (t < 0) return nullptr;
    // For `or`, stop is true: with operands 0 and 5, 0 lets the walk go on and 5 ends it with
    // True.
    if ((t != 0) == stop) return PyBool_FromLong(stop);
  }
  // Also the answer for no operands: `and` gives True, `or` gives False.
  return PyBool_FromLong(!stop);
}

// The two operands of a binary test, all operands evaluated first.
bool pair_operands(const Registry& r, PyObject* args, const char* message, OwnedList& values) {
  if (!eval_args(r, args, values)) return false;
  // Counted after evaluation, so the operands' side effects have happened before this error.
  // Operands past the second are evaluated but not tested.
  if (values.size() < 2) {
    PyErr_SetString(PyExc_TypeError, message);
    return false;
  }
  return true;
}

PyObject* membership(const Registry& r, PyObject* args, bool negate, const char* message) {
  OwnedList values;
  if (!pair_operands(r, args, message, values)) return nullptr;
  // The container is the second operand and the item sought is the first.
  int found = PySequence_Contains(values[1].get(), values[0].get());
  if (found < 0) return nullptr;
  return PyBool_FromLong((found != 0) != negate);
}

PyObject* identity(const Registry& r, PyObject* args, bool negate, const char* message) {
  OwnedList values;
  if (!pair_operands(r, args, message, values)) return nullptr;
  // Compares addresses and runs no program code. Both values are still held here, so one cannot
  // have taken over the other's freed address.
  return PyBool_FromLong((values[0].get() == values[1].get()) != negate);
}

// Chained comparison: every operand first, then the adjacent pairs until
// one is false.
PyObject* chain(const Registry& r, PyObject* args, int code) {
  Owned a, b;
  bool failed = false;
  // The shorter road for exactly two operands. A false return means either no such pair or an
  // error, and `failed` tells which.
  if (eval_pair(r, args, a, b, failed)) {
    Owned cmp(PyObject_RichCompare(a.get(), b.get(), code));
    if (!cmp) return nullptr;
    int t = PyObject_IsTrue(cmp.get());
    if (t < 0) return nullptr;
    return Py_NewRef(t ? Py_True : Py_False);
  }
  // Without this, the operands would be evaluated a second time with an error already set.
  if (failed) return nullptr;
  OwnedList values;
  if (!eval_args(r, args, values)) return nullptr;
  // Written as i + 1 < size because size - 1 would wrap round for an empty list. Fewer than two
  // values give True. For 1 < 3 < 2, the pair 1, 3 holds, the pair 3, 2 does not, and the result
  // is False.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    Owned cmp(PyObject_RichCompare(values[i].get(), values[i + 1].get(), code));
    if (!cmp) return nullptr;
    // A comparison may return any object, so its truth has to be asked and may itself raise.
    int t = PyObject_IsTrue(cmp.get());
    if (t < 0) return nullptr;
    if (!t) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

}  // namespace logical_detail

PyObject* bool_not_impl(const Registry& r, PyObject* args) {
  Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!value) return nullptr;
  int t = PyObject_IsTrue(value.get());
  if (t < 0) return nullptr;
  return PyBool_FromLong(!t);
}

PyObject* bool_or_impl(const Registry& r, PyObject* args) { return logical_detail::short_circuit(r, args, true); }
PyObject* bool_and_impl(const Registry& r, PyObject* args) { return logical_detail::short_circuit(r, args, false); }

PyObject* null_coalesce_impl(const Registry& r, PyObject* args) {
  Operands ops(args);
  if (ops.size() < 2) {
    PyErr_SetString(PyExc_TypeError, "'?\?' requires two arguments");
    return nullptr;
  }
  // Held as an owned node, so it outlives any change its own evaluation makes to the list.
  Owned first(ops.get(0));
  Owned value(exec_stmt(r, first.get()));
  // A failed evaluation leaves here as null. Only None moves on to the second operand: 0 or an
  // empty list is returned as it is.
  if (!value || value.get() != Py_None) return value.release();
  if (ops.size() < 2) {  // the first operand's evaluation shrank the list
    PyErr_SetString(PyExc_TypeError, "'?\?' requires two arguments");
    return nullptr;
  }
  Owned second(ops.get(1));
  return exec_stmt(r, second.get());
}

PyObject* in_impl(const Registry& r, PyObject* args) {
  return logical_detail::membership(r, args, false, "'in' requires two arguments");
}
PyObject* not_in_impl(const Registry& r, PyObject* args) {
  return logical_detail::membership(r, args, true, "'not in' requires two arguments");
}
PyObject* is_impl(const Registry& r, PyObject* args) {
  return logical_detail::identity(r, args, false, "'is' requires two arguments");
}
PyObject* is_not_impl(const Registry& r, PyObject* args) {
  return logical_detail::identity(r, args, true, "'is not' requires two arguments");
}

PyObject* lt_impl(const Registry& r, PyObject* args) { return logical_detail::chain(r, args, Py_LT); }
PyObject* le_impl(const Registry& r, PyObject* args) { return logical_detail::chain(r, args, Py_LE); }
PyObject* gt_impl(const Registry& r, PyObject* args) { return logical_detail::chain(r, args, Py_GT); }
PyObject* ge_impl(const Registry& r, PyObject* args) { return logical_detail::chain(r, args, Py_GE); }
PyObject* eq_impl(const Registry& r, PyObject* args) { return logical_detail::chain(r, args, Py_EQ); }
// Only neighbours are compared, so 1 != 2 != 1 is True.
PyObject* ne_impl(const Registry& r, PyObject* args) { return logical_detail::chain(r, args, Py_NE); }

}  // namespace brisel::kiln::core::registry
