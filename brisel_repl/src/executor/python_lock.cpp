/*
 * Holds the interpreter lock for a scope and turns the pending Python error into plain text.
 */
#include "brisel_repl/src/executor/python_lock.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::repl {

// PyGILState_Ensure() may be called by a thread that already holds the lock, so these objects can
// nest; each state goes back to its own release, in reverse order.
PythonLock::PythonLock() : state_(static_cast<int>(PyGILState_Ensure())) {}
PythonLock::~PythonLock() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

std::string take_python_error() {
  PyObject* exc = PyErr_GetRaisedException();
  std::string text = "unknown error";
  if (exc) {
    // A KeyError's str() is the repr of its key; its message reads better bare.
    PyObject* shown = exc;
    PyObject* args = PyObject_GetAttrString(exc, "args");
    if (!args) PyErr_Clear();
    if (PyErr_GivenExceptionMatches(exc, PyExc_KeyError) && args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
      // Borrowed from `args`, which is therefore released only after the text is made.
      shown = PyTuple_GET_ITEM(args, 0);
    }
    if (PyObject* s = PyObject_Str(shown)) {
      if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
      Py_DECREF(s);
    }
    Py_XDECREF(args);
    Py_DECREF(exc);
  }
  // Drops an error raised while making the text, which then stays "unknown error".
  PyErr_Clear();
  return text;
}

}  // namespace brisel::repl
