/*
 * Gives Python the callable classes Function and Lambda. Their constructors fill a local state
 * with owned references, capture the registry's current scope and move the state into the new
 * object. A call borrows that state and hands its fields to call_function_object, which binds the
 * arguments and runs the body. Lambda also keeps the closure bindings that pickle accepts,
 * gathered once when it is made, and a frame token that other code reads and sets. The item tables
 * tie the C++ functions to Python slots and getters, and the specs refer to those tables when the
 * type objects are made.
 */
#include "brisel_kiln/src/core/function/function_objects.h"

#include <cstdio>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/core/function/call_path.h"
#include "brisel_kiln/src/core/function/pickling.h"
#include "brisel_kiln/src/core/registry/py_registry.h"
#include "brisel_kiln/src/vm/structs/py_type_checks.h"

namespace brisel::kiln::core::function {

// Every object pointer is swapped for null in the source, so each reference keeps exactly one
// owner when a constructor's local state moves into its instance.
FunctionState::FunctionState(FunctionState&& o) noexcept
    : name(std::move(o.name)),
      jit_func_id(std::move(o.jit_func_id)),
      params(std::exchange(o.params, nullptr)),
      body(std::exchange(o.body, nullptr)),
      registry(std::exchange(o.registry, nullptr)),
      closure_scope(std::exchange(o.closure_scope, nullptr)) {}

// Also runs for a half-filled local state: when function_new returns early, say because
// capture_scope failed, the references taken so far are released here.
FunctionState::~FunctionState() {
  for (PyObject* p : {params, body, registry, closure_scope}) bind::release_object(p);
}

// Must report each owned reference, since a function can sit in a cycle through its registry or
// closure. Py_VISIT skips null and returns from here at once when the visitor gives non-zero.
int FunctionState::traverse(visitproc visit, void* arg) const {
  Py_VISIT(params);
  Py_VISIT(body);
  Py_VISIT(registry);
  Py_VISIT(closure_scope);
  return 0;
}

// Only the closure is dropped to break cycles. The params, body and registry stay until
// destruction because function_call and function_repr use them without a null check, while a null
// closure_scope is read as None.
void FunctionState::clear() { Py_CLEAR(closure_scope); }

// The token is a plain value and is copied; the five object pointers change owner as in
// FunctionState.
LambdaState::LambdaState(LambdaState&& o) noexcept
    : jit_func_id(std::move(o.jit_func_id)),
      body(std::exchange(o.body, nullptr)),
      registry(std::exchange(o.registry, nullptr)),
      params(std::exchange(o.params, nullptr)),
      closure_scope(std::exchange(o.closure_scope, nullptr)),
      closure_values(std::exchange(o.closure_values, nullptr)),
      letrec_frame_token(o.letrec_frame_token) {}

LambdaState::~LambdaState() {
  for (PyObject* p : {body, registry, params, closure_scope, closure_values}) bind::release_object(p);
}

// A field added to the state as an owned reference has to be visited here and released in the
// destructor as well.
int LambdaState::traverse(visitproc visit, void* arg) const {
  Py_VISIT(params);
  Py_VISIT(body);
  Py_VISIT(registry);
  Py_VISIT(closure_scope);
  Py_VISIT(closure_values);
  return 0;
}

// closure_values can lead back to this lambda just as the scope can, so both go. The params, body
// and registry stay, for lambda_call and lambda_repr read them unchecked.
void LambdaState::clear() {
  Py_CLEAR(closure_scope);
  Py_CLEAR(closure_values);
}

namespace function_objects_detail {

// Declared ahead because the constructors need the specs, while the specs need the item tables
// that name the constructors. Without `extern` a const at namespace scope would be a definition of
// its own.
extern const bind::ClassSpec function_spec;
extern const bind::ClassSpec lambda_spec;
bind::TypeCell function_cell;
bind::TypeCell lambda_cell;

// The object's address in lowercase hex without a prefix: 0x7f10 gives "7f10". A 64-bit address
// takes at most 16 digits and a terminator, well within the buffer. The text tells objects apart
// only while they are alive.
std::string hex_id(PyObject* obj) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(obj)));
  return buf;
}

PyObject* new_str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A tuple becomes a new list of its items; other objects are kept.
PyObject* params_list(PyObject* params) {
  // A list is kept as the very object the caller passed, so later changes to it show in the
  // function's parameters.
  if (PyTuple_Check(params)) return PySequence_List(params);
  return Py_NewRef(params);
}

PyObject* capture_scope(PyObject* registry) { return registry::registry_capture(registry); }

