// Whether an exact dict of globals holds a name, answered without the
// lookup where an assignment asked before and heard "absent": a dict
// watcher moves one process-wide epoch on whenever a watched dict gains a
// key (added, cloned into) or goes away, and an absence is remembered
// with the epoch it was seen in.
//
//   AbsentName memo;                                  // one per assignment node
//   int found = globals_contains(globals, name, memo);  // 1, 0, or -1 with the error set
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace brisel::kiln::core::registry {

struct AbsentName {
  PyObject* dict = nullptr;  // compared only, never read
  std::uint64_t epoch = 0;   // no epoch is 0
};

// `name` in `dict` (an exact dict) as PyDict_Contains tells it.
int globals_contains(PyObject* dict, PyObject* name, AbsentName& memo);

}  // namespace brisel::kiln::core::registry
