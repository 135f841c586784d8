/*
 * Builds two Python classes on the bind layer, each from a state struct, an item table and a
 * ClassSpec that a TypeCell turns into a type object. Reading a wrapped function through an
 * instance runs method_descr_get, which hands over to make_bound_method; calling the result runs
 * bound_call, which puts the instance in front of the arguments. Accessors borrow the state first
 * and return null when the borrow fails. Both states own their objects through Ref, so the garbage
 * collector can visit and clear them.
 */
#include "brisel_kiln/src/vm/structs/method_objects.h"

#include <utility>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::vm {
namespace method_objects_detail {

// An owned reference that is never null (None stands in after a clear).
class Ref {
 public:
  explicit Ref(PyObject* borrowed) : obj_(Py_NewRef(borrowed)) {}
  // Moving leaves the source null, so a moved-from Ref may only be destroyed; passing its get() to
  // Py_NewRef would crash.
  Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Ref& operator=(Ref&&) = delete;
  ~Ref() { bind::release_object(obj_); }
  PyObject* get() const { return obj_; }
  void reset_to_none() {
    // The new value is stored before the old one is released, because Py_DECREF can run Python
    // code that reaches this object again.
    PyObject* old = std::exchange(obj_, Py_NewRef(Py_None));
    Py_DECREF(old);
  }

 private:
  PyObject* obj_;
};

// ---- BriselMethod ---------------------------------------------------------

struct MethodState {
  Ref func;
  int traverse(visitproc visit, void* arg) const {
    // Py_VISIT relies on the parameter names visit and arg, and returns from traverse at the first
    // nonzero result.
    Py_VISIT(func.get());
    return 0;
  }
  void clear() { func.reset_to_none(); }
};

// Declared ahead because method_new needs the spec, while the spec's item table needs method_new.
extern const bind::ClassSpec method_spec;
bind::TypeCell method_cell;

const bind::Signature method_new_sig("BriselMethod.__new__", "(func)");

PyObject* method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(method_new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, method_spec, MethodState{Ref(a[0])});
}

PyObject* method_get_func(PyObject* self) {
  auto s = bind::borrow<MethodState>(self);
  return s ? Py_NewRef(s->func.get()) : nullptr;
}

// Python passes a null instance when the attribute is read on the class; that case and None yield
// the plain function. Bindings made here carry a default origin: no owner name, no handle,
// registry id 0.
PyObject* method_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  auto s = bind::borrow<MethodState>(self);
  if (!s) return nullptr;
  if (!instance || instance == Py_None) return Py_NewRef(s->func.get());
  return make_bound_method(s->func.get(), instance);
}

PyObject* method_repr(PyObject* self) {
  auto s = bind::borrow<MethodState>(self);
  return s ? PyUnicode_FromString("<BriselMethod>") : nullptr;
}

const bind::ClassItem method_items[] = {
    bind::getter("func", method_get_func),
    bind::slot(Py_tp_new, method_new),
    bind::slot(Py_tp_descr_get, method_descr_get),
    bind::slot(Py_tp_repr, method_repr),
    bind::traverse_slot<MethodState>(),
    bind::clear_slot<MethodState>(),
};

const bind::ClassSpec method_spec = {
    .name = "BriselMethod",
    .module = "brisel._kiln",
    .constructor = &method_new_sig,
    .doc = "Unbound method descriptor: wraps a function and implements __get__.",
    .layout = bind::layout_of<MethodState>(),
    .declared_items = method_items,
};

// ---- BoundBriselMethod ----------------------------------------------------

struct BoundState {
  // Holds no Python references, so traverse and clear leave it out.
  BoundMethodOrigin origin;
  Ref func;
  Ref instance;
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(func.get());
    Py_VISIT(instance.get());
    return 0;
  }
  void clear() {
    func.reset_to_none();
    instance.reset_to_none();
  }
};

extern const bind::ClassSpec bound_spec;
bind::TypeCell bound_cell;

// A call m(1, 2) becomes func(instance, 1, 2). PyTuple_SET_ITEM steals a reference, so each
// borrowed argument gets a new one first.
PyObject* bound_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto s = bind::borrow<BoundState>(self);
  if (!s) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* full = PyTuple_New(n + 1);
  if (!full) return nullptr;
  PyTuple_SET_ITEM(full, 0, Py_NewRef(s->instance.get()));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  PyObject* func = Py_NewRef(s->func.get());
  // The call may clear or drop this object; it holds its own references.
  s.reset();
  PyObject* result = PyObject_Call(func, full, kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
  Py_DECREF(func);
  Py_DECREF(full);
  return result;
}

PyObject* bound_get_func(PyObject* self) {
  auto s = bind::borrow<BoundState>(self);
  return s ? Py_NewRef(s->func.get()) : nullptr;
}

PyObject* bound_get_instance(PyObject* self) {
  auto s = bind::borrow<BoundState>(self);
  return s ? Py_NewRef(s->instance.get()) : nullptr;
}

PyObject* bound_repr(PyObject* self) {
  auto s = bind::borrow<BoundState>(self);
  return s ? PyUnicode_FromString("<BoundBriselMethod>") : nullptr;
}

const bind::ClassItem bound_items[] = {
    bind::getter("func", bound_get_func),
    bind::getter("instance", bound_get_instance),
    bind::slot(Py_tp_call, bound_call),
    bind::slot(Py_tp_repr, bound_repr),
    bind::traverse_slot<BoundState>(),
    bind::clear_slot<BoundState>(),
};

// Neither a constructor nor a tp_new is listed; instances are created from C++ by
// make_bound_method.
const bind::ClassSpec bound_spec = {
    .name = "BoundBriselMethod",
    .module = "brisel._kiln",
    .doc = "Bound method: prepends instance as first argument on call.",
    .layout = bind::layout_of<BoundState>(),
    .declared_items = bound_items,
};

}  // namespace method_objects_detail

using namespace method_objects_detail;

PyTypeObject* type_object_BriselMethod() { return bind::get_type_object(method_cell, method_spec); }
PyTypeObject* type_object_BoundBriselMethod() { return bind::get_type_object(bound_cell, bound_spec); }

PyObject* make_bound_method(PyObject* func, PyObject* instance, BoundMethodOrigin origin) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BoundBriselMethod, "BoundBriselMethod");
  if (!type) return nullptr;
  return bind::new_instance(type, bound_spec, BoundState{std::move(origin), Ref(func), Ref(instance)});
}

// A miss clears the Python error indicator, so do not call this with an exception pending that
// must survive.
std::optional<BoundMethodOrigin> bound_method_origin(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BoundBriselMethod, "BoundBriselMethod");
  if (!type || !PyObject_TypeCheck(obj, type)) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto s = bind::borrow<BoundState>(obj);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return s->origin;
}

// The result has no destructor: the caller must release both func and instance. A miss clears any
// pending error here too.
std::optional<BoundMethodParts> bound_method_parts(PyObject* obj) {
  PyTypeObject* type = bind::get_type_object(bound_cell, bound_spec);
  if (!type || !PyObject_TypeCheck(obj, type)) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto s = bind::borrow<BoundState>(obj);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return BoundMethodParts{Py_NewRef(s->func.get()), Py_NewRef(s->instance.get()), s->origin};
}

}  // namespace brisel::kiln::vm
