// The Python objects compiled loop traces touch: the exact lists that list
// slots hand to the code (as the objects themselves, whose layout the code
// reads), and the math module's sqrt, which a trace computes inline.
#pragma once

#include "brisel_kiln/src/vm/value/value.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// The exact list behind a PyObj word (borrowed, alive while the word's
// handle is), or null. The interpreter lock is held.
PyObject* exact_list(Value v);

// Whether `obj`'s attribute sqrt is the math module's sqrt (an error on the
// way is cleared and answers false). The interpreter lock is held.
bool gives_math_sqrt(PyObject* obj);

}  // namespace brisel::kiln::vm
