#include "brisel_kiln/src/vm/host/host_ops.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/py_interop/python_calls.h"

namespace brisel::kiln::vm {

HostOperators& HostOperators::operator=(HostOperators&& other) noexcept {
  if (this != &other) {
    for (PyObject*& fn : fns_) bind::release_object(fn);
    fns_ = other.fns_;
    other.fns_.fill(nullptr);
  }
  return *this;
}

HostOperators::~HostOperators() {
  for (PyObject* fn : fns_) bind::release_object(fn);
}

std::optional<HostOperators> load_host_operators() {
  static constexpr const char* kOperatorNames[] = {"add", "sub", "mul", "truediv", "floordiv", "mod",
                                                   "pow", "lt",  "le",  "gt",      "ge"};
  HostOperators ops;  // released as a whole on any failure
  PyObject* operator_module = PyImport_ImportModule("operator");
  if (!operator_module) return std::nullopt;
  std::size_t i = 0;
  for (const char* name : kOperatorNames) {
    ops.fns_[i] = PyObject_GetAttrString(operator_module, name);
    if (!ops.fns_[i]) {
      Py_DECREF(operator_module);
      return std::nullopt;
    }
    ++i;
  }
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (!builtins) {
    Py_DECREF(operator_module);
    return std::nullopt;
  }
  ops.fns_[kHostOperatorIter] = PyObject_GetAttrString(builtins, "iter");
  Py_DECREF(builtins);
  if (ops.fns_[kHostOperatorIter])
    ops.fns_[kHostOperatorContains] = PyObject_GetAttrString(operator_module, "contains");
  Py_DECREF(operator_module);
  if (!ops.fns_[kHostOperatorContains]) return std::nullopt;
  return ops;
}

HostResult<Value> call_host_operator(const HostOperators& ops, std::uint8_t op, Value a, Value b) {
  if (op >= kHostBinaryOpCount) {
    return brisel::unexpected(
        VMError::runtime_error("WeirdError: host operator index " + std::to_string(op) + " out of range"));
  }
  return call_python_binary(ops.at(op), a, b);
}

HostResult<PyObject*> host_get_iter(const HostOperators& ops, PyObject* obj) {
  PyObject* it = PyObject_CallOneArg(ops.at(kHostOperatorIter), obj);
  if (!it) return brisel::unexpected(runtime_error_from_pyerr());
  return it;
}

}  // namespace brisel::kiln::vm
