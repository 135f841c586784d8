/*
 * Connects ND lambdas to a scheduler object written against Python's method protocol. A recursion
 * handle keeps a scheduler and a lambda and turns a call with a value into the scheduler's
 * submit_recursive. run_on_context_scheduler gets the context's shared scheduler, creating and
 * storing it when there is none, and starts a lambda on it with the method its mode selects. The
 * mode names are also offered to programs as a frozen namespace. Schedulers are reached by
 * attribute and method name alone, so their concrete type is not checked here.
 */
#include "brisel_kiln/src/nd/declaration.h"

#include <string>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/runtime/frozen_namespace.h"

namespace brisel::kiln::nd {
namespace declaration_detail {

// One strong reference, dropped on scope exit.
struct Ref {
  // Owned, or null. The constructor takes over the reference it is given without adding one, and
  // copying is deleted because two holders would drop the same reference twice.
  PyObject* p;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
};

// ---- NDRecur --------------------------------------------------------------------

struct RecurState {
  // A label for the getter and repr: recur_call does not consult it, and recur_new accepts a
  // string outside the ND mode names.
  std::string mode;
  bind::ObjectRef scheduler;
  bind::ObjectRef lambda_func;
  bind::ObjectRef parent_future;  // None when absent
};

extern const bind::ClassSpec recur_spec;
bind::TypeCell recur_cell;

const bind::Signature recur_new_sig("NDRecur.__new__",
                                    "(scheduler, lambda_func, parent_future=None, mode=\"sequential\")");

PyObject* recur_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(recur_new_sig, args, kwargs, a)) return nullptr;
  std::string mode = "sequential";
  if (a[3]) {
    auto m = bind::to_str(a[3], "mode");
    if (!m) return nullptr;
    mode = std::string(*m);
  }
  return bind::new_instance(type, recur_spec,
                            RecurState{std::move(mode), bind::ObjectRef::of(a[0]), bind::ObjectRef::of(a[1]),
                                       bind::ObjectRef::of(a.get(2, Py_None))});
}

const bind::Signature recur_call_sig("NDRecur.__call__", "(value)");

PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(recur_call_sig, args, kwargs, a)) return nullptr;
  auto s = bind::borrow<RecurState>(self);
  if (!s) return nullptr;
  Ref scheduler(s->scheduler.new_ref());
  Ref fn(s->lambda_func.new_ref());
  Ref parent(s->parent_future.new_ref());
  // The borrow ends before the call, because submit_recursive may run the lambda, which can call
  // this same handle again for the next level. The three references taken above keep the objects
  // alive without it.
  s.reset();
  Ref name(PyUnicode_FromString("submit_recursive"));
  if (!name.p) return nullptr;
  // The scheduler receives submit_recursive(value, lambda, parent), with None as parent when the
  // handle has none.
  return PyObject_CallMethodObjArgs(scheduler.p, name.p, a[0], fn.p, parent.p, nullptr);
}

PyObject* recur_repr(PyObject* self) {
  auto s = bind::borrow<RecurState>(self);
  return s ? bind::lossy_str("NDRecur(mode='" + s->mode + "')") : nullptr;
}

PyObject* recur_get_mode(PyObject* self) {
  auto s = bind::borrow<RecurState>(self);
  return s ? bind::lossy_str(s->mode) : nullptr;
}

const bind::ClassItem recur_items[] = {
    bind::getter("mode", recur_get_mode),
    bind::slot(Py_tp_new, recur_new),
    bind::slot(Py_tp_call, recur_call),
    bind::slot(Py_tp_repr, recur_repr),
};

const bind::ClassSpec recur_spec = {
    .name = "NDRecur",
    .module = "brisel._kiln",
    .constructor = &recur_new_sig,
    .doc = "Callable for ND recursion.\n\nHolds a reference to the scheduler and lambda, enabling recursive calls\n"
           "from within ND lambda bodies.",
    .layout = bind::layout_of<RecurState>(),
    .declared_items = recur_items,
};

// ---- the scheduler road ---------------------------------------------------------

// ctx.<name>, or `fallback` (a new reference) when it cannot be read.
PyObject* setting_or(PyObject* ctx, const char* name, PyObject* fallback) {
  // `fallback` is used up on both paths, either released here or returned, so callers pass a fresh
  // reference and do not drop it themselves.
  PyObject* v = PyObject_GetAttrString(ctx, name);
  if (v) {
    Py_DECREF(fallback);
    return v;
  }
  PyErr_Clear();
  return fallback;
}