// The bindings of the closure chain (`_symbols`, then `_parent`) whose
// values pickle can serialise; the innermost binding of a name wins.
// Null without an error when there are none.
PyObject* serialisable_closure_values(PyObject* closure, PyObject* pickle) {
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  // The walk owns a reference to the scope it stands on. It ends at None or at null, which is what
  // a missing `_parent` leaves.
  PyObject* scope = Py_NewRef(closure);
  while (scope && scope != Py_None) {
    PyObject* symbols = PyObject_GetAttrString(scope, "_symbols");
    if (!symbols) PyErr_Clear();
    if (symbols && PyDict_Check(symbols)) {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(symbols, &pos, &key, &value)) {
        if (!bind::to_str(key, nullptr)) {
          Py_DECREF(symbols);
          Py_DECREF(scope);
          Py_DECREF(out);
          return nullptr;
        }
        // The walk goes outwards, so a name already held came from a nearer scope and is left
        // alone: with x = 1 inside and x = 2 outside, 1 stays. A failed lookup is cleared and its
        // binding skipped.
        int held = PyDict_Contains(out, key);
        if (held != 0) {
          if (held < 0) PyErr_Clear();
          continue;
        }
        // A trial run only: the pickled bytes are thrown away and the value itself is stored. A
        // value that cannot be pickled costs just its own binding, not the whole collection.
        PyObject* dumped = PyObject_CallMethod(pickle, "dumps", "O", value);
        if (!dumped) {
          PyErr_Clear();
          continue;
        }
        Py_DECREF(dumped);
        if (PyDict_SetItem(out, key, value) < 0) {
          Py_DECREF(symbols);
          Py_DECREF(scope);
          Py_DECREF(out);
          return nullptr;
        }
      }
    }
    Py_XDECREF(symbols);
    // The parent is fetched before the scope is released, since that release may free the scope
    // being read.
    PyObject* parent = PyObject_GetAttrString(scope, "_parent");
    if (!parent) PyErr_Clear();
    Py_DECREF(scope);
    scope = parent;
  }
  Py_XDECREF(scope);
  // Null stands for "nothing to keep" as well as for failure; lambda_new tells them apart with
  // PyErr_Occurred, so no error may be left set on this way out.
  if (PyDict_GET_SIZE(out) == 0) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// "a, b, *" of a params list; empty descriptors are left out.
bool params_text(PyObject* params, std::string& out) {
  // Params that are not a list add no text and are no failure, so a Function's repr then shows
  // empty parentheses.
  if (!PyList_Check(params)) return true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params); ++i) {
    PyObject* d = PyList_GET_ITEM(params, i);
    if ((PyTuple_Check(d) || PyList_Check(d)) && PySequence_Size(d) == 0) continue;
    PyObject* text = vm::param_display_name(d);
    if (!text) return false;
    // The text object is released only after its characters have been copied into `out`.
    auto view = bind::to_str(text, nullptr);
    if (!view) {
      Py_DECREF(text);
      return false;
    }
    // The separator goes before a name and only once something is written: a, b gives "a", then
    // "a, b".
    if (!out.empty()) out += ", ";
    out += *view;
    Py_DECREF(text);
  }
  return true;
}

// ---- Function ----------------------------------------------------------------

const bind::Signature function_new_sig("Function.__new__", "(name, params, body, registry)");

// Each early return destroys `s`, which releases what it holds by then. The scope is captured
// here, at creation, and calls later run over that capture.
PyObject* function_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(function_new_sig, args, kwargs, a)) return nullptr;
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  FunctionState s;
  s.name = std::string(*name);
  s.params = params_list(a[1]);
  if (!s.params) return nullptr;
  s.body = Py_NewRef(a[2]);
  s.registry = Py_NewRef(a[3]);
  s.closure_scope = capture_scope(s.registry);
  if (!s.closure_scope) return nullptr;
  // Built from the address of the stored params list, so it must follow params_list: "f" with its
  // list at 0x7f10 gives "func_f_7f10". For a tuple argument that is the new list, not the tuple.
  s.jit_func_id = "func_" + s.name + "_" + hex_id(s.params);
  return bind::new_instance(type, function_spec, std::move(s));
}

// The borrow lasts until the call returns, so the fields can be passed without taking new
// references. A recursive call takes a further shared borrow of the same state.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto f = bind::borrow<FunctionState>(self);
  if (!f) return nullptr;
  PyObject* closure = f->closure_scope ? f->closure_scope : Py_None;
  return call_function_object(f->body, f->registry, f->params, closure, args,
                              kwargs && PyDict_Check(kwargs) ? kwargs : nullptr);
}

