// The Python class `HotLoopDetector`: a detector of its own for Python code,
// connected to no VM. Changing methods take the instance exclusively,
// reading ones share it; a conflicting use fails with the binding layer's
// borrow error.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_HotLoopDetector();

}  // namespace brisel::kiln::vm
