#include "brisel_kiln/src/vm/ops/thread_switch.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <time.h>

#include <cstdint>

#include "brisel_kiln/src/vm/ops/calls.h"

namespace brisel::kiln::vm {
namespace thread_switch_detail {

constexpr std::int64_t kSwitchIntervalNs = 5'000'000;

thread_local std::int64_t last_switch_ns = 0;

// The coarse clock is read without a system call for a few nanoseconds;
// its millisecond steps are fine against a 5 ms interval.
std::int64_t monotonic_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace thread_switch_detail

void let_other_threads_run(VM& vm) {
  using namespace thread_switch_detail;
  const std::int64_t now = monotonic_ns();
  if (now - last_switch_ns < kSwitchIntervalNs) return;
  if (!PyGILState_Check()) return;
  last_switch_ns = now;
  // Another thread may read the module's names meanwhile.
  if (vm.frames.size() == 1) write_back_outermost_frame(vm, nullptr, vm.frames.top());
  PyThreadState* state = PyEval_SaveThread();
  PyEval_RestoreThread(state);
}

}  // namespace brisel::kiln::vm
