// ND operations: the empty topos, `~>` (ND_MAP) and `~~` (ND_RECURSION)
// through the context's scheduler, and the arity check of both.
#include <optional>
#include <string>

#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/owned.h"
#include "brisel_kiln/src/core/registry/package_errors.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"

namespace brisel::kiln::core::registry {
namespace nd_detail {

// The parameter count of a Function or Lambda (`params`) or of a
// VMFunction (`vm_code.nargs`); empty, with no error set, for any callable
// that tells neither.
std::optional<Py_ssize_t> parameter_count(PyObject* function) {
  if (Owned params{PyObject_GetAttrString(function, "params")}) {
    Py_ssize_t n = PyObject_Length(params.get());
    if (n < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    return n;
  }
  PyErr_Clear();
  Owned code(PyObject_GetAttrString(function, "vm_code"));
  Owned nargs(code ? PyObject_GetAttrString(code.get(), "nargs") : nullptr);
  Py_ssize_t n = nargs && PyLong_Check(nargs.get()) ? PyLong_AsSsize_t(nargs.get()) : -1;
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

// An attribute of the context, or `fallback` when it cannot be read.
PyObject* setting_or(PyObject* ctx, const char* name, PyObject* fallback) {
  PyObject* value = PyObject_GetAttrString(ctx, name);
  if (value) return value;
  PyErr_Clear();
  return Py_NewRef(fallback);
}

// The context's cached scheduler, or a new one from its ND settings, then
// cached there.
PyObject* scheduler_of(PyObject* ctx) {
  int has = PyObject_HasAttrStringWithError(ctx, "nd_scheduler");
  if (has < 0) return nullptr;
  if (has) {
    Owned cached(PyObject_GetAttrString(ctx, "nd_scheduler"));
    if (!cached) return nullptr;
    if (cached.get() != Py_None) return cached.release();
  }
  Owned zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Owned sequential(PyUnicode_FromString("sequential"));
  if (!sequential) return nullptr;
  Owned workers(setting_or(ctx, "nd_workers", zero.get()));
  Owned mode(setting_or(ctx, "nd_mode", sequential.get()));
  Owned memoize(setting_or(ctx, "nd_memoize", Py_False));
  Owned module(PyImport_ImportModule("brisel.nd"));
  if (!module) return nullptr;
  Owned cls(PyObject_GetAttrString(module.get(), "NDScheduler"));
  if (!cls) return nullptr;
  Owned scheduler(PyObject_CallFunctionObjArgs(cls.get(), workers.get(), mode.get(), memoize.get(), nullptr));
  if (!scheduler) return nullptr;
  if (PyObject_SetAttrString(ctx, "nd_scheduler", scheduler.get()) < 0) return nullptr;
  return scheduler.release();
}

// The scheduler's method for its mode.
const char* run_method(PyObject* scheduler) {
  Owned mode(PyObject_GetAttrString(scheduler, "mode"));
  if (!mode) return nullptr;
  if (!PyUnicode_Check(mode.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(mode.get())->tp_name);
    return nullptr;
  }
  if (PyUnicode_EqualToUTF8(mode.get(), "thread")) return "execute_thread";
  if (PyUnicode_EqualToUTF8(mode.get(), "process")) return "execute_process";
  return "execute_sync";
}

}  // namespace nd_detail

bool check_nd_lambda_arity(PyObject* function, Py_ssize_t expected, const char* op_text) {
  auto count = nd_detail::parameter_count(function);
  if (!count || *count == expected) return true;
  std::string message = std::string(op_text) + " expects a function with " + std::to_string(expected) +
                        " parameters " + (expected == 2 ? "(value, recur)" : "(value)") + ", got " +
                        std::to_string(*count);
  return raise_package_error("BriselTypeError", message);
}

PyObject* nd_map_step(PyObject* data, PyObject* function) {
  if (!check_nd_lambda_arity(function, 1, "~>")) return nullptr;
  return broadcast::map_over_target(data, function);
}

PyObject* execute_nd_recursion(const Registry& r, PyObject* seed, PyObject* function) {
  if (!check_nd_lambda_arity(function, 2, "~~")) return nullptr;
  Owned scheduler(nd_detail::scheduler_of(r.ctx));
  if (!scheduler) return nullptr;
  const char* method = nd_detail::run_method(scheduler.get());
  if (!method) return nullptr;
  Owned name(PyUnicode_FromString(method));
  if (!name) return nullptr;
  PyObject* call[] = {scheduler.get(), seed, function};
  return PyObject_VectorcallMethod(name.get(), call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* nd_empty_topos_impl(const Registry&, PyObject*) {
  Owned module(PyImport_ImportModule("brisel.nd"));
  if (!module) return nullptr;
  Owned cls(PyObject_GetAttrString(module.get(), "NDTopos"));
  if (!cls) return nullptr;
  return PyObject_CallMethod(cls.get(), "instance", nullptr);
}

PyObject* nd_map_impl(const Registry& r, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "nd_map requires 2 arguments: data_or_func, func_node");
    return nullptr;
  }
  PyObject* data_node = PyTuple_GET_ITEM(args, 0);
  PyObject* func_node = PyTuple_GET_ITEM(args, 1);
  // An absent operand is the None object itself, not a node that gives None.
  if (func_node == Py_None) {
    return data_node == Py_None ? nd_empty_topos_impl(r, args) : exec_stmt(r, data_node);
  }
  Owned function(exec_stmt(r, func_node));
  if (!function || data_node == Py_None) return function.release();
  Owned data(exec_stmt(r, data_node));
  if (!data) return nullptr;
  return nd_map_step(data.get(), function.get());
}

// The four shapes, by which operand nodes are None (tested on the nodes):
// neither gives the empty topos; a function alone declares it; a seed alone
// is itself the declared function; both run the recursion now. The function
// is evaluated before the seed.
PyObject* nd_recursion_impl(const Registry& r, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "nd_recursion requires 2 arguments: data_or_seed, lambda_node");
    return nullptr;
  }
  PyObject* seed_node = PyTuple_GET_ITEM(args, 0);
  PyObject* func_node = PyTuple_GET_ITEM(args, 1);
  if (seed_node == Py_None && func_node == Py_None) return nd_empty_topos_impl(r, args);
  Owned function;
  if (func_node != Py_None) {
    function = Owned(exec_stmt(r, func_node));
    if (!function) return nullptr;
  }
  if (seed_node == Py_None) return vm::new_nd_declaration(function.get(), r.ctx);
  Owned seed(exec_stmt(r, seed_node));
  if (!seed) return nullptr;
  if (!function) return vm::new_nd_declaration(seed.get(), r.ctx);
  return execute_nd_recursion(r, seed.get(), function.get());
}

}  // namespace brisel::kiln::core::registry
