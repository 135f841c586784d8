// The Python class `Compiler`: compiles IR node objects (or native IR
// views) into `CodeObject` instances with the unified compiler. Each
// instance keeps one compiler, taken exclusively by both methods for their
// whole run; every call starts from an emptied compiler state.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_Compiler();

}  // namespace brisel::kiln::vm
