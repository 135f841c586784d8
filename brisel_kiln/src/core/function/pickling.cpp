#include "brisel_kiln/src/core/function/pickling.h"

#include <atomic>
#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/bind/ref.h"
#include "brisel_kiln/src/core/function/function_objects.h"

namespace brisel::kiln::core::function {
namespace pickling_detail {

using bind::Ref;

// The registry reconstructed objects are bound to: empty until the first
// set_global_registry, then that object for the rest of the process (a null
// pointer is the empty cell; a stored None is a filled one).
std::atomic<PyObject*> global_registry{nullptr};

PyObject* registry_or_raise() {
  PyObject* registry = global_registry.load(std::memory_order_acquire);
  if (!registry) {
    PyErr_SetString(PyExc_RuntimeError,
                    "No registry for pickle reconstruction. Call set_global_registry() first.");
  }
  return registry;
}

PyObject* new_str(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The reconstructor as the pickle names it: looked up through the module, so
// that a pickle refers to it by module and name.
PyObject* reconstructor(const char* name) {
  Ref module(PyImport_ImportModule("brisel._kiln"));
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.get(), name);
}

// Set while a lambda's state tests its closure values with pickle: the
// lambdas met inside that test skip their own test, so that lambdas holding
// each other (mutual recursion) are pickled once each, not again at every
// level of the cycle.
thread_local int testing_closure_values = 0;

bool pickle_accepts(PyObject* pickle, PyObject* value) {
  ++testing_closure_values;
  Ref dumped(PyObject_CallMethod(pickle, "dumps", "O", value));
  --testing_closure_values;
  if (!dumped) PyErr_Clear();
  return static_cast<bool>(dumped);
}

// The state of a lambda: walking a dict closure scope in its order, each
// name under which it holds the lambda itself (the let-rec self-binding),
// and a (name, value) pair for each other binding whose value pickle can
// serialise: what the lambda's calls read from their closure. The pairs
// travel in the state, not in the constructor's arguments, so that pickle
// has made the new lambda before it meets a value that refers back to it.
PyObject* lambda_state(PyObject* self, PyObject* closure) {
  Ref state(PyList_New(0));
  if (!state || !closure || !PyDict_Check(closure)) return state.release();
  Ref pickle;
  // A snapshot: pickling a value may run code that changes the closure.
  Ref items(PyDict_Items(closure));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (value == self) {
      if (PyList_Append(state.get(), key) < 0) return nullptr;
      continue;
    }
    if (!testing_closure_values) {
      if (!pickle) pickle.reset(PyImport_ImportModule("pickle"));
      if (!pickle) return nullptr;
      if (!pickle_accepts(pickle.get(), value)) continue;
    }
    if (PyList_Append(state.get(), item) < 0) return nullptr;
  }
  return state.release();
}

// Writes the closure values sent with a lambda into its new closure scope,
// where its calls find them. The receiving context's current scope is not
// the place: a copy made there would overwrite that scope's own names. A
// closure scope of another kind belongs to the receiving context and is
// shared with its other closures, so nothing is restored into it.
bool restore_closure_values(PyObject* lambda, PyObject* values) {
  Ref closure(lambda_closure_scope(lambda));
  if (!closure) return false;
  if (!PyDict_Check(closure.get())) return true;
  Ref items(PyDict_Items(values));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!bind::to_str(key, "closure_values")) return false;
    if (PyDict_SetItem(closure.get(), key, PyTuple_GET_ITEM(item, 1)) < 0) return false;
  }
  return true;
}

// Builds an object of `type` from `args` as its constructor does, then gives
// it the identifier it had before pickling.
template <class State>
PyObject* construct_with_id(PyTypeObject* (*getter)(), const char* class_name, PyObject* args,
                            std::string_view jit_func_id) {
  PyTypeObject* type = bind::type_object_or_panic(getter, class_name);
  if (!type) return nullptr;
  Ref obj(PyObject_Call(reinterpret_cast<PyObject*>(type), args, nullptr));
  if (!obj) return nullptr;
  {
    auto s = bind::borrow_mut<State>(obj.get());
    if (!s) return nullptr;
    s->jit_func_id = std::string(jit_func_id);
  }
  return obj.release();
}

// ---- module functions -------------------------------------------------------

const bind::Signature set_registry_sig("set_global_registry", "(registry)");
const bind::Signature rebuild_function_sig("_reconstruct_function", "(name, params, body, jit_func_id)");
const bind::Signature rebuild_lambda_sig("_reconstruct_lambda", "(body, params, jit_func_id, closure_values=None)");

PyObject* set_global_registry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_registry_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* registry = Py_NewRef(a[0]);
  PyObject* empty = nullptr;
  // Only the first call fills the cell; a later one (or a racing one) drops
  // its argument.
  if (!global_registry.compare_exchange_strong(empty, registry, std::memory_order_acq_rel)) Py_DECREF(registry);
  Py_RETURN_NONE;
}

