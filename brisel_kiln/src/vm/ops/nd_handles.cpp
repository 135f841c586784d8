/*
 * Implements the callable Python objects behind ND recursion. Calling a declaration makes a fresh
 * handle and runs the function with the seed and that handle, except that a context-bound
 * declaration hands functions other than a VMFunction to the scheduler. The function recurs by
 * calling the handle, which checks its depth, consults its memo, runs the function again and
 * stores the result. The VM's inline calls use the same enter, leave and memo functions, so calls
 * from bytecode and from Python share one depth count and one memo.
 */
#include "brisel_kiln/src/vm/ops/nd_handles.h"

#include <string>
#include <thread>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/nd/declaration.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace nd_handles_detail {

// A handle's reference to its function (or context, or memo), dropped
// through release_nested: a declaration of a declaration of ... (`d = ~~(d)`
// in a loop) is a chain, and dropping its head must not recurse once per link.
struct Ref {
  PyObject* obj = nullptr;
  explicit Ref(PyObject* owned) : obj(owned) {}
  // Empties the source, so a state moved into its Python object drops each reference once, from
  // its final place.
  Ref(Ref&& o) noexcept : obj(std::exchange(o.obj, nullptr)) {}
  Ref& operator=(Ref&&) = delete;
  ~Ref() { bind::release_nested(obj); }
  PyObject* get() const { return obj; }
};

struct DeclState {
  Ref func;
  bool memoize = true;
};

struct ContextDeclState {
  Ref func;
  Ref context;
};

// What one handle carries through a recursion. code and closure are set only for a VMFunction; a
// null code is what sends call_nd_recur through Python instead of a frame.
struct RecurState {
  Ref func;
  Ref memo;  // dict; null when not memoizing
  SharedCode code;
  SharedScope closure;
  // Calls in progress through this handle, whether they run as VM frames or through recur_call. It
  // is a plain integer, touched only on the owner thread.
  std::uint64_t depth = 0;
};

extern const bind::ClassSpec decl_spec;
extern const bind::ClassSpec context_decl_spec;
extern const bind::ClassSpec recur_spec;
bind::TypeCell decl_cell;
bind::TypeCell context_decl_cell;
bind::TypeCell recur_cell;

// A fresh handle for `func`, and func(seed, handle): the declaration's own
// call of the lambda is not one of the handle's, so it counts for neither
// the depth nor the memo. The thread's depth-exceeded mark goes once it
// returns, whatever it gave.
PyObject* run_declared(PyObject* func, bool memoize, PyObject* seed) {
  // Made anew for each seed, so neither depth nor memo carries over: calling a declaration twice
  // with 5 computes the result twice.
  PyObject* recur = new_nd_vm_recur(func, memoize);
  if (!recur) return nullptr;
  PyObject* out = PyObject_CallFunctionObjArgs(func, seed, recur, nullptr);
  set_nd_depth_exceeded(false);
  Py_DECREF(recur);
  return out;
}

// ---- NDVmDecl ----------------------------------------------------------------

const bind::Signature decl_call_sig("NDVmDecl.__call__", "(seed)");

PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(decl_call_sig, args, kwargs, a)) return nullptr;
  auto s = bind::borrow<DeclState>(self);
  if (!s) return nullptr;
  // Takes its own reference and copies the flag before the borrow ends, because the function can
  // run arbitrary code, including another call of this declaration.
  PyObject* func = Py_NewRef(s->func.get());
  const bool memoize = s->memoize;
  s.reset();
  PyObject* out = run_declared(func, memoize, a[0]);
  Py_DECREF(func);
  return out;
}

PyObject* decl_repr(PyObject* self) {
  auto s = bind::borrow<DeclState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromString("NDVmDecl(~~)");
}

const bind::ClassItem decl_items[] = {
    bind::slot(Py_tp_call, decl_call),
    bind::slot(Py_tp_repr, decl_repr),
};

const bind::ClassSpec decl_spec = {
    .name = "NDVmDecl",
    .module = "brisel._kiln",
    .doc = "Standalone ND declaration wrapper.\n\n"
           "Created by the VM when encountering `f = ~~lambda` in standalone mode\n"
           "(no context available for NDDeclaration). Calling `f(seed)` invokes\n"
           "`lambda(seed, recur)` via an NDVmRecur handle.",
    .layout = bind::layout_of<DeclState>(),
    .declared_items = decl_items,
};

// ---- NDDeclaration -----------------------------------------------------------

// A VMFunction recurs through its own handle, always memoized; any other
// lambda goes to the context's scheduler.
const bind::Signature context_decl_call_sig("NDDeclaration.__call__", "(seed)");

