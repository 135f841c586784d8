// The PragmaType class (one object per kind for the process) and the
// module function pragma_directives.
#pragma once

#include "brisel_core/src/pipeline/semantic/pragma_type.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

namespace brisel::kiln::pragma {

PyTypeObject* type_object_PragmaType();

// The one object of `type` (borrowed; it lives for the process), or null
// with the error set.
PyObject* pragma_type_object(semantic::PragmaType type);

// The kind of a PragmaType object (the caller has checked the type).
semantic::PragmaType pragma_type_of(PyObject* obj);

// pragma_directives(): a new list of the twelve directive words.
extern PyMethodDef pragma_directives_def;

}  // namespace brisel::kiln::pragma
