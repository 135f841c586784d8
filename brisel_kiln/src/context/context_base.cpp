/*
 * Implements the Python class ContextBase, which holds the state of one execution: globals, a
 * Scope of frames, settings and optional helper objects. Python reaches the fields through
 * properties and the frames through methods; native callers use the free functions, some of which
 * take the Scope directly. A call borrows the context first and then, where frames are involved,
 * the Scope, which has a borrow of its own. Pushing and popping frames therefore needs only a
 * shared borrow of the context, while setting a property needs an exclusive one. Objects that are
 * replaced or dropped are released after the borrow ends, since their finalisers may come back
 * here.
 */
#include "brisel_kiln/src/context/context_base.h"

#include <cstdint>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/core/scope/scope.h"

namespace brisel::kiln::context {
namespace context_detail {

using core::ScopeCore;
using core::ScopeDrops;

using Ref = bind::DeferredRef;

// The fields in their declaration order, which is also the order of the
// properties and of the collector's visits (the optional ones last).
struct ContextState {
  // In the fields that may be unset, null means unset, and Python sees it as None.
  Ref globals;
  Ref locals;  // the Scope, made with the context and never replaced
  Ref result;
  Ref pure_functions;
  bool tco_enabled = true;
  bool jit_enabled = false;
  bool jit_all = false;
  Ref jit_executor;
  Ref jit_matcher;
  Ref jit_codegen;
  Ref nd_scheduler;
  std::int32_t nd_workers = 0;
  std::string nd_mode = "sequential";
  Ref sourcemap;
  Ref call_stack;
  Ref logger;
  Ref memoization;
  Ref module_policy;
  Ref extensions;
  Ref registry;

  // Visits every Ref of the struct. A new Ref field must be added to this list, or the collector
  // cannot see cycles that run through it. Py_VISIT skips null and returns early when the visitor
  // gives a nonzero result.
  int traverse(visitproc visit, void* arg) const {
    for (const Ref* r : {&globals, &locals, &pure_functions, &call_stack, &logger, &memoization, &extensions,
                         &result, &jit_executor, &jit_matcher, &jit_codegen, &nd_scheduler, &sourcemap,
                         &module_policy, &registry}) {
      Py_VISIT(r->obj);
    }
    return 0;
  }

