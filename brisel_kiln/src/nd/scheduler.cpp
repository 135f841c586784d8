/*
 * Runs an ND lambda on a seed, either in the calling thread or in a pool of worker processes that
 * is built when first needed. Local runs go through run_local, which consults the memo, calls the
 * lambda with a recursion handle and stores the result. execute_process prefers the pool and falls
 * back to run_local when the lambda, the seed, the pool or the worker's outcome rules it out. The
 * scheduler's state is reached through short shared or exclusive uses that end before a lambda
 * runs, since the lambda may call back into the same scheduler.
 */
#include "brisel_kiln/src/nd/scheduler.h"

#include <string>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/nd/declaration.h"

namespace brisel::kiln::nd {
namespace scheduler_detail {

// One strong reference, dropped on scope exit.
struct Ref {
  PyObject* p;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  // Leaves null behind, so the destructor drops nothing and the caller owns the reference.
  PyObject* release() { return std::exchange(p, nullptr); }
};

// The process pool: shut down (waiting for its work) when the scheduler
// goes, unless the interpreter is already finalizing.
class Pool {
 public:
  Pool() = default;
  // The source is emptied so that a pool has one owner; otherwise the destructor of a moved-from
  // state would shut down the pool its successor is using.
  Pool(Pool&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Pool& operator=(Pool&&) = delete;
  ~Pool() {
    if (!obj_) return;
    // shutdown is Python code and needs a live interpreter and its lock. Its error is cleared,
    // because a destructor has no caller to report it to.
    if (!Py_IsFinalizing() && PyGILState_Check()) {
      PyObject* r = PyObject_CallMethod(obj_, "shutdown", "O", Py_True);
      if (!r) PyErr_Clear();
      Py_XDECREF(r);
    }
    bind::release_object(obj_);
  }
  PyObject* get() const { return obj_; }
  // Takes over the reference without dropping an earlier one, so the Pool must be empty;
  // ensure_pool tests that first.
  void set(PyObject* owned) { obj_ = owned; }

 private:
  PyObject* obj_ = nullptr;
};

struct SchedulerState {
  std::string mode;
  bind::ObjectRef memo;  // dict: seed -> result
  std::uint64_t n_workers = 0;
  Pool process_pool;
  // Calls of submit_recursive in progress; changed under shared uses only.
  mutable std::uint64_t depth = 0;
  bool memoize_enabled = false;
  // Goes from true to false when building the pool fails and is not set back, so a scheduler tries
  // to build its pool at most until the first failure.
  bool pool_allowed = true;
};

// Declared ahead of its definition because scheduler_new needs the spec, while the spec's item
// table names scheduler_new.
extern const bind::ClassSpec scheduler_spec;
bind::TypeCell scheduler_cell;

// ---- the memo -------------------------------------------------------------------

enum class Probe { Miss, Hit, Unhashable, Error };

// Looks `seed` up in `memo`; a seed that cannot be hashed (TypeError) is
// left out of the memo, any other error of its hash or equality is the
// call's.
Probe probe(PyObject* memo, PyObject* seed, PyObject** hit) {
  // A hash of -1 means an error is set, since Python never gives -1 as a valid hash. Testing it
  // apart from the lookup tells an unhashable seed, which may still run, from a TypeError raised
  // by a key's __eq__, which ends the call.
  if (PyObject_Hash(seed) == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Probe::Error;
    PyErr_Clear();
    return Probe::Unhashable;
  }
  const int found = PyDict_GetItemRef(memo, seed, hit);
  return found < 0 ? Probe::Error : found ? Probe::Hit : Probe::Miss;
}

// The in-process run behind execute_sync ("sequential"), execute_thread
// ("thread"), submit_recursive and the fallbacks of execute_process.
PyObject* run_local(PyObject* self, PyObject* seed, PyObject* fn, const char* tag) {
  // Holds a reference of its own for the whole run. If the lambda calls clear_cache meanwhile, the
  // scheduler gets a new dict, and this run's result goes into the old one, which then dies with
  // this reference. A null `memo.p` means the run is not memoized.
  Ref memo;
  {
    auto s = bind::borrow<SchedulerState>(self);
    if (!s) return nullptr;
    if (s->memoize_enabled) memo.p = s->memo.new_ref();
  }
  if (memo.p) {
    PyObject* hit = nullptr;
    switch (probe(memo.p, seed, &hit)) {
      case Probe::Hit: return hit;
      case Probe::Error: return nullptr;
      // From here on the run behaves as if memoization were off: the lambda is called and nothing
      // is stored.
      case Probe::Unhashable: Py_CLEAR(memo.p); break;
      case Probe::Miss: break;
    }
  }
  // Both tags lead to the same call in the current thread; `tag` is merely passed on to the
  // handle.
  Ref handle(new_nd_recur(self, fn, tag));
  if (!handle.p) return nullptr;
  PyObject* args[] = {seed, handle.p};
  Ref result(PyObject_Vectorcall(fn, args, 2, nullptr));
  Py_CLEAR(handle.p);
  if (!result.p || !memo.p) return result.release();
  {
    auto s = bind::borrow_mut<SchedulerState>(self);
    if (!s) return nullptr;
  }
  // The exclusive use above has already ended, because inserting may run the key's __eq__, which
  // is free to use the scheduler. A failed insert fails the call, unlike in NDParallelRecur, where
  // the result is still returned.
  if (PyDict_SetItem(memo.p, seed, result.p) < 0) return nullptr;
  return result.release();
}

// ---- construction ---------------------------------------------------------------

const bind::Signature new_sig("NDScheduler.__new__", "(n_workers=0, mode=\"sequential\", memoize_enabled=False)");

std::optional<std::uint64_t> cpu_count() {
  Ref os(PyImport_ImportModule("os"));
  if (!os.p) return std::nullopt;
  Ref n(PyObject_CallMethod(os.p, "cpu_count", nullptr));
  if (!n.p) return std::nullopt;
  // os.cpu_count() returns None when the number cannot be determined; 4 workers are assumed then.
  // An empty optional means a Python error is set.
  if (n.p == Py_None) return 4;
  return bind::to_u64(n.p, "n_workers");
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  std::uint64_t workers = 0;
  if (a[0]) {
    auto n = bind::to_u64(a[0], "n_workers");
    if (!n) return nullptr;
    workers = *n;
  }
  std::string mode = "sequential";
  if (a[1]) {
    auto m = bind::to_str(a[1], "mode");
    if (!m) return nullptr;
    mode = std::string(*m);
  }
  bool memoize = false;
  if (a[2]) {
    auto b = bind::to_bool(a[2], "memoize_enabled");
    if (!b) return nullptr;
    memoize = *b;
  }
  // An omitted count and an explicit 0 are treated alike: on a machine where os.cpu_count() gives
  // 8, NDScheduler() and NDScheduler(0) get 8 workers, while NDScheduler(3) never asks.
  if (workers == 0) {
    auto n = cpu_count();
    if (!n) return nullptr;
    workers = *n;
  }
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  SchedulerState state;
  state.mode = std::move(mode);
  // replace hands back the object held before, and that reference has to be dropped here.
  Py_DECREF(state.memo.replace(memo));
  state.n_workers = workers;
  state.memoize_enabled = memoize;
  // No pool is built here, even for mode "process"; the first execute_process that needs one, or
  // set_mode, does it.
  return bind::new_instance(type, scheduler_spec, std::move(state));
}

// ---- the process pool -----------------------------------------------------------

// ProcessPoolExecutor(max_workers=n, mp_context=spawn, initializer=brisel.nd._worker_init).
PyObject* create_process_pool(std::uint64_t n_workers) {
  // Each step runs only if the one before it succeeded, so the first error stays set and a null
  // `cls` stands for a failure anywhere in the chain. Past that test `spawn`, `futures` and `init`
  // are known to be non-null.
  Ref mp(PyImport_ImportModule("multiprocessing"));
  // Spawned workers start a fresh interpreter and do not inherit this process's threads or held
  // locks, as forked ones would. They therefore share no state with the scheduler, and
  // `initializer` runs once in each of them.
  Ref spawn(mp.p ? PyObject_CallMethod(mp.p, "get_context", "s", "spawn") : nullptr);
  Ref futures(spawn.p ? PyImport_ImportModule("concurrent.futures") : nullptr);
  Ref nd_module(futures.p ? PyImport_ImportModule("brisel.nd") : nullptr);
  Ref init(nd_module.p ? PyObject_GetAttrString(nd_module.p, "_worker_init") : nullptr);
  Ref cls(init.p ? PyObject_GetAttrString(futures.p, "ProcessPoolExecutor") : nullptr);
  if (!cls.p) return nullptr;
  Ref kwargs(PyDict_New());
  Ref n(PyLong_FromUnsignedLongLong(n_workers));
  if (!kwargs.p || !n.p || PyDict_SetItemString(kwargs.p, "max_workers", n.p) < 0 ||
      PyDict_SetItemString(kwargs.p, "mp_context", spawn.p) < 0 ||
      PyDict_SetItemString(kwargs.p, "initializer", init.p) < 0) {
    return nullptr;
  }
  // PyObject_Call requires a tuple for the positional arguments, even when there are none.
  Ref empty(PyTuple_New(0));
  return empty.p ? PyObject_Call(cls.p, empty.p, kwargs.p) : nullptr;
}

// Builds the pool if it is absent and allowed; a failure forbids it for
// good and is dropped. False when no pool is there afterwards.
bool ensure_pool(SchedulerState& s) {
  // The caller must hold an exclusive use of the state, as both the pool and `pool_allowed` may
  // change here.
  if (s.process_pool.get()) return true;
  if (!s.pool_allowed) return false;
  PyObject* pool = create_process_pool(s.n_workers);
  if (!pool) {
    PyErr_Clear();
    s.pool_allowed = false;
    return false;
  }
  s.process_pool.set(pool);
  return true;
}

// ---- methods --------------------------------------------------------------------

const bind::Signature execute_sig("NDScheduler.execute_sync", "(seed, nd_lambda)");
const bind::Signature execute_thread_sig("NDScheduler.execute_thread", "(seed, nd_lambda)");
const bind::Signature execute_process_sig("NDScheduler.execute_process", "(seed, nd_lambda)");

PyObject* execute_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(execute_sig, args, nargs, kwnames, a)) return nullptr;
  return run_local(self, a[0], a[1], "sequential");
}

PyObject* execute_thread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(execute_thread_sig, args, nargs, kwnames, a)) return nullptr;
  return run_local(self, a[0], a[1], "thread");
}

