// The Python class `Scope`: one ScopeCore (scope.h) with its operations as
// methods, item access by name and a pickle state. Reading methods take a
// shared borrow, changing ones the exclusive borrow.
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::core {

PyTypeObject* type_object_Scope();

// A new Scope holding only the module frame, or null with the Python error.
PyObject* new_scope();

}  // namespace brisel::kiln::core
