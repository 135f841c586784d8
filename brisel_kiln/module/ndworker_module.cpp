// Entry point of `brisel._ndworker`, the native half of the `brisel worker`
// command: the interpreter's classes and hooks as `_kiln` sets them up (the
// worker process runs its tasks on this module's own copy of them), and
// `serve`, the worker's request loop.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/lib/module.h"
#include "brisel_kiln/src/nd/worker_serve.h"

namespace {

PyObject* serve(PyObject*, PyObject*) { return PyLong_FromLong(brisel::kiln::nd::serve_worker()); }

PyMethodDef methods[] = {
    {"serve", serve, METH_NOARGS,
     "serve()\n--\n\nServes ND tasks on standard input and output until the input ends or Shutdown "
     "arrives; returns the exit status."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* m) {
  if (brisel::kiln::module_exec(m) < 0) return -1;
  return PyModule_AddFunctions(m, methods);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_ndworker", "The native half of the ND worker command.", 0, nullptr, slots, nullptr,
    nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ndworker(void) { return PyModuleDef_Init(&module_def); }
