#include "brisel_kiln/src/runtime/brisel_runtime.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "brisel_core/src/common/version.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/pragma/pragma_context.h"

namespace brisel::kiln::runtime {
namespace runtime_detail {

// The native part of one instance. The strings are plain data; the two object pointers are strong
// references that the destructor, the move constructor and the collector hooks must all treat
// alike.
struct RuntimeState {
  std::vector<std::string> modules;
  PyObject* pragma_context = nullptr;  // owned, or null
  PyObject* context = nullptr;         // owned, or null

  // Has to be spelled out, because declaring the move constructor suppresses the implicit default
  // one that runtime_new uses.
  RuntimeState() = default;
  // Nulls the source's pointers, so that the destructor of a moved-from state releases nothing. A
  // plain pointer copy would leave two owners of one reference.
  RuntimeState(RuntimeState&& o) noexcept
      : modules(std::move(o.modules)),
        pragma_context(std::exchange(o.pragma_context, nullptr)),
        context(std::exchange(o.context, nullptr)) {}
  ~RuntimeState() {
    bind::release_object(pragma_context);
    bind::release_object(context);
  }
  // Reports each owned object to the cycle collector. A new PyObject field must be added here, in
  // clear, in the destructor and in the move constructor.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(pragma_context);
    Py_VISIT(context);
    return 0;
  }
  // Py_CLEAR nulls the field before dropping the reference, so code run by that release finds null
  // and not a dying object, and the destructor has nothing left to release.
  void clear() {
    Py_CLEAR(pragma_context);
    Py_CLEAR(context);
  }
};

// Declared ahead because runtime_new needs the spec, while the spec's item table needs
// runtime_new. The extern keeps a namespace-level const from being a definition here.
extern const bind::ClassSpec runtime_spec;
bind::TypeCell runtime_cell;

const bind::Signature new_sig("BriselRuntime.__new__", "(pragma_context=None)");

// None and an omitted argument both leave the pointer null. The reference is owned by the local
// state from the moment it is taken, so the state's destructor covers it until it is moved into
// the instance.
PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  PyObject* pc = a.get(0, Py_None);
  RuntimeState s;
  if (pc != Py_None) {
    if (!bind::instance_of(pc, pragma::type_object_PragmaContext, "PragmaContext", "pragma_context")) return nullptr;
    s.pragma_context = Py_NewRef(pc);
  }
  return bind::new_instance(type, runtime_spec, std::move(s));
}

using pragma::PragmaFlags;

// A pragma property: the field of the held pragma context, or the default
// without one.
template <class T, T PragmaFlags::*F>
PyObject* pragma_value(PyObject* self, T fallback) {
  auto r = bind::borrow<RuntimeState>(self);
  if (!r) return nullptr;
  T value = fallback;
  if (r->pragma_context) {
    auto flags = pragma::read_pragma_flags(r->pragma_context);
    // A failed read is passed on as an error and does not fall back to the default.
    if (!flags) return nullptr;
    value = (*flags).*F;
  }
  // Picks the Python type from the field's type, so a flag shows as True or False and the
  // optimisation level as an int.
  if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(value);
  else return PyLong_FromLong(value);
}

PyObject* get_version(PyObject*) { return PyUnicode_FromString(brisel::kVersion); }
PyObject* get_tco(PyObject* self) { return pragma_value<bool, &PragmaFlags::tco_enabled>(self, true); }
PyObject* get_optimize(PyObject* self) { return pragma_value<std::int32_t, &PragmaFlags::optimize_level>(self, 3); }
PyObject* get_debug(PyObject* self) { return pragma_value<bool, &PragmaFlags::debug_mode>(self, false); }
PyObject* get_jit(PyObject* self) { return pragma_value<bool, &PragmaFlags::jit_enabled>(self, true); }
PyObject* get_cache(PyObject* self) { return pragma_value<bool, &PragmaFlags::cache_enabled>(self, true); }

PyObject* get_modules(PyObject* self) {
  auto r = bind::borrow<RuntimeState>(self);
  if (!r) return nullptr;
  // Pointers into the state's own strings, which stay valid because the borrow is held until the
  // list has been built.
  std::vector<const std::string*> names;
  for (const std::string& m : r->modules) names.push_back(&m);
  return bind::text_list(names);
}

