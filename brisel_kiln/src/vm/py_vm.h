// The Python class `VM`: one bytecode VM owned by a Python object, running
// code objects with the Python-backed host (vm/host/python_host.h) against a
// context object whose `globals` dictionary holds the program's globals.
// Besides `execute` it offers a compile-and-run shortcut, two fixed test
// programs, the last-error record and the instrument switches (trace,
// profile, debug hook, memory limit, JIT switches and statistics).
//
// Every method takes the object exclusively for its whole call, except
// is_jit_enabled, get_jit_stats and get_profile_counts, which take it
// shared; a conflicting call (from a host or debug callback of a running
// method, or another thread) fails at once with the borrow error. Around
// its conversions and runs a method publishes the VM's tables to the
// thread and restores the caller's afterwards, on every path.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_VM();

}  // namespace brisel::kiln::vm
