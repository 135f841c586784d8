/*
 * Copies the public attributes of a Python object into a name-to-object map and offers such a map
 * to programs as a Python type of its own. module_public_attrs fills the map, new_module_namespace
 * moves it into an instance, and attribute reads, dir() and repr() are then answered from it
 * through a shared borrow. An instance built from Python, with a name alone, has an empty map.
 */
#include "brisel_kiln/src/loader/module_namespace.h"

#include <string_view>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::loader {
namespace namespace_detail {

// Filled when made and never changed afterwards: every operation takes the
// shared borrow only.
struct NamespaceState {
  std::string name;
  bind::ObjectsByName attrs;
};

// Declared ahead because of a circle: the spec points at the item table, the table at
// namespace_new, and namespace_new needs the spec.
extern const bind::ClassSpec namespace_spec;
bind::TypeCell namespace_cell;

const bind::Signature namespace_new_sig("ModuleNamespace.__new__", "(name)");
PyObject* namespace_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(namespace_new_sig, args, kwargs, a)) return nullptr;
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  return bind::new_instance(type, namespace_spec, NamespaceState{std::string(*name), {}});
}

// The class's own attributes first (__dir__, __class__), then the snapshot.
PyObject* namespace_getattro(PyObject* self, PyObject* attr) {
  // A name the type does not define, on an instance without a dict of its
  // own, is not found by the generic lookup: the namespace is asked at
  // once, without raising and clearing the AttributeError (a formatted
  // message each time, most of the cost of `math.sqrt` in a loop).
  const bool generic_misses = PyUnicode_CheckExact(attr) && Py_TYPE(self)->tp_dictoffset == 0 &&
                              _PyType_Lookup(Py_TYPE(self), attr) == nullptr;
  // The generic lookup runs when the type defines the name, when the instance has a dict, or when
  // `attr` is not exactly a str. An AttributeError raised there, even by a descriptor of the
  // class, still leads on to the snapshot; another exception goes to the caller.
  if (!generic_misses) {
    PyObject* found = PyObject_GenericGetAttr(self, attr);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
  }
  auto text = bind::to_str(attr, "name");
  if (!text) return nullptr;
  auto s = bind::borrow<NamespaceState>(self);
  if (!s) return nullptr;
  auto it = s->attrs.find(std::string(*text));
  if (it == s->attrs.end()) {
    PyErr_Format(PyExc_AttributeError, "Module '%s' has no attribute '%.*s'", s->name.c_str(),
                 static_cast<int>(text->size()), text->data());
    return nullptr;
  }
  // The snapshot keeps its own reference, so the caller gets a new one.
  return Py_NewRef(it->second);
}

PyObject* namespace_dir(PyObject* self, PyObject*) {
  auto s = bind::borrow<NamespaceState>(self);
  if (!s) return nullptr;
  return bind::text_list(s->attrs.sorted_names());
}

PyObject* namespace_repr(PyObject* self) {
  auto s = bind::borrow<NamespaceState>(self);
  if (!s) return nullptr;
  const std::vector<const std::string*> names = s->attrs.sorted_names();
  constexpr std::size_t kShown = 10;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i) list += ", ";
    list += *names[i];
  }
  // With 12 names the first 10 in sorted order are shown, followed by ", ... (12 total)"; with
  // exactly 10 nothing is added.
  if (names.size() > kShown) list += ", ... (" + std::to_string(names.size()) + " total)";
  std::string out = "<ModuleNamespace '" + s->name + "' [" + list + "]>";
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

const bind::ClassItem namespace_items[] = {
    bind::method("__dir__", namespace_dir, "The attribute names, sorted."),
    bind::slot(Py_tp_new, namespace_new),
    bind::slot(Py_tp_getattro, namespace_getattro),
    bind::slot(Py_tp_repr, namespace_repr),
};

const bind::ClassSpec namespace_spec = {
    .name = "ModuleNamespace",
    .module = "brisel._kiln",
    .constructor = &namespace_new_sig,
    .doc = "Module namespace wrapping public attributes for `module.attr` access.",
    .layout = bind::layout_of<NamespaceState>(),
    .declared_items = namespace_items,
};

}  // namespace namespace_detail

PyTypeObject* type_object_ModuleNamespace() {
  return bind::get_type_object(namespace_detail::namespace_cell, namespace_detail::namespace_spec);
}

bool module_public_attrs(PyObject* obj, bind::ObjectsByName& out) {
  PyObject* names = PyObject_Dir(obj);
  if (!names) return false;
  if (!PyList_Check(names)) {
    Py_DECREF(names);
    PyErr_SetString(PyExc_TypeError, "dir() did not return a list");
    return false;
  }
  const Py_ssize_t n = PyList_GET_SIZE(names);
  // Reading an attribute can run Python code, so the list's current size is tested again before
  // the unchecked PyList_GET_ITEM; `n` bounds the walk to the names listed at the start.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(names); ++i) {
    PyObject* entry = PyList_GET_ITEM(names, i);
    auto text = bind::to_str(entry, "name");
    if (!text) {
      Py_DECREF(names);
      return false;
    }
    if (!text->empty() && text->front() == '_') continue;
    std::string key(*text);
    // Keeps the name object alive through the read, whatever that read does to the list.
    Py_INCREF(entry);
    PyObject* value = PyObject_GetAttr(obj, entry);
    Py_DECREF(entry);
    if (!value) {
      // Whatever the exception was, it only costs this one name; the rest are still collected.
      PyErr_Clear();
      continue;
    }
    auto [it, fresh] = out.emplace(std::move(key), value);
    // A name listed twice ends with the later value; the displaced object is released only once
    // its successor is in place.
    if (!fresh) bind::release_object(std::exchange(it->second, value));
  }
  Py_DECREF(names);
  return true;
}

PyObject* new_module_namespace(std::string name, bind::ObjectsByName attrs) {
  PyTypeObject* type = type_object_ModuleNamespace();
  if (!type) return nullptr;
  return bind::new_instance(type, namespace_detail::namespace_spec,
                            namespace_detail::NamespaceState{std::move(name), std::move(attrs)});
}

}  // namespace brisel::kiln::loader
