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

void pool_all_frames(VM& vm) {
  StructRegistry* registry = vm.struct_registry.get();
  while (!vm.frames.empty()) {
    Frame f = std::move(vm.frames.back());
    vm.frames.pop_back();
    vm.frame_pool.release(std::move(f), registry);
  }
}

// Offers a catchable error to the parked callers, innermost first, each
// callee going back to the pool (with its ND call records) before its caller
// is searched. True when a caller's handler took it: `running` is then that
// caller and the call stack has lost the entries of the unwound frames.
bool unwind_to_caller(VM& vm, Frame& running, const VMError& e) {
  StructRegistry* registry = vm.struct_registry.get();
  std::size_t unwound = 0;
  while (!vm.frames.empty()) {
    drop_nd_calls_from(vm, vm.frames.size());
    Frame caller = std::move(vm.frames.back());
    vm.frames.pop_back();
    vm.frame_pool.release(std::move(running), registry);
    running = std::move(caller);
    ++unwound;
    if (handle_exception(vm, running, e)) {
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
  Frame running = std::move(vm.frames.back());
  vm.frames.pop_back();
  for (;;) {
    RunResult r = execute_frame(vm, running, host);
    if (r) {
      vm.frame_pool.release(std::move(running), registry);
      return r;
    }
    VMError e = std::move(r.error());
    if (handle_exception(vm, running, e)) continue;
    if (is_catchable(e) && run_detail::unwind_to_caller(vm, running, e)) continue;
    if (!e.is(VMErrorKind::Return)) {
      run_detail::pool_all_frames(vm);
      vm.frame_pool.release(std::move(running), registry);
      return unexpected(std::move(e));
    }
    const Value v = e.returned();
    finish_nd_recur_frame(vm, v);
    if (!vm.call_stack.empty()) vm.call_stack.pop_back();
    if (vm.frames.empty()) {
      vm.frame_pool.release(std::move(running), registry);
      return v;
    }
    Frame caller = std::move(vm.frames.back());
    vm.frames.pop_back();
    const bool discard = running.discard_result;
    vm.frame_pool.release(std::move(running), registry);
    if (discard) release_owned_value(v, registry);
    else caller.stack.push_back(v);
    running = std::move(caller);
    if (vm.frames.empty() && !vm.vm_globals.empty()) refresh_outermost_frame(vm, running);
  }
}

RunResult run_standalone(VM& vm, SharedCode code, std::vector<Value> args, const Host& host,
                         std::shared_ptr<NativeClosureScope> closure) {
  vm.warm_started_loops.clear();
  if (!vm.function_table) vm.function_table = std::make_shared<FunctionTable>();

  Frame frame = Frame::make(std::move(code));
  StructRegistry* registry = vm.struct_registry.get();
  bind_arguments(frame, registry, args, nullptr);
  frame.closure = std::move(closure);
  vm.frames.push_back(std::move(frame));
  vm.last_error.reset();
  vm.call_stack.clear();

  VmRunScope lent(vm.struct_registry.get(), vm.function_table.get(), &vm.symbol_table, vm.enum_registry.get());
  RunResult r = run_frames(vm, host);
  if (!r) {
    record_last_error(vm, r.error());
    vm.nd_calls.clear();
  }
  run_detail::pool_all_frames(vm);
  return r;
}

}  // namespace brisel::kiln::vm
