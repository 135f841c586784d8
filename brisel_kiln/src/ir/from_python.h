// Python objects to native IR.
//
// Accepts plain values (bool, int within 64 bits, float, str, bytes, None),
// tuples, lists, slices, IRNode views (copied) and node objects recognised
// by their attributes: anything with an integer `ident` from 1 to 80 is an
// operation, objects of a class whose text names "Identifier" (with a
// `name`) or "Ref" (with an `ident`) are names. Everything else fails with
// ValueError "Cannot convert Python object to IR: {str(obj)}".
//
// The walk keeps its own stack, so nesting of any depth converts without
// exhausting the C stack; an object found again inside itself (a list that
// contains itself, an operation among its own arguments) fails with the
// same ValueError instead of recursing forever.
#pragma once

#include <optional>

#include "brisel_core/src/ir/ir.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::ir {

// A new tree for `obj` (borrowed), or nullopt with the Python error set.
std::optional<brisel::ir::IR> python_to_ir(PyObject* obj);

// The items of a Python tuple, each converted in order; the first failure
// ends the conversion (the items converted so far are dropped).
std::optional<brisel::ir::Nodes> tuple_to_ir_items(PyObject* tuple);

}  // namespace brisel::kiln::ir
