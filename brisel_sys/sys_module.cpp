// `brisel.brisel_sys`: the system module as a Python extension module. Each
// execution of the module builds its values afresh from the process; the
// library links no Python library and takes the interpreter's interface
// from the process that loads it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "brisel_sys/sys_values.h"

namespace {

using brisel::sys::kPlatform;
using brisel::sys::kProtocol;
using brisel::sys::kVersion;

// Bytes that are not valid UTF-8 become U+FFFD, so an odd argument or environment entry does not
// make the import fail. The caller owns the returned reference.
PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets `name` to `value` (taken); false with the Python error set.
bool set(PyObject* module, const char* name, PyObject* value) {
  // A null value means its builder failed and left the Python error set, so builder calls can be
  // passed in directly.
  if (!value) return false;
  const int rc = PyObject_SetAttrString(module, name, value);
  // The module holds its own reference after a successful set, so this one is dropped on both
  // outcomes.
  Py_DECREF(value);
  return rc == 0;
}

PyObject* argv_list() {
  const std::vector<std::string> args = brisel::sys::process_arguments();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(args.size()));
  for (std::size_t i = 0; list && i < args.size(); ++i) {
    PyObject* item = text(args[i]);
    // PyList_SET_ITEM takes over the item's reference. Clearing the list on failure also ends the
    // loop through its condition, and null is returned.
    if (!item) Py_CLEAR(list);
    else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* environ_dict() {
  PyObject* dict = PyDict_New();
  for (const auto& [name, value] : brisel::sys::environment_pairs()) {
    if (!dict) break;
    PyObject* k = text(name);
    PyObject* v = k ? text(value) : nullptr;
    // If either text failed, v is null and the dict is dropped. PyDict_SetItem takes its own
    // references, hence the releases below; a name listed twice keeps its later value.
    if (!v || PyDict_SetItem(dict, k, v) < 0) Py_CLEAR(dict);
    Py_XDECREF(k);
    Py_XDECREF(v);
  }
  return dict;
}

PyObject* executable_text() {
  std::string path;
  if (!brisel::sys::executable_path(path)) path.clear();
  return text(path);
}

// exit(code=0) raising SystemExit(code), a Python function evaluated with
// the globals of __main__.
PyObject* exit_function() {
  // A strong reference, which keeps the borrowed globals alive until the evaluation is over.
  PyObject* main = PyImport_AddModuleRef("__main__");
  if (!main) return nullptr;
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  PyObject* fn = nullptr;
  int has_builtins = globals ? PyDict_ContainsString(globals, "__builtins__") : -1;
  if (has_builtins == 0) {
    has_builtins = PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0 ? 1 : -1;
  }
  if (has_builtins == 1) {
    // A lambda cannot hold a raise statement, so it throws into an empty generator, which raises
    // at the call.
    PyObject* code =
        Py_CompileString("lambda code=0: (_ for _ in ()).throw(SystemExit(code))", "<string>", Py_eval_input);
    if (code) {
      fn = PyEval_EvalCode(code, globals, globals);
      Py_DECREF(code);
    }
  }
  Py_DECREF(main);
  return fn;
}

int sys_module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "brisel_sys: the execution slot needs a module object");
    return -1;
  }
  // The && chain stops at the first failure, so no later builder runs with a Python error pending.
  const bool ok = set(module, "PROTOCOL", PyUnicode_FromString(kProtocol)) && set(module, "argv", argv_list()) &&
                  set(module, "environ", environ_dict()) && set(module, "executable", executable_text()) &&
                  set(module, "version", PyUnicode_FromString(kVersion)) &&
                  set(module, "platform", PyUnicode_FromString(kPlatform)) &&
                  set(module, "cpu_count", PyLong_FromUnsignedLongLong(brisel::sys::processor_count())) &&
                  set(module, "exit", exit_function());
  return ok ? 0 : -1;
}

PyModuleDef_Slot sys_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(sys_module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef sys_def = {
    PyModuleDef_HEAD_INIT, "brisel_sys", "", 0, nullptr, sys_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns only the definition; the import machinery creates the module and then runs the exec
// slot.
PyMODINIT_FUNC PyInit_brisel_sys(void) { return PyModuleDef_Init(&sys_def); }
