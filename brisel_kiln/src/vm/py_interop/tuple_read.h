// Reads of Python data for the interpreter and the Python-backed host: one
// item of a tuple (descriptor tuples among a code object's constants) and
// the registry of the Python context.
//
// Every failure is RuntimeError "{qualified Python class}: {message}"
// ("IndexError: ..." for an index past the end, "TypeError: ..." for an
// argument that is not a tuple or an item of the wrong type), and no Python
// error is left set. The interpreter lock must be held.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_kiln/src/vm/host/host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// `tuple` is borrowed in each.
HostResult<std::string> tuple_item_str(PyObject* tuple, std::uint64_t index);
// An int, or anything with __index__, that fits u64.
HostResult<std::uint64_t> tuple_item_u64(PyObject* tuple, std::uint64_t index);
// Exactly a bool.
HostResult<bool> tuple_item_bool(PyObject* tuple, std::uint64_t index);
// A new reference.
HostResult<PyObject*> tuple_item_object(PyObject* tuple, std::uint64_t index);

// The `_registry` attribute of the context (new reference); RuntimeError
// "Context not available" when `context` is null.
HostResult<PyObject*> context_registry(PyObject* context);

}  // namespace brisel::kiln::vm
