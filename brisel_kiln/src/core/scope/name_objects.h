// The id of a scope name given as a Python str (a dict key, a parameter's
// name): the text is read as bind::to_str reads it, and a small cache by
// the str object's address answers for the names met again and again
// without the name table's lock. A cached entry counts only when its text
// is the str's own, so no entry outlives what it was made for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "brisel_kiln/src/core/scope/name_set.h"

namespace brisel::kiln::core {

// The key for `name`, or nullopt with TypeError for a name that is not a
// str (`what` names it in the message, as bind::to_str would).
std::optional<NameKey> name_key_of(PyObject* name, const char* what);

}  // namespace brisel::kiln::core
