// Calling a struct type constructs an instance: the one branch every call
// opcode takes when the callee's Python object is a declared struct type
// (found in the VM's struct_type_index).
#pragma once

#include <functional>
#include <span>

#include "brisel_kiln/src/vm/ops/calls.h"

namespace brisel::kiln::vm {

// The instance as the step's result, or the initialiser's frame to enter
// (the instance is then pushed onto the caller's stack through `push`, where
// the call leaves it once the initialiser returns). The arguments are taken
// over; `keywords` is an optional dict of the keyword arguments.
CallResult construct_at_call_site(VM& vm, const Host& host, PyObject* type, std::span<const Value> args,
                                  PyObject* keywords, const std::function<void(Value)>& push);

}  // namespace brisel::kiln::vm