PyObject* context_decl_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(context_decl_call_sig, args, kwargs, a)) return nullptr;
  auto s = bind::borrow<ContextDeclState>(self);
  if (!s) return nullptr;
  // Both references are held across the call, since the borrow that kept the state in place ends
  // before either branch runs.
  PyObject* func = Py_NewRef(s->func.get());
  PyObject* context = Py_NewRef(s->context.get());
  s.reset();
  PyObject* out = nullptr;
  if (is_vmfunction_instance(func)) {
    out = run_declared(func, true, a[0]);
  } else {
    out = nd::run_on_context_scheduler(func, context, a[0]);
  }
  Py_DECREF(context);
  Py_DECREF(func);
  return out;
}

PyObject* context_decl_repr(PyObject* self) {
  auto s = bind::borrow<ContextDeclState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromString("NDDeclaration(~~)");
}

const bind::ClassItem context_decl_items[] = {
    bind::slot(Py_tp_call, context_decl_call),
    bind::slot(Py_tp_repr, context_decl_repr),
};

const bind::ClassSpec context_decl_spec = {
    .name = "NDDeclaration",
    .module = "brisel._kiln",
    .doc = "Wrapper for ND declaration form: `f = ~~(n, recur) => { body }`.\n\n"
           "Stores the ND lambda and the execution context. When called with `f(seed)`,\n"
           "creates an NDScheduler and dispatches the recursion.",
    .layout = bind::layout_of<ContextDeclState>(),
    .declared_items = context_decl_items,
};

// ---- NDVmRecur ---------------------------------------------------------------

bool on_owner_thread(PyObject* handle) { return bind::core_of(handle).owner == std::this_thread::get_id(); }

// The handle's state on its own thread, outside any borrow: the bookkeeping
// below runs between Python calls that may hold a shared borrow of it.
RecurState* owned_state(PyObject* handle) {
  // The type test comes before core_of and state_of, which treat the object as a handle. Callers
  // take null as nothing to do, so a call from another thread changes neither depth nor memo.
  if (!handle || !is_nd_vm_recur(handle) || !on_owner_thread(handle) || !bind::core_of(handle).live) return nullptr;
  return &bind::state_of<RecurState>(handle);
}

const bind::Signature recur_call_sig("NDVmRecur.__call__", "(value)");

// The path for calls made from Python. It mirrors call_nd_recur: depth first, then memo, then the
// function between enter and leave, so both paths refuse and answer the same calls.
PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(recur_call_sig, args, kwargs, a)) return nullptr;
  auto s = bind::borrow<RecurState>(self);
  if (!s) return nullptr;
  // Tested before the memo, so at the limit even a remembered value is refused. A call that finds
  // 299 runs and makes it 300; the next nested one fails.
  if (s->depth >= kMaxNdHandleDepth) {
    set_nd_depth_exceeded(true);
    PyErr_SetString(PyExc_RecursionError, "maximum ND recursion depth exceeded");
    return nullptr;
  }
  PyObject* func = Py_NewRef(s->func.get());
  // The borrow ends before the memo look-up and the call, as both can run Python code that comes
  // back to this handle.
  s.reset();
  PyObject* value = a[0];
  if (PyObject* hit = nd_recur_memo_get(self, value)) {
    Py_DECREF(func);
    return hit;
  }
  // Leave follows at once whatever the call gave, so an exception does not leave the depth raised.
  nd_recur_enter(self);
  PyObject* out = PyObject_CallFunctionObjArgs(func, value, self, nullptr);
  nd_recur_leave(self);
  Py_DECREF(func);
  // Only successes are stored; a value whose call raised is computed again the next time.
  if (out) nd_recur_memo_put(self, value, out);
  return out;
}

PyObject* recur_repr(PyObject* self) {
  auto s = bind::borrow<RecurState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromString("NDVmRecur(~~)");
}

const bind::ClassItem recur_items[] = {
    bind::slot(Py_tp_call, recur_call),
    bind::slot(Py_tp_repr, recur_repr),
};

// Of the three specs, only this one sets thread_bound. owned_state repeats the thread test because
// it reaches the state without a borrow.
const bind::ClassSpec recur_spec = {
    .name = "NDVmRecur",
    .module = "brisel._kiln",
    .doc = "Recur handle for standalone ND recursion.\n\n"
           "Passed as second arg to ND lambdas. Calling `recur(value)` re-invokes\n"
           "the lambda with `(value, self)`. Includes memoization cache and depth guard.",
    .thread_bound = "_kiln::vm::nd_handles::NDVmRecur",
    .layout = bind::layout_of<RecurState>(),
    .declared_items = recur_items,
};

}  // namespace nd_handles_detail

