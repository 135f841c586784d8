#include "brisel_kiln/src/vm/host/nd_thread_pool.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/nd/parallel_recur.h"
#include "brisel_kiln/src/vm/core/lockless_run.h"
#include "brisel_kiln/src/vm/host/nd_lockless_program.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/host/nd_pool_abi.h"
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
  // Set once the program is interrupted: elements not begun are skipped,
  // running ones stop at their next interrupt poll. A broadcast inside an
  // element shares the flag of the one around it.
  const std::atomic<bool>* stop;
  // A `~>` whose function's code runs without the lock (core/lockless_run.h):
  // its program, and per element the word it is called with (none: the
  // element runs the ordinary way).
  const LocklessProgram* lockless = nullptr;
  const std::vector<std::optional<Value>>* lockless_args = nullptr;
  // Units run in order on the calling thread, the lock held: where an
  // element's KeyboardInterrupt goes (owned), and the flag it sets.
  PyObject** interrupt = nullptr;
  std::atomic<bool>* own_stop = nullptr;
  // Elements that hold the lock all through once they have it
  // (nd_elements_keep_the_lock): the pool threads that need it queue here
  // first, so that one of them at a time waits for it and none asks its
  // holder to hand it over at every switch interval.
  std::mutex* lock_queue = nullptr;
};

// The outcome of one element: a result (owned), the word or the instance
// graph of a run without the lock (made a Python object once the lock is
// back), or an error text.
struct Slot {
  PyObject* result = nullptr;
  std::optional<Value> word;
  std::optional<LocklessGraph> graph;
  std::string error;
};

// The words of the elements a lockless `~>` takes as they are: an element
// that is an exact int (of the Int range), float or bool, or None, gives
// func(element) itself; anything else runs the ordinary way.
std::vector<std::optional<Value>> lockless_arguments(const std::vector<PyObject*>& elements) {
  std::vector<std::optional<Value>> out(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    PyObject* e = elements[i];
    if (!PyLong_CheckExact(e) && !PyFloat_CheckExact(e) && !PyBool_Check(e) && e != Py_None) continue;
    auto v = value_from_py(e);
    if (!v) {
      PyErr_Clear();
      continue;
    }
    if (lockless_argument(*v)) {
      out[i] = *v;
    } else {
      release_owned_value(*v);
    }
  }
  return out;
}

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
  if (b.stop->load(std::memory_order_relaxed)) {
    slot.error = "KeyboardInterrupt";
    return;
  }
  if (b.lockless && (*b.lockless_args)[i]) {
    // Without the lock; where the run leaves what it can do alone, the
    // element runs again the ordinary way (the code has no effect but its
    // result).
    const Value arg = *(*b.lockless_args)[i];
    LocklessOutcome out = run_lockless(*b.lockless, std::span<const Value>(&arg, 1), b.stop);
    if (out.end == LocklessEnd::Result) {
      if (out.graph) slot.graph = std::move(out.graph);
      else slot.word = out.value;
      return;
    }
    if (out.end == LocklessEnd::Stopped) {
      slot.error = "KeyboardInterrupt";
      return;
    }
  }
  const bool nested = b.interrupt ? on_pool_thread : std::exchange(on_pool_thread, true);
  const std::atomic<bool>* outer_stop = set_broadcast_stop_flag(b.stop);
  std::unique_lock<std::mutex> queued;
  if (b.lock_queue) queued = std::unique_lock<std::mutex>(*b.lock_queue);
  const PyGILState_STATE gil = PyGILState_Ensure();
  const ValueContext previous = enter_value_context(b.context);
  const bool exceeded_before = nd_depth_exceeded();
  std::shared_ptr<Globals> own_globals = take_current_globals();
  std::shared_ptr<Globals> copy = copy_globals(b.globals, b.context.structs);
  set_current_globals(copy);
  slot.result = call_element(b, b.elements[i]);
  if (!slot.result && b.stop->load(std::memory_order_relaxed)) {
    // Stopped by the program's interrupt, which the broadcast raises once:
    // this element's own KeyboardInterrupt is dropped without tripping
    // SIGINT again.
    PyErr_Clear();
    slot.error = "KeyboardInterrupt";
  } else if (!slot.result && b.interrupt && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    // Seen by the element itself on the calling thread: the broadcast
    // ends as the interrupt, as the waiting caller's poll ends it.
    Py_XDECREF(*b.interrupt);
    *b.interrupt = PyErr_GetRaisedException();
    b.own_stop->store(true, std::memory_order_relaxed);
    slot.error = "KeyboardInterrupt";
  } else if (!slot.result) {
    slot.error = take_python_error_text("RuntimeError: ND element failed");
  }
  set_current_globals(std::move(own_globals));
  copy->drain(b.context.structs);
  copy.reset();
  set_nd_depth_exceeded(exceeded_before);
  enter_value_context(previous);
  PyGILState_Release(gil);
  if (queued) queued.unlock();
  set_broadcast_stop_flag(outer_stop);
  on_pool_thread = nested;
}

