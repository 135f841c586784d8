/*
 * Provides the state objects and the future that ND scheduling passes around. A future starts
 * pending and is moved on by set_running, set_result or set_exception, which share one helper that
 * keeps state, value and exception in step. Two Python lists link futures to what they wait for
 * and to what waits for them, and is_ready reads the first to decide whether a pending future may
 * start. result() answers from the stored outcome or hands the wait to an attached py_future.
 * Objects that get replaced are released only after the borrow of the future has ended, because
 * their release can run Python code.
 */
#include "brisel_kiln/src/nd/future.h"

#include <array>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::nd {
namespace future_detail {

// Indexed by the numeric state code, so order and length have to follow NdStateCode; state_repr,
// future_repr and the result() message all rely on it.
constexpr std::array<const char*, 4> kBareNames = {"PENDING", "RUNNING", "COMPLETED", "FAILED"};

// ---- NDState ------------------------------------------------------------------

struct StateState {
  NdStateCode code;
};

extern const bind::ClassSpec state_spec;
bind::TypeCell state_cell;
// One slot per state code, empty until first use. A filled slot keeps its reference from then on,
// which is why state_object can return a borrowed pointer and why reading a state twice gives the
// same Python object.
std::array<std::atomic<PyObject*>, 4> state_objects{};

// The process's object for `code` (borrowed), made on first use.
PyObject* state_object(NdStateCode code) {
  std::atomic<PyObject*>& slot = state_objects[static_cast<std::size_t>(code)];
  if (PyObject* obj = slot.load(std::memory_order_acquire)) return obj;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_NDState, "NDState");
  if (!tp) return nullptr;
  PyObject* made = bind::new_instance(tp, state_spec, StateState{code});
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // Two threads may both find the slot empty and both make an object. The exchange lets one win;
  // the loser drops its own and returns the winner's, which the failed exchange has written into
  // `expected`.
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

bool is_state(PyObject* obj) {
  // False can also mean that the type object was not available, so a caller that goes on after
  // false has to consider a pending error.
  PyTypeObject* tp = bind::type_object_or_panic(type_object_NDState, "NDState");
  return tp && PyObject_TypeCheck(obj, tp);
}

// Does no type check: `obj` has to be an NDState already, as in the type's own slots or after
// is_state. The code is set when the object is made and not changed here, so no borrow is taken.
NdStateCode code_of(PyObject* obj) { return bind::state_of<StateState>(obj).code; }

PyObject* state_repr(PyObject* self) {
  return PyUnicode_FromFormat("NDState.%s", kBareNames[static_cast<std::size_t>(code_of(self))]);
}

PyObject* state_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(code_of(self))); }

