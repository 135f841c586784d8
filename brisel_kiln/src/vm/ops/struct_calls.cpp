#include "brisel_kiln/src/vm/ops/struct_calls.h"

#include "brisel_kiln/src/vm/frame/owned_value.h"

namespace brisel::kiln::vm {

// Struct declarations are not executed by this loop, so struct_type_index
// stays empty and no call reaches this branch; a type put there by other
// code is refused rather than called through Python.
CallResult construct_at_call_site(VM& vm, const Host&, PyObject*, std::span<const Value> args, PyObject*) {
  release_owned_values(args, vm.struct_registry.get());
  return unexpected(VMError::runtime_error("WeirdError: struct construction at a call site is not available"));
}

}  // namespace brisel::kiln::vm
