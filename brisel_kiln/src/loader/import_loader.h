// `ImportLoader`: the `import` builtin of the language. One call validates
// the import text, finds the caller's directory, asks the module policy,
// consults the loader's module cache, resolves the name on disk
// (brisel_core/src/loader/resolve.h), loads what it found
// (module_loading.h, native_modules.h), caches it, and returns the module
// or binds the selected names into the program's globals.
//
// Instances are bound to the thread that made them and take part in cycle
// collection through their own references; the globals' values are visited
// by the map's owner.
#pragma once

#include <cstdint>
#include <memory>

#include "brisel_kiln/src/vm/frame/globals.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::loader {

PyTypeObject* type_object_ImportLoader();

// The loader a standalone host binds to "import": a watch on the host's
// globals (the map holds the loader, so the loader does not keep it alive), the module policy (may be null), the `brs_loader` callable (may
// be null) and the struct registry id of the globals; no context, not
// verbose. A new reference, or null with the Python error set.
PyObject* new_import_loader(std::weak_ptr<vm::Globals> globals, PyObject* policy, PyObject* brs_loader,
                            std::uint64_t globals_tag);

}  // namespace brisel::kiln::loader
