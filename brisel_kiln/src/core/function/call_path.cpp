#include "brisel_kiln/src/core/function/call_path.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/ref.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/context/context_base.h"
#include "brisel_kiln/src/core/function/function_objects.h"
#include "brisel_kiln/src/core/registry/class_lookup.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/native_tree.h"
#include "brisel_kiln/src/core/registry/py_registry.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/registry/stack_segments.h"
#include "brisel_kiln/src/core/scope/name_objects.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/core/scope/scope.h"
#include "brisel_kiln/src/vm/structs/py_type_checks.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"

namespace brisel::kiln::core::function {
namespace call_path_detail {

thread_local bool called_from_registry = false;

using bind::Ref;
using registry::names;
using registry::Names;

Ref attr(PyObject* obj, PyObject* name) { return Ref(PyObject_GetAttr(obj, name)); }

Ref call1(PyObject* obj, PyObject* method, PyObject* arg) { return Ref(PyObject_CallMethodOneArg(obj, method, arg)); }

Ref call2(PyObject* obj, PyObject* method, PyObject* a, PyObject* b) {
  return Ref(PyObject_CallMethodObjArgs(obj, method, a, b, nullptr));
}

// The classes the trampoline tells results and callees apart by, read from
// their modules once per process (under the interpreter lock) and kept.
struct CallClasses {
  PyObject* tail_call = nullptr;
  PyObject* return_value = nullptr;
  PyObject* lambda = nullptr;
  PyObject* function = nullptr;
};

PyObject* module_attr(const char* module, const char* name) {
  Ref m(PyImport_ImportModule(module));
  if (!m) return nullptr;
  return PyObject_GetAttrString(m.get(), name);
}

const CallClasses* call_classes() {
  static CallClasses classes;
  static bool done = false;
  if (done) return &classes;
  CallClasses c;
  if (!(c.tail_call = module_attr("brisel.nodes", "TailCall"))) return nullptr;
  if (!(c.return_value = module_attr("brisel.nodes", "ReturnValue"))) return nullptr;
  if (!(c.lambda = module_attr("brisel._kiln", "Lambda"))) return nullptr;
  if (!(c.function = module_attr("brisel._kiln", "Function"))) return nullptr;
  classes = c;
  done = true;
  return &classes;
}

// A BriselStruct handed in from Python becomes a copy the body owns alone.
PyObject* detached(PyObject* value) {
  if (!vm::is_struct_object(value)) return Py_NewRef(value);
  vm::StructCopyMemo memo;
  return vm::deep_copy_struct_object(value, memo);
}

bool detach_arguments(Ref& args, Ref& kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
  Ref copied(PyTuple_New(n));
  if (!copied) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = detached(PyTuple_GET_ITEM(args.get(), i));
    if (!v) return false;
    PyTuple_SET_ITEM(copied.get(), i, v);
  }
  args = std::move(copied);
  if (!kwargs) return true;
  Ref out(PyDict_New());
  if (!out) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs.get(), &pos, &key, &value)) {
    Ref v(detached(value));
    if (!v || PyDict_SetItem(out.get(), key, v.get()) < 0) return false;
  }
  kwargs = std::move(out);
  return true;
}

// The context's `_pending_super` as the attribute lookup finds it: 1 with
// a new reference in `out`, 0 when missing, -1 with the error set. Under
// the plain lookup, with no class attribute of that name, it is the
// instance dict's entry, read without the lookup's walk.
int read_pending_super(PyObject* ctx, PyObject** out) {
  PyObject* name = names()->_pending_super;
  PyTypeObject* type = Py_TYPE(ctx);
  static registry::ClassLookupMemo memo;  // the interpreter lock guards it
  if (type->tp_getattro == PyObject_GenericGetAttr && registry::class_lacks(type, name, memo)) {
    if (PyObject* dict = PyObject_GenericGetDict(ctx, nullptr)) {
      const int found = PyDict_CheckExact(dict) ? PyDict_GetItemRef(dict, name, out) : -2;
      Py_DECREF(dict);
      if (found != -2) return found;
    } else {
      PyErr_Clear();
    }
  }
  return PyObject_GetOptionalAttr(ctx, name, out);
}

