// Adding items to a module object: every item goes through one operation
// that appends its name to the module's `__all__` (created empty on the
// first addition) and then sets the attribute. A name added twice is listed
// twice.
//
//   if (bind::add_class(module, "Counter", type_object_Counter) < 0) return -1;
//   if (bind::add_function(module, &counter_fn_def) < 0) return -1;
//
// Each returns 0, or -1 with the Python error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::bind {

// Adds `value` (a new reference, stolen even on failure) under `name`.
int add_item(PyObject* module, const char* name, PyObject* value);

// Adds a class under `name` through its type-object getter.
int add_class(PyObject* module, const char* name, PyTypeObject* (*getter)());

// Adds a built-in function bound to the module, under its `ml_name`. The
// definition must have static storage.
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace brisel::kiln::bind
