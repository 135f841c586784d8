// Declared-type checks of Python values: typed parameters and return values
// of the tree-walking executor's functions and typed fields of struct types.
// Whether a value matches a TypeSpec, the checks that raise the "typed
// parameter expects" errors, the coercion of a value to a primitive kind,
// the type name shown in those errors, and the readers of parameter
// descriptors (a str, or a (name, default, annotation, ...) sequence).
//
// `context` is the executor's context: named annotations are looked up in
// its locals, its globals and the trait table "__traits__" of its globals.
// A context that answers nothing (None) knows no type names, so a named
// annotation then accepts every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/vm/type_spec.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// 1 when `value` matches `type`, else 0; never raises (errors of the calls
// it makes count as a mismatch).
int py_value_matches_type(PyObject* value, const brisel::vm::TypeSpec& type, PyObject* context);

// int takes int (a bool through __int__), float takes float, int and bool
// (through __float__; an int too large raises TypeError "int too large to
// convert to float"), str, list and dict take instances, bool only a bool,
// None only None; set and tuple take anything. A mismatch raises TypeError
// "typed parameter expects '{}' but got '{}'". A new reference, or null with
// the error set.
PyObject* coerce_primitive_param(PyObject* value, std::uint8_t kind);

// The struct name of a BriselStruct, "Enum.Variant" of a BriselEnumVariant,
// else the name of the value's class ("value" when it cannot be read).
std::string py_value_type_name(PyObject* value);

// A BriselStruct of that struct name, of a variant of a union of that name,
// or whose type extends or implements it; a BriselEnumVariant of that enum.
bool value_is_named_type(PyObject* value, std::string_view name);
// Whether `name` is bound to a struct, enum or union type (locals first,
// then globals) or names a trait of the globals' "__traits__".
bool name_is_known_type(PyObject* context, std::string_view name);

// The checks of the non-primitive kinds: true when the value passes, false
// with TypeError set (or the error of a Python call made on the way).
bool check_named_param(PyObject* value, std::string_view name, PyObject* context);
bool check_union_param(PyObject* value, const std::vector<brisel::vm::TypeSpec>& members, PyObject* context);
bool check_container_param(PyObject* value, const brisel::vm::TypeSpec& spec, PyObject* context);
bool check_generic_param(PyObject* value, const brisel::vm::TypeSpec& spec, PyObject* context);
bool check_callable_param(PyObject* value, std::uint32_t arity);

// The check of the spec's kind: the value (converted by a primitive kind)
// as a new reference, or null with the error set.
PyObject* check_value_against(PyObject* value, const brisel::vm::TypeSpec& spec, PyObject* context);

// ---- parameter descriptors --------------------------------------------------

// The name: a str descriptor itself, else item 0 of a tuple or list (a
// str). A new reference, or null with the error set.
PyObject* param_name(PyObject* descriptor);
// Item 1 of a tuple or list descriptor; TypeError "Invalid param" for any
// other. A new reference, or null with the error set.
PyObject* param_default(PyObject* descriptor);
// str() of item 0 of a tuple or list, or of the descriptor itself; a new
// reference, or null with the error set.
PyObject* param_display_name(PyObject* descriptor);
// The length of a tuple or list descriptor, 1 for any other; -1 with the
// error set.
std::ptrdiff_t param_element_count(PyObject* descriptor);

// The split of a params list: the variadic name when the last descriptor
// is ("*", name) (a new reference), and the count of descriptors before it.
struct VariadicSplit {
  PyObject* variadic = nullptr;  // owned, or null
  std::ptrdiff_t fixed = 0;
  VariadicSplit() = default;
  VariadicSplit(const VariadicSplit&) = delete;
  VariadicSplit& operator=(const VariadicSplit&) = delete;
  ~VariadicSplit();
};
// False with the error set (a variadic name that is not a str).
bool find_variadic_param(PyObject* params, VariadicSplit& out);

}  // namespace brisel::kiln::vm
