// `PyContextHost`: the implementation of the host table (vm/host/host.h) for a VM
// that runs inside a Python execution context (the VM class's runs). Its
// globals are the context's `globals` dictionary, written straight through,
// so Python code sees module-level assignments at once; broadcasts and ND
// work go to the context's `_registry`, except ND recursion over a
// VMFunction, which the host runs itself.
//
// A host lives for one run and holds nothing but its references: the
// operator table, the globals dictionary (absent when the context has none or
// its `globals` is not a dict) and the context. Without globals, reads find
// nothing, writes and deletions are ignored and closures get no parent.
// Without a context, the registry, broadcast, ND map and the Python-function
// path of ND recursion fail with "Context not available".
//
// Used on the running thread with the interpreter lock held.
#pragma once

#include <memory>

#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/host/host_ops.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct PyContextHost {
  PyContextHost(HostOperators ops, PyObject* globals_dict, PyObject* ctx);
  PyContextHost(const PyContextHost&) = delete;
  PyContextHost& operator=(const PyContextHost&) = delete;
  // Releases the references (deferred without the interpreter lock).
  ~PyContextHost();

  HostOperators operators;
  PyObject* globals = nullptr;  // owned, a dict (or subclass), may be null
  PyObject* context = nullptr;  // owned, may be null
};

// The table of the 22 operations over a PyContextHost; `release` deletes it.
extern const HostInterface kPyContextHostTable;

// A host for one run over `context` (borrowed, may be null): its `globals`
// attribute when that reads as a dict (a failed read is no globals), and a
// freshly loaded operator table. Null with the Python error set when the
// operators cannot be loaded.
std::unique_ptr<PyContextHost> make_py_context_host(PyObject* context);

inline Host as_host(PyContextHost* host) { return Host{host, &kPyContextHostTable}; }

}  // namespace brisel::kiln::vm
