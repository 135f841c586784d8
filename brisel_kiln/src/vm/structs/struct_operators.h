// Operators defined by struct methods (op_add and its siblings): which method
// an operator calls, on which operand and with which arguments.
//
// Two callers make the same decision. The VM's operator instructions look
// the method up in the struct registry (only methods that are VM functions
// count) and call it in a new frame; the BriselStruct class's number and
// comparison slots look it up in the object's own method map (through the
// StructObjectOps table of vm/value/value_hooks.h) and call it through Python.
//
// The struct always comes first in the arguments. For the reflected form
// (the struct is the right operand) only operators whose operands can swap
// reuse the method: + * & | ^ == != call the same method, < <= > >= call the
// mirrored comparison; - / // % ** << >> have no reflected form, so `5 - p`
// gets the operator's own TypeError instead of the value of p - 5.
//
// This rule is deliberate and holds on both sides alike. Handing the method
// of a non-commutative operator its operands swapped (`5 - p` calling
// op_sub(p, 5)) would answer p - 5 with no sign that anything was wrong; a
// TypeError is the honest answer, since a struct method has no way to tell
// that it was called for the reflected form. The BriselStruct slots follow
// the VM here rather than reuse the method for every operator, so a program
// gives the same answer whether its structs cross into Python or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "brisel_core/src/value/value.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;
struct StructRegistry;

enum class StructOperator : std::uint8_t {
  Add, Sub, Mul, Div, FloorDiv, Mod, Pow,
  LShift, RShift, BAnd, BOr, BXor,
  Lt, Le, Eq, Ne, Gt, Ge,
  In,
  Neg, Pos, BNot,
};

// "op_add", ...
std::string_view struct_operator_method(StructOperator op);
// The method the right operand is asked for; none for the operators without
// a reflected form (and for unary ones).
std::optional<StructOperator> reflected_struct_operator(StructOperator op);

// What the VM calls: a method of the struct's type with its arguments.
struct StructOperatorCall {
  PyObject* method = nullptr;  // borrowed from the type's method map
  Value args[2] = {Value::nil(), Value::nil()};
  std::uint8_t argc = 0;
  // The result is the negated truth of the method's result (!= through op_eq).
  bool negate = false;
};

// `left`'s method when left is a live struct whose type has it as a VM
// function; arguments [left, right].
std::optional<StructOperatorCall> find_struct_operator(const StructRegistry& registry, Value left, Value right,
                                                       StructOperator op);
// The reflected method on `right`; arguments [right, left].
std::optional<StructOperatorCall> find_reflected_struct_operator(const StructRegistry& registry, Value left,
                                                                 Value right, StructOperator op);
std::optional<StructOperatorCall> find_unary_struct_operator(const StructRegistry& registry, Value operand,
                                                             StructOperator op);

// `==` and `!=` on VM values. `!=` without op_ne is the negation of `==`:
// op_eq (left, then right), then the field-wise comparison, so a == b and
// a != b never both hold.
struct FieldWiseEquality {
  bool negate = false;
};
struct GenericEquality {};
using EqualityPlan = std::variant<StructOperatorCall, FieldWiseEquality, GenericEquality>;
EqualityPlan plan_struct_equality(const StructRegistry& registry, Value left, Value right, bool not_equal);

// The BriselStruct slots. Each returns a new reference, Py_NotImplemented
// included, or null with the Python error set.
//
// method(self, other), or NotImplemented without the method.
PyObject* struct_binary_op(PyObject* self, PyObject* other, StructOperator op);
// self is the right operand: the reflected method with (self, other), or
// NotImplemented.
PyObject* struct_reflected_binary_op(PyObject* self, PyObject* other, StructOperator op);
// method(self), or TypeError "bad operand type for unary op: '{}'".
PyObject* struct_unary_op(PyObject* self, StructOperator op);
// Rich comparison (Py_LT ... Py_GE): the comparison method; == falls back to
// struct_py_eq and != to the negation of ==; the others stay NotImplemented.
PyObject* struct_rich_compare(PyObject* self, PyObject* other, int compare_op);
// `item in self`: the truth of op_in(self, item); 1, 0, or -1 with the
// error set (TypeError "argument of type '{}' is not iterable" without it).
int struct_contains(PyObject* self, PyObject* item);
// Equality by type name and field values; 1, 0, or -1 with the error set.
int struct_py_eq(PyObject* a, PyObject* b);

}  // namespace brisel::kiln::vm