// == and != against another state by code, against anything the
// interpreter takes as an integer by value; NotImplemented otherwise.
PyObject* state_richcompare(PyObject* self, PyObject* other, int op) {
  // States have no order: for "<" and the like Python ends up raising TypeError unless the other
  // operand handles it.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long other_code = 0;
  if (is_state(other)) {
    other_code = static_cast<long long>(code_of(other));
  } else {
    // Tells a failed type lookup inside is_state apart from an object that simply is no state.
    if (PyErr_Occurred()) return nullptr;
    other_code = PyLong_AsLongLong(other);
    // -1 is both a valid value and the error mark, so the pending error decides. A str, a float or
    // an integer too large for long long ends here, and Python then treats the two as unequal
    // unless the other operand says otherwise.
    if (other_code == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other_code == static_cast<long long>(code_of(self));
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The state is a template argument because a class attribute is given as a function without
// parameters; each state thus gets a function of its own.
template <NdStateCode C>
PyObject* state_attr() {
  return Py_XNewRef(state_object(C));
}

const bind::ClassItem state_items[] = {
    bind::class_attr("PENDING", state_attr<NdStateCode::Pending>),
    bind::class_attr("RUNNING", state_attr<NdStateCode::Running>),
    bind::class_attr("COMPLETED", state_attr<NdStateCode::Completed>),
    bind::class_attr("FAILED", state_attr<NdStateCode::Failed>),
    bind::slot(Py_tp_repr, state_repr),
    bind::slot(Py_tp_richcompare, state_richcompare),
    bind::slot(Py_nb_int, state_int),
};

const bind::ClassSpec state_spec = {
    .name = "NDState",
    .module = "brisel._kiln",
    .doc = "NDFuture states.",
    .layout = bind::layout_of<StateState>(),
    .declared_items = state_items,
};

// ---- NDFuture -----------------------------------------------------------------

// An optional owned reference: null stands for absent (read as None).
class Slot {
 public:
  Slot() = default;
  // Takes a borrowed pointer and adds its own reference. None is stored as null, so None and
  // absent cannot be told apart later; both read back as None.
  explicit Slot(PyObject* borrowed) : obj_(borrowed == Py_None ? nullptr : Py_XNewRef(borrowed)) {}
  // Emptying the source leaves one owner when a FutureState is moved into its new instance.
  Slot(Slot&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  // Deleted because assignment would have to release the old object on the spot; replace() hands
  // it to the caller instead.
  Slot& operator=(Slot&&) = delete;
  ~Slot() { bind::release_object(obj_); }
  PyObject* get() const { return obj_; }
  PyObject* read() const { return Py_NewRef(obj_ ? obj_ : Py_None); }
  // Stores `borrowed` (None as absent) and hands back the previous object,
  // owned, for the caller to drop once it holds no borrow.
  PyObject* replace(PyObject* borrowed) {
    return std::exchange(obj_, borrowed == Py_None || !borrowed ? nullptr : Py_NewRef(borrowed));
  }

 private:
  PyObject* obj_ = nullptr;
};

// After add_dependency two futures refer to each other: the waiting one holds its dependency in
// `dependencies`, and that one holds the waiting future in `dependents`. The state says which slot
// counts: `value` when completed, `exception` when failed.
struct FutureState {
  bind::ObjectRef dependencies;
  bind::ObjectRef dependents;
  Slot value;
  Slot exception;
  Slot task;
  Slot py_future;
  NdStateCode state = NdStateCode::Pending;
};

extern const bind::ClassSpec future_spec;
bind::TypeCell future_cell;

const bind::Signature future_new_sig("NDFuture.__new__", "(task=None, dependencies=None)");

PyObject* future_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(future_new_sig, args, kwargs, a)) return nullptr;
  PyObject* deps = a.get(1, Py_None);
  // The given list itself, not a copy: changes through either are one.
  if (deps != Py_None && !bind::expect_list(deps, "dependencies")) return nullptr;
  // Futures passed in here do not get this one added to their `dependents`; add_dependency is the
  // call that records both directions.
  PyObject* dependencies = deps == Py_None ? PyList_New(0) : Py_NewRef(deps);
  if (!dependencies) return nullptr;
  PyObject* dependents = PyList_New(0);
  if (!dependents) {
    // Until ObjectRef::take below, both lists are plain owned pointers and have to be dropped by
    // hand on failure.
    Py_DECREF(dependencies);
    return nullptr;
  }
  // Filled in field order: the two lists, then value, exception, task and py_future. Only the task
  // comes from the caller.
  FutureState state{bind::ObjectRef::take(dependencies), bind::ObjectRef::take(dependents), Slot(), Slot(),
                    Slot(a.get(0, Py_None)), Slot(), NdStateCode::Pending};
  return bind::new_instance(type, future_spec, std::move(state));
}

// The field is a template argument so that one body serves several properties while each still has
// its own plain function pointer for the item table.
template <Slot FutureState::*M>
PyObject* get_slot(PyObject* self) {
  auto s = bind::borrow<FutureState>(self);
  return s ? ((*s).*M).read() : nullptr;
}

template <Slot FutureState::*M>
int set_slot(PyObject* self, PyObject* value) {
  auto s = bind::borrow_mut<FutureState>(self);
  if (!s) return -1;
  // Only the slot changes: assigning `value` on a pending future leaves it pending, and result()
  // does not return that value until the state is completed.
  PyObject* old = ((*s).*M).replace(value);
  s.reset();
  // Dropped after the borrow has ended, because this may be the last reference and a finalizer may
  // use this same future.
  Py_XDECREF(old);
  return 0;
}

template <bind::ObjectRef FutureState::*M>
PyObject* get_list(PyObject* self) {
  auto s = bind::borrow<FutureState>(self);
  // Hands out the live list, not a copy, so Python code that changes it changes what is_ready
  // looks at.
  return s ? ((*s).*M).new_ref() : nullptr;
}

PyObject* get_state(PyObject* self) {
  auto s = bind::borrow<FutureState>(self);
  return s ? Py_XNewRef(state_object(s->state)) : nullptr;
}

PyObject* future_is_ready(PyObject* self, PyObject*) {
  auto s = bind::borrow<FutureState>(self);
  if (!s) return nullptr;
  // A future that is running or finished is not ready, since it must not be started again. A
  // pending one without dependencies is ready at once.
  if (s->state != NdStateCode::Pending) Py_RETURN_FALSE;
  PyObject* deps = s->dependencies.get();
  const Py_ssize_t start = PyList_GET_SIZE(deps);
  // Reading a dependency's `state` can run Python code that changes the list. The current size
  // stops the walk if the list shrinks, and `start` leaves out entries appended meanwhile.
  for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(deps); ++i) {
    PyObject* dep = PyList_GetItemRef(deps, i);
    if (!dep) return nullptr;
    // Read as an attribute, so a dependency need not be an NDFuture, but the attribute has to be
    // an NDState.
    PyObject* state = PyObject_GetAttrString(dep, "state");
    Py_DECREF(dep);
    if (!state) return nullptr;
    if (!is_state(state)) {
      bind::raise_type_mismatch(state, "NDState", nullptr);
      Py_DECREF(state);
      return nullptr;
    }
    const bool completed = code_of(state) == NdStateCode::Completed;
    Py_DECREF(state);
    // Only completed dependencies count. A failed one keeps this future from being ready, just as
    // a pending one does.
    if (!completed) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* future_is_done(PyObject* self, PyObject*) {
  auto s = bind::borrow<FutureState>(self);
  if (!s) return nullptr;
  return PyBool_FromLong(s->state == NdStateCode::Completed || s->state == NdStateCode::Failed);
}

// Raises the stored exception: an instance as it is, a class as a new
// instance of it, anything else as the interpreter's TypeError.
PyObject* raise_stored(PyObject* exc) {
  if (PyExceptionInstance_Check(exc)) {
    // PyErr_SetRaisedException takes over a reference, so it gets a new one and the future keeps
    // its own; result() can raise the same exception again.
    PyErr_SetRaisedException(Py_NewRef(exc));
  } else if (PyExceptionClass_Check(exc)) {
    PyErr_SetNone(exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  return nullptr;
}

const bind::Signature result_sig("NDFuture.result", "(timeout=-1.0)");

PyObject* future_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(result_sig, args, nargs, kwnames, a)) return nullptr;
  // -1.0 stands for no limit and is also what an omitted argument gives.
  double timeout = -1.0;
  if (a[0]) {
    auto t = bind::to_f64(a[0], "timeout");
    if (!t) return nullptr;
    timeout = *t;
  }
  auto s = bind::borrow<FutureState>(self);
  if (!s) return nullptr;
  // A finished future answers at once, without regard to the timeout or an attached py_future.
  switch (s->state) {
    case NdStateCode::Completed: return s->value.read();
    case NdStateCode::Failed:
      if (PyObject* exc = s->exception.get()) return raise_stored(exc);
      // Reached when no exception is stored, for example after set_exception(None), which the slot
      // keeps as absent.
      PyErr_SetString(PyExc_RuntimeError, "NDFuture failed");
      return nullptr;
    default: break;
  }
  PyObject* py_future = s->py_future.get();
  // Waiting is possible only through py_future. Without one, a pending or running future raises at
  // once instead of blocking.
  if (!py_future) {
    return PyErr_Format(PyExc_RuntimeError, "NDFuture not completed (state=%s)",
                        kBareNames[static_cast<std::size_t>(s->state)]);
  }
  // A negative timeout (NaN too) waits without limit.
  if (timeout >= 0.0) {
    PyObject* t = PyFloat_FromDouble(timeout);
    if (!t) return nullptr;
    PyObject* out = PyObject_CallMethod(py_future, "result", "O", t);
    Py_DECREF(t);
    return out;
  }
  return PyObject_CallMethod(py_future, "result", nullptr);
}

// The three setters; each releases what it replaced after its borrow ends.
PyObject* set_state(PyObject* self, NdStateCode code, PyObject* value, PyObject* exc) {
  auto s = bind::borrow_mut<FutureState>(self);
  if (!s) return nullptr;
  PyObject* old_value = nullptr;
  PyObject* old_exc = nullptr;
  // Completing clears an earlier exception and failing clears an earlier value, so at most one
  // outcome is left. Running changes neither slot. The present state is not consulted: set_result
  // on a failed future makes it completed.
  if (code == NdStateCode::Completed) {
    old_value = s->value.replace(value);
    old_exc = s->exception.replace(nullptr);
  } else if (code == NdStateCode::Failed) {
    old_value = s->value.replace(nullptr);
    old_exc = s->exception.replace(exc);
  }
  s->state = code;
  // The new state is fully in place and the borrow ended before the old objects go, so a finalizer
  // that looks at this future sees the finished change.
  s.reset();
  Py_XDECREF(old_value);
  Py_XDECREF(old_exc);
  Py_RETURN_NONE;
}

const bind::Signature set_result_sig("NDFuture.set_result", "(value)");
PyObject* future_set_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_result_sig, args, nargs, kwnames, a)) return nullptr;
  return set_state(self, NdStateCode::Completed, a[0], nullptr);
}

