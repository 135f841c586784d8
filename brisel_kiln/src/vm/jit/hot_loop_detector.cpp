/*
 * Counts calls per key until a key turns hot, and undoes the call sites that were rewritten to
 * skip the counting. record_call reports the step to hot, and mark_compiled then takes the key out
 * of the hot set for good until a reset. The rewritten sites live in code objects that can outlive
 * the detector, so both reset and destruction restore them.
 */
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

#include <atomic>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"

namespace brisel::kiln::vm {

std::uint32_t fresh_detector_stamp() {
  static std::atomic<std::uint32_t> next{1};
  std::uint32_t s = next.fetch_add(1, std::memory_order_relaxed);
  // After 2^32 detectors the count wraps; 0 means "no mark".
  if (s == 0) s = next.fetch_add(1, std::memory_order_relaxed);
  return s;
}

bool HotLoopDetector::record_call(std::string_view key, std::uint32_t turns) {
  auto it = counters.find(key);
  if (it == counters.end()) it = counters.emplace(std::string(key), 0).first;
  // The count saturates rather than wrapping back below the threshold.
  it->second = turns > UINT32_MAX - it->second ? UINT32_MAX : it->second + turns;
  if (is_compiled(key)) return false;
  if (it->second < threshold) return false;
  // With a threshold of 100, a count going from 98 to 103 returns true; the next call finds the
  // key in hot and returns false.
  if (is_hot(key)) return false;
  hot.emplace(key);
  return true;
}

void HotLoopDetector::mark_compiled(std::string_view key) {
  compiled.emplace(key);
  if (auto it = hot.find(key); it != hot.end()) hot.erase(it);
}

HotLoopDetector::~HotLoopDetector() { restore_passed_sites(); }

void HotLoopDetector::restore_passed_sites() {
  using brisel::vm::VMOpCode;
  for (const PassedSite& p : passed_sites) {
    const std::shared_ptr<CodeObject> code = p.code.lock();
    // The code may be gone, or the site already a Call again because a copy of this detector
    // restored it first.
    if (code && p.index < code->hot_bytecode.size() &&
        code->hot_bytecode[p.index].opcode == static_cast<VMOpCode>(JitHotOp::CallPassed))
      code->hot_bytecode[p.index].opcode = VMOpCode::Call;
  }
  passed_sites.clear();
}

void HotLoopDetector::reset() {
  restore_passed_sites();
  counters.clear();
  hot.clear();
  compiled.clear();
  tracing.clear();
  settled_loops.clear();
  function_values.clear();
  hot_function_indexes.clear();
  compiled_recursive.clear();
  early_exits.clear();
  run_counts.clear();
  dropped_recordings.clear();
  stamp = fresh_detector_stamp();
}

}  // namespace brisel::kiln::vm
