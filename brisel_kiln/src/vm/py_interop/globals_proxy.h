// `GlobalsProxy`: the Python view of a standalone Globals map, dict-like,
// optionally mirroring every write into a Python mapping (the Python
// context's globals, so that the tree-walking executor sees what modules
// register). Python gets instances only from native code; the class has no
// constructor and is not a module attribute. Instances are bound to the
// thread that made them.
#pragma once

#include <cstdint>
#include <memory>

#include "brisel_kiln/src/vm/frame/globals.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_GlobalsProxy();

// A new proxy holding a share of `globals`, a reference to `mirror` (may be
// null) and the id of the struct registry that values written through it
// belong to (0: none). Null with a Python error on failure.
PyObject* new_globals_proxy(std::shared_ptr<Globals> globals, PyObject* mirror, std::uint64_t registry_id);

// A proxy that only watches `globals`: it does not keep the map alive, and
// once the map is gone every access raises RuntimeError. The host's own
// import loader holds these, so that the map, which holds the loader, is
// not kept alive by it.
PyObject* new_watching_globals_proxy(std::weak_ptr<Globals> globals, std::uint64_t registry_id);

bool is_globals_proxy(PyObject* obj);
// The proxy's share and registry id; null / 0 with a Python error set when
// the proxy cannot be read (another thread, a borrow conflict, a watched
// map that is gone).
std::shared_ptr<Globals> globals_of_proxy(PyObject* proxy, std::uint64_t* registry_id);

}  // namespace brisel::kiln::vm
