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
}  // namespace small_ints_detail
__attribute__((noinline, cold)) PyObject** read_small_ints();
// The object of a small int `n`, borrowed, or null for another value
// (inline always: hot loops ask it).
__attribute__((always_inline)) inline PyObject* small_int_object(std::int64_t n) {
  if (n < kSmallIntLow || n > kSmallIntHigh) return nullptr;
  PyObject** objects = small_ints_detail::small_ints;
  if (__builtin_expect(objects == nullptr, 0)) objects = read_small_ints();
  return objects ? objects[n - kSmallIntLow] : nullptr;
}

}  // namespace brisel::kiln::vm
