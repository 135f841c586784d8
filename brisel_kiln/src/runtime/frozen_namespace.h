// `FrozenNamespace`: a read-only, named namespace of constants made by
// native code only (the builtins `RUNTIME` and `ND`), and `build_runtime`,
// the module function that hands Python a new `RUNTIME`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

namespace brisel::kiln::runtime {

PyTypeObject* type_object_FrozenNamespace();

// A new namespace called `name` holding the given (name, object) pairs
// (borrowed; the namespace takes its own references). Null with the Python
// error set.
PyObject* new_frozen_namespace(std::string_view name, std::span<const std::pair<std::string_view, PyObject*>> entries);

// The bounds of the VM's inline integer (Value tag 0), 2^46 - 1 and -2^46.
struct SmallintConstants {
  std::int64_t max;
  std::int64_t min;
};
constexpr SmallintConstants smallint_constants() { return {(std::int64_t{1} << 46) - 1, -(std::int64_t{1} << 46)}; }

// A new `RUNTIME` namespace: smallint_max and smallint_min.
PyObject* make_runtime_namespace();

// build_runtime(): the module function.
extern PyMethodDef build_runtime_def;

}  // namespace brisel::kiln::runtime
