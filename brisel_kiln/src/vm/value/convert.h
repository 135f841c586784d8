// Conversion between VM values and Python objects. Both directions run with
// the interpreter lock held and read the thread's current tables
// (vm/value/value_context.h) for symbols, struct handles and function indexes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <gmp.h>

#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;

// A new reference for the value (borrowed). A table that cannot interpret
// the word gives None (VmFunc) or the raw index (Symbol). A Python object
// that cannot be made (out of memory) gives null with the Python error set:
// the caller ends its operation there, storing nothing.
PyObject* value_to_py(Value v);
// The Python int of any 64-bit integer, as value_to_py makes an Int's
// (shared and recent objects reused): a new reference, or null with the
// Python error set.
PyObject* int_to_py(std::int64_t n);

// value_to_py for a value the caller gives up (also when the conversion
// fails): its reference is released
// (a struct word's through the thread's current registry), and a PyObj
// handle that was the last of its slot hands over the slot's reference.
PyObject* value_to_py_taking(Value v);
// The same with a struct word's reference released through `registry`.
PyObject* value_to_py_taking(Value v, StructRegistry* registry);

// A value owning its references, or nullopt with a Python error set.
std::optional<Value> value_from_py(PyObject* obj);
// value_from_py for a new reference the caller gives up: a str, list, dict,
// tuple or set of the exact type hands it to its new slot (no count
// changes on the way); anything else is converted and then dropped.
std::optional<Value> value_from_py_taking(PyObject* obj);
// value_from_py_taking for an object the caller knows to be none that
// converts to a word of its own (no number, bool or None, nor an object of
// a struct, enum variant or function value): straight to a new slot,
// without the type tests.
std::optional<Value> handle_value_taking(PyObject* obj);
// value_from_py_taking for a value that replaces `old` (given up, released
// as release_holding_gil does, after the conversion; kept by the caller
// when the conversion fails): a str, list, dict, tuple or set of the exact
// type replacing a handle takes the handle's slot over when it was the
// last, under one lock of the table.
std::optional<Value> value_from_py_replacing(PyObject* obj, Value old, StructRegistry* registry);

// Drops a PyObj handle with the interpreter lock known to be held: the
// object of a slot it was the last handle of is dropped here, without the
// question which thread runs. Other words go to release_owned_value with
// `registry`.
void release_holding_gil(Value v, StructRegistry* registry);

// `out` is initialised on success only; false with a Python error set.
bool bigint_from_pylong(PyObject* obj, mpz_ptr out);

// The thread's map of struct registries by id, so a struct object can
// release a handle of a registry that is no longer current. A zero id or an
// expired registry is ignored.
void remember_struct_registry(std::uint64_t id, std::weak_ptr<StructRegistry> registry);
void release_foreign_struct_handle(std::uint64_t id, std::uint32_t handle);
// The live registry of that id on this thread, or null.
std::shared_ptr<StructRegistry> find_struct_registry(std::uint64_t id);
// Whether the thread's map gives `registry` for `id`: the answer for the
// last registry asked is kept until the map next changes, as every face
// made asks it.
bool struct_registry_remembered(std::uint64_t id, const StructRegistry* registry);

}  // namespace brisel::kiln::vm
