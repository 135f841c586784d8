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

#include <time.h>

#include <atomic>
#include <cstdint>

#include "brisel_kiln/src/vm/core/loops.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/structs/struct_cycles.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/error_convert.h"

namespace brisel::kiln::vm {

namespace interrupt_poll_detail {

// How long a run keeps the interpreter lock before it lets other Python
// threads in, as the interpreter's own switch interval does: a program of
// pure VM code calls no Python, so without this a debugger's waits, a
// watchdog thread or a timer thread would stall until the run ends.
constexpr std::int64_t kSwitchIntervalNs = 5'000'000;

thread_local std::int64_t last_switch_ns = 0;

std::int64_t monotonic_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Gives the lock up for a moment once per switch interval. The poll runs
// between instructions with the frame's record up to date, where a call
// into Python could have switched threads just the same.
void let_other_threads_run(VM& vm) {
  const std::int64_t now = monotonic_ns();
  if (now - last_switch_ns < kSwitchIntervalNs) return;
  last_switch_ns = now;
  // Another thread may read the module's names meanwhile.
  if (vm.frames.size() == 1) write_back_outermost_frame(vm, nullptr, vm.frames.top());
  PyThreadState* state = PyEval_SaveThread();
  PyEval_RestoreThread(state);
}

}  // namespace interrupt_poll_detail

bool interrupt_pending(VM& vm) {
  if (vm.interrupt_flag->load(std::memory_order_relaxed)) {
    vm.interrupt_flag->store(false, std::memory_order_relaxed);
    return true;
  }
  if (!PyGILState_Check()) return false;
  // Between instructions every word is counted: the place to reclaim the
  // cycles of struct instances once they have grown.
  if (StructRegistry* registry = vm.struct_registry.get(); registry && struct_collection_due(*registry)) {
    collect_struct_cycles(*registry);
  }
  interrupt_poll_detail::let_other_threads_run(vm);
  return PyErr_CheckSignals() < 0;
}

VMError take_interrupt() {
  if (!PyErr_Occurred()) return VMError::interrupted();
  return vm_error_from_pending_pyerr();
}

}  // namespace brisel::kiln::vm
