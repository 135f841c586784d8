// A stand-in for the BriselStruct class behind the StructObjectOps table: a
// plain Python class FakeStruct(name, fields, methods, handle, registry_id,
// hashed) whose attributes hold what the real class keeps natively.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::vm::testing {

// Installs the table (once) and returns the class (borrowed).
PyObject* install_fake_struct_objects();
// FakeStruct(name, fields, methods) as a new reference; `fields` and
// `methods` are Python expressions.
PyObject* make_fake_struct(const char* name, const char* fields, const char* methods = "{}");
// A new reference to the value of a Python expression.
PyObject* eval_python(const char* expr);

}  // namespace brisel::kiln::vm::testing
