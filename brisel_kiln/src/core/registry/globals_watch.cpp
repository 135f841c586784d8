#include "brisel_kiln/src/core/registry/globals_watch.h"

namespace brisel::kiln::core::registry {
namespace globals_watch_detail {

constexpr int kNotTried = -2;
constexpr int kUnavailable = -1;
int watcher = kNotTried;  // the interpreter lock guards both
std::uint64_t epoch = 1;

// A change of a bound key's value, or a key's removal, leaves every
// absence true; anything else may bring a name in.
int on_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
  if (event != PyDict_EVENT_MODIFIED && event != PyDict_EVENT_DELETED) ++epoch;
  return 0;
}

bool watch(PyObject* dict) {
  if (watcher == kNotTried) {
    watcher = PyDict_AddWatcher(on_event);
    if (watcher < 0) {
      PyErr_Clear();
      watcher = kUnavailable;
    }
  }
  if (watcher < 0) return false;
  if (PyDict_Watch(watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

}  // namespace globals_watch_detail

int globals_contains(PyObject* dict, PyObject* name, AbsentName& memo) {
  using namespace globals_watch_detail;
  if (memo.dict == dict && memo.epoch == epoch) return 0;
  const int found = PyDict_Contains(dict, name);
  if (found == 0 && watch(dict)) {
    memo.dict = dict;
    memo.epoch = epoch;
  }
  return found;
}

}  // namespace brisel::kiln::core::registry
