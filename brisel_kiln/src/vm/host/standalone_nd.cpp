// ND recursion and ND map of the standalone host, single seed and broadcast.
#include "brisel_kiln/src/vm/host/vm_host.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/pragma/pragma_context.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/host/nd_thread_pool.h"
#include "brisel_kiln/src/vm/host/nd_worker_batch.h"
#include "brisel_kiln/src/freeze/vm_values.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace standalone_nd_detail {

// The length of `func.params` and `func.vm_code.nargs`, or nothing (the
// Python error discarded).
std::optional<std::size_t> params_length(PyObject* func) {
  // The attribute is read through Python, so any callable can be asked. One without `params`, such
  // as a plain Python lambda, gives nothing, and no error stays pending.
  PyObject* params = PyObject_GetAttrString(func, "params");
  if (!params) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = PyObject_Length(params);
  Py_DECREF(params);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> code_nargs(PyObject* func) {
  PyObject* code = PyObject_GetAttrString(func, "vm_code");
  PyObject* nargs = code ? PyObject_GetAttrString(code, "nargs") : nullptr;
  Py_XDECREF(code);
  std::optional<std::size_t> out;
  if (nargs && PyLong_Check(nargs)) {
    // The value -1 marks a failed conversion but is also a possible size_t, so the pending error
    // decides. A negative or too large `nargs` therefore counts as unreadable.
    std::size_t n = PyLong_AsSize_t(nargs);
    if (!(n == static_cast<std::size_t>(-1) && PyErr_Occurred())) out = n;
  }
  Py_XDECREF(nargs);
  // One call clears whatever the two lookups or the conversion left behind; with no error pending
  // it does nothing.
  PyErr_Clear();
  return out;
}

// A failed append: RuntimeError with the exception's message.
VMError append_failure() { return VMError::runtime_error(take_python_error_message()); }

// The elements of `target` in iteration order (new references).
HostResult<std::vector<PyObject*>> collect_elements(PyObject* target) {
  // Taking all elements first fixes their number and order, which lets worker outcomes be matched
  // to them by index. The caller must release each element.
  PyObject* iter = PyObject_GetIter(target);
  if (!iter) return brisel::unexpected(vm_error_from_pending_pyerr());
  std::vector<PyObject*> out;
  while (PyObject* element = PyIter_Next(iter)) out.push_back(element);
  Py_DECREF(iter);
  // `PyIter_Next` returns null both at the end and on an error; only the pending error tells them
  // apart. The elements gathered so far are then released, as the caller gets none.
  if (PyErr_Occurred()) {
    for (PyObject* e : out) Py_DECREF(e);
    return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  return out;
}

// The results of a worker batch as Python objects: a list, a tuple for a
// tuple target. The elements the workers gave no result for run here, on
// the thread pool, and only they: the first of them in order that fails
// is the broadcast's error, as in thread mode.
HostResult<PyObject*> thawed(VMHost& host, PyObject* func, bool is_map, const std::vector<PyObject*>& elements,
                             const std::vector<nd::TaskOutcome>& outcomes, bool as_tuple) {
  // These are borrowed pointers, kept alive by the caller's `elements`. With outcomes [value,
  // text, value, text] the list becomes elements 1 and 3, and their new results fill positions 1
  // and 3 again below.
  std::vector<PyObject*> again;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (std::holds_alternative<std::string>(outcomes[i])) again.push_back(elements[i]);
  }
  PyObject* redone = nullptr;
  if (!again.empty()) {
    // `as_tuple` is false here even for a tuple target, because the merge below reads the results
    // with `PyList_GetItem`.
    HostResult<PyObject*> r = is_map ? parallel_nd_map(host, func, again, false)
                                     : parallel_nd_recursion(host, func, again, false);
    if (!r) return r;
    redone = *r;
  }
  PyObject* list = PyList_New(0);
  if (!list) {
    Py_XDECREF(redone);
    return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  // This index moves only when a redone result is used, so it follows the order in which `again`
  // was filled.
  Py_ssize_t next_redone = 0;
  for (const auto& outcome : outcomes) {
    PyObject* obj = nullptr;
    if (const auto* f = std::get_if<freeze::FrozenValue>(&outcome)) {
      obj = value_to_py_taking(freeze::thaw_to_vm_value(*f));
    } else {
      // `PyList_GetItem` lends its result; the extra reference makes `obj` owned in both branches,
      // so the release after the append fits either.
      obj = Py_XNewRef(PyList_GetItem(redone, next_redone++));
    }
    if (!obj || PyList_Append(list, obj) < 0) {
      Py_XDECREF(obj);
      Py_DECREF(list);
      Py_XDECREF(redone);
      return brisel::unexpected(append_failure());
    }
    // `PyList_Append` took a reference of its own.
    Py_DECREF(obj);
  }
  Py_XDECREF(redone);
  if (!as_tuple) return list;
  PyObject* tuple = PyList_AsTuple(list);
  Py_DECREF(list);
  if (!tuple) return brisel::unexpected(vm_error_from_pending_pyerr());
  return tuple;
}

// Thread and process mode: the whole target on the worker processes
// (process mode) or, when they decline, the thread pool. A `~~` broadcast
// counts one level of the thread's ND depth while it runs.
HostResult<PyObject*> broadcast_on_pool(VMHost& host, PyObject* target, PyObject* func, bool is_map) {
  // The guard sits in an optional at function level so that only `~~` takes a depth level, and
  // holds it until the results are merged.
  std::optional<NdRecursionGuard> depth;
  if (!is_map) {
    depth.emplace();
    if (!depth->admitted()) return brisel::unexpected(VMError::runtime_error("maximum ND recursion depth exceeded"));
  }
  const bool as_tuple = PyTuple_Check(target);
  // From here on the elements are owned, so each way out has to release them.
  auto elements = collect_elements(target);
  if (!elements) return brisel::unexpected(std::move(elements.error()));
  std::optional<std::vector<nd::TaskOutcome>> shipped;
  if (host.nd_mode == kNdModeProcess) {
    bool interrupted = false;
    auto batch = run_nd_on_worker_pool(host, *elements, func, &interrupted);
    if (!batch) {
      for (PyObject* e : *elements) Py_DECREF(e);
      // An interruption leaves its Python exception pending, and that one is passed on; other
      // batch failures bring their own text.
      if (interrupted) return brisel::unexpected(vm_error_from_pending_pyerr());
      return brisel::unexpected(VMError::runtime_error(std::move(batch.error())));
    }
    shipped = std::move(*batch);
  }
  // `shipped` stays empty in thread mode, which sends the whole target to the thread pool.
  HostResult<PyObject*> r = shipped    ? thawed(host, func, is_map, *elements, *shipped, as_tuple)
                            : is_map ? parallel_nd_map(host, func, *elements, as_tuple)
                                     : parallel_nd_recursion(host, func, *elements, as_tuple);
  for (PyObject* e : *elements) Py_DECREF(e);
  return r;
}

}  // namespace standalone_nd_detail

// `params` is asked first and `vm_code.nargs` only when that fails. A callable that shows neither
// is accepted, so a wrong count appears only when it is called. A one-parameter function under
// `~~` gives "~~ expects a function with 2 parameters (value, recur), got 1".
HostResult<void> check_nd_callable_arity(PyObject* func, std::size_t expected, std::string_view op) {
  using namespace standalone_nd_detail;
  std::optional<std::size_t> found = params_length(func);
  if (!found) found = code_nargs(func);
  if (!found || *found == expected) return {};
  std::string message = std::string(op) + " expects a function with " + std::to_string(expected) + " parameters" +
                        (op == "~~" ? " (value, recur)" : "") + ", got " + std::to_string(*found);
  return brisel::unexpected(VMError::type_error(std::move(message)));
}

// Runs `func(seed, recur)` once on the calling thread; deeper levels come from `func` calling the
// declaration it receives as `recur`.
HostResult<PyObject*> standalone_nd_recursion(VMHost& host, PyObject* seed, PyObject* func) {
  BRISEL_TRY_VOID(check_nd_callable_arity(func, 2, "~~"));
  NdRecursionGuard depth;
  if (!depth.admitted()) return brisel::unexpected(VMError::runtime_error("maximum ND recursion depth exceeded"));
  // The declaration is the `recur` argument of the outermost call.
  PyObject* decl = new_nd_vm_decl(func, host.nd_memoize);
  PyObject* r = decl ? PyObject_CallFunctionObjArgs(func, seed, decl, nullptr) : nullptr;
  std::optional<VMError> failure;
  // The error is converted before the declaration is released, since releasing an object can run
  // code that disturbs the pending error.
  if (!r) failure = runtime_error_from_pyerr();
  // Cleared after success and failure alike, so this call leaves no raised flag on return.
  set_nd_depth_exceeded(false);
  Py_XDECREF(decl);
  if (failure) return brisel::unexpected(std::move(*failure));
  return r;
}

// The host is not used: the map needs neither its globals nor its ND settings.
HostResult<PyObject*> standalone_nd_map(VMHost&, PyObject* data, PyObject* func) {
  BRISEL_TRY_VOID(check_nd_callable_arity(func, 1, "~>"));
  PyObject* r = core::broadcast::map_over_target(data, func);
  if (!r) return brisel::unexpected(runtime_error_from_pyerr());
  return r;
}

HostResult<void> apply_nd_pragma(VMHost& host, Value directive, Value value) {
  PyObject* name = value_to_py(directive);
  if (!name) return brisel::unexpected(vm_error_from_pending_pyerr());
  // A directive that is no str is no ND setting (the analyser checks only
  // literal directives).
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (!text) {
    PyErr_Clear();
    Py_DECREF(name);
    return {};
  }
  PyObject* setting = value_to_py(value);
  if (!setting) {
    Py_DECREF(name);
    return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  // `text` points into `name`, so `name` may be released only after this call. An empty result
  // means a refused value if an error is pending, and otherwise a directive that does not concern
  // ND work.
  std::optional<pragma::NdPragma> nd = pragma::nd_pragma_setting(text, setting);
  Py_DECREF(setting);
  Py_DECREF(name);
  if (!nd) {
    if (PyErr_Occurred()) return brisel::unexpected(vm_error_from_pending_pyerr());
    return {};
  }
  switch (nd->kind) {
    case pragma::NdPragma::Kind::Mode:
      // Any mode other than "thread" and "process" selects sequential.
      host.nd_mode = nd->mode == "thread" ? kNdModeThread : nd->mode == "process" ? kNdModeProcess : kNdModeSequential;
      break;
    case pragma::NdPragma::Kind::Workers:
      host.nd_workers = static_cast<std::uint32_t>(nd->number);
      break;
    case pragma::NdPragma::Kind::BatchSize:
      break;
  }
  return {};
}

// The arity is checked before the target is touched, so a wrong function fails even when there are
// no elements. In sequential mode the check runs again for each element.
HostResult<PyObject*> broadcast_nd(VMHost& host, PyObject* target, PyObject* func, bool is_map) {
  BRISEL_TRY_VOID(is_map ? check_nd_callable_arity(func, 1, "~>") : check_nd_callable_arity(func, 2, "~~"));
  if (host.nd_mode != kNdModeSequential) return standalone_nd_detail::broadcast_on_pool(host, target, func, is_map);
  // For `~~` each element takes its own depth level and gets a new declaration, while the pool
  // path holds one level for the whole target.
  return nd_over_elements(
      target,
      [&](PyObject* element) {
        return is_map ? standalone_nd_map(host, element, func) : standalone_nd_recursion(host, element, func);
      },
      &standalone_nd_detail::append_failure);
}

}  // namespace brisel::kiln::vm