  // Breaks cycles by letting go of what the listed fields hold. globals and extensions receive new
  // empty dicts instead of null, so the rule that they hold a dict survives the clearing.
  void clear() {
    for (Ref* r : {&globals, &extensions}) {
      PyObject* fresh = PyDict_New();
      if (!fresh) {
        // The clearing has no caller to report to, so the error is dropped and the field keeps its
        // old dict.
        PyErr_Clear();
        continue;
      }
      // The new value is in place before the old one is released, because the release can run
      // Python code that looks at this field again.
      Py_XDECREF(r->replace(fresh));
    }
    for (Ref* r : {&result, &jit_executor, &jit_matcher, &jit_codegen, &nd_scheduler, &sourcemap, &module_policy,
                   &registry}) {
      Py_XDECREF(r->replace(nullptr));
    }
  }
};

// Declared ahead because context_new needs the spec, while the spec's item table needs
// context_new. The extern also gives the const object external linkage, so that this declaration
// and the later definition agree.
extern const bind::ClassSpec context_spec;
bind::TypeCell context_cell;

const bind::Signature new_sig("ContextBase.__new__", "(*_args, **_kwargs)");

// Takes any arguments and uses none of them, so a Python subclass can give its __init__ parameters
// of its own. The state is filled completely before the instance is made, so no half-built context
// is ever visible to Python.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  ContextState s;
  if (!(s.globals.obj = PyDict_New())) return nullptr;
  if (!(s.locals.obj = core::new_scope())) return nullptr;
  if (!(s.pure_functions.obj = PySet_New(nullptr))) return nullptr;
  if (!(s.call_stack.obj = PyList_New(0))) return nullptr;
  // logger and memoization start as the None object, not as null, which matches their setters:
  // those store None like any other value.
  s.logger.obj = Py_NewRef(Py_None);
  s.memoization.obj = Py_NewRef(Py_None);
  if (!(s.extensions.obj = PyDict_New())) return nullptr;
  return bind::new_instance(type, context_spec, std::move(s));
}

// ---- properties -------------------------------------------------------------

enum class Check : std::uint8_t { Any, Dict, Set, List };

template <Ref ContextState::*F>
PyObject* get_object(PyObject* self) {
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  PyObject* v = ((*c).*F).obj;
  // The new reference is taken while the borrow is still held, so a setter cannot replace the
  // value in between.
  return Py_NewRef(v ? v : Py_None);
}

// Stores `value` itself; with `optional`, None leaves the field unset.
template <Ref ContextState::*F, Check C, bool Optional>
int set_object(PyObject* self, PyObject* value, const void* closure) {
  // The closure carries the property's name, which the type checks receive for their messages.
  const char* name = static_cast<const char*>(closure);
  // The type is checked before the exclusive borrow, so a refused value leaves the field as it
  // was.
  switch (C) {
    case Check::Any: break;
    case Check::Dict:
      if (!bind::expect_dict(value, name)) return -1;
      break;
    case Check::Set:
      if (!bind::expect_type(value, &PySet_Type, "PySet", name)) return -1;
      break;
    case Check::List:
      if (!bind::expect_list(value, name)) return -1;
      break;
  }
  auto c = bind::borrow_mut<ContextState>(self);
  if (!c) return -1;
  // For result, assigning None stores null and reading it gives None again, so Python sees no
  // difference. For logger, None itself is stored.
  PyObject* stored = Optional && value == Py_None ? nullptr : Py_NewRef(value);
  PyObject* old = ((*c).*F).replace(stored);
  c.reset();  // the old value's finaliser may use this context
  Py_XDECREF(old);
  return 0;
}

template <bool ContextState::*F>
PyObject* get_flag(PyObject* self) {
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  return PyBool_FromLong((*c).*F);
}

template <bool ContextState::*F>
int set_flag(PyObject* self, PyObject* value, const void* closure) {
  // Converted before the borrow is taken; a value that cannot be converted leaves the flag
  // unchanged.
  auto v = bind::to_bool(value, static_cast<const char*>(closure));
  if (!v) return -1;
  auto c = bind::borrow_mut<ContextState>(self);
  if (!c) return -1;
  (*c).*F = *v;
  return 0;
}

PyObject* get_nd_workers(PyObject* self) {
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  return PyLong_FromLong(c->nd_workers);
}

int set_nd_workers(PyObject* self, PyObject* value) {
  // The field is 32 bits wide, so the conversion has to succeed for that width before anything is
  // written.
  auto v = bind::to_i32(value, "nd_workers");
  if (!v) return -1;
  auto c = bind::borrow_mut<ContextState>(self);
  if (!c) return -1;
  c->nd_workers = *v;
  return 0;
}

PyObject* get_nd_mode(PyObject* self) {
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  return bind::lossy_str(c->nd_mode);
}

int set_nd_mode(PyObject* self, PyObject* value) {
  auto v = bind::to_str(value, "nd_mode");
  if (!v) return -1;
  auto c = bind::borrow_mut<ContextState>(self);
  if (!c) return -1;
  // The state keeps its own copy of the text and does not depend on the Python object staying
  // alive.
  c->nd_mode = std::string(*v);
  return 0;
}

// ---- the locals scope -------------------------------------------------------

// A borrow of the context's Scope for one of its methods. A conflict with
// another use of that Scope is a panic here, not the RuntimeError a call on
// the Scope itself would raise.
template <bool Exclusive>
bind::Borrowed<ScopeCore, Exclusive> borrow_scope(PyObject* scope) {
  auto b = bind::acquire<ScopeCore, Exclusive>(scope);
  // The exception test runs only when the borrow failed, because it needs an error to be set. Only
  // a RuntimeError is turned into the panic; another error reaches the caller as it is.
  if (!b && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    PyErr_Clear();
    // A shared request can be blocked only by an exclusive use, hence MutablyBorrowed. An
    // exclusive request is reported as Borrowed whichever kind of use blocked it.
    bind::panic_borrow_error(Exclusive ? bind::BorrowError::Borrowed : bind::BorrowError::MutablyBorrowed);
  }
  return b;
}

// Raises brisel.exc.BriselWeirdError("Cannot pop the global scope.").
PyObject* raise_global_pop() {
  // The class is looked up at the moment of raising. If the import, the lookup or the call fails,
  // that error stays set instead. The result is null on every path, so callers can return it
  // directly.
  PyObject* exc_module = PyImport_ImportModule("brisel.exc");
  if (!exc_module) return nullptr;
  PyObject* cls = PyObject_GetAttrString(exc_module, "BriselWeirdError");
  Py_DECREF(exc_module);
  if (!cls) return nullptr;
  PyObject* text = PyUnicode_FromString("Cannot pop the global scope.");
  PyObject* err = text ? PyObject_CallOneArg(cls, text) : nullptr;
  Py_XDECREF(text);
  Py_DECREF(cls);
  if (!err) return nullptr;
  // The type is read from the instance just made, so the type and value handed to Python agree.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
  Py_DECREF(err);
  return nullptr;
}

// Pops the top frame, or raises BriselWeirdError at the module frame.
PyObject* pop_or_raise(PyObject* scope) {
  // Declared before the borrow and so destroyed after it: what the popped frame hands over is let
  // go once the Scope is free again. Swapping the two declarations would let finalisers run while
  // the Scope is still taken.
  ScopeDrops drops;
  auto s = borrow_scope<true>(scope);
  if (!s) return nullptr;
  // The module frame is the last one and must stay. At depth 2 the pop leaves depth 1; at depth 1
  // nothing is popped and the error is raised.
  if (s->depth() > 1) {
    s->pop_frame(drops);
    Py_RETURN_NONE;
  }
  // Raising imports a module and calls a class, which can run Python code that uses this Scope, so
  // the borrow ends first.
  s.reset();
  return raise_global_pop();
}

const bind::Signature push_sig("ContextBase.push_scope", "(scope=None, parent=None)");

// Adds a frame and fills it from `scope`, which may be a dict, an object with a `_symbols`
// attribute, or None for an empty frame.
PyObject* push_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(push_sig, args, nargs, kwnames, a)) return nullptr;
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  // The source of the new frame's bindings is found before the scope is
  // taken: reading a Scope's `_symbols` needs that scope, which may be this one.
  PyObject* scope_arg = a.get(0, Py_None);
  PyObject* source = nullptr;  // owned
  if (scope_arg != Py_None) {
    if (PyDict_Check(scope_arg)) {
      source = Py_NewRef(scope_arg);
    } else if (PyObject_GetOptionalAttrString(scope_arg, "_symbols", &source) < 0) {
      // An attribute that cannot be read counts as absent, as does one that does not exist: the
      // new frame starts empty and no error is raised.
      PyErr_Clear();
      source = nullptr;
    }
  }
  ScopeDrops drops;
  // From here drops owns the source, so each return below releases it, and does so after the
  // Scope's borrow has ended.
  drops.add(source);
  auto s = borrow_scope<true>(c->locals.obj);
  if (!s) return nullptr;
  s->push_frame();
  if (source) {
    if (!bind::expect_dict(source, "scope")) return nullptr;
    // drops goes along to collect objects the update displaces, to be released after the borrow.
    if (!s->update(source, drops)) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* pop_scope(PyObject* self, PyObject*) {
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  return pop_or_raise(c->locals.obj);
}

PyObject* capture_scope(PyObject* self, PyObject*) {
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  // A shared borrow is enough, since taking the snapshot does not change the frames.
  auto s = borrow_scope<false>(c->locals.obj);
  if (!s) return nullptr;
  return s->snapshot();
}

}  // namespace context_detail

