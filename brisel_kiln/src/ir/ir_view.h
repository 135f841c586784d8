// `IRNode`: the read-only Python view of a native IR tree.
//
// A view owns one whole tree and never changes it; every child it hands
// out (`args`, `kwargs`) wraps a deep copy, so views share nothing. Views
// are made only by native code (the class cannot be called from Python).
#pragma once

#include <optional>

#include "brisel_core/src/ir/ir.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::ir {

PyTypeObject* type_object_IRNode();

// A new view that owns `node`, or null with a Python error set.
PyObject* ir_node_new(brisel::ir::IR node);

// A new list of views, one per node in order, or null with a Python error.
PyObject* ir_node_list(brisel::ir::Nodes nodes);

// True when `obj` is an IRNode (or an instance of a subclass).
bool is_ir_node(PyObject* obj);

// A deep copy of the tree inside the view `obj` (which must be an IRNode),
// or nullopt with a Python error set (a borrow conflict).
std::optional<brisel::ir::IR> ir_node_clone(PyObject* obj);

}  // namespace brisel::kiln::ir