// The super object a CALL left for this body, taken from the context at
// once so that nothing run before the body (a default argument's call, a
// failing binding) finds or keeps it. An empty reference without an error
// when none is pending.
bool take_pending_super_from(PyObject* ctx, Ref& out) {
  // Unreadable counts as none pending; a missing attribute makes no error.
  PyObject* raw = nullptr;
  const int found = read_pending_super(ctx, &raw);
  if (found <= 0) {
    if (found < 0) PyErr_Clear();
    return true;
  }
  Ref pending(raw);
  if (pending.get() == Py_None) return true;
  if (PyObject_SetAttr(ctx, names()->_pending_super, Py_None) < 0) return false;
  out = std::move(pending);
  return true;
}

bool take_pending_super(PyObject* registry, Ref& out) {
  Ref ctx(registry::registry_context(registry));
  if (!ctx) return false;
  return take_pending_super_from(ctx.get(), out);
}

// Straight into a Scope of exactly that class (whose methods nothing can
// replace), else through its `_set_param`.
bool set_param(PyObject* locals, PyObject* name, PyObject* value) {
  if (Py_IS_TYPE(locals, type_object_Scope())) {
    auto key = name_key_of(name, "name");
    if (!key) return false;
    ScopeDrops drops;  // released after the borrow
    auto scope = bind::borrow_mut<ScopeCore>(locals);
    if (!scope) return false;
    scope->set_param(*key, value, drops);
    return true;
  }
  return static_cast<bool>(call2(locals, names()->_set_param, name, value));
}

// Whether a parameter descriptor's third item is a text (a declared type);
// a descriptor that cannot be read counts as typed, so its check reports.
bool has_text_annotation(PyObject* descriptor) {
  if (PyTuple_CheckExact(descriptor)) {
    return PyTuple_GET_SIZE(descriptor) >= 3 && PyUnicode_Check(PyTuple_GET_ITEM(descriptor, 2));
  }
  if (PyList_CheckExact(descriptor)) {
    return PyList_GET_SIZE(descriptor) >= 3 && PyUnicode_Check(PyList_GET_ITEM(descriptor, 2));
  }
  return PyTuple_Check(descriptor) || PyList_Check(descriptor);
}

// A parameter descriptor the front end writes for a plain name: (name,
// None-or-default, no annotation). Bound from a positional argument it is
// set_param of its name, and it asks for no typed check.
bool plain_descriptor(PyObject* d) {
  return PyTuple_CheckExact(d) && PyTuple_GET_SIZE(d) == 3 && PyUnicode_CheckExact(PyTuple_GET_ITEM(d, 0)) &&
         !PyUnicode_Check(PyTuple_GET_ITEM(d, 2));
}

// Whether `params` binds exactly `n` positional arguments as bind_parameters
// would, one plain name each in order: no variadic (its last descriptor has
// two items), no default needed, no typed check.
bool plain_params(PyObject* params, std::size_t n) {
  if (!PyList_CheckExact(params) || static_cast<std::size_t>(PyList_GET_SIZE(params)) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!plain_descriptor(PyList_GET_ITEM(params, static_cast<Py_ssize_t>(i)))) return false;
  }
  return true;
}

