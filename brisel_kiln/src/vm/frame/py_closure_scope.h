// The Python class `ClosureScope` (a captured dict and an optional parent
// consulted for names the dict does not hold, with `_resolve` and `_set`
// compatible with Scope chain lookup) and the conversions between it and a
// function's native closure scope.
#pragma once

#include "brisel_kiln/src/vm/frame/closure_scope.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_ClosureScope();

// A new ClosureScope whose dict holds the captured entries the scope did not
// define itself (a function's own name is left out); the parent chain
// follows (a Globals parent becomes a dict copy). Null with a Python error.
PyObject* native_scope_to_py(const NativeClosureScope& scope);

// A new native scope from a ClosureScope; a dict parent becomes a dict
// parent link written through by assignments. Null with a Python error
// (TypeError "Expected ClosureScope for py_scope_to_native" for other objects).
SharedScope py_scope_to_native(PyObject* obj);

}  // namespace brisel::kiln::vm
