// Declared-type checks of Python values for struct construction in
// tree-walking mode: whether a value matches a TypeSpec, the coercion of a
// value to a primitive kind, and the type name shown in type errors.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_core/src/vm/type_spec.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// 1 when `value` matches `type`, 0 when not, -1 with the error set.
// Primitive kinds go by the value's class (float also takes int and bool,
// int also takes bool), unions by any member, containers by their kind and
// elements, callables by callability. Named and generic types are resolved
// by the tree-walking executor's own type lookup through `context`; these
// checks accept them.
int py_value_matches_type(PyObject* value, const brisel::vm::TypeSpec& type, PyObject* context);

// int takes int (a bool through __int__), float takes float and int
// (through __float__), str takes str; other kinds return the value itself.
// A mismatch raises TypeError "typed parameter expects '{}' but got '{}'".
// A new reference, or null with the error set.
PyObject* coerce_primitive_param(PyObject* value, std::uint8_t kind);

// The struct name of a BriselStruct, "Enum.Variant" of a BriselEnumVariant,
// else the name of the value's class.
std::string py_value_type_name(PyObject* value);

}  // namespace brisel::kiln::vm