// The binding pass and the typed checks of one body run.
bool bind_parameters(PyObject* registry, PyObject* params, PyObject* args, PyObject* kwargs) {
  const Names& nm = *names();
  const Py_ssize_t n = PyObject_Length(params);
  if (n < 0) return false;
  if (n == 0) return true;
  Ref locals(registry::registry_locals(registry));
  if (!locals) return false;
  // One plain name for each argument, no keywords: the passes below come
  // to setting them in order.
  const Py_ssize_t k = PyTuple_GET_SIZE(args);
  if ((!kwargs || PyDict_GET_SIZE(kwargs) == 0) && plain_params(params, static_cast<std::size_t>(k))) {
    for (Py_ssize_t i = 0; i < k; ++i) {
      if (!set_param(locals.get(), PyTuple_GET_ITEM(PyList_GET_ITEM(params, i), 0), PyTuple_GET_ITEM(args, i))) {
        return false;
      }
    }
    return true;
  }
  if (!bind::expect_list(params, nullptr)) return false;
  vm::VariadicSplit split;
  if (!vm::find_variadic_param(params, split)) return false;
  const Py_ssize_t fixed = split.fixed;
  for (Py_ssize_t i = 0; i < std::min(fixed, k); ++i) {
    Ref name(vm::param_name(PyList_GET_ITEM(params, i)));
    if (!name || !set_param(locals.get(), name.get(), PyTuple_GET_ITEM(args, i))) return false;
  }
  if (split.variadic) {
    Ref rest(PyTuple_GetSlice(args, std::min(fixed, k), k));
    Ref list(rest ? PySequence_List(rest.get()) : nullptr);
    if (!list || !set_param(locals.get(), split.variadic, list.get())) return false;
  }
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind::to_str(key, nullptr) || !set_param(locals.get(), key, value)) return false;
    }
  }
  for (Py_ssize_t i = k; i < fixed; ++i) {
    PyObject* descriptor = PyList_GET_ITEM(params, i);
    Ref name(vm::param_name(descriptor));
    if (!name) return false;
    if (kwargs) {
      int has = PyDict_Contains(kwargs, name.get());
      if (has < 0) PyErr_Clear();
      if (has == 1) continue;
    }
    const std::ptrdiff_t count = vm::param_element_count(descriptor);
    if (count < 0) return false;
    Ref dflt(count < 2 ? nullptr : vm::param_default(descriptor));
    if (!dflt && count >= 2) return false;
    // The front end writes every parameter as (name, default, annotation)
    // with None for "no default": such a parameter is required. Only the
    // short (name, None) form binds None.
    if (count < 2 || (count >= 3 && dflt.get() == Py_None)) {
      PyErr_Format(PyExc_TypeError, "Missing required argument: '%U'", name.get());
      return false;
    }
    Ref value(dflt.get() == Py_None ? Py_NewRef(Py_None) : registry::registry_exec_stmt(registry, dflt.get()));
    if (!value || !set_param(locals.get(), name.get(), value.get())) return false;
  }

  // Typed parameters, checked once everything is bound (the context and
  // its scope read again: a default's evaluation may have replaced them).
  const Py_ssize_t total = PyList_GET_SIZE(params);
  bool typed = false;
  for (Py_ssize_t i = 0; i < total && !typed; ++i) typed = has_text_annotation(PyList_GET_ITEM(params, i));
  if (!typed) return true;
  Ref ctx(registry::registry_context(registry));
  if (!ctx) return false;
  locals = Ref(registry::registry_locals(registry));
  if (!locals) return false;
  for (Py_ssize_t i = 0; i < total; ++i) {
    PyObject* descriptor = PyList_GET_ITEM(params, i);
    if (!(PyTuple_Check(descriptor) || PyList_Check(descriptor))) continue;
    if (PySequence_Size(descriptor) < 3) continue;
    Ref annotation(PySequence_GetItem(descriptor, 2));
    if (!annotation) return false;
    if (!PyUnicode_Check(annotation.get())) continue;
    auto text = bind::to_str(annotation.get(), nullptr);
    if (!text) return false;
    brisel::vm::TypeSpec spec = brisel::vm::parse_type_spec(*text);
    if (spec.is_any()) continue;
    Ref name(vm::param_name(descriptor));
    if (!name) return false;
    Ref value = call1(locals.get(), nm.get, name.get());
    if (!value) return false;
    Ref checked(vm::check_value_against(value.get(), spec, ctx.get()));
    if (!checked) return false;
    if (spec.get_if<brisel::vm::type_desc::Primitive>() && !set_param(locals.get(), name.get(), checked.get())) {
      return false;
    }
  }
  return true;
}

// The frame on top of the context's scope: its closure object, and whether
// the trampoline left it open.
struct Frame {
  Ref closure;
  bool open = true;
};

// What a tail call's executor function runs: its fields as its getters
// give them (None for a cleared closure).
struct Callee {
  Ref closure;
  Ref registry;
  Ref body;
  Ref params;
};

template <typename State>
void take_fields(const State& s, Callee& out) {
  out.closure = Ref(Py_NewRef(s.closure_scope ? s.closure_scope : Py_None));
  out.registry = Ref(Py_NewRef(s.registry ? s.registry : Py_None));
  out.body = Ref(Py_NewRef(s.body ? s.body : Py_None));
  out.params = Ref(Py_NewRef(s.params ? s.params : Py_None));
}