const bind::Signature set_exception_sig("NDFuture.set_exception", "(exc)");
PyObject* future_set_exception(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_exception_sig, args, nargs, kwnames, a)) return nullptr;
  // The type of `exc` is not checked at this point; an object that is no exception shows up as a
  // TypeError when result() raises it.
  return set_state(self, NdStateCode::Failed, nullptr, a[0]);
}

PyObject* future_set_running(PyObject* self, PyObject*) { return set_state(self, NdStateCode::Running, nullptr, nullptr); }

const bind::Signature add_dependency_sig("NDFuture.add_dependency", "(dep)");
PyObject* future_add_dependency(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(add_dependency_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* dep = a[0];
  auto s = bind::borrow<FutureState>(self);
  if (!s) return nullptr;
  PyObject* deps = s->dependencies.get();
  // Compares by identity or ==. A dependency already in the list ends the call, so repeating it
  // adds nothing to either list.
  const int present = PySequence_Contains(deps, dep);
  if (present < 0) return nullptr;
  if (present) Py_RETURN_NONE;
  if (PyList_Append(deps, dep) < 0) return nullptr;
  // Fetched by attribute and required to be a list, so the back link works for another object that
  // offers a `dependents` list.
  PyObject* dependents = PyObject_GetAttrString(dep, "dependents");
  if (!dependents) return nullptr;
  int rc = -1;
  if (bind::expect_list(dependents, nullptr)) rc = PyList_Append(dependents, self);
  Py_DECREF(dependents);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// The repr of a stored object, "?" when its repr raises.
std::string repr_or_mark(PyObject* obj) {
  PyObject* r = PyObject_Repr(obj ? obj : Py_None);
  const char* text = r ? PyUnicode_AsUTF8(r) : nullptr;
  // Copied before `r` is dropped, because `text` points into that string object. A null object was
  // already shown as None.
  std::string out = text ? text : "?";
  if (!text) PyErr_Clear();
  Py_XDECREF(r);
  return out;
}

PyObject* future_repr(PyObject* self) {
  auto s = bind::borrow<FutureState>(self);
  if (!s) return nullptr;
  std::string text;
  // A completed future holding 3 shows as "NDFuture(COMPLETED, value=3)", a pending one as
  // "NDFuture(PENDING)".
  switch (s->state) {
    case NdStateCode::Completed: text = "NDFuture(COMPLETED, value=" + repr_or_mark(s->value.get()) + ")"; break;
    case NdStateCode::Failed: text = "NDFuture(FAILED, exc=" + repr_or_mark(s->exception.get()) + ")"; break;
    default: text = std::string("NDFuture(") + kBareNames[static_cast<std::size_t>(s->state)] + ")"; break;
  }
  return bind::lossy_str(text);
}

// The writable fields refuse deletion in the future's own words (the
// binding layer's accessors would say "property has no deleter").
int future_setattro(PyObject* self, PyObject* name, PyObject* value) {
  // Comes first, so that on a thread that fails the check neither the deletion message nor the
  // generic setter is reached.
  if (!bind::check_thread(self)) return -1;
  // Null means `del`. The three names are the properties that have setters in the item table;
  // deleting another name goes to the generic code and its own error.
  if (!value && PyUnicode_Check(name)) {
    for (const char* field : {"value", "task", "py_future"}) {
      if (PyUnicode_CompareWithASCIIString(name, field) == 0) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
      }
    }
  }
  return PyObject_GenericSetAttr(self, name, value);
}

// `state`, `exception` and the two lists have getters only: state and exception change through the
// set_ methods, the lists through their contents.
const bind::ClassItem future_items[] = {
    bind::method("is_ready", future_is_ready, "Check whether the future can run now."),
    bind::method("is_done", future_is_done, "Check whether the future is finished (COMPLETED or FAILED)."),
    bind::method("result", future_result, result_sig, "Fetch the result (blocks if RUNNING in parallel mode)."),
    bind::method("set_result", future_set_result, set_result_sig, "Set the result and mark as COMPLETED."),
    bind::method("set_exception", future_set_exception, set_exception_sig, "Set the exception and mark as FAILED."),
    bind::method("set_running", future_set_running, "Mark the future as RUNNING."),
    bind::method("add_dependency", future_add_dependency, add_dependency_sig, "Add a dependency."),
    bind::getter("state", get_state, "Current state"),
    bind::getter("value", get_slot<&FutureState::value>, "Computation result (if COMPLETED)"),
    bind::setter("value", set_slot<&FutureState::value>),
    bind::getter("exception", get_slot<&FutureState::exception>, "Raised exception (if FAILED)"),
    bind::getter("task", get_slot<&FutureState::task>, "Task to run (seed + lambda)"),
    bind::setter("task", set_slot<&FutureState::task>),
    bind::getter("py_future", get_slot<&FutureState::py_future>, "concurrent.futures.Future (parallel mode)"),
    bind::setter("py_future", set_slot<&FutureState::py_future>),
    bind::getter("dependencies", get_list<&FutureState::dependencies>, "Get dependencies list."),
    bind::getter("dependents", get_list<&FutureState::dependents>, "Get dependents list."),
    bind::slot(Py_tp_new, future_new),
    bind::slot(Py_tp_repr, future_repr),
    bind::slot(Py_tp_setattro, future_setattro),
};

const bind::ClassSpec future_spec = {
    .name = "NDFuture",
    .module = "brisel._kiln",
    .constructor = &future_new_sig,
    .doc = "Future for ND computations.\n\nTracks state, result/exception, and dependency graph.\n"
           "The dependency lists are Python lists.",
    .thread_bound = "_kiln::nd::future::NDFuture",
    .layout = bind::layout_of<FutureState>(),
    .declared_items = future_items,
};

}  // namespace future_detail

PyTypeObject* type_object_NDState() { return bind::get_type_object(future_detail::state_cell, future_detail::state_spec); }
PyTypeObject* type_object_NDFuture() { return bind::get_type_object(future_detail::future_cell, future_detail::future_spec); }

}  // namespace brisel::kiln::nd
