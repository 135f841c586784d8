// `ExtensionContextProxy`: what an extension's register(context) hook
// receives. `globals` is a GlobalsProxy over the import loader's globals
// (mirrored into the context's globals when there is a context), `_extensions`
// the tracking dict, and every other attribute is read from the context
// itself. Python gets instances only from the extension hook; they are
// bound to the thread that made them.
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::loader {

PyTypeObject* type_object_ExtensionContextProxy();

// A new proxy holding references to the three objects (`context` may be
// null); null with the Python error set.
PyObject* new_extension_context_proxy(PyObject* globals_proxy, PyObject* extensions, PyObject* context);

}  // namespace brisel::kiln::loader
