#include "brisel_kiln/src/vm/core/run.h"

#include <algorithm>
#include <utility>

#include "brisel_kiln/src/vm/core/bind_args.h"
#include "brisel_kiln/src/vm/frame/owned_value.h"
#include "brisel_kiln/src/vm/function_table.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/handlers.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/run_context.h"

namespace brisel::kiln::vm {
namespace run_detail {

// Offers a catchable error to the callers of the running frame, innermost
// first, each callee taken off (with its ND call records) before its caller
// is searched. True when a caller's handler took it: that caller is then the
// top and the call stack has lost the entries of the unwound frames.
bool unwind_to_caller(VM& vm, const VMError& e) {
  StructRegistry* registry = vm.struct_registry.get();
  std::size_t unwound = 0;
  while (vm.frames.size() > 1) {
    drop_nd_calls_from(vm, vm.frames.size());
    vm.frames.pop(registry);
    ++unwound;
    if (handle_exception(vm, vm.frames.top(), e)) {
      vm.call_stack.resize(vm.call_stack.size() - std::min(unwound, vm.call_stack.size()));
      return true;
    }
  }
  return false;
}

}  // namespace run_detail

RunResult run_frames(VM& vm, const Host& host) {
  if (vm.frames.empty()) return Value::nil();
  StructRegistry* registry = vm.struct_registry.get();
  for (;;) {
    RunResult r = execute_frame(vm, host);
    if (r) {
      vm.frames.clear(registry);
      return r;
    }
    VMError e = std::move(r.error());
    if (handle_exception(vm, vm.frames.top(), e)) continue;
    if (is_catchable(e) && run_detail::unwind_to_caller(vm, e)) continue;
    if (!e.is(VMErrorKind::Return)) {
      vm.frames.clear(registry);
      return unexpected(std::move(e));
    }
    const Value v = e.returned();
    finish_nd_recur_frame(vm, v);
    if (!vm.call_stack.empty()) vm.call_stack.pop_back();
    if (vm.frames.size() == 1) {
      vm.frames.clear(registry);
      return v;
    }
    const bool discard = vm.frames.top().discard_result;
    vm.frames.pop(registry);
    Frame& caller = vm.frames.top();
    if (discard) release_owned_value(v, registry);
    else caller.stack.push_back(v);
    if (vm.frames.size() == 1 && !vm.vm_globals.empty()) refresh_outermost_frame(vm, caller);
  }
}

RunResult run_standalone(VM& vm, SharedCode code, std::vector<Value> args, const Host& host,
                         std::shared_ptr<NativeClosureScope> closure) {
  vm.warm_started_loops.clear();
  if (!vm.function_table) vm.function_table = std::make_shared<FunctionTable>();

  StructRegistry* registry = vm.struct_registry.get();
  vm.frames.clear(registry);
  Frame& frame = vm.frames.push(std::move(code));
  bind_arguments(frame, registry, args, nullptr);
  frame.closure = std::move(closure);
  vm.last_error.reset();
  vm.call_stack.clear();

  VmRunScope lent(vm.struct_registry.get(), vm.function_table.get(), &vm.symbol_table, vm.enum_registry.get());
  RunResult r = run_frames(vm, host);
  if (!r) {
    record_last_error(vm, r.error());
    vm.nd_calls.clear();
  }
  vm.frames.clear(vm.struct_registry.get());
  return r;
}

}  // namespace brisel::kiln::vm