PyObject* function_repr(PyObject* self) {
  auto f = bind::borrow<FunctionState>(self);
  if (!f) return nullptr;
  std::string params;
  if (!params_text(f->params, params)) return nullptr;
  return new_str("<Function " + f->name + "(" + params + ")>");
}

// The member is a template argument, so each field gets a plain function of its own to put in the
// getter table. A cleared field reads as None.
template <PyObject* FunctionState::*M>
PyObject* function_field(PyObject* self) {
  auto f = bind::borrow<FunctionState>(self);
  if (!f) return nullptr;
  PyObject* v = (*f).*M;
  return Py_NewRef(v ? v : Py_None);
}

PyObject* function_get_name(PyObject* self) {
  auto f = bind::borrow<FunctionState>(self);
  return f ? new_str(f->name) : nullptr;
}

PyObject* function_get_jit_id(PyObject* self) {
  auto f = bind::borrow<FunctionState>(self);
  return f ? new_str(f->jit_func_id) : nullptr;
}

const bind::ClassItem function_items[] = {
    bind::method("__reduce__", function_reduce),
    bind::getter("name", function_get_name),
    bind::getter("params", function_field<&FunctionState::params>),
    bind::getter("body", function_field<&FunctionState::body>),
    bind::getter("registry", function_field<&FunctionState::registry>),
    bind::getter("jit_func_id", function_get_jit_id),
    bind::getter("closure_scope", function_field<&FunctionState::closure_scope>),
    bind::slot(Py_tp_new, function_new),
    bind::slot(Py_tp_call, function_call),
    bind::slot(Py_tp_repr, function_repr),
    bind::traverse_slot<FunctionState>(),
    bind::clear_slot<FunctionState>(),
};

const bind::ClassSpec function_spec = {
    .name = "Function",
    .module = "brisel._kiln",
    .constructor = &function_new_sig,
    .doc = "A named function of the tree-walking executor: its parameters, body, registry and the closure "
           "scope captured when it was made.",
    .layout = bind::layout_of<FunctionState>(),
    .declared_items = function_items,
};

// ---- Lambda ------------------------------------------------------------------

const bind::Signature lambda_new_sig("Lambda.__new__", "(body, registry, params=None)");
const bind::Signature lambda_setstate_sig("Lambda.__setstate__", "(state)");

// Unpacks the vectorcall arguments and passes the single state object on to lambda_setstate.
PyObject* lambda_setstate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(lambda_setstate_sig, args, nargs, kwnames, a)) return nullptr;
  return lambda_setstate(self, a[0]);
}

PyObject* lambda_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(lambda_new_sig, args, kwargs, a)) return nullptr;
  LambdaState s;
  // An omitted params and an explicit None both give a fresh empty list, so the field is never
  // null and no two such lambdas share it.
  PyObject* params = a.get(2, Py_None);
  s.params = params == Py_None ? PyList_New(0) : params_list(params);
  if (!s.params) return nullptr;
  s.body = Py_NewRef(a[0]);
  s.registry = Py_NewRef(a[1]);
  s.closure_scope = capture_scope(s.registry);
  if (!s.closure_scope) return nullptr;
  // Taken from the body, not the params as in function_new: all lambdas made over one body object
  // at 0x7f20 get "lambda_7f20".
  s.jit_func_id = "lambda_" + hex_id(s.body);
  // A plain dict has neither `_symbols` nor `_parent`: no values to keep.
  if (!PyDict_CheckExact(s.closure_scope)) {
    PyObject* pickle = PyImport_ImportModule("pickle");
    if (!pickle) return nullptr;
    s.closure_values = serialisable_closure_values(s.closure_scope, pickle);
    Py_DECREF(pickle);
    // A null without an error means no binding could be kept, and the lambda is made with
    // closure_values null.
    if (!s.closure_values && PyErr_Occurred()) return nullptr;
  }
  return bind::new_instance(type, lambda_spec, std::move(s));
}

PyObject* lambda_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto l = bind::borrow<LambdaState>(self);
  if (!l) return nullptr;
  PyObject* closure = l->closure_scope ? l->closure_scope : Py_None;
  return call_function_object(l->body, l->registry, l->params, closure, args,
                              kwargs && PyDict_Check(kwargs) ? kwargs : nullptr);
}

}  // namespace function_objects_detail

// Native recursion stays bounded without the interpreter's check, because call_function_object
// counts depth through enter_call. The called-from-registry mark is not set here: unless the
// caller sets it first, struct arguments are copied.
PyObject* call_executor_function(PyObject* f, PyObject* args, PyObject* kwargs) {
  using namespace function_objects_detail;
  // The classes' own call slots, entered without the interpreter's call
  // machinery: the caller already runs inside a guarded entry point.
  if (Py_IS_TYPE(f, type_object_Lambda())) return lambda_call(f, args, kwargs);
  if (Py_IS_TYPE(f, type_object_Function())) return function_call(f, args, kwargs);
  // Subclasses fail the exact type tests and come here, so a `__call__` they override is honoured.
  return PyObject_Call(f, args, kwargs);
}

