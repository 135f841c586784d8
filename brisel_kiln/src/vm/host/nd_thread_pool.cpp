#include "brisel_kiln/src/vm/host/nd_thread_pool.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <latch>
#include <memory>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_for.h>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/nd/parallel_recur.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/host/vm_host.h"

namespace brisel::kiln::vm {
namespace nd_thread_pool_detail {

using Snapshot = std::vector<std::pair<std::string, Value>>;

// What every unit reads; nothing of it changes while the pool runs.
struct Batch {
  PyObject* func;
  const std::vector<PyObject*>& elements;
  const Snapshot& globals;
  ValueContext context;
  bool is_map;
  bool memoize;
};

// The outcome of one element: a result (owned) or an error text.
struct Slot {
  PyObject* result = nullptr;
  std::string error;
};

// A fresh map holding a copy of every snapshot entry.
std::shared_ptr<Globals> copy_globals(const Snapshot& snapshot, StructRegistry* structs) {
  auto g = std::make_shared<Globals>();
  for (const auto& [name, v] : snapshot) {
    value_clone(v);
    auto replaced = g->insert(name, v);
    if (!replaced) release_global_value(v, structs);
    else if (*replaced) release_global_value(**replaced, structs);
  }
  return g;
}

PyObject* call_element(const Batch& b, PyObject* element) {
  if (b.is_map) return core::broadcast::map_over_target(element, b.func);
  PyObject* decl = nd::new_nd_parallel_decl(b.func, b.memoize);
  if (!decl) return nullptr;
  PyObject* args[] = {element, decl};
  PyObject* out = PyObject_Vectorcall(b.func, args, 2, nullptr);
  Py_DECREF(decl);
  return out;
}

// Set on the pool's threads while they run a unit.
thread_local bool on_pool_thread = false;

// One element on whichever thread the pool chose: the thread's own
// globals, value context and ND flag are there again afterwards.
void run_unit(const Batch& b, std::size_t i, Slot& slot) {
  const bool nested = std::exchange(on_pool_thread, true);
  const PyGILState_STATE gil = PyGILState_Ensure();
  const ValueContext previous = enter_value_context(b.context);
  const bool exceeded_before = nd_depth_exceeded();
  std::shared_ptr<Globals> own_globals = take_current_globals();
  std::shared_ptr<Globals> copy = copy_globals(b.globals, b.context.structs);
  set_current_globals(copy);
  slot.result = call_element(b, b.elements[i]);
  if (!slot.result) slot.error = take_python_error_text("RuntimeError: ND element failed");
  set_current_globals(std::move(own_globals));
  copy->drain(b.context.structs);
  copy.reset();
  set_nd_depth_exceeded(exceeded_before);
  enter_value_context(previous);
  PyGILState_Release(gil);
  on_pool_thread = nested;
}

// The pool's arena, no slot kept for the calling thread: units run on pool
// threads only, whose stacks are made large enough for a unit's ND
// recursion (a VM run per level, 300 levels), which a caller's stack need
// not be. Made once, kept for the process.
tbb::task_arena& pool_arena() {
  static tbb::global_control* stacks =
      new tbb::global_control(tbb::global_control::thread_stack_size, std::size_t{64} << 20);
  static tbb::task_arena* arena = new tbb::task_arena(tbb::task_arena::automatic, 0);
  (void)stacks;
  return *arena;
}

void run_all(const Batch& batch, std::vector<Slot>& slots) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) run_unit(batch, i, slots[i]);
                    });
}

// Every unit of `batch`, on the pool; returns when all slots are written. A
// broadcast inside a unit (already on a pool thread) joins the work instead
// of waiting for it, so nested broadcasts cannot block every pool thread.
void run_on_pool(const Batch& batch, std::vector<Slot>& slots) {
  tbb::task_arena& arena = pool_arena();
  if (on_pool_thread) {
    run_all(batch, slots);
    return;
  }
  std::latch done(1);
  arena.enqueue([&] {
    run_all(batch, slots);
    done.count_down();
  });
  done.wait();
}

HostResult<PyObject*> run_batch(VMHost& host, PyObject* func, const std::vector<PyObject*>& elements, bool as_tuple,
                                bool is_map) {
  PyObject* list = nullptr;
  if (!elements.empty()) {
    auto snap = host.globals->snapshot();
    if (!snap) return brisel::unexpected(VMError::runtime_error("globals are in use"));
    const Snapshot globals = std::move(*snap);
    // Entering an empty context reads the thread's own without changing it.
    const ValueContext context = enter_value_context(ValueContext{current_type_methods()});
    Py_INCREF(func);
    const Batch batch{func, elements, globals, context, is_map, host.nd_memoize};
    std::vector<Slot> slots(elements.size());
    // No collection while the units run: it would run on a pool thread and
    // meet objects bound to the thread that made them (a Pipeline, an
    // NDScheduler), which may not be released elsewhere. This thread
    // collects later, as usual.
    const int collecting = PyGC_Disable();
    PyThreadState* saved = PyEval_SaveThread();
    run_on_pool(batch, slots);
    PyEval_RestoreThread(saved);
    if (collecting) PyGC_Enable();
    bind::drain_deferred();
    for (const auto& entry : globals) release_global_value(entry.second, context.structs);
    Py_DECREF(func);

    std::optional<VMError> failure;
    list = PyList_New(0);
    if (!list) failure = runtime_error_from_pyerr();
    for (Slot& s : slots) {
      if (!failure && !s.result) failure = VMError::runtime_error(std::move(s.error));
      if (!failure && PyList_Append(list, s.result) < 0) failure = runtime_error_from_pyerr();
      Py_XDECREF(s.result);
    }
    if (failure) {
      Py_XDECREF(list);
      return brisel::unexpected(std::move(*failure));
    }
  } else {
    list = PyList_New(0);
    if (!list) return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  if (!as_tuple) return list;
  PyObject* tuple = PyList_AsTuple(list);
  Py_DECREF(list);
  if (!tuple) return brisel::unexpected(vm_error_from_pending_pyerr());
  return tuple;
}

}  // namespace nd_thread_pool_detail

HostResult<PyObject*> parallel_nd_map(VMHost& host, PyObject* func, const std::vector<PyObject*>& elements,
                                      bool as_tuple) {
  return nd_thread_pool_detail::run_batch(host, func, elements, as_tuple, true);
}

HostResult<PyObject*> parallel_nd_recursion(VMHost& host, PyObject* func, const std::vector<PyObject*>& elements,
                                            bool as_tuple) {
  return nd_thread_pool_detail::run_batch(host, func, elements, as_tuple, false);
}

}  // namespace brisel::kiln::vm
