// The interrupt poll of both loops (loops.h).
//
// Besides the VM's own flag (set by another thread), the poll runs the
// signal handlers Python has pending: Ctrl-C trips SIGINT, whose default
// handler raises KeyboardInterrupt, and nothing else would notice it while
// a program runs without calling Python. PyErr_CheckSignals answers at once
// on any thread but the main one; a thread without the interpreter lock (a
// worker running a function value) skips it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "brisel_kiln/src/vm/core/loops.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/thread_switch.h"
#include "brisel_kiln/src/vm/structs/struct_cycles.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {

bool interrupt_pending(VM& vm) {
  if (vm.interrupt_flag->load(std::memory_order_relaxed)) {
    vm.interrupt_flag->store(false, std::memory_order_relaxed);
    return true;
  }
  // An element of a parallel broadcast that the program's interrupt stops.
  if (const std::atomic<bool>* stop = broadcast_stop_flag(); stop && stop->load(std::memory_order_relaxed)) return true;
  if (!PyGILState_Check()) return false;
  // Between instructions every word is counted: the place to reclaim the
  // cycles of struct instances once they have grown.
  if (StructRegistry* registry = vm.struct_registry.get(); registry && struct_collection_due(*registry)) {
    collect_struct_cycles(*registry);
  }
  // A grown str that only the record still holds is garbage the record
  // would keep.
  release_unused_str_growth(vm.str_growth);
  // The poll runs between instructions with the frame's record up to date,
  // where a call into Python could have switched threads just the same.
  let_other_threads_run(vm);
  return PyErr_CheckSignals() < 0;
}

VMError take_interrupt() {
  if (!PyErr_Occurred()) return VMError::interrupted();
  return vm_error_from_pending_pyerr();
}

}  // namespace brisel::kiln::vm