// Read under the state's borrow for a Lambda or Function of exactly that
// class, else through the attributes.
bool read_callee(PyObject* f, Callee& out) {
  if (Py_IS_TYPE(f, type_object_Lambda())) {
    auto l = bind::borrow<LambdaState>(f);
    if (!l) return false;
    take_fields(*l, out);
    return true;
  }
  if (Py_IS_TYPE(f, type_object_Function())) {
    auto fn = bind::borrow<FunctionState>(f);
    if (!fn) return false;
    take_fields(*fn, out);
    return true;
  }
  const Names& nm = *names();
  out.closure = attr(f, nm.closure_scope);
  if (!out.closure) return false;
  out.registry = attr(f, nm.registry);
  if (!out.registry) return false;
  out.body = attr(f, nm.body);
  if (!out.body) return false;
  out.params = attr(f, nm.params);
  return static_cast<bool>(out.params);
}

// Whether `v` is an instance of `cls`, decided without the `__class__` read
// PyObject_IsInstance makes for an object that is not of a subclass: where
// `cls` is a plain class (its metaclass `type`, so no __instancecheck__)
// and `v`'s class takes `__class__` from object's own descriptor (a data
// descriptor, so no instance dict can hide it), that read gives v's type.
// -1 when it cannot be told so.
int plain_instance_check(PyObject* v, PyObject* cls) {
  static PyObject* name = nullptr;  // kept for the process (interned)
  static PyObject* object_class = nullptr;
  PyTypeObject* type = Py_TYPE(v);
  if (reinterpret_cast<PyObject*>(type) == cls) return 1;
  if (!PyType_CheckExact(cls) || type->tp_getattro != PyObject_GenericGetAttr) return -1;
  if (!name && !(name = PyUnicode_InternFromString("__class__"))) {
    PyErr_Clear();
    return -1;
  }
  if (!object_class) object_class = _PyType_Lookup(&PyBaseObject_Type, name);
  if (!object_class || _PyType_Lookup(type, name) != object_class) return -1;
  return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls));
}

// A body's run made before the trampoline was entered: its outcome (owned)
// and whether a `return` gave it.
struct FirstRun {
  bool done = false;
  PyObject* result = nullptr;
  bool returned = false;
};

// `bound`: the caller bound the first run's parameters itself (the direct
// call's own binding of plain positional parameters); `first`: the caller
// ran the first body itself.
PyObject* run_body_trampoline(Ref body, Ref registry, Ref params, Ref args, Ref kwargs, Ref pending_super,
                              Frame& frame, bool bound = false, FirstRun first = {}) {
  Ref first_result(first.result);
  const CallClasses* classes = call_classes();
  if (!classes) return nullptr;
  const Names& nm = *names();

  for (;;) {
    bool returned = false;
    Ref result;
    if (std::exchange(first.done, false)) {
      bound = false;
      result = std::move(first_result);
      returned = first.returned;
    } else {
      if (!std::exchange(bound, false) && !bind_parameters(registry.get(), params.get(), args.get(), kwargs.get())) {
        return nullptr;
      }

      if (pending_super) {
        Ref locals(registry::registry_locals(registry.get()));
        if (!locals) return nullptr;
        Ref done = call2(locals.get(), nm._set, nm.super, pending_super.get());
        if (!done) return nullptr;
        pending_super = Ref();
      }

      result = Ref(registry::registry_run_body(registry.get(), body.get(), returned));
    }
    if (returned) return result.release();
    if (!result) {
      if (!PyErr_ExceptionMatches(classes->return_value)) return nullptr;
      PyObject* exc = PyErr_GetRaisedException();
      PyObject* value = PyObject_GetAttr(exc, nm.value);
      Py_DECREF(exc);
      return value;
    }
    int is_tail = plain_instance_check(result.get(), classes->tail_call);
    if (is_tail < 0) is_tail = PyObject_IsInstance(result.get(), classes->tail_call);
    if (is_tail < 0) return nullptr;
    if (!is_tail) return result.release();

    Ref f = attr(result.get(), nm.func);
    if (!f) return nullptr;
    Ref tail_args = attr(result.get(), nm.args);
    if (!tail_args || !bind::expect_tuple(tail_args.get(), nullptr)) return nullptr;
    Ref tail_kwargs = attr(result.get(), nm.kwargs);
    if (!tail_kwargs) PyErr_Clear();
    if (tail_kwargs && !PyDict_Check(tail_kwargs.get())) tail_kwargs = Ref();
    result = Ref();

    int ours = PyObject_IsInstance(f.get(), classes->lambda);
    if (ours == 0) ours = PyObject_IsInstance(f.get(), classes->function);
    if (ours < 0) return nullptr;
    if (!ours) return PyObject_Call(f.get(), tail_args.get(), tail_kwargs.get());

    Callee callee;
    if (!read_callee(f.get(), callee)) return nullptr;
    Ref closure = std::move(callee.closure);
    if (closure.get() != frame.closure.get()) {
      Ref f_ctx = attr(callee.registry.get(), nm.ctx);
      if (!f_ctx) return nullptr;
      Ref ctx = attr(registry.get(), nm.ctx);
      if (!ctx) return nullptr;
      if (f_ctx.get() != ctx.get()) {
        // Another context's function runs as an ordinary nested call.
        set_called_from_registry();
        return PyObject_Call(f.get(), tail_args.get(), tail_kwargs.get());
      }
      if (!Ref(registry::registry_pop_sync(registry.get(), ctx.get(), frame.closure.get()))) return nullptr;
      frame.open = false;
      if (!Ref(registry::registry_push_capture(registry.get(), ctx.get(), closure.get()))) return nullptr;
      frame.open = true;
      frame.closure = std::move(closure);
    }
    body = std::move(callee.body);
    registry = std::move(callee.registry);
    params = std::move(callee.params);
    args = std::move(tail_args);
    kwargs = std::move(tail_kwargs);
    if (!take_pending_super(registry.get(), pending_super)) return nullptr;
  }
}

