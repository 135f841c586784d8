// The operators of the interpreter loop off their inline fast paths:
// arithmetic, comparison and bitwise operators over every tier (numeric
// words, struct operator methods, the host's Python operators), membership,
// the truth test that reports Python errors, and type names.
//
// Operands are consumed: each reference is released once, by the operator
// or by the Python call it was handed to, or it becomes an argument of a
// struct operator method. A result of kEnteredMethod means that such a
// method's frame is now current (the caller parked on the VM's frame stack)
// and its return value will be the operator's result.
//
// Integer shifts and powers fail as Python's do: a negative shift count is
// ValueError "negative shift count", and an exponent or left shift whose
// result would pass kMaxIntBits (a 2^32-sized one, say) is OverflowError.
// A TypeError would blame the operands' types, which are fine, and +inf
// would give a float for an integer operation that has an exact answer or
// none.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

namespace brisel::kiln::vm {

enum class BinaryOp : std::uint8_t {
  Add, Sub, Mul, Div, FloorDiv, Mod, Pow,
  Eq, Ne, Lt, Le, Gt, Ge,
  BAnd, BOr, BXor, LShift, RShift,
};
enum class UnaryOp : std::uint8_t { Neg, Pos, BNot };
// The typed forms: no struct and no host tier.
enum class TypedOp : std::uint8_t { Add, Sub, Mul, Div };

inline constexpr Value kEnteredMethod = Value::from_bits(value::kNoValue);

using OpResult = Result<Value, VMError>;

// `frame` is the running frame; its `ip` must already be past the operator.
OpResult binary_operator(VM& vm, Frame& frame, const Host& host, BinaryOp op, Value a, Value b);
OpResult unary_operator(VM& vm, Frame& frame, UnaryOp op, Value v);
OpResult typed_operator(TypedOp op, Value a, Value b);

// `In` / `NotIn`: the struct's op_in / op_not_in, else the host's containment.
OpResult membership(VM& vm, Frame& frame, const Host& host, Value item, Value container, bool negate);

// The truth of a value whose truth Python decides (symbols, PyObj handles);
// a raising __bool__ is the run's error. Other words are decided inline by
// `truth_of` below.
Result<bool, VMError> python_truth(Value v);

// True/false for the words the VM decides alone; nothing for Symbol and PyObj.
__attribute__((always_inline)) inline int immediate_truth(Value v) {
  if (v.is_float()) return (v.bits & 0x7FFFFFFFFFFFFFFFull) != 0;
  switch (static_cast<value::Tag>(value::word_tag(v.bits))) {
    case value::Tag::Int: return value::word_payload(v.bits) != 0;
    case value::Tag::Bool: return v.as_bool();
    case value::Tag::Nil: return 0;
    default: return -1;
  }
}

// `ToBool`: never asks Python.
bool to_bool(Value v);
// `TypeOf`: the type name as a string value (object table).
OpResult type_of(VM& vm, Value v);
// type_of for the values whose type name is one of a few fixed ones
// (numbers, nil, bools, function values, exact str, list, tuple, dict and
// set objects): a new handle of that name's one shared str, `v` released.
// Deciding runs no Python code. kNoValue, with nothing done, for any other
// value; type_of gives the same answer for every value this one takes.
std::uint64_t fixed_type_name_word(Value v, StructRegistry* registry);
// fixed_type_name_word of `*slot`, put in its place, and which of the fixed
// names it is in `*ordinal` (0 to kFixedTypeNames - 1, the same for the
// whole process): false with nothing done.
bool fixed_type_name_in_place(Value* slot, StructRegistry* registry, int* ordinal);
// The new handle fixed_type_name_in_place would put in place of `v`, with
// `v` left to its holder: kNoValue, with nothing done, for other values.
std::uint64_t fixed_type_name_of_held(Value v, int* ordinal);

}  // namespace brisel::kiln::vm
