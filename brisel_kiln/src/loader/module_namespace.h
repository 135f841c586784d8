// `ModuleNamespace`: the read-only snapshot of a module's public attributes
// that imports of Python modules, system plugin modules and native plugins
// hand to a program, read with `module.attr`. It is taken once, at import;
// later changes to the module are not seen through it.
#pragma once

#include <string>
#include <string_view>

#include "brisel_kiln/src/bind/objects_by_name.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::loader {

PyTypeObject* type_object_ModuleNamespace();

// The names that dir(obj) lists and that do not begin with "_", each with
// the object read from `obj`; a name whose read raises is left out. False
// with the Python error set when dir() fails or lists a non-str entry.
bool module_public_attrs(PyObject* obj, bind::ObjectsByName& out);

// What `obj.name` reads when `obj` is exactly a ModuleNamespace and `name`
// a public name (not beginning with "_", so that the class defines none of
// that name) found in its snapshot: the snapshot's object, borrowed (the
// namespace holds it). Null, with no Python error set, for anything else
// (another object, a private name, a name the snapshot lacks), which the
// attribute read decides. A call of a module's function in a loop asks it
// instead of the attribute protocol.
PyObject* module_namespace_public_attr(PyObject* obj, std::string_view name);

// A new namespace over `attrs` (moved in); null with the Python error set.
PyObject* new_module_namespace(std::string name, bind::ObjectsByName attrs);

}  // namespace brisel::kiln::loader