// nd_lambda.registry.ctx.has_shadowed_builtin_callable() is True; any
// failure on the way counts as false.
bool shadows_builtin(PyObject* fn) {
  Ref registry(PyObject_GetAttrString(fn, "registry"));
  Ref ctx(registry.p ? PyObject_GetAttrString(registry.p, "ctx") : nullptr);
  Ref r(ctx.p ? PyObject_CallMethod(ctx.p, "has_shadowed_builtin_callable", nullptr) : nullptr);
  if (!r.p) PyErr_Clear();
  // Compares with the True object itself, so another truthy answer such as 1 counts as false, as
  // does the null left by a failure.
  return r.p == Py_True;
}

// Checks what would keep the work out of a worker process, then submits it and waits. The pool
// path neither reads nor fills the memo; the fallbacks do, through run_local. Which fallback is
// taken shows in the tag: "sequential" when there is no pool, "thread" in the other cases.
PyObject* execute_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(execute_process_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* seed = a[0];
  PyObject* fn = a[1];
  if (shadows_builtin(fn)) return run_local(self, seed, fn, "thread");
  {
    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle.p) return nullptr;
    // The pickled bytes are thrown away; this is a trial run so that an unpicklable seed goes to a
    // local run without building or using the pool. `fn` is not tried here.
    Ref dumped(PyObject_CallMethod(pickle.p, "dumps", "O", seed));
    if (!dumped.p) {
      PyErr_Clear();
      return run_local(self, seed, fn, "thread");
    }
  }
  {
    auto s = bind::borrow_mut<SchedulerState>(self);
    if (!s) return nullptr;
    if (!ensure_pool(*s)) {
      // run_local takes uses of its own, so the exclusive one must be given back first.
      s.reset();
      return run_local(self, seed, fn, "sequential");
    }
  }
  Ref nd_module(PyImport_ImportModule("brisel.nd"));
  Ref worker(nd_module.p ? PyObject_GetAttrString(nd_module.p, "_worker_execute_simple") : nullptr);
  if (!worker.p) return nullptr;
  Ref future;
  {
    auto s = bind::borrow<SchedulerState>(self);
    if (!s) return nullptr;
    // With its own reference to the pool, the shared use can end before submit runs Python code.
    Ref pool(Py_NewRef(s->process_pool.get()));
    s.reset();
    future.p = PyObject_CallMethod(pool.p, "submit", "OOO", worker.p, seed, fn);
  }
  if (!future.p) return nullptr;
  // Blocks until the worker is done. A failure to submit was returned to the caller above, but a
  // failed result is dropped and the lambda run again locally, so the caller sees the outcome of
  // that second run. Side effects of `fn` may thus happen twice.
  PyObject* result = PyObject_CallMethod(future.p, "result", nullptr);
  if (result) return result;
  PyErr_Clear();
  return run_local(self, seed, fn, "thread");
}

