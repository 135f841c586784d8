// The object behind the `import` builtin of a standalone host: an
// `ImportLoader` (brisel_kiln/src/loader/) holding a share of the host's map,
// the struct registry id that goes with it, the module policy (null when
// absent) and the host's brs_loader callable.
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
