// `freeze` and `thaw`: Python values to frozen-value bytes and back.
//
// freeze_py takes, in this order: None; exactly bool; int (and subclasses,
// which freeze as plain Int; beyond 64 bits OverflowError "integer too large
// to freeze (max i64)"); float; str (a subclass through str(obj)); bytes;
// list; tuple; dict; set and frozenset (both as Set). Anything else is
// TypeError "cannot freeze type '{}'". Containers nested deeper than
// kMaxFrozenDepth (a container that holds itself among them) raise
// RecursionError "maximum nesting depth exceeded while freezing".
//
// thaw_py gives int, float, str, True/False, None, list, tuple, dict, set
// (never frozenset) and bytes; a frozen struct is TypeError "cannot thaw
// struct '{}' without a struct registry" (no registry is at hand here).
#pragma once

#include <optional>

#include "brisel_kiln/src/freeze/frozen_value.h"

struct _object;
typedef struct _object PyObject;
struct PyMethodDef;

namespace brisel::kiln::freeze {

// Null / empty with the Python error set.
std::optional<FrozenValue> freeze_py(PyObject* obj);
PyObject* thaw_py(const FrozenValue& value);

// The module functions freeze(obj) and thaw(data).
extern PyMethodDef freeze_def;
extern PyMethodDef thaw_def;

// Adds freeze, then thaw, to the module; -1 with the error set.
int register_freeze(PyObject* module);

// A new function object for `freeze` or `thaw` that belongs to no module
// (for a host that could not take them from the imported module); null with
// the error set, or for another name.
PyObject* new_unbound_freeze_function(const char* name);

}  // namespace brisel::kiln::freeze
