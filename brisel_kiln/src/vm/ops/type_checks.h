// Runtime type checks of parameter values: the operations behind CheckNominal,
// CheckUnion, CheckComposite, CheckGeneric and CheckCallable (CheckType is
// arith::check_typed_value).
//
// Every check takes the running VM, whose struct, enum and trait registries,
// symbol table and own globals it consults, and answers Ok or a VMError whose
// message names the expected type (its display text) and what came. Nominal
// and union checks on symbols, struct handles, numbers, booleans and nil read
// the VM words and registries directly; other values, and every container and
// generic check, look at the Python object of the value. All run on the loop's
// thread with the interpreter lock held; a Python error met inside a check is
// cleared, never left set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;
struct VM;
class CodeObject;

using CheckResult = brisel::Result<void, VMError>;

bool value_matches_named(VM& vm, Value value, std::string_view name);
bool object_matches_named(VM& vm, PyObject* object, std::string_view name);
// A struct, enum or trait of that name, or a union type object bound to it in
// the VM's own globals.
bool is_known_type_name(VM& vm, std::string_view name);

// Ok as well when `name` denotes no known type.
CheckResult check_named_value(VM& vm, Value value, std::string_view name);
CheckResult check_union_value(VM& vm, Value value, const std::vector<brisel::vm::TypeSpec>& members);
// Ok for a spec that is not a Container (resp. Generic).
CheckResult check_container_value(VM& vm, PyObject* object, const brisel::vm::TypeSpec& spec);
CheckResult check_generic_value(VM& vm, PyObject* object, const brisel::vm::TypeSpec& spec);
CheckResult check_callable_value(VM& vm, Value value, std::uint32_t arity);
CheckResult check_callable_object(VM& vm, PyObject* object, std::uint32_t arity);

// The element test inside containers and generics.
bool object_matches_spec(VM& vm, PyObject* object, const brisel::vm::TypeSpec& spec);

// The "got" part of the messages.
std::string value_type_name(VM& vm, Value value);
std::string object_type_name(PyObject* object);

}  // namespace brisel::kiln::vm