// The to_dict() of every value of the context's `_extensions`, in order.
// The shared borrow stays held while Python runs.
PyObject* get_extensions(PyObject* self) {
  auto r = bind::borrow<RuntimeState>(self);
  if (!r) return nullptr;
  PyObject* out = PyList_New(0);
  // Without an execution context the result is an empty list, not an error.
  if (!out || !r->context) return out;
  PyObject* extensions = PyObject_GetAttrString(r->context, "_extensions");
  // Each step runs only if the one before gave an object, so the single test of iter below catches
  // a failure of the attribute read, the values() call or the iterator.
  PyObject* values = extensions ? PyObject_CallMethod(extensions, "values", nullptr) : nullptr;
  Py_XDECREF(extensions);
  PyObject* iter = values ? PyObject_GetIter(values) : nullptr;
  Py_XDECREF(values);
  if (!iter) {
    Py_DECREF(out);
    return nullptr;
  }
  while (PyObject* item = PyIter_Next(iter)) {
    PyObject* d = PyObject_CallMethod(item, "to_dict", nullptr);
    Py_DECREF(item);
    if (!bind::append_new(out, d)) {
      Py_DECREF(iter);
      Py_DECREF(out);
      return nullptr;
    }
  }
  Py_DECREF(iter);
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // them apart. On an error the partial list is dropped and null is returned.
  if (PyErr_Occurred()) Py_CLEAR(out);
  return out;
}

const bind::Signature set_pc_sig("BriselRuntime._set_pragma_context", "(pc)");
const bind::Signature set_ctx_sig("BriselRuntime._set_context", "(ctx)");
const bind::Signature add_module_sig("BriselRuntime._add_module", "(name)");

// Stores `owned` in the field and releases the old object after the borrow.
int replace_field(PyObject* self, PyObject* RuntimeState::*field, PyObject* owned) {
  auto r = bind::borrow_mut<RuntimeState>(self);
  if (!r) {
    // The reference passed in is consumed on failure too, which lets callers pass Py_NewRef
    // directly and only test the result.
    Py_XDECREF(owned);
    return -1;
  }
  PyObject* old = std::exchange((*r).*field, owned);
  // Ends the exclusive borrow before the old object is released, since its finaliser may run
  // Python code that reads this same instance.
  r.reset();
  Py_XDECREF(old);
  return 0;
}

// Unlike the constructor, this has no special case for None: the argument goes straight to the
// type check.
PyObject* set_pragma_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_pc_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::instance_of(a[0], pragma::type_object_PragmaContext, "PragmaContext", "pc")) return nullptr;
  if (replace_field(self, &RuntimeState::pragma_context, Py_NewRef(a[0])) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Takes an object of any type; its `_extensions` attribute is looked up only when the extensions
// getter is read.
PyObject* set_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_ctx_sig, args, nargs, kwnames, a)) return nullptr;
  if (replace_field(self, &RuntimeState::context, Py_NewRef(a[0])) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* add_module(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(add_module_sig, args, nargs, kwnames, a)) return nullptr;
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  auto r = bind::borrow_mut<RuntimeState>(self);
  if (!r) return nullptr;
  bool present = false;
  // Keeps the names unique and in order of first registration: adding a, b, a leaves a, b. A
  // repeated name is no error.
  for (const std::string& m : r->modules) present = present || m == *name;
  if (!present) r->modules.emplace_back(*name);
  Py_RETURN_NONE;
}

PyObject* runtime_repr(PyObject* self) {
  // The text is constant, but the borrow is still taken, so repr fails like the state getters when
  // the borrow is refused.
  auto r = bind::borrow<RuntimeState>(self);
  if (!r) return nullptr;
  return PyUnicode_FromString("<BriselRuntime>");
}

const bind::ClassItem runtime_items[] = {
    bind::method("_set_pragma_context", set_pragma_context, set_pc_sig,
                 "Set the pragma context (called after Brisel init)."),
    bind::method("_set_context", set_context, set_ctx_sig, "Set the execution context (called after Brisel init)."),
    bind::method("_add_module", add_module, add_module_sig, "Register a loaded module."),
    bind::getter("version", get_version),
    bind::getter("tco", get_tco),
    bind::getter("optimize", get_optimize),
    bind::getter("debug", get_debug),
    bind::getter("jit", get_jit),
    bind::getter("cache", get_cache),
    bind::getter("modules", get_modules),
    bind::getter("extensions", get_extensions),
    bind::slot(Py_tp_new, runtime_new),
    bind::slot(Py_tp_repr, runtime_repr),
    bind::traverse_slot<RuntimeState>(),
    bind::clear_slot<RuntimeState>(),
};

const bind::ClassSpec runtime_spec = {
    .name = "BriselRuntime",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Runtime introspection object exposed as `brisel` builtin in Brisel code.",
    .layout = bind::layout_of<RuntimeState>(),
    .declared_items = runtime_items,
};

}  // namespace runtime_detail

PyTypeObject* type_object_BriselRuntime() {
  return bind::get_type_object(runtime_detail::runtime_cell, runtime_detail::runtime_spec);
}

}  // namespace brisel::kiln::runtime
