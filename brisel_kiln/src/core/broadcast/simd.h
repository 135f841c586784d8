// The fast paths of broadcasts with an operator and a numeric scalar
// (xs.[* 2], xs.[> 0], xs.[if >= 10]); namespace brisel::kiln::core::broadcast.
//
// A fast path reads the list into 64-bit integers or doubles, computes with
// the kernels of kernels.h and fills one new list, a few hundred elements at
// a time through a buffer on the stack (one pass over the list). A filter
// first notes the places it keeps, and results written into a spare list
// (below) are all decided first; those notes are the only scratch memory of
// the list's size, kept by the thread from call to call. It gives exactly what the generic path (ops.h:
// broadcast_binary with the operator's function) gives, element for element
// and type for type, or it declines, and the caller runs the generic path.
// So it declines unless the target is a non-empty list whose elements are
// all exactly int or all exactly float, iterated as a plain list iterates,
// and the scalar is an int, a bool or (with floats) a float whose operation
// the kernels compute exactly. Declining leaves no Python error behind.
//
// The interpreter lock is held throughout. Between calls nothing persists
// but a few scratch vectors of the thread, emptied after every call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "brisel_kiln/src/core/broadcast/kernels.h"

namespace brisel::kiln::core::broadcast {

// The numbers of a target list in list order.
struct Ints {
  IntVector values;
};
struct Floats {
  FloatVector values;
};
using NumericList = std::variant<Ints, Floats>;

// What a fast path gives: declined, a new list (owned by the caller), or a
// failure while building that list (the Python error is set).
struct SimdOutcome {
  enum class Kind : std::uint8_t { Declined, Done, Failed };
  Kind kind = Kind::Declined;
  PyObject* list = nullptr;

  static SimdOutcome declined() { return {}; }
  // A new list, or a failure when `list` is null.
  static SimdOutcome built(PyObject* list) { return {list ? Kind::Done : Kind::Failed, list}; }
};

// Ints when every element is exactly an int within 64 bits, Floats when
// every element is exactly a float; nothing for anything else (an empty
// list, a tuple, a bool or any other element, a list subclass that iterates
// differently or that the generic path takes as an atom).
std::optional<NumericList> extract_numeric_list(PyObject* target);

// New lists of Python ints, floats, or True/False (a non-zero byte is True);
// null with the Python error set when building fails.
PyObject* build_int_list(std::span<const std::int64_t> values);
PyObject* build_float_list(std::span<const double> values);
PyObject* build_bool_list(std::span<const std::uint8_t> values);

// target OP scalar for every element: a list of ints, floats or bools. A
// result equal to its element (an int) is that element itself.
//
// `spare`, when not null, is a list the caller owns a reference to (beside
// its reference to the target; the two may be the same list) and drops once
// the result is in, as an assignment drops the value it replaces. When
// nothing else references it and it is an int list of the target's length,
// integer results go into it: the outcome's list is the spare itself (a new
// reference), its ints that nothing else references given their results in
// place. A decline or failure leaves it as it was.
SimdOutcome simd_broadcast_scalar(PyObject* target, std::string_view op, PyObject* scalar,
                                  PyObject* spare = nullptr);
// The elements of the target (the objects themselves, in order) for which
// element OP scalar holds; only the six comparisons are accepted.
SimdOutcome simd_broadcast_filter(PyObject* target, std::string_view op, PyObject* scalar);

}  // namespace brisel::kiln::core::broadcast
