#include "brisel_kiln/src/vm/core/run.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "brisel_core/src/parser/utils.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/bind_args.h"
#include "brisel_kiln/src/vm/core/call_steps.h"
#include "brisel_kiln/src/vm/core/loops.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/handlers.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {
namespace run_detail {

// The native stack a run must find free when it starts: the loops' own
// frames and what one instruction calls (a Python builtin, a conversion)
// before the next run nested in it starts and tests again.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kNativeStackReserve = std::size_t{1} << 20;
#else
constexpr std::size_t kNativeStackReserve = std::size_t{256} << 10;
#endif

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
      vm.call_stack.shrink_to(vm.call_stack.size() - std::min(unwound, vm.call_stack.size()));
      return true;
    }
  }
  return false;
}

}  // namespace run_detail

RunResult run_frames(VM& vm, const Host& host) {
  if (vm.frames.empty()) return Value::nil();
  // A run nested in another through host code (a function value that a
  // Python builtin calls, which calls it again) takes native stack that the
  // frame budget does not count: one that would leave less than a run may
  // take fails with RecursionError, as a run out of frames does, instead
  // of overflowing the thread's stack.
  if (brisel::parser::stack_too_deep(run_detail::kNativeStackReserve)) {
    vm.frames.clear(vm.struct_registry.get());
    return unexpected(recursion_limit_error());
  }
  // Positions of builtins kept for frames without a closure are the run's
  // host's (VM::builtins_epoch): none holds across a run's start or end.
  // The str a run grew goes back to its holders then (a run's result, or
  // garbage the record would keep).
  vm.renew_builtins_epoch();
  struct RenewAtEnd {
    VM& vm;
    ~RenewAtEnd() {
      vm.renew_builtins_epoch();
      release_str_growth(vm.str_growth);
    }
  } renew_at_end{vm};
  StructRegistry* registry = vm.struct_registry.get();
  // Frames borrow their code and closure from the table's entries
  // (FrameRef): the table lives at least as long as they do.
  const std::shared_ptr<FunctionTable> pinned = vm.function_table;
  // The failure of a return the driver completed, the caller's to handle.
  std::optional<VMError> failed_return;
  for (;;) {
    RunResult r = failed_return ? RunResult(unexpected(*std::exchange(failed_return, std::nullopt)))
                                : execute_frame(vm, host);
    if (r) {
      vm.frames.clear(registry);
      return r;
    }
    VMError e = std::move(r.error());
    // A handler's calls, or the host once the error leaves, read the
    // module's names from the scope.
    if (!e.is(VMErrorKind::Return)) write_back_outermost_frame(vm, &host, vm.frames.top());
    // The handler's unwinding restores blocks' slots.
    ++vm.globals_writes;
    // The error's record and the unwinding below read the call stack.
    materialize_calls(vm);
    // Code that goes round through a handler may never take a back edge
    // nor spend its poll budget (a handler that catches its own failing
    // instruction): every caught error is also a poll.
    if (handle_exception(vm, vm.frames.top(), e) || (is_catchable(e) && run_detail::unwind_to_caller(vm, e))) {
      if (!interrupt_pending(vm)) continue;
      e = take_interrupt();
    }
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
    failed_return = return_to_caller(vm, v, registry);
  }
}

RunResult run_standalone(VM& vm, SharedCode code, std::span<const Value> args, const Host& host,
                         std::shared_ptr<NativeClosureScope> closure) {
  vm.warm_started_loops.clear();
  vm.refresh_code = nullptr;
  if (!vm.function_table) vm.function_table = std::make_shared<FunctionTable>();

  StructRegistry* registry = vm.struct_registry.get();
  vm.frames.clear(registry);
  // The frames cleared, a run's first frame always finds room.
  Frame& frame = *vm.frames.push(std::move(code));
  bind_arguments(frame, registry, args, nullptr);
  frame.closure = std::move(closure);
  vm.last_error.reset();
  vm.call_stack.clear();

  VmRunScope lent(vm.struct_registry.get(), vm.function_table.get(), &vm.symbol_table, vm.enum_registry.get(),
                  &vm.struct_type_index);
  RunResult r = run_frames(vm, host);
  if (!r) {
    record_last_error(vm, r.error());
    vm.nd_calls.clear();
  }
  vm.frames.clear(vm.struct_registry.get());
  return r;
}

