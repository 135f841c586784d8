/*
 * Arithmetic, bitwise and comparison handlers in three shapes. Unary operators evaluate one
 * argument and call its special method by name. The operators that take a list of arguments fold
 * it from the left through the registry's operator table, with an optional default for an empty
 * list. The direct_ functions take two values that are already evaluated and call the left one's
 * special method, bypassing the table.
 */
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/operands.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace arithmetic_detail {

// The value's method called by name with no arguments (neither the number
// protocol nor the operator table).
PyObject* unary_method(const Registry& r, PyObject* args, PyObject* Names::*method) {
  Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!value) return nullptr;
  // `method` is a pointer to a member of Names, so one body serves the three unary operators with
  // their prepared name objects.
  return PyObject_CallMethodNoArgs(value.get(), names()->*method);
}

// Marks an operator that has no result for an empty argument list. It cannot clash with a real
// default, since those in use are 0 and 1.
constexpr int kNone = -1;

// The fold with `Op` and the default integer `D` (a fresh object per call),
// or none for kNone.
template <Operator Op, int D>
PyObject* fold(const Registry& r, PyObject* args) {
  // Stays null for kNone, which fold_binary_op reads as "an empty list is an error".
  Owned default_value;
  if constexpr (D != kNone) {
    default_value = Owned(PyLong_FromLong(D));
    if (!default_value) return nullptr;
  }
  return fold_binary_op(r, args, Op, default_value.get());
}

// Only the left operand's method is tried: there is no fallback to the right operand's reflected
// method, and a NotImplemented result is handed back as an ordinary value.
PyObject* direct(PyObject* a, PyObject* b, PyObject* Names::*method) {
  return PyObject_CallMethodOneArg(a, names()->*method, b);
}

}  // namespace arithmetic_detail

PyObject* neg_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::unary_method(r, args, &Names::__neg__);
}
PyObject* pos_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::unary_method(r, args, &Names::__pos__);
}
PyObject* invert_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::unary_method(r, args, &Names::__invert__);
}

// With two operands from eval_pair a single table call gives the result. Otherwise the arguments
// are gathered into a list and folded. `default_value` is borrowed and may be null.
PyObject* fold_binary_op(const Registry& r, PyObject* args, Operator op, PyObject* default_value) {
  Owned a, b;
  bool failed = false;
  if (eval_pair(r, args, a, b, failed)) {
    return r.operators.binary(op, a.get(), b.get());
  }
  // False from eval_pair has two meanings; `failed` separates an error from a call that the
  // general path below must handle.
  if (failed) return nullptr;
  OwnedList values;
  if (!eval_args(r, args, values)) return nullptr;
  // Reached when there is nothing to fold: add then gives 0 and mul gives 1, while truediv raises
  // the TypeError.
  if (values.empty()) {
    if (default_value) return Py_NewRef(default_value);
    PyErr_SetString(PyExc_TypeError, "requires at least one argument");
    return nullptr;
  }
  // A lone value is returned as evaluated, without the operator being applied: sub of just 5 gives
  // 5, not -5.
  Owned acc(values[0].release());
  for (std::size_t i = 1; i < values.size(); ++i) {
    // Grouping is from the left for each operator, pow included: 2, 3, 2 gives (2 ** 3) ** 2 = 64,
    // where Python's own chained ** gives 512.
    acc = Owned(r.operators.binary(op, acc.get(), values[i].get()));
    if (!acc) return nullptr;
  }
  return acc.release();
}

PyObject* add_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::add, 0>(r, args);
}
PyObject* sub_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::sub, 0>(r, args);
}
PyObject* mul_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::mul, 1>(r, args);
}
// From here to rshift_impl the folds have no default, so an empty argument list raises, also for
// the bitwise operators.
PyObject* truediv_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::truediv, arithmetic_detail::kNone>(r, args);
}
PyObject* floordiv_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::floordiv, arithmetic_detail::kNone>(r, args);
}
PyObject* mod_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::mod, arithmetic_detail::kNone>(r, args);
}
PyObject* pow_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::pow, arithmetic_detail::kNone>(r, args);
}
PyObject* bit_or_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::or_, arithmetic_detail::kNone>(r, args);
}
PyObject* bit_xor_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::xor_, arithmetic_detail::kNone>(r, args);
}
PyObject* bit_and_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::and_, arithmetic_detail::kNone>(r, args);
}
PyObject* lshift_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::lshift, arithmetic_detail::kNone>(r, args);
}
PyObject* rshift_impl(const Registry& r, PyObject* args) {
  return arithmetic_detail::fold<Operator::rshift, arithmetic_detail::kNone>(r, args);
}

// The direct_ functions borrow both operands and evaluate nothing, which is why the registry goes
// unused.
PyObject* direct_add(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__add__);
}
PyObject* direct_sub(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__sub__);
}
PyObject* direct_mul(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__mul__);
}
PyObject* direct_truediv(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__truediv__);
}
// The comparisons return whatever object the method gives; it is not turned into a bool.
PyObject* direct_lt(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__lt__);
}
PyObject* direct_gt(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__gt__);
}
PyObject* direct_le(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__le__);
}
PyObject* direct_ge(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__ge__);
}
PyObject* direct_eq(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__eq__);
}
PyObject* direct_ne(const Registry&, PyObject* a, PyObject* b) {
  return arithmetic_detail::direct(a, b, &Names::__ne__);
}

}  // namespace brisel::kiln::core::registry
