// Calling a struct type constructs an instance: the one branch every call
// opcode takes when the callee's Python object is a declared struct type
// (found in the VM's struct_type_index).
#pragma once

#include <span>

#include "brisel_kiln/src/vm/ops/calls.h"

namespace brisel::kiln::vm {

// The instance (pushed), or the initialiser's frame to enter. The arguments
// are taken over; `keywords` is an optional dict.
CallResult construct_at_call_site(VM& vm, const Host& host, PyObject* type, std::span<const Value> args,
                                  PyObject* keywords);

}  // namespace brisel::kiln::vm
