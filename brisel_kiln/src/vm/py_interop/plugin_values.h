// Values across the native plugin interface. Plugins speak PureValue, the
// standalone value word; arguments and results of plugin calls cross as
// Python objects:
//   value_to_plugin    Python object -> PureValue (call arguments)
//   value_from_plugin  PureValue -> Python object (results, attributes)
//   pure_value_to_py   PureValue -> Value (under value_from_plugin; also the
//                      constants of standalone-compiled code)
// A plugin's own object crosses as a NativePluginObject holding its word;
// only an object on its own does: nested in a container it is refused as
// an unsupported value.
//
// Everything here runs with the interpreter lock held. Failures are Python
// exceptions (set, with none returned); whatever was built is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "brisel_core/src/value/value.h"
#include "brisel_vm/src/value/pure_error.h"
#include "brisel_vm/src/value/pure_value.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using standalone::PureValue;
using value::Value;

// The standalone function records of a compiled unit, for function-index
// constants: `code_object(i)` makes a new CodeObject instance for entry i
// (< count), or returns null with a Python error.
struct PureFunctionTable {
  std::size_t count = 0;
  std::function<PyObject*(std::uint32_t)> code_object;
};

// A new reference owned by the caller. None, bool, plugin objects, int,
// float, str, bytes, list, tuple and dict (and their subclasses); anything
// else is TypeError "cannot pass value of type '{}' to a native plugin".
std::optional<PureValue> value_to_plugin(PyObject* obj);

// Consumes `v`. A plugin-object handle on its own becomes a
// NativePluginObject; anything else goes through pure_value_to_py.
PyObject* value_from_plugin(PureValue v);

// Borrows `v`. Numbers and immediates stay VM values; strings, bytes and
// containers become Python objects behind object-table handles; a function
// index below `functions->count` becomes its CodeObject, any other the
// function-table reference of that index. Symbols, closures, structs, types
// and other extended blocks: TypeError "cannot convert brisel_vm value:
// unsupported type".
std::optional<Value> pure_value_to_py(PureValue v, const PureFunctionTable* functions = nullptr);

// Raises TypeError with the error's display text.
void pure_error_to_pyerr(standalone::PureVmError error);

}  // namespace brisel::kiln::vm
