/*
 * Exposes the terminal REPL and the configuration editor to Python as two module functions. Each
 * wrapper checks its argument, gives up the interpreter lock while the C++ program runs, takes it
 * back, and turns the result into a Python value or a RuntimeError. The static tables at the end
 * describe the module, and its exec slot adds the functions.
 */
#include "brisel_repl/src/lib/module.h"

#include <optional>
#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/app/session.h"
#include "brisel_repl/src/config_tui/config_tui.h"

namespace brisel::repl {
namespace module_detail {

PyObject* run_repl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"verbose", nullptr};
  PyObject* verbose = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:run_repl", const_cast<char**>(kwlist), &verbose)) return nullptr;
  if (!PyBool_Check(verbose)) {
    // `PyBool_Check` accepts only True and False, so run_repl(1) raises this TypeError.
    PyErr_Format(PyExc_TypeError, "run_repl() argument 'verbose' must be bool, not %s", Py_TYPE(verbose)->tp_name);
    return nullptr;
  }
  // No Python object may be touched by this thread from here until the restore, which must come
  // before the error is set or the result is built.
  PyThreadState* thread = PyEval_SaveThread();
  auto status = run_session();
  PyEval_RestoreThread(thread);
  if (!status) {
    PyErr_SetString(PyExc_RuntimeError, status.error().c_str());
    return nullptr;
  }
  return PyLong_FromLong(*status);
}

PyObject* run_config_editor_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"config_path", nullptr};
  PyObject* path = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:run_config_editor", const_cast<char**>(kwlist), &path)) {
    return nullptr;
  }
  // Stays absent both for None and for a missing argument; an empty str is passed on as a present,
  // empty path.
  std::optional<std::string> config_path;
  if (path != Py_None) {
    if (!PyUnicode_Check(path)) {
      PyErr_Format(PyExc_TypeError, "run_config_editor() argument 'config_path' must be str or None, not %s",
                   Py_TYPE(path)->tp_name);
      return nullptr;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(path, &n);
    if (!s) return nullptr;
    // Copied while the lock is held, because the UTF-8 buffer belongs to the str object. The
    // explicit length keeps embedded null characters.
    config_path.emplace(s, static_cast<std::size_t>(n));
  }
  PyThreadState* thread = PyEval_SaveThread();
  auto done = run_config_editor(config_path);
  PyEval_RestoreThread(thread);
  if (!done) {
    PyErr_SetString(PyExc_RuntimeError, done.error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Functions with METH_KEYWORDS take three arguments, unlike PyCFunction, hence the casts; the
// flags tell Python how to call them, so signature and flags must change together. The null entry
// ends the table.
PyMethodDef functions[] = {
    {"run_repl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_repl)), METH_VARARGS | METH_KEYWORDS,
     "run_repl(verbose=False)\n--\n\n"
     "Launch the terminal REPL from Python and return its exit status (0, 130\n"
     "after Ctrl-C on an empty input, or the code a program gave exit()). The\n"
     "interpreter lock is released during the terminal loop and taken back by the\n"
     "ReplExecutor for each execution.\n"
     "`verbose` must be a bool and has no further effect."},
    {"run_config_editor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_config_editor_py)),
     METH_VARARGS | METH_KEYWORDS,
     "run_config_editor(config_path=None)\n--\n\n"
     "Edit the configuration in a full-screen terminal program; every accepted\n"
     "change is stored at once in the configuration file (config_path when given)."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object created; a failure returns -1 with an exception set, which
// makes the import fail.
int repl_exec(PyObject* module) { return PyModule_AddFunctions(module, functions); }

// The second slot declares that the module works without the global interpreter lock; otherwise a
// free-threaded Python would switch the lock on when importing it.
PyModuleDef_Slot repl_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(repl_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size 0 means no per-module state; multi-phase initialisation does not allow a negative size
// here.
PyModuleDef repl_def = {
    PyModuleDef_HEAD_INIT, "_repl", "The Brisel terminal REPL.", 0, nullptr, repl_slots, nullptr, nullptr, nullptr,
};

}  // namespace module_detail

// Returns the static definition, not a module object; the caller must not free it.
PyModuleDef* repl_module_def() { return &module_detail::repl_def; }

}  // namespace brisel::repl