// A call's result once `pop` (which gives a new reference or null) has
// closed its frame: the run's own failure stays the one raised, and a pop
// that fails fails the call.
template <typename Pop>
PyObject* result_after_pop(PyObject* result, Pop&& pop) {
  PyObject* failure = result ? nullptr : PyErr_GetRaisedException();
  Ref popped(pop());
  if (!popped) {
    Py_XDECREF(result);
    Py_XDECREF(failure);
    return nullptr;
  }
  if (failure) PyErr_SetRaisedException(failure);
  return result;
}

// The function frame of a direct call, its captured entries and its
// parameters bound under one borrow of the Scope: false with the error
// set, the frame left as the separate steps would leave it.
bool enter_frame(PyObject* locals, PyObject* closure, PyObject* params, PyObject* const* args, std::size_t n) {
  {
    ScopeDrops drops;  // released after the borrow
    auto scope = bind::borrow_mut<ScopeCore>(locals);
    if (scope) {
      if (!scope->push_frame_with_captures(closure, drops)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        auto key = name_key_of(PyTuple_GET_ITEM(PyList_GET_ITEM(params, static_cast<Py_ssize_t>(i)), 0), "name");
        if (!key) return false;
        scope->set_param(*key, args[i], drops);
      }
      return true;
    }
    PyErr_Clear();
  }
  // The Scope is in use: the steps one by one report it as they would.
  if (!Ref(context::push_frame_with_capture(locals, closure))) return false;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(PyList_GET_ITEM(params, static_cast<Py_ssize_t>(i)), 0);
    if (!set_param(locals, name, args[i])) return false;
  }
  return true;
}

// Whether `value`, a body's result, is one of the exact builtin scalars
// most results are, which the trampoline's instance check would find no
// TailCall (a plain class, so the check is the subtype test).
bool plain_result(PyObject* value, PyObject* tail_call) {
  PyTypeObject* t = Py_TYPE(value);
  if (!(t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyUnicode_Type || value == Py_None)) {
    return false;
  }
  return PyType_CheckExact(tail_call) && !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(tail_call));
}