PyTypeObject* type_object_NDVmDecl() { return bind::get_type_object(nd_handles_detail::decl_cell, nd_handles_detail::decl_spec); }
PyTypeObject* type_object_NDDeclaration() { return bind::get_type_object(nd_handles_detail::context_decl_cell, nd_handles_detail::context_decl_spec); }
PyTypeObject* type_object_NDVmRecur() { return bind::get_type_object(nd_handles_detail::recur_cell, nd_handles_detail::recur_spec); }

PyObject* new_nd_vm_decl(PyObject* func, bool memoize) {
  PyTypeObject* type = type_object_NDVmDecl();
  if (!type) return nullptr;
  // The Ref takes over the new reference made here, so the caller's borrowed one is untouched.
  return bind::new_instance(type, nd_handles_detail::decl_spec, nd_handles_detail::DeclState{nd_handles_detail::Ref(Py_XNewRef(func)), memoize});
}

PyObject* new_nd_declaration(PyObject* func, PyObject* context) {
  PyTypeObject* type = type_object_NDDeclaration();
  if (!type) return nullptr;
  return bind::new_instance(type, nd_handles_detail::context_decl_spec, nd_handles_detail::ContextDeclState{nd_handles_detail::Ref(Py_XNewRef(func)), nd_handles_detail::Ref(Py_XNewRef(context))});
}

PyObject* new_nd_vm_recur(PyObject* func, bool memoize) {
  PyTypeObject* type = type_object_NDVmRecur();
  if (!type) return nullptr;
  // Stays empty for a function that is not a VMFunction, and the handle is then made with a null
  // code.
  VmFunctionTarget target;
  if (is_vmfunction_instance(func)) {
    target = vmfunction_target(func);
    if (!target.code) return nullptr;
  }
  PyObject* memo = nullptr;
  if (memoize) {
    memo = PyDict_New();
    if (!memo) return nullptr;
  }
  // The state takes a second reference to the dict and the local one is dropped next: the count
  // goes 1, 2, 1. Without memoizing, memo is null and both steps do nothing.
  nd_handles_detail::RecurState state{nd_handles_detail::Ref(Py_XNewRef(func)), nd_handles_detail::Ref(Py_XNewRef(memo)), std::move(target.code), std::move(target.closure), 0};
  Py_XDECREF(memo);
  return bind::new_instance(type, nd_handles_detail::recur_spec, std::move(state));
}

bool is_nd_vm_recur(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_NDVmRecur, "NDVmRecur");
  return type && PyObject_TypeCheck(obj, type);
}

std::optional<NdRecurView> nd_recur_view(PyObject* handle) {
  auto s = bind::borrow<nd_handles_detail::RecurState>(handle);
  if (!s) return std::nullopt;
  // Copies the shared pointers, so code and closure outlive the borrow. The depth is a snapshot
  // that a later enter does not change, and memoize simply says whether a dict exists.
  return NdRecurView{s->code, s->closure, s->depth, s->memo.get() != nullptr};
}

// Does not check the limit: both callers compare the depth with kMaxNdHandleDepth first.
void nd_recur_enter(PyObject* handle) {
  if (nd_handles_detail::RecurState* s = nd_handles_detail::owned_state(handle)) ++s->depth;
}

void nd_recur_leave(PyObject* handle) {
  // The depth is unsigned: lowering 0 would wrap to the largest value, and the handle would refuse
  // its next calls as too deep.
  if (nd_handles_detail::RecurState* s = nd_handles_detail::owned_state(handle); s && s->depth > 0) --s->depth;
}

PyObject* nd_recur_memo_get(PyObject* handle, PyObject* key) {
  nd_handles_detail::RecurState* s = nd_handles_detail::owned_state(handle);
  if (!s || !s->memo.get()) return nullptr;
  // Holds the dict itself, because hashing or comparing the key can run Python code that releases
  // the handle. Equal keys share an entry, as 1 and 1.0 do.
  PyObject* memo = Py_NewRef(s->memo.get());
  PyObject* hit = nullptr;
  // A negative return means that hashing or comparing raised; hit is then null, so the caller sees
  // a plain miss and runs the call.
  if (PyDict_GetItemRef(memo, key, &hit) < 0) PyErr_Clear();
  Py_DECREF(memo);
  return hit;
}

void nd_recur_memo_put(PyObject* handle, PyObject* key, PyObject* result) {
  nd_handles_detail::RecurState* s = nd_handles_detail::owned_state(handle);
  if (!s || !s->memo.get()) return;
  PyObject* memo = Py_NewRef(s->memo.get());
  // The dict takes its own references to key and result and replaces an entry already there. An
  // unhashable key, such as a list, fails here, and the call's result still stands.
  if (PyDict_SetItem(memo, key, result) < 0) PyErr_Clear();
  Py_DECREF(memo);
}

}  // namespace brisel::kiln::vm