HostResult<PyObject*> call_function_index(VM& vm, const Host& host, std::uint32_t index, PyObject* arg,
                                          StructArgument pass) {
  StructRegistry* registry = vm.struct_registry.get();
  std::optional<Value> converted = value_from_py(arg);
  if (!converted) return unexpected(vm_error_from_pending_pyerr());
  Value v = *converted;
  if (v.is_struct() && registry && pass == StructArgument::Copied) {
    std::unordered_map<std::uint32_t, std::uint32_t> memo;
    const Value copy = Value::struct_handle(deep_copy_instance(*registry, v.index(), memo));
    release_owned_value(v, registry);
    v = copy;
  }
  FunctionTable* table = vm.function_table.get();
  const std::size_t len = table ? table->entries.size() : 0;
  if (index >= len) {
    release_owned_value(v, registry);
    return unexpected(invalid_function_index(index, len));
  }
  const FunctionEntry& entry = table->entries[index];

  // The running run's state, set aside.
  const std::size_t saved_base = vm.frames.enter_nested();
  CallStack saved_calls = std::exchange(vm.call_stack, {});
  std::vector<std::shared_ptr<NDCallRecord>> saved_nd = std::exchange(vm.nd_calls, {});
  const bool saved_recording = std::exchange(vm.trace_recording, false);
  const std::uint64_t saved_loop_start = std::exchange(vm.recording_loop_start, 0);
  const std::uint64_t saved_return_depth = std::exchange(vm.traced_return_depth, 0);
  std::optional<std::string> saved_traced = std::exchange(vm.traced_function, std::nullopt);
  std::shared_ptr<TraceRecorder> saved_recorder = std::exchange(vm.trace_recorder, nullptr);

  RunResult r = Value::nil();
  if (Frame* pushed = vm.frames.push(entry.code)) {
    const Value args[1] = {v};
    bind_arguments(*pushed, registry, args, nullptr);
    pushed->closure = entry.closure;
    r = run_frames(vm, host);
  } else {
    release_owned_value(v, registry);
    r = unexpected(recursion_limit_error());
  }

  vm.frames.leave_nested(saved_base, registry);
  vm.call_stack = std::move(saved_calls);
  vm.nd_calls = std::move(saved_nd);
  vm.trace_recording = saved_recording;
  vm.recording_loop_start = saved_loop_start;
  vm.traced_return_depth = saved_return_depth;
  vm.traced_function = std::move(saved_traced);
  vm.trace_recorder = std::move(saved_recorder);

  if (!r) return unexpected(std::move(r.error()));
  PyObject* out = value_to_py(*r);
  release_owned_value(*r, registry);
  if (!out) return unexpected(vm_error_from_pending_pyerr());
  return out;
}

HostResult<PyObject*> broadcast_function_py(VM& vm, const Host& host, std::uint32_t index, PyObject* obj) {
  if (obj == Py_None || PyLong_CheckExact(obj) || PyBool_Check(obj) || PyFloat_CheckExact(obj) ||
      PyUnicode_CheckExact(obj)) {
    return call_function_index(vm, host, index, obj);
  }
  // Applies the operation to `item` (a reference taken over) into `list`.
  auto apply_into = [&](PyObject* list, PyObject* item) -> HostResult<void> {
    auto r = broadcast_function_py(vm, host, index, item);
    Py_DECREF(item);
    if (!r) return unexpected(std::move(r.error()));
    const int appended = PyList_Append(list, *r);
    Py_DECREF(*r);
    if (appended < 0) return unexpected(vm_error_from_pending_pyerr());
    return {};
  };
  const bool is_tuple = PyTuple_CheckExact(obj);
  const bool sequence = is_tuple || PyList_CheckExact(obj);
  PyObject* it = nullptr;
  if (!sequence) {
    it = PyObject_GetIter(obj);
    if (!it) {
      PyErr_Clear();
      return call_function_index(vm, host, index, obj);
    }
  }
  PyObject* list = PyList_New(0);
  if (!list) {
    Py_XDECREF(it);
    return unexpected(vm_error_from_pending_pyerr());
  }
  HostResult<void> step;
  if (sequence) {
    for (Py_ssize_t i = 0; step && i < PySequence_Fast_GET_SIZE(obj); ++i)
      step = apply_into(list, Py_NewRef(PySequence_Fast_GET_ITEM(obj, i)));
  } else {
    while (step) {
      PyObject* item = PyIter_Next(it);
      if (!item) {
        if (PyErr_Occurred()) step = unexpected(vm_error_from_pending_pyerr());
        break;
      }
      step = apply_into(list, item);
    }
    Py_DECREF(it);
  }
  if (!step) {
    Py_DECREF(list);
    return unexpected(std::move(step.error()));
  }
  if (!is_tuple) return list;
  PyObject* tuple = PyList_AsTuple(list);
  Py_DECREF(list);
  if (!tuple) return unexpected(vm_error_from_pending_pyerr());
  return tuple;
}

HostResult<Value> broadcast_function_value(VM& vm, const Host& host, std::uint32_t index, Value v) {
  PyObject* obj = value_to_py(v);
  if (!obj) return unexpected(vm_error_from_pending_pyerr());
  auto r = broadcast_function_py(vm, host, index, obj);
  Py_DECREF(obj);
  if (!r) return unexpected(std::move(r.error()));
  std::optional<Value> out = value_from_py(*r);
  Py_DECREF(*r);
  if (!out) return unexpected(vm_error_from_pending_pyerr());
  return *out;
}

}  // namespace brisel::kiln::vm
