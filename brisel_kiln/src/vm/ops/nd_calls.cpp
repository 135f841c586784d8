/*
 * Runs a call through a recursion handle as a VM frame instead of a nested Python call.
 * call_nd_recur checks the handle's depth and memo, pushes the frame and leaves a record on
 * vm.nd_calls; finish_nd_recur_frame pops that record at the return and stores the result. Records
 * are matched to frames by depth alone, so leftovers are closed before the top one is compared.
 */
#include "brisel_kiln/src/vm/ops/nd_calls.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/bind_args.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace nd_calls_detail {

// Closes the records of frames that have already returned: those above the
// running frame, which is frame number `running_depth` of vm.frames.
void close_returned(VM& vm, std::uint64_t running_depth) {
  while (!vm.nd_calls.empty() && vm.nd_calls.back()->frame_depth > running_depth) vm.nd_calls.pop_back();
}

// A handle whose function is not bytecode: called through Python, where the
// handle does its own bookkeeping.
CallResult call_through_python(PyObject* handle, std::span<const Value> args, StructRegistry* registry) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (!tuple) {
    release_owned_values(args, registry);
    return unexpected(vm_error_from_pending_pyerr());
  }
  bool converted = true;
  // Runs to the end even after a failed conversion: the remaining slots get None, so the tuple
  // holds no null entry, and the call below is skipped.
  for (std::size_t i = 0; i < args.size(); ++i) {
    PyObject* o = converted ? value_to_py(args[i]) : nullptr;
    if (!o) converted = false;
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), o ? o : Py_NewRef(Py_None));
  }
  release_owned_values(args, registry);
  PyObject* out = converted ? PyObject_Call(handle, tuple, nullptr) : nullptr;
  Py_DECREF(tuple);
  if (!out) return unexpected(vm_error_from_pending_pyerr());
  auto v = value_from_py_taking(out);
  if (!v) return unexpected(vm_error_from_pending_pyerr());
  CallStep step;
  step.result = *v;
  return step;
}

}  // namespace nd_calls_detail

using namespace nd_calls_detail;

NDCallRecord::~NDCallRecord() {
  // Leaving inspects Python objects, so it needs the interpreter lock, and it comes before the
  // release of recur, which may be the last reference to the handle.
  if (recur && PyGILState_Check()) nd_recur_leave(recur);
  bind::release_object(memo_key);
  bind::release_object(recur);
}

CallResult call_nd_recur(VM& vm, const Host&, Frame&, PyObject* handle, std::span<const Value> args) {
  StructRegistry* registry = vm.struct_registry.get();
  // The caller is the top of vm.frames; the callee's frame goes above it.
  const std::uint64_t callee_depth = vm.frames.size() + 1;
  // Must come before the view is read: a leftover record still holds its handle's depth up and
  // could get this call refused at the limit.
  close_returned(vm, vm.frames.size());

  std::optional<NdRecurView> view = nd_recur_view(handle);
  if (!view) {
    release_owned_values(args, registry);
    return unexpected(runtime_error_from_pyerr());
  }
  if (!view->code) return call_through_python(handle, args, registry);
  if (view->depth >= kMaxNdHandleDepth) {
    set_nd_depth_exceeded(true);
    release_owned_values(args, registry);
    return unexpected(VMError::runtime_error("maximum ND recursion depth exceeded"));
  }

  PyObject* memo_key = nullptr;
  if (view->memoize && !args.empty()) {
    memo_key = value_to_py(args[0]);
    if (!memo_key) PyErr_Clear();
  }
  if (memo_key) {
    if (PyObject* hit = nd_recur_memo_get(handle, memo_key)) {
      Py_DECREF(memo_key);
      auto v = value_from_py_taking(hit);
      release_owned_values(args, registry);
      if (!v) return unexpected(runtime_error_from_pyerr());
      CallStep step;
      step.result = *v;
      return step;
    }
  }

  // Raised before the frame exists, so each failure from here on lowers it by hand; once the
  // record holds the handle, its destructor does that.
  nd_recur_enter(handle);
  auto self = value_from_py(handle);
  if (!self) {
    nd_recur_leave(handle);
    Py_XDECREF(memo_key);
    release_owned_values(args, registry);
    return unexpected(runtime_error_from_pyerr());
  }
  std::vector<Value> full(args.begin(), args.end());
  // The handle goes last: a call with (7) runs the function with (7, handle). A failed push then
  // releases full, which holds the words of args and this one.
  full.push_back(*self);
  Frame* pushed = vm.frames.push(view->code);
  if (!pushed) {
    nd_recur_leave(handle);
    Py_XDECREF(memo_key);
    release_owned_values(full, registry);
    return unexpected(recursion_limit_error());
  }
  Frame& f = *pushed;
  bind_arguments(f, registry, full, nullptr);
  f.closure = std::move(view->closure);

  auto record = std::make_shared<NDCallRecord>();
  // Depends on the key, not on the view: a first argument that could not be converted leaves the
  // key null, and the call runs without the memo.
  record->memoize = memo_key != nullptr;
  record->memo_key = memo_key;
  record->recur = Py_NewRef(handle);
  record->frame_depth = callee_depth;
  vm.nd_calls.push_back(std::move(record));

  push_call_info(vm, *f.code);
  CallStep step;
  step.entered = true;
  return step;
}

void finish_nd_recur_frame(VM& vm, Value result) {
  close_returned(vm, vm.frames.size());
  // With 3 frames at the call, callee_depth was 4; the returning frame must still be on the stack
  // here for the size to match. Any other depth means that no open record belongs to this frame.
  if (vm.nd_calls.empty() || vm.nd_calls.back()->frame_depth != vm.frames.size()) return;
  // Popped before the store, which can run Python code through the key's hash or comparison. The
  // local keeps key and handle until the function ends.
  std::shared_ptr<NDCallRecord> record = std::move(vm.nd_calls.back());
  vm.nd_calls.pop_back();
  if (!record->memoize) return;
  PyObject* obj = value_to_py(result);
  if (!obj) {
    PyErr_Clear();
    return;
  }
  nd_recur_memo_put(record->recur, record->memo_key, obj);
  Py_DECREF(obj);
}

// Unlike close_returned, this takes the record at the given depth too: of records at 3, 4 and 5, a
// depth of 4 leaves only 3.
void drop_nd_calls_from(VM& vm, std::uint64_t depth) {
  while (!vm.nd_calls.empty() && vm.nd_calls.back()->frame_depth >= depth) vm.nd_calls.pop_back();
}

}  // namespace brisel::kiln::vm
