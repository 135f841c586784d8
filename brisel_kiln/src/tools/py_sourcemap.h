// The Python class `SourceMap`: a program text (bytes) with its file name,
// answering line and column questions and rendering snippets. Every method
// takes the object exclusively (the first question builds the line table);
// a conflicting use fails at once with the binding layer's borrow error.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::tools {

PyTypeObject* type_object_SourceMap();

}  // namespace brisel::kiln::tools