// The waiting caller's poll: Ctrl-C trips SIGINT, whose handler runs only
// on the main thread and only with the interpreter lock, which the caller
// gave up for the units. Every poll takes the lock for a moment and runs
// the pending handlers; a KeyboardInterrupt (or any error a handler
// raises) is kept for the broadcast and stops its elements.
struct Waiting {
  PyThreadState* saved;
  std::atomic<bool>* stop;
  PyObject* interrupt = nullptr;  // owned
};

void poll_signals(void* ctx) noexcept {
  auto& w = *static_cast<Waiting*>(ctx);
  if (w.interrupt) return;
  PyEval_RestoreThread(w.saved);
  if (PyErr_CheckSignals() < 0) {
    w.interrupt = PyErr_GetRaisedException();
    w.stop->store(true, std::memory_order_relaxed);
  }
  w.saved = PyEval_SaveThread();
}

// Whether some element runs without the lock.
bool any_lockless(const Batch& b) {
  if (!b.lockless) return false;
  for (const auto& arg : *b.lockless_args) {
    if (arg) return true;
  }
  return false;
}

// Every unit in order on the calling thread, the lock held, as a
// sequential broadcast runs its elements (each still over its own copy of
// the globals): a batch whose every element holds the lock all through
// (nd_elements_keep_the_lock) gains nothing from the pool's threads, which
// would only queue for the lock and hand it over. A pending signal stops
// the units not begun.
void run_in_order(Batch& batch, std::vector<Slot>& slots, Waiting& waiting) {
  batch.interrupt = &waiting.interrupt;
  batch.own_stop = waiting.stop;
  // The lock is held throughout: nothing to queue for.
  batch.lock_queue = nullptr;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!waiting.interrupt && PyErr_CheckSignals() < 0) {
      waiting.interrupt = PyErr_GetRaisedException();
      waiting.stop->store(true, std::memory_order_relaxed);
    }
    run_unit(batch, i, slots[i]);
  }
}

// A list the runs without the lock read from its snapshot that changed
// while the units ran (an element run the ordinary way, or another thread,
// changed it): every element those runs finished runs again, in order on
// this thread, the lock held, as run_in_order runs them, and reads the
// list as it is now, as an element run after the changes would.
void run_again_if_a_list_changed(const Batch& batch, std::vector<Slot>& slots, Waiting& waiting) {
  bool holds = true;
  for (const LocklessObject& o : batch.lockless->objects) holds = holds && lockless_snapshot_holds(o);
  if (holds) return;
  Batch again = batch;
  again.lockless = nullptr;
  again.lockless_args = nullptr;
  again.lock_queue = nullptr;
  again.interrupt = &waiting.interrupt;
  again.own_stop = waiting.stop;
  for (std::size_t i = 0; i < slots.size() && !waiting.interrupt; ++i) {
    if (!slots[i].word && !slots[i].graph) continue;
    slots[i] = Slot{};
    run_unit(again, i, slots[i]);
  }
}

// The pool's entry point: already in the process when a program links the
// pool library itself (the native tests), otherwise loaded from the file
// next to the image holding this code (an extension module) and kept for
// the process. Null with `why` set when neither is there.
brisel_ndpool_run_fn pool_entry(std::string& why) {
  static brisel_ndpool_run_fn entry = nullptr;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    entry = reinterpret_cast<brisel_ndpool_run_fn>(dlsym(RTLD_DEFAULT, BRISEL_NDPOOL_ENTRY));
    Dl_info info{};
    if (!entry && dladdr(reinterpret_cast<void*>(&pool_entry), &info) != 0 && info.dli_fname) {
      std::string path = info.dli_fname;
      const auto slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + BRISEL_NDPOOL_FILE;
      if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        entry = reinterpret_cast<brisel_ndpool_run_fn>(dlsym(lib, BRISEL_NDPOOL_ENTRY));
      } else if (const char* error = dlerror()) {
        failure = error;
      }
    }
    if (!entry && failure.empty()) failure = "no entry point " BRISEL_NDPOOL_ENTRY;
  }
  if (!entry) why = "the thread pool cannot be loaded: " + failure;
  return entry;
}

// noexcept: a unit is called from the pool library, which has a C++ runtime
// of its own; nothing may unwind across that entry point, so a throw (only
// an allocation failure can occur here) ends the process where it happens.
void run_slot(void* ctx, std::size_t i) noexcept {
  auto& [batch, slots] = *static_cast<std::pair<const Batch*, std::vector<Slot>*>*>(ctx);
  run_unit(*batch, i, (*slots)[i]);
}

