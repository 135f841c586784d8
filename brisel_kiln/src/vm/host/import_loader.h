// The object behind the `import` builtin of a standalone host: the
// `ImportLoader` class of the package module `brisel.loader`, called with a
// GlobalsProxy that watches the host's map (carrying the struct registry
// id; it does not keep the map alive), the module policy (None when absent)
// and the host's brs_loader callable.
#pragma once

#include <cstdint>
#include <memory>

#include "brisel_kiln/src/vm/frame/globals.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// A new reference, or null with the Python error set.
PyObject* create_import_loader(std::shared_ptr<Globals> globals, PyObject* policy, PyObject* brs_loader,
                               std::uint64_t registry_id);

}  // namespace brisel::kiln::vm
