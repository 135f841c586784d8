#include "brisel_kiln/src/vm/ops/nd_calls.h"

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::vm {

NDCallRecord::~NDCallRecord() { bind::release_object(recur); }

void finish_nd_recur_frame(VM& vm, Value) {
  if (vm.nd_calls.empty() || vm.nd_calls.back()->frame_depth != vm.frames.size()) return;
  vm.nd_calls.pop_back();
}

void drop_nd_calls_from(VM& vm, std::uint64_t depth) {
  while (!vm.nd_calls.empty() && vm.nd_calls.back()->frame_depth >= depth) vm.nd_calls.pop_back();
}

}  // namespace brisel::kiln::vm
