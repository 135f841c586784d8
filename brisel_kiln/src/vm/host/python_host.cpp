/*
 * Lets the VM run against a Python context object: the functions here fill a table of host
 * operations, and each gets its host back from an untyped pointer. Name lookups and writes go to
 * the context's globals dictionary, while broadcasts and most ND work become method calls on the
 * context's registry. A Python exception raised on the way is turned into an error result, except
 * in the plain yes/no lookup, which has no way to report one. make_py_context_host builds the
 * host, and the table's last entry destroys it.
 */
#include "brisel_kiln/src/vm/host/python_host.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/py_interop/tuple_read.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"

namespace brisel::kiln::vm {
namespace python_host_detail {

PyContextHost& self(void* host) { return *static_cast<PyContextHost*>(host); }

// Gives a new reference, or null with a Python error pending when the bytes are not valid UTF-8.
PyObject* name_object(std::string_view name) {
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// Call this only while a Python error is pending, since that error is the sole source of the
// result.
template <class T>
HostResult<T> python_failure() {
  return brisel::unexpected(runtime_error_from_pyerr());
}

// A host without a dictionary and a name that is not bound both give an empty optional; an error
// means the lookup or the conversion itself failed.
HostResult<std::optional<Value>> get_global(void* host, std::string_view name) {
  PyObject* globals = self(host).globals;
  if (!globals) return std::optional<Value>{};
  PyObject* key = name_object(name);
  if (!key) return python_failure<std::optional<Value>>();
  PyObject* found = nullptr;
  const int rc = PyDict_GetItemRef(globals, key, &found);
  Py_DECREF(key);
  if (rc < 0) return python_failure<std::optional<Value>>();
  if (rc == 0) return std::optional<Value>{};
  // The lookup gave a strong reference, which is handed to the conversion here, so this function
  // does not release it.
  std::optional<Value> v = value_from_py_taking(found);
  if (!v) return python_failure<std::optional<Value>>();
  return v;
}

// Success is an empty optional whether the value was stored or there was no dictionary to store it
// in.
HostResult<std::optional<Value>> set_global(void* host, std::string_view name, Value value) {
  PyObject* globals = self(host).globals;
  if (!globals) return std::optional<Value>{};
  PyObject* key = name_object(name);
  if (!key) return python_failure<std::optional<Value>>();
  PyObject* obj = value_to_py(value);
  // A failed conversion is folded into -1 so that both failures share the cleanup below; the
  // dictionary takes its own reference, so ours is dropped either way.
  const int rc = obj ? PyDict_SetItem(globals, key, obj) : -1;
  Py_XDECREF(obj);
  Py_DECREF(key);
  if (rc < 0) return python_failure<std::optional<Value>>();
  return std::optional<Value>{};
}

// A name the dictionary lacks fails with the KeyError's text: the VM only
// deletes names it saw bound, so a missing one means the dictionary was
// changed behind its back.
HostResult<std::optional<Value>> delete_global(void* host, std::string_view name) {
  PyObject* globals = self(host).globals;
  // Without a dictionary a delete succeeds and does nothing, unlike a missing name in a
  // dictionary.
  if (!globals) return std::optional<Value>{};
  PyObject* key = name_object(name);
  if (!key) return python_failure<std::optional<Value>>();
  const int rc = PyDict_DelItem(globals, key);
  Py_DECREF(key);
  if (rc < 0) return python_failure<std::optional<Value>>();
  return std::optional<Value>{};
}

HostResult<Value> call_object(void* host, std::uint8_t op, Value a, Value b) {
  return call_host_operator(self(host).operators, op, a, b);
}

HostResult<PyObject*> registry(void* host) { return context_registry(self(host).context); }

HostResult<PyObject*> get_iter(void* host, PyObject* obj) { return host_get_iter(self(host).operators, obj); }

bool has_global(void* host, std::string_view name) {
  PyObject* globals = self(host).globals;
  if (!globals) return false;
  PyObject* key = name_object(name);
  const int rc = key ? PyDict_Contains(globals, key) : -1;
  Py_XDECREF(key);
  // A bool cannot carry the failure, so it reads as "not bound"; the error must be cleared or it
  // would surface in some later, unrelated Python call.
  if (rc < 0) PyErr_Clear();
  return rc > 0;
}

// A native closure wins over the globals. Otherwise the scope is handed a new reference to the
// dictionary, and with neither it is empty.
ParentScope capture_scope(void* host, const std::shared_ptr<NativeClosureScope>& closure) {
  if (closure) return ParentScope::closure(closure);
  if (PyObject* globals = self(host).globals) return ParentScope::py_globals(Py_NewRef(globals));
  return ParentScope();
}

// Copies out of the host: its globals are written into `dict`, replacing entries of the same name,
// and the host's own dictionary stays as it was.
HostResult<void> update_globals(void* host, PyObject* dict) {
  PyObject* globals = self(host).globals;
  if (!globals) return {};
  if (PyDict_Update(dict, globals) < 0) return python_failure<void>();
  return {};
}

// registry.<method>(args...) with the registry of the context.
template <class... Args>
HostResult<PyObject*> call_registry(PyContextHost& host, const char* method, Args... args) {
  BRISEL_TRY(reg, context_registry(host.context));
  PyObject* name = PyUnicode_FromString(method);
  // The argument list ends at the first null, so no argument may be null itself.
  PyObject* r = name ? PyObject_CallMethodObjArgs(reg, name, args..., nullptr) : nullptr;
  Py_XDECREF(name);
  Py_DECREF(reg);
  if (!r) return python_failure<PyObject*>();
  return r;
}

HostResult<PyObject*> broadcast(void* host, PyObject* target, PyObject* op, PyObject* operand, bool is_filter,
                                PyObject* /*spare*/) {
  // A null operand would end the argument list after `op` and lose the filter flag, so None stands
  // in for it.
  return call_registry(self(host), "_apply_broadcast", target, op, operand ? operand : Py_None,
                       is_filter ? Py_True : Py_False);
}

HostResult<PyObject*> nd_recursion(void* host, PyObject* seed, PyObject* func) {
  // The guard is a named local so that it lasts until the call below returns; it is asked before
  // any work starts.
  NdRecursionGuard depth;
  if (!depth.admitted()) return brisel::unexpected(VMError::runtime_error("maximum ND recursion depth exceeded"));
  // Only a VM function is wrapped in a declaration and called directly with the seed; any other
  // callable goes through the registry.
  if (!is_vmfunction_instance(func)) return call_registry(self(host), "execute_nd_recursion_py", seed, func);
  PyObject* decl = new_nd_vm_decl(func, true);
  PyObject* r = decl ? PyObject_CallOneArg(decl, seed) : nullptr;
  Py_XDECREF(decl);
  if (!r) return python_failure<PyObject*>();
  return r;
}

// Goes to the registry for VM functions too, unlike nd_recursion.
HostResult<PyObject*> nd_map(void* host, PyObject* data, PyObject* func) {
  return call_registry(self(host), "execute_nd_map_py", data, func);
}

// Every element handed to the callback goes through nd_recursion, so it takes its own depth guard.
HostResult<PyObject*> broadcast_nd_recursion(void* host, PyObject* data, PyObject* func) {
  return nd_over_elements(
      data, [&](PyObject* element) { return nd_recursion(host, element, func); }, &runtime_error_from_pyerr);
}

HostResult<PyObject*> broadcast_nd_map(void* host, PyObject* data, PyObject* func) {
  return nd_over_elements(
      data, [&](PyObject* element) { return nd_map(host, element, func); }, &runtime_error_from_pyerr);
}

// The ND work of this host goes through its context's registry, whose
// settings the context keeps: a pragma of the run changes nothing here.
HostResult<void> apply_pragma(void*, Value, Value) { return {}; }

// Deletes the host, so a unique_ptr that held it must have given up ownership first.
void release(void* host) { delete static_cast<PyContextHost*>(host); }

}  // namespace python_host_detail

// Entries are matched by position, so their order must be that of the HostInterface fields. The ND
// entries share one signature, and swapping two of them could compile unnoticed.
const HostInterface kPyContextHostTable = {
    python_host_detail::get_global,
    python_host_detail::set_global,
    python_host_detail::delete_global,
    python_host_detail::call_object,
    python_host_detail::registry,
    python_host_detail::get_iter,
    python_host_detail::has_global,
    python_host_detail::capture_scope,
    SharedHostSlots<PyContextHost>::contains_fn,
    SharedHostSlots<PyContextHost>::getattr,
    SharedHostSlots<PyContextHost>::setattr,
    SharedHostSlots<PyContextHost>::getitem,
    SharedHostSlots<PyContextHost>::setitem,
    SharedHostSlots<PyContextHost>::is_true,
    SharedHostSlots<PyContextHost>::context,
    python_host_detail::update_globals,
    python_host_detail::broadcast,
    python_host_detail::nd_recursion,
    python_host_detail::nd_map,
    python_host_detail::broadcast_nd_recursion,
    python_host_detail::broadcast_nd_map,
    python_host_detail::apply_pragma,
    python_host_detail::release,
};

// Takes its own references, leaving the caller's untouched; either object may be null.
PyContextHost::PyContextHost(HostOperators ops, PyObject* globals_dict, PyObject* ctx)
    : operators(std::move(ops)), globals(Py_XNewRef(globals_dict)), context(Py_XNewRef(ctx)) {}

PyContextHost::~PyContextHost() {
  bind::release_object(globals);
  bind::release_object(context);
}

// Gives null when the operators cannot be loaded. A null context is accepted and makes a host
// without globals.
std::unique_ptr<PyContextHost> make_py_context_host(PyObject* context) {
  std::optional<HostOperators> ops = load_host_operators();
  if (!ops) return nullptr;
  PyObject* globals = nullptr;
  if (context) {
    // A missing attribute, or one that is not a dict or a subclass of it, counts as no globals,
    // because the functions above pass this object straight to the PyDict calls.
    globals = PyObject_GetAttrString(context, "globals");
    if (!globals) PyErr_Clear();
    else if (!PyDict_Check(globals)) Py_CLEAR(globals);
  }
  auto host = std::make_unique<PyContextHost>(std::move(*ops), globals, context);
  // The host holds its own reference by now, so the one from the attribute lookup is dropped.
  Py_XDECREF(globals);
  return host;
}

}  // namespace brisel::kiln::vm
