// Exact Python ints for the broadcast fast paths (namespace
// brisel::kiln::core::broadcast): the interpreter's shared small ints, and
// a one-digit int that nothing else references given another one-digit
// value in place, where a new int (an allocation, and a free when the old
// one goes) would otherwise replace it. An int
// object has no other state than its value, so the rewritten one is an int
// like any other; only an object with a single reference is ever rewritten,
// and only by a caller that owns that reference and would drop it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "brisel_kiln/src/vm/value/small_ints.h"

namespace brisel::kiln::core::broadcast {

// The ints every interpreter shares: -5 .. 256.
inline bool is_small_int(std::int64_t v) { return v >= vm::kSmallIntLow && v <= vm::kSmallIntHigh; }

// A new reference to the interpreter's shared int of `v` (is_small_int(v)):
// no allocation, and it never fails.
inline PyObject* small_int(std::int64_t v) {
  if (PyObject* shared = vm::small_int_object(v)) return Py_NewRef(shared);
  return PyLong_FromLong(static_cast<long>(v));
}

static_assert(PyLong_SHIFT == 30, "one-digit ints hold 30 bits");

// Values an int object of one digit holds: |v| < 2**30.
inline bool is_one_digit(std::int64_t v) { return v > -(std::int64_t{1} << 30) && v < (std::int64_t{1} << 30); }

// Whether an int object (of the exact type, which the caller has tested)
// has at most one digit, and then its value in *out: the interpreter's own
// compact test and read, without the type asserts of its inline forms
// (which a build without NDEBUG keeps, once per element of a list).
inline bool compact_int_value(PyObject* obj, std::int64_t* out) {
  const auto* number = reinterpret_cast<const PyLongObject*>(obj);
  const std::uintptr_t tag = number->long_value.lv_tag;
  if (tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return false;
  *out = (1 - static_cast<std::int64_t>(tag & _PyLong_SIGN_MASK)) * static_cast<std::int64_t>(number->long_value.ob_digit[0]);
  return true;
}

// An exact int of at most one digit that only its one holder references
// (never a shared small int: those are immortal or held by the table).
inline bool is_sole_one_digit_int(PyObject* obj) {
  return Py_TYPE(obj) == &PyLong_Type && Py_REFCNT(obj) == 1 &&
         reinterpret_cast<const PyLongObject*>(obj)->long_value.lv_tag < (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS);
}

// Gives such an int the value `v`: one digit, not zero.
inline void rewrite_one_digit_int(PyObject* obj, std::int64_t v) {
  auto* number = reinterpret_cast<PyLongObject*>(obj);
  // The digit count above the flag bits, the sign (0 positive, 2 negative)
  // in the low two.
  number->long_value.lv_tag = (std::uintptr_t{1} << _PyLong_NON_SIZE_BITS) | (v < 0 ? 2u : 0u);
  number->long_value.ob_digit[0] = static_cast<digit>(v < 0 ? -v : v);
}

}  // namespace brisel::kiln::core::broadcast
