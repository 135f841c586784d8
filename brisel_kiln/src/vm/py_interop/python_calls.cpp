/*
 * Runs a Python callable on two VM operands: call_operator_function looks the callable up by name
 * and passes it to call_python_binary, which converts both operands, makes the call and converts
 * the result back.
 */
#include "brisel_kiln/src/vm/py_interop/python_calls.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

HostResult<Value> call_python_binary(PyObject* fn, Value a, Value b) {
  PyObject* args[2];
  args[0] = value_to_py(a);
  if (a.is_pyobj()) value_release(a);
  // The second operand is converted and released even when the first conversion failed, so the
  // handles are consumed on that path too.
  args[1] = value_to_py(b);
  if (b.is_pyobj()) value_release(b);
  // A failed conversion skips the call and leaves r null, so one check handles both failures.
  PyObject* r = args[0] && args[1] ? PyObject_Vectorcall(fn, args, 2, nullptr) : nullptr;
  Py_XDECREF(args[0]);
  Py_XDECREF(args[1]);
  if (!r) return brisel::unexpected(vm_error_from_pending_pyerr());
  std::optional<Value> v = value_from_py_taking(r);
  if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *v;
}

HostResult<Value> call_operator_function(std::string_view name, Value a, Value b) {
  PyObject* module = PyImport_ImportModule("operator");
  if (!module) return brisel::unexpected(vm_error_from_pending_pyerr());
  PyObject* fn = PyObject_GetAttrString(module, std::string(name).c_str());
  Py_DECREF(module);
  if (!fn) return brisel::unexpected(vm_error_from_pending_pyerr());
  HostResult<Value> r = call_python_binary(fn, a, b);
  Py_DECREF(fn);
  return r;
}

}  // namespace brisel::kiln::vm
