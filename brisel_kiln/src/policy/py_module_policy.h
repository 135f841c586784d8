// The ModulePolicy class: an immutable module policy (brisel_core's
// policy/module_policy.h) as a Python object.
#pragma once

#include "brisel_core/src/policy/module_policy.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::policy {

PyTypeObject* type_object_ModulePolicy();

// A new ModulePolicy object holding `policy`, or null with the error set.
PyObject* make_module_policy(brisel::policy::ModulePolicy policy);

}  // namespace brisel::kiln::policy
