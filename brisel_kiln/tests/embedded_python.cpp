/*
 * Starts one isolated CPython interpreter inside the test process and gives tests short helpers to
 * run code in it. own_kiln_module and run_python call ensure_python themselves, while eval and
 * repr rely on it having run. Once the extension module is built, a static keeps it, so later
 * callers share one set of type objects. Scripts and expressions get a fresh globals dict per
 * call, so their names do not carry over.
 */
#include "brisel_kiln/tests/embedded_python.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brisel_kiln/src/lib/module.h"

#ifndef BRISEL_PYTHON_HOME
#error "BRISEL_PYTHON_HOME must name the interpreter's prefix"
#endif

// The interpreter keeps its objects (type objects included) for the life of
// the process and allocates most of them in arenas the leak checker does not
// scan, so every run would report it. The sanitizer's other checks stay on.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace brisel::testing {

void ensure_python() {
  if (Py_IsInitialized()) return;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, BRISEL_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  // Both outcomes pass through this clear, since Py_ExitStatusException below does not return.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  // An isolated config ignores PYTHONPATH, so the folder is put on sys.path by code: /w becomes
  // r'/w/python'.
  if (const char* src = std::getenv("BRISEL_SOURCE_DIR")) {
    std::string code = "import sys; sys.path.insert(0, " + std::string("r'") + src + "/python')";
    PyRun_SimpleString(code.c_str());
  }
}

PyObject* own_kiln_module() {
  static PyObject* module = nullptr;
  if (module) return module;
  ensure_python();
  PyObject* package = PyImport_ImportModule("brisel");
  PyObject* machinery = PyImport_ImportModule("importlib.machinery");
  PyObject* spec = machinery ? PyObject_CallMethod(machinery, "ModuleSpec", "sO", "brisel._kiln", Py_None) : nullptr;
  PyObject* m = spec ? PyModule_FromDefAndSpec(kiln::kiln_module_def(), spec) : nullptr;
  // PyModule_FromDefAndSpec only creates the module; its exec slots run here, and a failure drops
  // the half-built module so that the else branch reports it.
  if (m && PyModule_ExecDef(m, kiln::kiln_module_def()) < 0) Py_CLEAR(m);
  PyObject* modules = PySys_GetObject("modules");
  if (m && package && modules && PyDict_SetItemString(modules, "brisel._kiln", m) == 0 &&
      PyObject_SetAttrString(package, "_kiln", m) == 0) {
    PyDict_DelItemString(modules, "brisel.nodes");  // may have bound another copy
    // The delete raises KeyError when brisel.nodes was not imported yet, which is fine here.
    PyErr_Clear();
    module = m;
  } else {
    PyErr_Print();
    Py_XDECREF(m);
  }
  Py_XDECREF(spec);
  Py_XDECREF(machinery);
  Py_XDECREF(package);
  return module;
}

bool run_python(const char* code, std::initializer_list<std::pair<const char*, PyObject*>> names) {
  ensure_python();
  PyObject* globals = PyDict_New();
  if (!globals) return false;
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  for (auto& [name, value] : names) PyDict_SetItemString(globals, name, value);
  PyObject* r = PyRun_String(code, Py_file_input, globals, globals);
  // A function defined by the code forms a cycle with this dict, so the bound objects may stay
  // alive until a garbage collection.
  Py_DECREF(globals);
  if (!r) {
    PyErr_Print();
    std::fflush(stderr);
    return false;
  }
  Py_DECREF(r);
  return true;
}

PyObject* eval(const char* expr) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* r = PyRun_String(expr, Py_eval_input, globals, globals);
  Py_DECREF(globals);
  if (!r) PyErr_Print();
  return r;
}

std::string repr(PyObject* obj) {
  PyObject* s = PyObject_Repr(obj);
  std::string out = s ? PyUnicode_AsUTF8(s) : "<repr failed>";
  Py_XDECREF(s);
  return out;
}

}  // namespace brisel::testing
