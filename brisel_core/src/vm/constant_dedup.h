// Constant de-duplication for VM words, the rule the unified compiler's core
// uses (its traits add the release of PyObj words, which needs the object
// table).
#pragma once

#include "brisel_core/src/value/value.h"

namespace brisel::vm {

// True when the constant `existing` can stand for `added`:
//   - two floats compare as doubles (0.0 and -0.0 are one constant, a NaN is
//     never equal to anything);
//   - two big integers compare by value, two complex numbers part by part;
//   - anything else only when the words are identical (Int 1 and Float 1.0
//     are two constants; two PyObj handles are one only when they are the
//     same handle).
bool same_vm_constant(value::Value existing, value::Value added);

}  // namespace brisel::vm
