// Calls of Python callables with VM operands on behalf of the interpreter
// and the hosts. Both run with the interpreter lock held and leave no Python
// error set; failures come back as VMErrors that keep the Python exception's
// kind (vm_error_from_pyerr).
#pragma once

#include <string_view>

#include "brisel_kiln/src/vm/host/host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// fn(a, b) on the Python forms of the operands, the result converted back.
// Operands that are PyObj handles are consumed (released once converted,
// whether the call succeeds or not); other operands stay with the caller.
HostResult<Value> call_python_binary(PyObject* fn, Value a, Value b);

// call_python_binary with the function of that name of Python's operator
// module ("or_", "and_", "xor", ...). When the import or the lookup fails
// the operands are not touched.
HostResult<Value> call_operator_function(std::string_view name, Value a, Value b);

}  // namespace brisel::kiln::vm