// The context's scheduler (new reference), made and stored on first use.
PyObject* context_scheduler(PyObject* ctx) {
  const int has = PyObject_HasAttrStringWithError(ctx, "nd_scheduler");
  // A negative answer means the lookup raised something other than AttributeError. That error is
  // passed on instead of being taken for a missing scheduler.
  if (has < 0) return nullptr;
  if (has) {
    PyObject* s = PyObject_GetAttrString(ctx, "nd_scheduler");
    if (!s || s != Py_None) return s;
    // None counts as not set yet, so a context may declare the attribute in advance.
    Py_DECREF(s);
  }
  Ref workers(setting_or(ctx, "nd_workers", PyLong_FromLong(0)));
  Ref mode(setting_or(ctx, "nd_mode", PyUnicode_FromString("sequential")));
  Ref memoize(setting_or(ctx, "nd_memoize", Py_NewRef(Py_False)));
  // `memoize` needs no test: its fallback is the False object, which always exists.
  if (!workers.p || !mode.p) return nullptr;
  Ref module(PyImport_ImportModule("brisel.nd"));
  Ref cls(module.p ? PyObject_GetAttrString(module.p, "NDScheduler") : nullptr);
  if (!cls.p) return nullptr;
  PyObject* scheduler = PyObject_CallFunctionObjArgs(cls.p, workers.p, mode.p, memoize.p, nullptr);
  if (!scheduler) return nullptr;
  // A scheduler that cannot be stored is dropped and the call fails, since the next call on this
  // context would not find it and would make another.
  if (PyObject_SetAttrString(ctx, "nd_scheduler", scheduler) < 0) {
    Py_DECREF(scheduler);
    return nullptr;
  }
  return scheduler;
}

PyObject* build_nd(PyObject*, PyObject*) { return new_nd_namespace(); }

}  // namespace declaration_detail

PyTypeObject* type_object_NDRecur() {
  return bind::get_type_object(declaration_detail::recur_cell, declaration_detail::recur_spec);
}

PyObject* new_nd_recur(PyObject* scheduler, PyObject* lambda_func, const char* mode) {
  using namespace declaration_detail;
  PyTypeObject* type = type_object_NDRecur();
  if (!type) return nullptr;
  // Handles made here have no parent future, unlike those from the Python constructor, which can
  // name one.
  return bind::new_instance(type, recur_spec,
                            RecurState{mode, bind::ObjectRef::of(scheduler), bind::ObjectRef::of(lambda_func),
                                       bind::ObjectRef::of(Py_None)});
}

PyObject* run_on_context_scheduler(PyObject* func, PyObject* ctx, PyObject* seed) {
  using namespace declaration_detail;
  Ref scheduler(context_scheduler(ctx));
  if (!scheduler.p) return nullptr;
  // The mode comes from the scheduler, not from ctx.nd_mode: a scheduler already set on the
  // context with mode "thread" runs threaded whatever the context says.
  Ref mode_obj(PyObject_GetAttrString(scheduler.p, "mode"));
  if (!mode_obj.p) return nullptr;
  auto mode = bind::to_str(mode_obj.p, "mode");
  if (!mode) return nullptr;
  const char* method = *mode == "process" ? "execute_process" : *mode == "thread" ? "execute_thread" : "execute_sync";
  Ref name(PyUnicode_FromString(method));
  if (!name.p) return nullptr;
  // The seed goes before the function here, the reverse of this function's own parameter order.
  return PyObject_CallMethodObjArgs(scheduler.p, name.p, seed, func, nullptr);
}

PyObject* new_nd_namespace() {
  using declaration_detail::Ref;
  const std::string_view modes[] = {"sequential", "thread", "process"};
  // Owns the three strings while `entries` only borrows them. They are dropped on return, so the
  // namespace has to hold references of its own.
  Ref texts[3];
  std::pair<std::string_view, PyObject*> entries[3];
  for (int i = 0; i < 3; ++i) {
    texts[i].p = PyUnicode_FromStringAndSize(modes[i].data(), static_cast<Py_ssize_t>(modes[i].size()));
    if (!texts[i].p) return nullptr;
    entries[i] = {modes[i], texts[i].p};
  }
  return runtime::new_frozen_namespace("ND", entries);
}

// The text before "--" is the signature line that CPython splits off as `__text_signature__`; the
// rest becomes the docstring.
PyMethodDef build_nd_def = {"build_nd", declaration_detail::build_nd, METH_NOARGS,
                            "build_nd()\n--\n\nThe ND namespace of the ND mode names."};

}  // namespace brisel::kiln::nd