namespace function_objects_detail {

// Without parameters the parentheses are left out, unlike a Function's repr; with a and b it gives
// "<Lambda (a, b)>".
PyObject* lambda_repr(PyObject* self) {
  auto l = bind::borrow<LambdaState>(self);
  if (!l) return nullptr;
  if (!PyList_Check(l->params) || PyList_GET_SIZE(l->params) == 0) return PyUnicode_FromString("<Lambda>");
  std::string params;
  if (!params_text(l->params, params)) return nullptr;
  return new_str("<Lambda (" + params + ")>");
}

template <PyObject* LambdaState::*M>
PyObject* lambda_field(PyObject* self) {
  auto l = bind::borrow<LambdaState>(self);
  if (!l) return nullptr;
  PyObject* v = (*l).*M;
  return Py_NewRef(v ? v : Py_None);
}

PyObject* lambda_get_jit_id(PyObject* self) {
  auto l = bind::borrow<LambdaState>(self);
  return l ? new_str(l->jit_func_id) : nullptr;
}

// closure_values and the frame token have no getter, so Python code cannot read them as
// attributes.
const bind::ClassItem lambda_items[] = {
    bind::method("__reduce__", lambda_reduce),
    bind::method("__setstate__", lambda_setstate_method, lambda_setstate_sig,
                 "Restore the let-rec self-binding after unpickling."),
    bind::getter("body", lambda_field<&LambdaState::body>),
    bind::getter("registry", lambda_field<&LambdaState::registry>),
    bind::getter("params", lambda_field<&LambdaState::params>),
    bind::getter("jit_func_id", lambda_get_jit_id),
    bind::getter("closure_scope", lambda_field<&LambdaState::closure_scope>),
    bind::slot(Py_tp_new, lambda_new),
    bind::slot(Py_tp_call, lambda_call),
    bind::slot(Py_tp_repr, lambda_repr),
    bind::traverse_slot<LambdaState>(),
    bind::clear_slot<LambdaState>(),
};

const bind::ClassSpec lambda_spec = {
    .name = "Lambda",
    .module = "brisel._kiln",
    .constructor = &lambda_new_sig,
    .doc = "An anonymous function of the tree-walking executor: its body, registry, parameters and the "
           "closure scope captured when it was made.",
    .layout = bind::layout_of<LambdaState>(),
    .declared_items = lambda_items,
};

}  // namespace function_objects_detail

using namespace function_objects_detail;

PyTypeObject* type_object_Function() { return bind::get_type_object(function_cell, function_spec); }
PyTypeObject* type_object_Lambda() { return bind::get_type_object(lambda_cell, lambda_spec); }

// Accepts subclasses too, unlike the exact type tests that choose the direct call paths; true here
// does not mean those paths apply.
bool is_function(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_Function, "Function");
  return type && PyObject_TypeCheck(obj, type);
}

bool is_lambda(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_Lambda, "Lambda");
  return type && PyObject_TypeCheck(obj, type);
}

std::optional<std::uint64_t> lambda_frame_token(PyObject* lambda) {
  auto l = bind::borrow<LambdaState>(lambda);
  if (!l) return std::nullopt;
  return l->letrec_frame_token;
}

// Needs the exclusive borrow; when that is refused the token stays as it was and the result is
// false.
bool set_lambda_frame_token(PyObject* lambda, std::uint64_t token) {
  auto l = bind::borrow_mut<LambdaState>(lambda);
  if (!l) return false;
  l->letrec_frame_token = token;
  return true;
}

// The caller owns the reference it gets. A cleared closure comes back as None, so null means only
// that the borrow failed.
PyObject* lambda_closure_scope(PyObject* lambda) {
  auto l = bind::borrow<LambdaState>(lambda);
  if (!l) return nullptr;
  return Py_NewRef(l->closure_scope ? l->closure_scope : Py_None);
}

// The two names must stay as they are: call_classes looks up "Function" and "Lambda" in the module
// by name, and calls fail if either is missing. The first failing step ends the registration.
int register_function_module(PyObject* module) {
  if (bind::add_class(module, "Function", type_object_Function) < 0) return -1;
  if (bind::add_class(module, "Lambda", type_object_Lambda) < 0) return -1;
  return register_pickling(module);
}

}  // namespace brisel::kiln::core::function
