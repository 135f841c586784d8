// `BriselMeta`: the namespace a module sees as its global `META`, holding
// arbitrary attributes (the pipeline sets `file`; a module declares its
// public names in `exports`, which resolve_exports checks and resolves).
// Class attributes win over stored names on reads; every listing sorts the
// names by bytes.
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::core::meta {

PyTypeObject* type_object_BriselMeta();

// A new, empty instance; null with the Python error set.
PyObject* new_brisel_meta();

}  // namespace brisel::kiln::core::meta