PyObject* get_global_registry(PyObject*, PyObject*) {
  PyObject* registry = global_registry.load(std::memory_order_acquire);
  return Py_NewRef(registry ? registry : Py_None);
}

PyObject* reconstruct_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(rebuild_function_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "name")) return nullptr;
  auto id = bind::to_str(a[3], "jit_func_id");
  if (!id) return nullptr;
  PyObject* registry = registry_or_raise();
  if (!registry) return nullptr;
  Ref ctor_args(PyTuple_Pack(4, a[0], a[1], a[2], registry));
  if (!ctor_args) return nullptr;
  return construct_with_id<FunctionState>(type_object_Function, "Function", ctor_args.get(), *id);
}

PyObject* reconstruct_lambda(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(rebuild_lambda_sig, args, nargs, kwnames, a)) return nullptr;
  auto id = bind::to_str(a[2], "jit_func_id");
  if (!id) return nullptr;
  PyObject* registry = registry_or_raise();
  if (!registry) return nullptr;
  Ref ctor_args(PyTuple_Pack(3, a[0], registry, a[1]));
  if (!ctor_args) return nullptr;
  Ref lambda(construct_with_id<LambdaState>(type_object_Lambda, "Lambda", ctor_args.get(), *id));
  if (!lambda) return nullptr;
  PyObject* values = a.get(3, Py_None);
  if (PyDict_Check(values) && !restore_closure_values(lambda.get(), values)) return nullptr;
  return lambda.release();
}

template <auto Fn>
PyCFunction fast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn));
}

PyMethodDef set_global_registry_def = {
    "set_global_registry", fast<set_global_registry>(), METH_FASTCALL | METH_KEYWORDS,
    "set_global_registry(registry)\n--\n\nSet the global registry for pickle reconstruction."};
PyMethodDef get_global_registry_def = {
    "get_global_registry", get_global_registry, METH_NOARGS,
    "get_global_registry()\n--\n\nGet the global registry for pickle reconstruction."};
PyMethodDef reconstruct_function_def = {"_reconstruct_function", fast<reconstruct_function>(),
                                        METH_FASTCALL | METH_KEYWORDS,
                                        "_reconstruct_function(name, params, body, jit_func_id)\n--\n\n"};
PyMethodDef reconstruct_lambda_def = {"_reconstruct_lambda", fast<reconstruct_lambda>(),
                                      METH_FASTCALL | METH_KEYWORDS,
                                      "_reconstruct_lambda(body, params, jit_func_id, closure_values=None)\n--\n\n"};

}  // namespace pickling_detail

namespace pd = pickling_detail;

PyObject* function_reduce(PyObject* self, PyObject*) {
  auto f = bind::borrow<FunctionState>(self);
  if (!f) return nullptr;
  bind::Ref rebuild(pd::reconstructor("_reconstruct_function"));
  if (!rebuild) return nullptr;
  bind::Ref name(pd::new_str(f->name));
  bind::Ref id(pd::new_str(f->jit_func_id));
  if (!name || !id) return nullptr;
  return Py_BuildValue("(O(OOOO))", rebuild.get(), name.get(), f->params, f->body, id.get());
}

PyObject* lambda_reduce(PyObject* self, PyObject*) {
  auto l = bind::borrow<LambdaState>(self);
  if (!l) return nullptr;
  bind::Ref rebuild(pd::reconstructor("_reconstruct_lambda"));
  if (!rebuild) return nullptr;
  bind::Ref id(pd::new_str(l->jit_func_id));
  bind::Ref state(pd::lambda_state(self, l->closure_scope));
  if (!id || !state) return nullptr;
  PyObject* values = l->closure_values ? l->closure_values : Py_None;
  return Py_BuildValue("(O(OOOO)O)", rebuild.get(), l->body, l->params, id.get(), values, state.get());
}

PyObject* lambda_setstate(PyObject* self, PyObject* state) {
  if (!PyList_Check(state)) Py_RETURN_NONE;
  auto l = bind::borrow<LambdaState>(self);
  if (!l) return nullptr;
  if (!l->closure_scope || !PyDict_Check(l->closure_scope)) Py_RETURN_NONE;
  bind::Ref closure(Py_NewRef(l->closure_scope));
  // Hashing a key may run code that changes the list: read it afresh.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state); ++i) {
    bind::Ref item(Py_NewRef(PyList_GET_ITEM(state, i)));
    PyObject* key = item.get();
    PyObject* value = self;
    if (PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2) {
      // A captured binding: closure names are text.
      value = PyTuple_GET_ITEM(item.get(), 1);
      key = PyTuple_GET_ITEM(item.get(), 0);
      if (!bind::to_str(key, "state")) return nullptr;
    }
    if (PyDict_SetItem(closure.get(), key, value) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

int register_pickling(PyObject* module) {
  for (PyMethodDef* def : {&pd::set_global_registry_def, &pd::get_global_registry_def,
                           &pd::reconstruct_function_def, &pd::reconstruct_lambda_def}) {
    if (bind::add_function(module, def) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::core::function