// This and the next functions do the work of the methods for native callers that already hold the
// Scope, so no context is borrowed. They return a new None or snapshot, or null with the error
// set.
PyObject* push_plain_frame(PyObject* locals) {
  using namespace context_detail;
  auto s = borrow_scope<true>(locals);
  if (!s) return nullptr;
  s->push_frame();
  Py_RETURN_NONE;
}

PyObject* pop_frame(PyObject* locals) { return context_detail::pop_or_raise(locals); }

PyObject* capture_frames(PyObject* locals) {
  auto s = context_detail::borrow_scope<false>(locals);
  if (!s) return nullptr;
  return s->snapshot();
}

PyObject* context_globals(PyObject* ctx) {
  // Goes through the property's getter, so the caller gets a new reference, or null with an error
  // when the context cannot be borrowed.
  return context_detail::get_object<&context_detail::ContextState::globals>(ctx);
}

PyObject* context_tco_enabled(PyObject* ctx) {
  return context_detail::get_flag<&context_detail::ContextState::tco_enabled>(ctx);
}

PyObject* push_frame_with_capture(PyObject* locals, PyObject* captured) {
  using namespace context_detail;
  // As in pop_or_raise, drops must outlive the borrow, so it is declared first.
  ScopeDrops drops;
  auto s = borrow_scope<true>(locals);
  if (!s) return nullptr;
  // The type of `captured` is not checked here; push_scope_with_capture checks for a dict before
  // it calls.
  if (!s->push_frame_with_captures(captured, drops)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* pop_frame_with_sync(PyObject* locals, PyObject* captured) {
  using namespace context_detail;
  // Every key is text, or nothing is written back or popped: the sync
  // reads every key before it writes one.
  {
    // The braces end this shared borrow before pop_or_raise asks for an exclusive one; without
    // them the two would conflict and the call would panic. On the module frame the values have
    // already been written back when the pop raises.
    auto s = borrow_scope<false>(locals);
    if (!s) return nullptr;
    if (!s->sync_to_captures(captured)) return nullptr;
  }
  return pop_or_raise(locals);
}

namespace context_detail {

const bind::Signature push_capture_sig("ContextBase.push_scope_with_capture", "(captured)");
const bind::Signature sync_sig("ContextBase.sync_captures", "(captured)");
const bind::Signature pop_sync_sig("ContextBase.pop_scope_with_sync", "(captured)");

PyObject* push_scope_with_capture(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(push_capture_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "captured")) return nullptr;
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  return push_frame_with_capture(c->locals.obj, a[0]);
}

// Writes back into `captured` and leaves the frame in place, so it can be called repeatedly while
// the frame is in use. pop_scope_with_sync does the same write and then removes the frame.
PyObject* sync_captures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sync_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "captured")) return nullptr;
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  auto s = borrow_scope<false>(c->locals.obj);
  if (!s) return nullptr;
  if (!s->sync_to_captures(a[0])) return nullptr;
  Py_RETURN_NONE;
}

