/*
 * Runs a recursive ND lambda whose levels may be entered from several pool threads. Calling the
 * declaration builds a handle with an empty memo and a depth of zero, then calls the lambda with
 * the seed and that handle. The lambda recurses by calling the handle, which checks the depth,
 * looks in the memo and calls the lambda again with itself as second argument. A refusal at the
 * depth limit travels back up as a RecursionError, and each level it passes marks the thread
 * again.
 */
#include "brisel_kiln/src/nd/parallel_recur.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::nd {
namespace parallel_recur_detail {

inline constexpr std::uint64_t kMaxDepth = 300;

using Ref = bind::DeferredRef;

struct DeclState {
  Ref func;
  bool memoize = false;
};

struct RecurState {
  RecurState(Ref f, Ref m, bool memo) : func(std::move(f)), memo(std::move(m)), memoize(memo) {}
  // std::atomic cannot be moved, so the move is written out and copies the count. decl_call relies
  // on it to hand its temporary state to new_instance, at a point where the count is still 0.
  RecurState(RecurState&& o) noexcept
      : func(std::move(o.func)), memo(std::move(o.memo)), depth(o.depth.load()), memoize(o.memoize) {}
  Ref func;
  Ref memo;  // dict: value -> result
  std::atomic<std::uint64_t> depth{0};
  bool memoize = false;
};

extern const bind::ClassSpec decl_spec;
extern const bind::ClassSpec recur_spec;
bind::TypeCell decl_cell;
bind::TypeCell recur_cell;

// Each level of the recursion is a VM run of its own, which consumes the
// thread's depth-exceeded flag when it turns the refusal into its error;
// setting it again as the error passes each handle makes every level above
// report the refusal itself, not wrapped in one RuntimeError per level.
void keep_depth_flag() {
  // An error must be set on entry. A RecursionError raised by the interpreter itself matches too;
  // other exceptions leave the flag as it is.
  if (PyErr_ExceptionMatches(PyExc_RecursionError)) vm::set_nd_depth_exceeded(true);
}

// ---- NDParallelRecur ------------------------------------------------------------

const bind::Signature recur_call_sig("NDParallelRecur.__call__", "(value)");

// Counts one call in for its lifetime.
struct DepthScope {
  std::atomic<std::uint64_t>& depth;
  ~DepthScope() { depth.fetch_sub(1); }
};

PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(recur_call_sig, args, kwargs, a)) return nullptr;
  PyObject* value = a[0];
  // The state lives as long as `self`, which the caller holds; the fields
  // read here never change after creation, the depth is atomic.
  RecurState& s = bind::state_of<RecurState>(self);
  // fetch_add returns the count before this call: 299 is let in as the 300th call, 300 is refused.
  // The refused call takes back its own increment, because DepthScope is set up after this test.
  if (s.depth.fetch_add(1) >= kMaxDepth) {
    s.depth.fetch_sub(1);
    vm::set_nd_depth_exceeded(true);
    PyErr_SetString(PyExc_RecursionError, "maximum ND recursion depth exceeded");
    return nullptr;
  }
  DepthScope counted{s.depth};
  PyObject* memo = s.memoize ? s.memo.get() : nullptr;
  if (memo && PyObject_Hash(value) == -1) {
    PyErr_Clear();  // an unhashable value runs unmemoized
    memo = nullptr;
  }
  if (memo) {
    PyObject* hit = nullptr;
    // A hit is a new reference and goes straight to the caller. If comparing keys fails, the call
    // does not: the value is computed and its result not stored.
    const int found = PyDict_GetItemRef(memo, value, &hit);
    if (found > 0) return hit;
    if (found < 0) {
      PyErr_Clear();
      memo = nullptr;
    }
  }
  PyObject* call_args[] = {value, self};
  PyObject* out = PyObject_Vectorcall(s.func.get(), call_args, 2, nullptr);
  if (!out) keep_depth_flag();
  // A failed store loses the entry but not the result, which is still returned with the error
  // cleared.
  if (out && memo && PyDict_SetItem(memo, value, out) < 0) PyErr_Clear();
  return out;
}

PyObject* recur_repr(PyObject*) { return PyUnicode_FromString("NDParallelRecur(~~)"); }

const bind::ClassItem recur_items[] = {
    bind::slot(Py_tp_call, recur_call),
    bind::slot(Py_tp_repr, recur_repr),
};

const bind::ClassSpec recur_spec = {
    .name = "NDParallelRecur",
    .module = "brisel._kiln",
    .doc = "Thread-safe counterpart of NDVmRecur for parallel broadcast: the same semantics, a memo guarded by the "
           "interpreter lock and an atomic depth counter, so that pool threads can each hold a reference.",
    .layout = bind::layout_of<RecurState>(),
    .declared_items = recur_items,
};

// ---- NDParallelDecl -------------------------------------------------------------

const bind::Signature decl_call_sig("NDParallelDecl.__call__", "(seed)");

PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(decl_call_sig, args, kwargs, a)) return nullptr;
  DeclState& d = bind::state_of<DeclState>(self);
  PyTypeObject* type = type_object_NDParallelRecur();
  // A null `type` makes `memo` null as well, so one test covers both failures. The dict is new for
  // each call, so two calls with the same seed share no results.
  PyObject* memo = type ? PyDict_New() : nullptr;
  if (!memo) return nullptr;
  PyObject* handle =
      bind::new_instance(type, recur_spec, RecurState(Ref(Py_NewRef(d.func.get())), Ref(memo), d.memoize));
  if (!handle) return nullptr;
  // The seed goes straight to the lambda, not through the handle, so it is neither counted nor
  // memoized: with seed 5 and a lambda that calls its handle with 4, the first counted call is the
  // one for 4.
  PyObject* call_args[] = {a[0], handle};
  PyObject* out = PyObject_Vectorcall(d.func.get(), call_args, 2, nullptr);
  if (!out) keep_depth_flag();
  Py_DECREF(handle);
  return out;
}

PyObject* decl_repr(PyObject*) { return PyUnicode_FromString("NDParallelDecl(~~)"); }

const bind::ClassItem decl_items[] = {
    bind::slot(Py_tp_call, decl_call),
    bind::slot(Py_tp_repr, decl_repr),
};

const bind::ClassSpec decl_spec = {
    .name = "NDParallelDecl",
    .module = "brisel._kiln",
    .doc = "Thread-safe counterpart of NDVmDecl for parallel broadcast: each call starts a recursion of its own "
           "through an NDParallelRecur.",
    .layout = bind::layout_of<DeclState>(),
    .declared_items = decl_items,
};

}  // namespace parallel_recur_detail

PyTypeObject* type_object_NDParallelDecl() {
  return bind::get_type_object(parallel_recur_detail::decl_cell, parallel_recur_detail::decl_spec);
}

PyTypeObject* type_object_NDParallelRecur() {
  return bind::get_type_object(parallel_recur_detail::recur_cell, parallel_recur_detail::recur_spec);
}

PyObject* new_nd_parallel_decl(PyObject* func, bool memoize) {
  using namespace parallel_recur_detail;
  PyTypeObject* type = type_object_NDParallelDecl();
  // `func` has not gained a reference yet at this point, so a failure leaves nothing to undo.
  if (!type) return nullptr;
  return bind::new_instance(type, decl_spec, DeclState{Ref(Py_NewRef(func)), memoize});
}

}  // namespace brisel::kiln::nd