const bind::Signature submit_sig("NDScheduler.submit_recursive", "(value, nd_lambda, _parent_future=None)");

PyObject* submit_recursive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(submit_sig, args, nargs, kwnames, a)) return nullptr;
  bool thread = false;
  {
    auto s = bind::borrow<SchedulerState>(self);
    if (!s) return nullptr;
    // The test comes before the increment, so a refused call has nothing to give back, and at most
    // kMaxSchedulerDepth calls are in progress. Between the increment and the decrement below
    // there is no early return; a new one would leave the count too high.
    if (s->depth >= kMaxSchedulerDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum ND recursion depth exceeded");
      return nullptr;
    }
    ++s->depth;
    // The mode is read before the run, since the lambda may call set_mode. Just "thread" has a tag
    // of its own: a scheduler in mode "process" runs a submitted call locally as "sequential". The
    // third argument, `_parent_future`, is accepted and not read.
    thread = s->mode == "thread";
  }
  PyObject* out = run_local(self, a[0], a[1], thread ? "thread" : "sequential");
  // The scheduler outlives the call (the caller holds it): its state is
  // there to give the depth back, whatever the run did.
  --bind::state_of<SchedulerState>(self).depth;
  return out;
}

const bind::Signature set_mode_sig("NDScheduler.set_mode", "(mode)");

