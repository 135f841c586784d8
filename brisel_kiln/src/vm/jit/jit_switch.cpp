/*
 * Sets the VM's JIT flag and puts a new detector in place of the old one.
 */
#include "brisel_kiln/src/vm/jit/jit_switch.h"

#include <memory>
#include <mutex>

#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

namespace brisel::kiln::vm {

void enable_jit(VM& vm, std::uint32_t threshold) {
  vm.jit_enabled = true;
  vm.hot_loop_detector = std::make_shared<HotLoopDetector>(threshold);
}

void disable_jit(VM& vm) {
  vm.jit_enabled = false;
  vm.hot_loop_detector = std::make_shared<HotLoopDetector>(kDefaultHotThreshold);
  vm.trace_recorder.reset();
  // compiled_loop copies jit_state under this same mutex, so the reset cannot fall within that
  // copy.
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  vm.jit_state.reset();
}

}  // namespace brisel::kiln::vm
