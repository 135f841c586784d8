// The interpreter's own objects of the small ints (-5 to 256: every int
// conversion gives the one shared object of such a value), read once into a
// table of our own, so that the loop's counter updates, list and dict stores
// and the broadcasts reach one with a load instead of a call. Made once by
// read_small_ints (null, with nothing set, when they cannot be made; asked
// again next time). The interpreter lock must be held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace brisel::kiln::vm {

inline constexpr std::int64_t kSmallIntLow = -5, kSmallIntHigh = 256;
namespace small_ints_detail {
extern PyObject** small_ints;
// The address of the object of kSmallIntLow when the small ints lie in one
// array of int objects in the order of their values and live for ever (no
// count to take or give up, as the interpreter keeps them); 0 otherwise and
// until read_small_ints has run.
extern std::uintptr_t run_base;
}  // namespace small_ints_detail
inline constexpr std::uintptr_t kSmallIntStride = sizeof(PyLongObject);
inline constexpr std::uintptr_t kSmallIntSpan = kSmallIntStride * (kSmallIntHigh - kSmallIntLow + 1);
__attribute__((noinline, cold)) PyObject** read_small_ints();
// The object of a small int `n`, borrowed, or null for another value
// (inline always: hot loops ask it).
__attribute__((always_inline)) inline PyObject* small_int_object(std::int64_t n) {
  if (n < kSmallIntLow || n > kSmallIntHigh) return nullptr;
  PyObject** objects = small_ints_detail::small_ints;
  if (__builtin_expect(objects == nullptr, 0)) objects = read_small_ints();
  return objects ? objects[n - kSmallIntLow] : nullptr;
}


// Whether `obj` is one of the small int objects of the run (run_base),
// with its value in `*n`: one subtraction and one test, for the list items
// of numeric loops. No object of the run has a count to change. With no
// run (run_base 0) the difference is the address itself, past the span.
__attribute__((always_inline)) inline bool run_small_int(const PyObject* obj, std::int64_t* n) {
  const std::uintptr_t d = reinterpret_cast<std::uintptr_t>(obj) - small_ints_detail::run_base;
  if (d >= kSmallIntSpan) return false;
  *n = static_cast<std::int64_t>(d / kSmallIntStride) + kSmallIntLow;
  return true;
}

// The run's object of `n`, or null when `n` is no small int or there is no
// run.
__attribute__((always_inline)) inline PyObject* run_small_int_object(std::int64_t n) {
  const std::uintptr_t base = small_ints_detail::run_base;
  if (n < kSmallIntLow || n > kSmallIntHigh || base == 0) return nullptr;
  return reinterpret_cast<PyObject*>(base + static_cast<std::uintptr_t>(n - kSmallIntLow) * kSmallIntStride);
}

}  // namespace brisel::kiln::vm
