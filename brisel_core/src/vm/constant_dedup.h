// Constant de-duplication for VM words, the rule the unified compiler's core
// uses (its traits add the release of PyObj words, which needs the object
// table).
#pragma once

#include <cstdint>

#include "brisel_core/src/value/value.h"

namespace brisel::vm {

// True when the constant `existing` can stand for `added`:
//   - two floats only with the same bits (0.0 and -0.0 are two constants, a
//     NaN is never equal to anything);
//   - two big integers compare by value, two complex numbers part by part
//     (a zero part's sign included);
//   - anything else only when the words are identical (Int 1 and Float 1.0
//     are two constants; two PyObj handles are one only when they are the
//     same handle).
bool same_vm_constant(value::Value existing, value::Value added);

// A key equal for any two constants same_vm_constant takes as one.
std::uint64_t vm_constant_key(value::Value v);

// A hash key of a float equal for 0.0 and -0.0, for tables whose keys are
// equal as numbers (the memo of pure functions).
inline std::uint64_t float_constant_key(double d) {
  if (d == 0.0) d = 0.0;
  return value::Value::from_double(d).bits;
}

}  // namespace brisel::vm
