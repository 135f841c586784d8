#include "brisel_repl/src/executor/python_lock.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::repl {

PythonLock::PythonLock() : state_(static_cast<int>(PyGILState_Ensure())) {}
PythonLock::~PythonLock() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

std::string take_python_error() {
  PyObject* exc = PyErr_GetRaisedException();
  std::string text = "unknown error";
  if (exc) {
    if (PyObject* s = PyObject_Str(exc)) {
      if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
      Py_DECREF(s);
    }
    Py_DECREF(exc);
  }
  PyErr_Clear();
  return text;
}

}  // namespace brisel::repl
