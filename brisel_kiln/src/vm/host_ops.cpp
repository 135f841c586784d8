/*
 * Loads Python's arithmetic and ordering functions, with iter and contains, into a table of owned
 * references that the VM applies to its own values. load_host_operators fills the table;
 * call_host_operator and host_get_iter index it and turn a Python exception into a VM error.
 * Loading and calling need the GIL held.
 */
#include "brisel_kiln/src/vm/host_ops.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/convert.h"
#include "brisel_kiln/src/vm/error_convert.h"
#include "brisel_kiln/src/vm/value.h"

namespace brisel::kiln::vm {

HostOperators& HostOperators::operator=(HostOperators&& other) noexcept {
  if (this != &other) {
    for (PyObject*& fn : fns_) bind::release_object(fn);
    fns_ = other.fns_;
    // Without this both tables would own the same references and release them twice.
    other.fns_.fill(nullptr);
  }
  return *this;
}

HostOperators::~HostOperators() {
  for (PyObject* fn : fns_) bind::release_object(fn);
}

std::optional<HostOperators> load_host_operators() {
  // A name's position is its slot in fns_ and so the op number callers pass: 3 runs truediv, 6
  // runs pow.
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
  // contains is looked up only if iter was found, so the one test of its slot below catches either
  // failure.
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
  PyObject* pa = value_to_py(a);
  PyObject* pb = value_to_py(b);
  // pa and pb hold references of their own, so the operands' handles are given up before the call.
  if (a.is_pyobj()) value_release(a);
  if (b.is_pyobj()) value_release(b);
  PyObject* r = PyObject_CallFunctionObjArgs(ops.at(op), pa, pb, nullptr);
  Py_DECREF(pa);
  Py_DECREF(pb);
  if (!r) return brisel::unexpected(vm_error_from_pending_pyerr());
  std::optional<Value> v = value_from_py(r);
  Py_DECREF(r);
  if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *v;
}

HostResult<PyObject*> host_get_iter(const HostOperators& ops, PyObject* obj) {
  PyObject* it = PyObject_CallOneArg(ops.at(kHostOperatorIter), obj);
  if (!it) return brisel::unexpected(runtime_error_from_pyerr());
  return it;
}

}  // namespace brisel::kiln::vm