PyObject* pop_scope_with_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(pop_sync_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "captured")) return nullptr;
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  // The context stays borrowed during the whole call, which keeps its Scope reference valid while
  // the frame is popped.
  return pop_frame_with_sync(c->locals.obj, a[0]);
}

const bind::Signature pure_sig("ContextBase.mark_pure", "(func)");

// Marks a function in two independent ways: its name goes into pure_functions, and its code object
// gets is_pure. A function lacking either attribute simply misses that mark. A shared borrow will
// do, because the set's contents change but the field does not.
PyObject* mark_pure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(pure_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* func = a[0];
  auto c = bind::borrow<ContextState>(self);
  if (!c) return nullptr;
  PyObject* name = PyObject_GetAttrString(func, "__name__");
  if (!name) {
    PyErr_Clear();
  } else {
    // The name must be text. When it is not, the && stops before the set is touched, and the error
    // goes to the caller, unlike a missing name, which is ignored.
    const bool ok = bind::to_str(name, "func").has_value() && PySet_Add(c->pure_functions.obj, name) == 0;
    Py_DECREF(name);
    if (!ok) return nullptr;
  }
  PyObject* code = PyObject_GetAttrString(func, "vm_code");
  if (!code) {
    PyErr_Clear();
    // `code` is tried only when `vm_code` cannot be read, so an object with both is marked on
    // `vm_code` alone.
    code = PyObject_GetAttrString(func, "code");
    if (!code) PyErr_Clear();
  }
  if (code) {
    // An object that does not accept the attribute is left unmarked, and the call still succeeds.
    if (PyObject_SetAttrString(code, "is_pure", Py_True) < 0) PyErr_Clear();
    Py_DECREF(code);
  }
  // Handing the function back lets mark_pure serve as a decorator.
  return Py_NewRef(func);
}

constexpr const char kRegistryDoc[] =
    "Back-reference to the Registry (set from Python as `ctx._registry`).\n\n"
    "Kept as a native field rather than an instance-dict attribute: the collector's traversal does not "
    "visit the instance dict, so a registry stored there would close a cycle it cannot see, and every "
    "context would leak.";

