// The embedded interpreter the native benchmarks run under: isolated, with
// the project's CPython home (BRISEL_PYTHON_HOME, set by bench/CMakeLists.txt).
// A failure to start ends the process with the interpreter's report.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

inline void start_embedded_python() {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, BRISEL_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}