// The fields a call reads, under the shared borrow the call slots hold for
// the whole call.
template <typename State>
PyObject* direct_call(const State& s, const registry::Registry& r, PyObject* const* args, std::size_t n,
                      bool& handled) {
  PyObject* registry = r.self;
  PyObject* ctx = r.ctx;
  PyObject* locals = r.fixed_locals;
  PyObject* closure = s.closure_scope ? s.closure_scope : Py_None;
  if (s.registry != registry || !PyDict_Check(closure) || !plain_params(s.params, n)) return nullptr;
  if (!names() || !call_classes()) return nullptr;
  handled = true;
  // What call_function_object does for a call from the executor, with the
  // frame and the parameters set on the Scope itself.
  called_from_registry = false;
  if (!registry::enter_call()) return nullptr;
  struct CallDepth {
    ~CallDepth() { registry::leave_call(); }
  } depth;
  Ref pending_super;
  if (!take_pending_super_from(ctx, pending_super)) return nullptr;
  if (!enter_frame(locals, closure, s.params, args, n)) return nullptr;
  Frame frame{Ref(Py_NewRef(closure)), true};
  PyObject* result = nullptr;
  // Without a pending `super` the body runs here, and the trampoline is
  // entered only for what it decides: a TailCall, a ReturnValue signal.
  FirstRun first;
  if (!pending_super) {
    first.done = true;
    first.result = registry::run_compiled_body(r, s.body, first.returned);
    if (first.result && (first.returned || plain_result(first.result, call_classes()->tail_call))) {
      result = first.result;
      first.done = false;
    } else if (!first.result && !PyErr_ExceptionMatches(call_classes()->return_value)) {
      first.done = false;
    }
  }
  if (first.done || pending_super) {
    Ref no_args(PyTuple_New(0));
    if (!no_args) {
      Py_XDECREF(first.result);
    } else {
      result = run_body_trampoline(Ref(Py_NewRef(s.body)), Ref(Py_NewRef(registry)), Ref(Py_NewRef(s.params)),
                                   std::move(no_args), Ref(), std::move(pending_super), frame, true, first);
    }
  }
  if (!frame.open) return result;
  return result_after_pop(result, [&] { return context::pop_frame_with_sync(locals, frame.closure.get()); });
}

}  // namespace call_path_detail

using namespace call_path_detail;

PyObject* tail_call_class() {
  const CallClasses* classes = call_classes();
  return classes ? classes->tail_call : nullptr;
}

PyObject* call_function_direct(PyObject* f, const registry::Registry& r, PyObject* const* args, std::size_t n,
                               bool& handled) {
  handled = false;
  // A function under a borrow of its state; one that cannot be borrowed is
  // left to the general road.
  const auto borrowed = [&]<typename State>(State*) -> PyObject* {
    auto s = bind::borrow<State>(f);
    if (!s) {
      PyErr_Clear();
      return nullptr;
    }
    return direct_call(*s, r, args, n, handled);
  };
  if (Py_IS_TYPE(f, type_object_Lambda())) return borrowed(static_cast<LambdaState*>(nullptr));
  if (Py_IS_TYPE(f, type_object_Function())) return borrowed(static_cast<FunctionState*>(nullptr));
  return nullptr;
}

void set_called_from_registry() { called_from_registry = true; }

PyObject* call_function_object(PyObject* body, PyObject* registry, PyObject* params, PyObject* closure_scope,
                               PyObject* args, PyObject* kwargs) {
  const bool from_registry = std::exchange(called_from_registry, false);
  if (!names() || !call_classes()) return nullptr;
  // Each call nests on the native stack: bounded as the VM bounds its
  // frames, with the same catchable RecursionError.
  if (!registry::enter_call()) return nullptr;
  struct CallDepth {
    ~CallDepth() { registry::leave_call(); }
  } depth;
  Ref pending_super;
  if (!take_pending_super(registry, pending_super)) return nullptr;
  Ref call_args(Py_NewRef(args));
  Ref call_kwargs(kwargs ? Py_NewRef(kwargs) : nullptr);
  if (!from_registry && !detach_arguments(call_args, call_kwargs)) return nullptr;

  Ref ctx(registry::registry_context(registry));
  if (!ctx) return nullptr;
  if (!Ref(registry::registry_push_capture(registry, ctx.get(), closure_scope))) return nullptr;
  Frame frame{Ref(Py_NewRef(closure_scope)), true};
  PyObject* result =
      run_body_trampoline(Ref(Py_NewRef(body)), Ref(Py_NewRef(registry)), Ref(Py_NewRef(params)), std::move(call_args),
                          std::move(call_kwargs), std::move(pending_super), frame);
  if (!frame.open) return result;  // a failed closure switch left no frame of ours
  return result_after_pop(result, [&] { return registry::registry_pop_sync(registry, ctx.get(), frame.closure.get()); });
}

}  // namespace brisel::kiln::core::function
