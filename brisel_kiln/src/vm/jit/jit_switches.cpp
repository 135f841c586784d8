/*
 * Switches a VM's JIT by changing its flags, function table, detector, recorder and JIT state
 * together.
 */
#include "brisel_kiln/src/vm/jit/jit_switches.h"

#include <memory>
#include <mutex>

#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_kiln/src/config/user_dirs.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

namespace brisel::kiln::vm {

void enable_jit(VM& vm, std::uint32_t threshold) {
  vm.jit_enabled = true;
  vm.function_table.set_jit(true);
  vm.hot_loop_detector = std::make_shared<HotLoopDetector>(threshold);
  if (!vm.trace_recorder) vm.trace_recorder = std::make_shared<TraceRecorder>();
  // The state is tested and made under one lock, so the check still holds at the assignment.
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  if (!vm.jit_state) vm.jit_state = std::make_shared<JitState>(config::user_cache_dir());
}

void disable_jit(VM& vm) {
  vm.jit_enabled = false;
  vm.function_table.set_jit(false);
  vm.hot_loop_detector = std::make_shared<HotLoopDetector>(kDefaultHotThreshold);
  if (vm.trace_recorder) vm.trace_recorder->reset();
  vm.trace_recording = false;
  vm.traced_function.reset();
  vm.recording_scope_frame = nullptr;
  vm.recording_loop_start = 0;
  vm.skip_compiled_once.reset();
  // A start left here would make jit_for_range_turn open a recording after the next enable_jit.
  vm.pending_loop_starts.clear();
  vm.pending_trace_function.reset();
  // try_warm_start skips offsets in this set, so clearing it lets the cache be tried again.
  vm.warm_started_loops.clear();
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  vm.jit_state.reset();
}

}  // namespace brisel::kiln::vm
