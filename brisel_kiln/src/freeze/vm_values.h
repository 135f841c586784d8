// VM values and functions in the form worker processes exchange:
//
//   freeze_vm_value         a VM value word -> a frozen value, or none when
//                           it has no frozen form (a symbol, a big integer,
//                           a function, a complex number, a dead struct
//                           handle, a Python object that freeze_py refuses);
//   thaw_to_vm_value        a frozen value -> a new VM value; never fails
//                           (what cannot be made is nil);
//   frozen_contains_struct  whether a struct is anywhere in a frozen tree;
//   export_vm_function      a VMFunction without captures and with an
//                           encoded body -> its ExportedFunction record.
//
// Structs go by name through the thread's current struct registry: a
// frozen struct fills the fields its type has by name (fields it lacks are
// skipped, fields it does not name stay nil), and a type name the registry
// does not know thaws to nil. A struct inside a list, tuple, dict or set
// survives both ways, in the container it was in.
//
// All of it runs on a thread holding the interpreter lock.
#pragma once

#include <optional>
#include <string>

#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/freeze/frozen_value.h"
#include "brisel_kiln/src/nd/worker_protocol.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::freeze {

std::optional<FrozenValue> freeze_vm_value(value::Value v);
value::Value thaw_to_vm_value(const FrozenValue& f);
bool frozen_contains_struct(const FrozenValue& f);
std::optional<nd::ExportedFunction> export_vm_function(const std::string& name, PyObject* obj, bool is_static);

}  // namespace brisel::kiln::freeze