// Makes the getter and setter of one object field. The name appears twice in the setter: once as
// the property and once as the closure that set_object reads for its messages. `optional` decides
// whether None is stored or unsets the field.
#define BRISEL_CTX_OBJECT(py_name, member, check, optional)                                   \
  bind::getter(py_name, get_object<&ContextState::member>),                                   \
      bind::setter(py_name, set_object<&ContextState::member, Check::check, optional>, py_name)

// `locals` has a getter but no setter, so Python cannot replace the Scope. The frame methods rely
// on this when they use the field without a null check.
const bind::ClassItem context_items[] = {
    bind::method("push_scope", push_scope, push_sig, "Push a new scope."),
    bind::method("pop_scope", pop_scope, "Pop the top scope."),
    bind::method("capture_scope", capture_scope, "Capture current scope for closure creation."),
    bind::method("push_scope_with_capture", push_scope_with_capture, push_capture_sig,
                 "Push a new scope with captured variables from a closure."),
    bind::method("sync_captures", sync_captures, sync_sig, "Sync modified variables back to the captured dict."),
    bind::method("pop_scope_with_sync", pop_scope_with_sync, pop_sync_sig,
                 "Sync captures and pop scope in one operation."),
    bind::method("mark_pure", mark_pure, pure_sig, "Mark a function as pure for JIT optimization."),
    BRISEL_CTX_OBJECT("globals", globals, Dict, false),
    bind::getter("locals", get_object<&ContextState::locals>),
    BRISEL_CTX_OBJECT("result", result, Any, true),
    BRISEL_CTX_OBJECT("pure_functions", pure_functions, Set, false),
    bind::getter("tco_enabled", get_flag<&ContextState::tco_enabled>),
    bind::setter("tco_enabled", set_flag<&ContextState::tco_enabled>, "tco_enabled"),
    bind::getter("jit_enabled", get_flag<&ContextState::jit_enabled>),
    bind::setter("jit_enabled", set_flag<&ContextState::jit_enabled>, "jit_enabled"),
    bind::getter("jit_all", get_flag<&ContextState::jit_all>),
    bind::setter("jit_all", set_flag<&ContextState::jit_all>, "jit_all"),
    BRISEL_CTX_OBJECT("jit_executor", jit_executor, Any, true),
    BRISEL_CTX_OBJECT("jit_matcher", jit_matcher, Any, true),
    BRISEL_CTX_OBJECT("jit_codegen", jit_codegen, Any, true),
    BRISEL_CTX_OBJECT("nd_scheduler", nd_scheduler, Any, true),
    bind::getter("nd_workers", get_nd_workers),
    bind::setter("nd_workers", set_nd_workers),
    bind::getter("nd_mode", get_nd_mode),
    bind::setter("nd_mode", set_nd_mode),
    BRISEL_CTX_OBJECT("sourcemap", sourcemap, Any, true),
    BRISEL_CTX_OBJECT("call_stack", call_stack, List, false),
    BRISEL_CTX_OBJECT("logger", logger, Any, false),
    BRISEL_CTX_OBJECT("memoization", memoization, Any, false),
    BRISEL_CTX_OBJECT("module_policy", module_policy, Any, true),
    BRISEL_CTX_OBJECT("_extensions", extensions, Dict, false),
    bind::getter("_registry", get_object<&ContextState::registry>, kRegistryDoc),
    bind::setter("_registry", set_object<&ContextState::registry, Check::Any, true>, "_registry"),
    bind::slot(Py_tp_new, context_new),
    bind::traverse_slot<ContextState>(),
    bind::clear_slot<ContextState>(),
};

#undef BRISEL_CTX_OBJECT

// With instance_dict, instances can carry further attributes, but the traversal covers only the
// fields of ContextState. An object that refers back to its context therefore belongs in a native
// field, as `_registry` does.
const bind::ClassSpec context_spec = {
    .name = "ContextBase",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Core execution context exposed to Python.\n\nStores globals, locals (Scope), and runtime state.\n"
           "Python `Context` inherits from this to add wrappers and builtins.",
    .subclassable = true,
    .instance_dict = true,
    .layout = bind::layout_of<ContextState>(),
    .declared_items = context_items,
};

}  // namespace context_detail

PyTypeObject* type_object_ContextBase() {
  return bind::get_type_object(context_detail::context_cell, context_detail::context_spec);
}

}  // namespace brisel::kiln::context