PyObject* set_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_mode_sig, args, nargs, kwnames, a)) return nullptr;
  auto mode = bind::to_str(a[0], "mode");
  if (!mode) return nullptr;
  auto s = bind::borrow_mut<SchedulerState>(self);
  if (!s) return nullptr;
  // An unknown name is refused before anything is assigned, so the previous mode stays in force.
  if (*mode != "sequential" && *mode != "thread" && *mode != "process") {
    PyObject* text = bind::lossy_str(*mode);
    if (!text) return nullptr;
    PyErr_Format(PyExc_ValueError, "Invalid mode: %U. Use 'sequential', 'thread', or 'process'", text);
    Py_DECREF(text);
    return nullptr;
  }
  s->mode = std::string(*mode);
  // The outcome is ignored: if the pool cannot be built, the mode still becomes "process" and
  // later execute_process calls run locally. Switching to another mode leaves an existing pool
  // running for later use.
  if (s->mode == "process") ensure_pool(*s);
  Py_RETURN_NONE;
}

PyObject* clear_cache(PyObject* self, PyObject*) {
  // Made before the state is touched, so running out of memory leaves the old cache in place.
  // Swapping the dict, not emptying it, also keeps it intact for runs that still hold it.
  PyObject* fresh = PyDict_New();
  if (!fresh) return nullptr;
  auto s = bind::borrow_mut<SchedulerState>(self);
  if (!s) {
    Py_DECREF(fresh);
    return nullptr;
  }
  PyObject* old = s->memo.replace(fresh);
  s.reset();
  Py_DECREF(old);  // the results' finalisers run with no use held
  Py_RETURN_NONE;
}

