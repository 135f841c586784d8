// The session's Python context, built once through the outside package:
// brisel.context.Context with its tree-walking registry, the module policy
// and the modules the configuration loads automatically in the REPL.
#include "brisel_repl/src/executor/engine.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {
namespace context_setup_detail {

// A new reference to `module.name`, or nullptr with the error set.
PyObject* import_attr(const char* module, const char* name) {
  PyObject* m = PyImport_ImportModule(module);
  if (!m) return nullptr;
  PyObject* attr = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  return attr;
}

// The registry the context's tree-walking work goes to, set as
// `ctx._registry`; a failure to build one fails the context like any
// other step.
bool attach_registry(PyObject* kiln, PyObject* ctx) {
  PyObject* registry_class = PyObject_GetAttrString(kiln, "Registry");
  if (!registry_class) return false;
  PyObject* registry = PyObject_CallOneArg(registry_class, ctx);
  Py_DECREF(registry_class);
  if (!registry) return false;
  const int rc = PyObject_SetAttrString(ctx, "_registry", registry);
  Py_DECREF(registry);
  return rc == 0;
}

// Steps 2 to 6 of the build on a fresh context; false with the error set.
bool prepare_context(PyObject* ctx, std::set<std::string>& names) {
  PyObject* kiln = PyImport_ImportModule("brisel._kiln");
  if (!kiln) return false;
  const bool registry_ok = attach_registry(kiln, ctx);
  PyObject* manager = registry_ok ? PyObject_CallMethod(kiln, "ConfigManager", nullptr) : nullptr;
  Py_DECREF(kiln);
  if (!manager) return false;
  PyObject* loaded = PyObject_CallMethod(manager, "load_file", nullptr);
  Py_XDECREF(loaded);
  PyObject* env = loaded ? PyObject_CallMethod(manager, "load_env", nullptr) : nullptr;
  Py_XDECREF(env);
  PyObject* policy = env ? PyObject_CallMethod(manager, "get_module_policy", nullptr) : nullptr;
  bool ok = policy && (policy == Py_None || PyObject_SetAttrString(ctx, "module_policy", policy) == 0);
  Py_XDECREF(policy);
  PyObject* autos = ok ? PyObject_CallMethod(manager, "get_auto_modules", "s", "repl") : nullptr;
  Py_DECREF(manager);
  if (!autos) return false;
  if (PyObject_IsTrue(autos) == 1) {
    PyObject* loader_class = import_attr("brisel.loader", "ModuleLoader");
    PyObject* loader = loader_class ? PyObject_CallOneArg(loader_class, ctx) : nullptr;
    Py_XDECREF(loader_class);
    PyObject* list = loader ? PySequence_List(autos) : nullptr;
    PyObject* done = list ? PyObject_CallMethod(loader, "load_modules", "O", list) : nullptr;
    Py_XDECREF(list);
    Py_XDECREF(loader);
    Py_XDECREF(done);
    if (!done) {
      Py_DECREF(autos);
      return false;
    }
  }
  Py_DECREF(autos);
  if (PyErr_Occurred()) return false;
  PyObject* globals = PyObject_GetAttrString(ctx, "globals");
  PyObject* keys = globals ? PyObject_CallMethod(globals, "keys", nullptr) : nullptr;
  Py_XDECREF(globals);
  PyObject* iter = keys ? PyObject_GetIter(keys) : nullptr;
  Py_XDECREF(keys);
  if (!iter) return false;
  while (PyObject* key = PyIter_Next(iter)) {
    if (const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr) names.insert(s);
    Py_DECREF(key);
  }
  Py_DECREF(iter);
  return !PyErr_Occurred();
}

}  // namespace context_setup_detail

Result<void, std::string> ensure_context(ReplExecutor::Engine& e) {
  using namespace context_setup_detail;
  if (!e.context) {
    PyObject* context_class = import_attr("brisel.context", "Context");
    PyObject* ctx = context_class ? PyObject_CallNoArgs(context_class) : nullptr;
    Py_XDECREF(context_class);
    std::set<std::string> names;
    if (!ctx || !prepare_context(ctx, names)) {
      Py_XDECREF(ctx);
      return unexpected(take_python_error());
    }
    e.context = ctx;
    e.startup_names = std::move(names);
  }
  if (!e.pragma_context) {
    PyObject* pragma_class = import_attr("brisel._kiln", "PragmaContext");
    e.pragma_context = pragma_class ? PyObject_CallNoArgs(pragma_class) : nullptr;
    Py_XDECREF(pragma_class);
    if (!e.pragma_context) return unexpected(take_python_error());
  }
  return {};
}

}  // namespace brisel::repl
