#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

namespace brisel::kiln::vm {

bool HotLoopDetector::record_call(std::string_view key) {
  auto it = counters.find(key);
  if (it == counters.end()) it = counters.emplace(std::string(key), 0).first;
  // The count saturates rather than wrapping back below the threshold.
  if (it->second != UINT32_MAX) ++it->second;
  if (is_compiled(key)) return false;
  if (it->second < threshold) return false;
  if (is_hot(key)) return false;
  hot.emplace(key);
  return true;
}

void HotLoopDetector::mark_compiled(std::string_view key) {
  compiled.emplace(key);
  if (auto it = hot.find(key); it != hot.end()) hot.erase(it);
}

void HotLoopDetector::reset() {
  counters.clear();
  hot.clear();
  compiled.clear();
  tracing.clear();
  settled_loops.clear();
  function_values.clear();
  hot_function_indexes.clear();
}

}  // namespace brisel::kiln::vm