// Every unit of `batch`, on the pool; returns when all slots are written. A
// broadcast inside a unit (already on a pool thread) joins the work instead
// of waiting for it, so nested broadcasts cannot block every pool thread.
// Where the pool can make no thread (an address-space limit), the units run
// in order on this thread, as a sequential broadcast would.
void run_on_pool(brisel_ndpool_run_fn run, const Batch& batch, std::vector<Slot>& slots, Waiting& waiting) {
  std::pair<const Batch*, std::vector<Slot>*> ctx{&batch, &slots};
  if (run(slots.size(), &run_slot, &ctx, on_pool_thread ? 1 : 0, &poll_signals, &waiting) == 0) return;
  for (std::size_t i = 0; i < slots.size(); ++i) run_slot(&ctx, i);
}

HostResult<PyObject*> run_batch(VMHost& host, PyObject* func, const std::vector<PyObject*>& elements, bool as_tuple,
                                bool is_map) {
  PyObject* list = nullptr;
  if (!elements.empty()) {
    std::string why;
    const brisel_ndpool_run_fn run = pool_entry(why);
    if (!run) return brisel::unexpected(VMError::runtime_error(std::move(why)));
    auto snap = host.globals->snapshot();
    if (!snap) return brisel::unexpected(VMError::runtime_error("globals are in use"));
    const Snapshot globals = std::move(*snap);
    // Entering an empty context reads the thread's own without changing it.
    const ValueContext context = enter_value_context(ValueContext{current_type_methods()});
    Py_INCREF(func);
    std::atomic<bool> stop{false};
    const std::atomic<bool>* outer = on_pool_thread ? broadcast_stop_flag() : nullptr;
    Batch batch{func, elements, globals, context, is_map, host.nd_memoize, outer ? outer : &stop};
    const std::optional<LocklessProgram> lockless = is_map ? nd_lockless_program(func, globals) : std::nullopt;
    // The type objects stay while results are made of them, past the
    // snapshot's release; the lists, tuples and builtins the runs read
    // stay whatever an element does to the names that held them.
    if (lockless) {
      for (const LocklessType& t : lockless->types) Py_INCREF(t.type_object);
      for (const LocklessObject& o : lockless->objects) Py_INCREF(o.object);
    }
    std::vector<std::optional<Value>> lockless_args;
    if (lockless) {
      lockless_args = lockless_arguments(elements);
      batch.lockless = &*lockless;
      batch.lockless_args = &lockless_args;
    }
    std::vector<Slot> slots(elements.size());
    // No collection while the units run: it would run on a pool thread and
    // meet objects bound to the thread that made them (a Pipeline, an
    // NDScheduler), which may not be released elsewhere. This thread
    // collects later, as usual.
    Waiting waiting{nullptr, &stop};
    // Not for a broadcast inside an element: its units join the pool's work.
    const bool keep_the_lock = !on_pool_thread && nd_elements_keep_the_lock(func, globals, elements);
    std::mutex lock_queue;
    if (keep_the_lock) batch.lock_queue = &lock_queue;
    if (!keep_the_lock || any_lockless(batch)) {
      const int collecting = PyGC_Disable();
      waiting.saved = PyEval_SaveThread();
      run_on_pool(run, batch, slots, waiting);
      PyEval_RestoreThread(waiting.saved);
      if (collecting) PyGC_Enable();
      if (lockless && !waiting.interrupt) run_again_if_a_list_changed(batch, slots, waiting);
    } else {
      run_in_order(batch, slots, waiting);
    }
    bind::drain_deferred();
    for (const auto& entry : globals) release_global_value(entry.second, context.structs);
    Py_DECREF(func);

    std::optional<VMError> failure;
    if (waiting.interrupt) {
      // The broadcast ends as the interrupt: what its elements gave is dropped.
      PyErr_SetRaisedException(waiting.interrupt);
      failure = vm_error_from_pending_pyerr();
    }
    if (!failure) {
      list = PyList_New(0);
      if (!list) failure = runtime_error_from_pyerr();
    }
    for (Slot& s : slots) {
      if (s.word && !failure) {
        s.result = value_to_py(*s.word);
        if (!s.result) failure = runtime_error_from_pyerr();
      }
      if (s.graph && !failure) {
        s.result = lockless_graph_object(*lockless, *s.graph);
        if (!s.result) failure = runtime_error_from_pyerr();
      }
      if (!failure && !s.result) failure = VMError::runtime_error(std::move(s.error));
      if (!failure && PyList_Append(list, s.result) < 0) failure = runtime_error_from_pyerr();
      Py_XDECREF(s.result);
    }
    if (lockless) {
      for (const LocklessType& t : lockless->types) Py_DECREF(t.type_object);
      for (const LocklessObject& o : lockless->objects) Py_DECREF(o.object);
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
