// The Python form of a code object's compiled match patterns, as
// `CodeObject` reads it from its `patterns` argument and writes it when
// pickled: a list with one dict per pattern.
//
//   {"t": "w"}                                  wildcard
//   {"t": "l", "v": value}                      literal
//   {"t": "v", "s": slot}                       variable
//   {"t": "o", "p": [pattern, ...]}             or-list
//   {"t": "tp", "e": [element, ...]}            tuple; an element is
//       {"k": "p", "p": pattern} or {"k": "s", "s": slot}
//   {"t": "s", "n": name, "vt": variant or None, "f": [(field, slot), ...]}
//   {"t": "e", "en": enum name, "vn": variant name}
//
// Slots are unsigned 64-bit; a star that binds nothing has all 64 bits set.
// All functions run with the interpreter lock held.
#pragma once

#include <optional>
#include <vector>

#include "brisel_kiln/src/vm/frame/vm_pattern.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// A new list, or null with a Python error set.
PyObject* patterns_to_py(const std::vector<VmPattern>& patterns);
PyObject* vm_pattern_to_py(const VmPattern& pattern);

// The patterns of a list (or list subclass), or nothing with a Python error
// set; nothing read before the error is kept.
std::optional<std::vector<VmPattern>> patterns_from_py(PyObject* obj);
std::optional<VmPattern> vm_pattern_from_py(PyObject* obj);

}  // namespace brisel::kiln::vm
