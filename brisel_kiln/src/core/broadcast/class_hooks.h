// The two classes a broadcast treats specially (namespace
// brisel::kiln::core::broadcast): a VMFunction receives the elements
// themselves, any other callable receives deep copies of BriselStruct
// elements. The classes' owner installs this table when it builds them;
// while no table is installed, or a getter has no type to give, no object is
// an instance of that class and nothing is copied.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::core::broadcast {

struct BroadcastClassOps {
  // The class's type object, created on its first use and the same object
  // afterwards; null (no error set) when the class is not available.
  PyTypeObject* (*vmfunction_type)();
  PyTypeObject* (*struct_type)();
  // The deep copy of a struct object with a fresh memo (shared and cyclic
  // references keep their shape): a new reference, or null with the Python
  // error set.
  PyObject* (*deep_copy_struct)(PyObject* obj);
};

// Replaces the installed table (null uninstalls it); called with the
// interpreter lock held. The type objects are
// asked for once per table, on the first broadcast that needs them.
void install_broadcast_class_ops(const BroadcastClassOps* ops);

// What a broadcast passes to `callable` for `element`: the element itself
// for a VMFunction (or subclass) callable or a non-struct element, else a
// deep copy of the struct element. A new reference, or null with the error
// of the copy set.
PyObject* prepare_broadcast_arg(PyObject* callable, PyObject* element);

}  // namespace brisel::kiln::core::broadcast
