// The module constants of `_kiln`: OPCODES and JIT_PURE_BUILTINS.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln {

// A new dict of the 64 published VM opcode names to their numbers, in
// publication order; null with a Python error on failure.
PyObject* build_opcodes();

// A new tuple of the 27 builtin names that the trace compiler treats as pure.
PyObject* build_jit_pure_builtins();

}  // namespace brisel::kiln
