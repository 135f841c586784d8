// The interpreter embedded in the kiln test binary.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace brisel::testing {

// Starts the interpreter once for the whole test binary; the calling (main)
// thread holds the interpreter lock afterwards. The checkout's python/
// folder is on sys.path.
void ensure_python();

// Makes this binary's own `_kiln` module the one that `import brisel._kiln`
// finds, so that native code importing it meets the type objects and tables
// of this binary (borrowed; null after printing the error).
PyObject* own_kiln_module();

// Runs `code` (statements) in a fresh namespace with `names` bound (borrowed
// references). On failure the traceback is printed and false returned.
bool run_python(const char* code, std::initializer_list<std::pair<const char*, PyObject*>> names = {});

// Evaluates the expression `expr` with the builtins; a new reference, or
// null with the traceback printed.
PyObject* eval(const char* expr);

// repr(obj) as UTF-8 text ("<repr failed>" when it raises).
std::string repr(PyObject* obj);

}  // namespace brisel::testing
