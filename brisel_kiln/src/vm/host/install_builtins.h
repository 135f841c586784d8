// install_builtins: a new standalone host whose Globals map already holds
// every builtin a program can name, in the fixed order of vm/host/builtin_table.h
// (an entry that cannot be made is left out and the next one follows).
#pragma once

#include <cstdint>
#include <memory>

#include "brisel_kiln/src/vm/host/vm_host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// `policy` (borrowed, may be null) is the import loader's module policy;
// `registry_id` the owning pipeline's struct registry id (0: none), handed
// to the globals proxy and the import loader. Null with the Python
// exception set when a step that must succeed fails; nothing made so far
// survives. Interpreter lock held.
std::unique_ptr<VMHost> install_builtins(PyObject* policy, std::uint64_t registry_id);

}  // namespace brisel::kiln::vm
