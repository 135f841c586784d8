/*
 * Implements a named set of Python objects that scripts can read as attributes, and builds the one
 * holding the small-integer bounds. Native code fills a state completely and then moves it into a
 * new instance; the class lists no constructor, setter or attribute-writing slot. Attribute reads
 * try Python's normal lookup first and the stored entries second. Listing and repr both go by
 * sorted names, so their output does not depend on the order of entry.
 */
#include "brisel_kiln/src/runtime/frozen_namespace.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_kiln/src/bind/attr_fallback.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/objects_by_name.h"

namespace brisel::kiln::runtime {
namespace frozen_detail {

// Filled once when made and never changed, so reads need no exclusion.
struct FrozenState {
  std::string name;
  bind::ObjectsByName attrs;

  std::vector<const std::string*> sorted_names() const { return attrs.sorted_names(); }
};

extern const bind::ClassSpec frozen_spec;
bind::TypeCell frozen_cell;

// An entry is reached only when the normal lookup misses, so an entry named like an attribute of
// the type, such as `__dir__`, is hidden by it.
PyObject* frozen_getattro(PyObject* self, PyObject* name) {
  bind::AttrLookup look = bind::generic_attr_first(self, name);
  if (look.settled) return look.found;
  auto s = bind::borrow<FrozenState>(self);
  if (!s) return nullptr;
  auto it = s->attrs.find(std::string(look.name));
  if (it == s->attrs.end()) {
    // The looked-up name is a view with a length and no promised terminator, hence the `%.*s`. The
    // message starts with the namespace's own name, as in 'RUNTIME' has no attribute 'x'.
    PyErr_Format(PyExc_AttributeError, "'%s' has no attribute '%.*s'", s->name.c_str(), static_cast<int>(look.name.size()),
                 look.name.data());
    return nullptr;
  }
  return Py_NewRef(it->second);
}

PyObject* frozen_dir(PyObject* self, PyObject*) {
  auto s = bind::borrow<FrozenState>(self);
  if (!s) return nullptr;
  return bind::text_list(s->sorted_names());
}

// Gives RUNTIME(RUNTIME.smallint_max, RUNTIME.smallint_min) for the bounds namespace, and just the
// name with an empty pair of parentheses when there are no entries.
PyObject* frozen_repr(PyObject* self) {
  auto s = bind::borrow<FrozenState>(self);
  if (!s) return nullptr;
  std::string out = s->name + "(";
  bool first = true;
  for (const std::string* name : s->sorted_names()) {
    if (!first) out += ", ";
    first = false;
    out += s->name;
    out += '.';
    out += *name;
  }
  out += ')';
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

const bind::ClassItem frozen_items[] = {
    bind::method("__dir__", frozen_dir),
    bind::slot(Py_tp_getattro, frozen_getattro),
    bind::slot(Py_tp_repr, frozen_repr),
};

const bind::ClassSpec frozen_spec = {
    .name = "FrozenNamespace",
    .module = "brisel._kiln",
    .doc = "Read-only namespace for builtin constants.",
    .layout = bind::layout_of<FrozenState>(),
    .declared_items = frozen_items,
};

PyObject* build_runtime(PyObject*, PyObject*) { return make_runtime_namespace(); }

}  // namespace frozen_detail

PyTypeObject* type_object_FrozenNamespace() {
  return bind::get_type_object(frozen_detail::frozen_cell, frozen_detail::frozen_spec);
}

PyObject* new_frozen_namespace(std::string_view name, std::span<const std::pair<std::string_view, PyObject*>> entries) {
  PyTypeObject* type = type_object_FrozenNamespace();
  if (!type) return nullptr;
  frozen_detail::FrozenState state;
  state.name = std::string(name);
  for (const auto& [key, value] : entries) {
    auto [it, fresh] = state.attrs.emplace(std::string(key), Py_NewRef(value));
    if (!fresh) Py_DECREF(std::exchange(it->second, Py_NewRef(value)));
  }
  return bind::new_instance(type, frozen_detail::frozen_spec, std::move(state));
}

// The bounds come to 70368744177663 and -70368744177664. Each step runs only if the previous one
// succeeded, so a failure leaves ns null with the error already set.
PyObject* make_runtime_namespace() {
  constexpr SmallintConstants bounds = smallint_constants();
  PyObject* max = PyLong_FromLongLong(bounds.max);
  PyObject* min = max ? PyLong_FromLongLong(bounds.min) : nullptr;
  PyObject* ns = nullptr;
  if (min) {
    const std::pair<std::string_view, PyObject*> entries[] = {{"smallint_max", max}, {"smallint_min", min}};
    ns = new_frozen_namespace("RUNTIME", entries);
  }
  // The namespace took its own references, so these are dropped on success as well as on failure;
  // the X form accepts the nulls of a failed step.
  Py_XDECREF(max);
  Py_XDECREF(min);
  return ns;
}

PyMethodDef build_runtime_def = {"build_runtime", frozen_detail::build_runtime, METH_NOARGS,
                                 "build_runtime()\n--\n\nThe RUNTIME namespace of the VM's small-integer bounds."};

}  // namespace brisel::kiln::runtime