PyObject* get_n_workers(PyObject* self) {
  auto s = bind::borrow<SchedulerState>(self);
  return s ? PyLong_FromUnsignedLongLong(s->n_workers) : nullptr;
}

PyObject* get_mode(PyObject* self) {
  auto s = bind::borrow<SchedulerState>(self);
  return s ? bind::lossy_str(s->mode) : nullptr;
}

PyObject* get_memoize_enabled(PyObject* self) {
  auto s = bind::borrow<SchedulerState>(self);
  return s ? PyBool_FromLong(s->memoize_enabled) : nullptr;
}

PyObject* scheduler_repr(PyObject* self) {
  auto s = bind::borrow<SchedulerState>(self);
  if (!s) return nullptr;
  std::string text = "NDScheduler(workers=" + std::to_string(s->n_workers) + ", mode='" + s->mode + "'";
  // The number of entries appears when memoization is on, as in NDScheduler(workers=4,
  // mode='thread', cache=2).
  if (s->memoize_enabled) text += ", cache=" + std::to_string(PyDict_GET_SIZE(s->memo.get()));
  return bind::lossy_str(text + ")");
}

const bind::ClassItem scheduler_items[] = {
    bind::method("execute_sync", execute_sync, execute_sig, "Synchronous (sequential) execution."),
    bind::method("execute_thread", execute_thread, execute_thread_sig,
                 "Thread-based execution (with ThreadPoolExecutor)."),
    bind::method("execute_process", execute_process, execute_process_sig,
                 "Process-based execution (with ProcessPoolExecutor)."),
    bind::method("submit_recursive", submit_recursive, submit_sig, "Submit a recursive call."),
    bind::method("set_mode", set_mode, set_mode_sig, "Change the execution mode."),
    bind::method("clear_cache", clear_cache, "Clear the memoization cache."),
    bind::getter("n_workers", get_n_workers, "Worker count for the pools"),
    bind::getter("mode", get_mode, "Execution mode: 'sequential', 'thread', or 'process'"),
    bind::getter("memoize_enabled", get_memoize_enabled, "Memoization enabled flag"),
    bind::slot(Py_tp_new, scheduler_new),
    bind::slot(Py_tp_repr, scheduler_repr),
};

// Sets `thread_bound`, which the two NDParallel specs leave out; accordingly the state here keeps
// its depth in a plain integer and not in an atomic.
const bind::ClassSpec scheduler_spec = {
    .name = "NDScheduler",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Scheduler for ND recursion.\n\nManages execution in sequential, threaded, or process-based modes.",
    .thread_bound = "_kiln::nd::scheduler::NDScheduler",
    .layout = bind::layout_of<SchedulerState>(),
    .declared_items = scheduler_items,
};

}  // namespace scheduler_detail

PyTypeObject* type_object_NDScheduler() {
  return bind::get_type_object(scheduler_detail::scheduler_cell, scheduler_detail::scheduler_spec);
}

}  // namespace brisel::kiln::nd
