#include "brisel_kiln/src/vm/host/host_ops.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstring>
#include <string>

#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/py_interop/python_calls.h"

namespace brisel::kiln::vm {

HostOperatorTable* fetch_host_operator_table() {
  static constexpr const char* kOperatorNames[] = {"add", "sub", "mul", "truediv", "floordiv", "mod",
                                                   "pow", "lt",  "le",  "gt",      "ge"};
  HostOperatorTable fns;
  fns.fill(nullptr);
  auto drop = [&fns] {
    for (PyObject* fn : fns) Py_XDECREF(fn);
  };
  PyObject* operator_module = PyImport_ImportModule("operator");
  if (!operator_module) return nullptr;
  std::size_t i = 0;
  for (const char* name : kOperatorNames) {
    fns[i] = PyObject_GetAttrString(operator_module, name);
    if (!fns[i]) {
      Py_DECREF(operator_module);
      drop();
      return nullptr;
    }
    ++i;
  }
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (!builtins) {
    Py_DECREF(operator_module);
    drop();
    return nullptr;
  }
  fns[kHostOperatorIter] = PyObject_GetAttrString(builtins, "iter");
  Py_DECREF(builtins);
  if (fns[kHostOperatorIter]) fns[kHostOperatorContains] = PyObject_GetAttrString(operator_module, "contains");
  Py_DECREF(operator_module);
  if (!fns[kHostOperatorContains]) {
    drop();
    return nullptr;
  }
  return new HostOperatorTable(fns);
}

namespace host_ops_detail {

// The process's table once loaded (never freed: hosts may be dropped after
// static destruction has begun).
std::atomic<const HostOperatorTable*> shared_table{nullptr};

}  // namespace host_ops_detail

std::optional<HostOperators> load_host_operators() {
  using namespace host_ops_detail;
  if (const HostOperatorTable* t = shared_table.load(std::memory_order_acquire)) return HostOperators(t);
  HostOperatorTable* fresh = fetch_host_operator_table();
  if (!fresh) return std::nullopt;
  // Two threads may load at once (an import can let another run): the
  // first table published stays, the other is dropped.
  const HostOperatorTable* expected = nullptr;
  if (!shared_table.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    for (PyObject* fn : *fresh) Py_DECREF(fn);
    delete fresh;
    return HostOperators(expected);
  }
  return HostOperators(fresh);
}

HostResult<Value> call_host_operator(const HostOperators& ops, std::uint8_t op, Value a, Value b) {
  if (op >= kHostBinaryOpCount) {
    return brisel::unexpected(
        VMError::runtime_error("WeirdError: host operator index " + std::to_string(op) + " out of range"));
  }
  return call_python_binary(ops.at(op), a, b);
}

namespace {

// Whether `fn` is the interpreter's own `iter` (the builtins module's C
// function), whose call on one object is that object's iterator as the C
// API makes it.
bool is_builtin_iter(PyObject* fn) {
  static std::atomic<PyObject*> known{nullptr};
  if (fn == known.load(std::memory_order_relaxed)) return true;
  if (!PyCFunction_CheckExact(fn)) return false;
  const auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
  if (std::strcmp(f->m_ml->ml_name, "iter") != 0 || !f->m_self || !PyModule_CheckExact(f->m_self)) return false;
  const char* module = PyModule_GetName(f->m_self);
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (std::strcmp(module, "builtins") != 0) return false;
  known.store(fn, std::memory_order_relaxed);
  return true;
}

}  // namespace

HostResult<PyObject*> host_get_iter(const HostOperators& ops, PyObject* obj) {
  PyObject* const fn = ops.at(kHostOperatorIter);
  // The builtin `iter` asked straight, without the call of its object.
  PyObject* it = is_builtin_iter(fn) ? PyObject_GetIter(obj) : PyObject_CallOneArg(fn, obj);
  if (!it) return brisel::unexpected(runtime_error_from_pyerr());
  return it;
}

}  // namespace brisel::kiln::vm
