/*
 * Presents a tagged union to Python as a namespace whose attributes are its variant types. Names
 * and order come from the variants list, while attribute access and the native lookups use the
 * variant_types map. That map is held through a shared pointer, so union_variant_types can give it
 * to native code without copying, and clear replaces the pointer instead of editing the map.
 */
#include "brisel_kiln/src/vm/structs/union_object.h"

#include <utility>

#include "brisel_kiln/src/bind/attr_fallback.h"
#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::vm {

int UnionObjectState::traverse(visitproc visit, void* arg) const {
  if (!variant_types) return 0;
  for (const auto& entry : variant_types->entries()) Py_VISIT(entry.second);
  return 0;
}

// The member already points at the empty map when the old pointer goes out of scope, so code run
// by those releases sees a valid map.
void UnionObjectState::clear() {
  // A map of its own; the old one lives on while another holder shares it.
  std::shared_ptr<const MethodMap> old = std::exchange(variant_types, std::make_shared<MethodMap>());
}

namespace union_object_detail {

extern const bind::ClassSpec union_spec;
bind::TypeCell union_cell;

PyObject* new_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* union_variants(PyObject* self, PyObject*) {
  auto u = bind::borrow<UnionObjectState>(self);
  if (!u) return nullptr;
  // The list starts with null items. If a string cannot be made, releasing the list also frees the
  // ones already stored.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(u->variants.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < u->variants.size(); ++i) {
    PyObject* item = new_str(u->variants[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // Steals the reference to item, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Attributes of the type object win over variants of the same name; the method variants is one
// such attribute.
PyObject* union_getattro(PyObject* self, PyObject* name) {
  bind::AttrLookup look = bind::generic_attr_first(self, name);
  if (look.settled) return look.found;
  std::string attr(look.name);
  auto u = bind::borrow<UnionObjectState>(self);
  if (!u) return nullptr;
  if (PyObject* variant = u->variant_types ? u->variant_types->find(attr) : nullptr) return Py_NewRef(variant);
  PyErr_Format(PyExc_AttributeError, "union '%s' has no variant '%s'", u->name.c_str(), attr.c_str());
  return nullptr;
}

PyObject* union_str(PyObject* self) {
  auto u = bind::borrow<UnionObjectState>(self);
  return u ? new_str(u->name) : nullptr;
}

// With name Pair and parameters A and B the text is <union 'Pair[A, B]'>; without parameters the
// brackets are left out.
PyObject* union_repr(PyObject* self) {
  auto u = bind::borrow<UnionObjectState>(self);
  if (!u) return nullptr;
  std::string text = "<union '" + u->name;
  if (!u->type_params.empty()) {
    text += '[';
    for (std::size_t i = 0; i < u->type_params.size(); ++i) text += (i ? ", " : "") + u->type_params[i];
    text += ']';
  }
  text += "'>";
  return new_str(text);
}

const bind::ClassItem union_items[] = {
    bind::method("variants", union_variants,
                 "Return variant names in declaration order. Used by the linter\nexhaustiveness check."),
    bind::slot(Py_tp_getattro, union_getattro),
    bind::slot(Py_tp_str, union_str),
    bind::slot(Py_tp_repr, union_repr),
    bind::traverse_slot<UnionObjectState>(),
    bind::clear_slot<UnionObjectState>(),
};

const bind::ClassSpec union_spec = {
    .name = "BriselUnionType",
    .doc = "Python-visible namespace object for a tagged union.\n\n"
           "Holds an ordered map of variant names so the linter and pattern\n"
           "exhaustiveness check can enumerate variants in declaration order.",
    .layout = bind::layout_of<UnionObjectState>(),
    .declared_items = union_items,
};

}  // namespace union_object_detail

using namespace union_object_detail;

PyTypeObject* type_object_BriselUnionType() { return bind::get_type_object(union_cell, union_spec); }

PyObject* make_union_object(UnionObjectState state) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselUnionType, "BriselUnionType");
  if (!type) return nullptr;
  // Each union made here has a map, even with no variants, so that a null from union_variant_types
  // means the object could not be read as a union.
  if (!state.variant_types) state.variant_types = std::make_shared<MethodMap>();
  return bind::new_instance(type, union_spec, std::move(state));
}

std::shared_ptr<const MethodMap> union_variant_types(PyObject* obj) {
  PyTypeObject* type = type_object_BriselUnionType();
  // Compares for the exact type, so an instance of a subclass is turned down, unlike in
  // is_struct_type.
  if (!type || Py_TYPE(obj) != type) {
    PyErr_Clear();
    return nullptr;
  }
  auto u = bind::borrow<UnionObjectState>(obj);
  if (!u) {
    PyErr_Clear();
    return nullptr;
  }
  // The returned pointer shares ownership: the map stays valid after the borrow ends, and also
  // after clear has given the union a new one.
  return u->variant_types;
}

PyObject* union_variant_type(PyObject* obj, std::string_view name) {
  // The local pointer keeps the map alive until the found entry has its own reference.
  const std::shared_ptr<const MethodMap> types = union_variant_types(obj);
  return types ? Py_XNewRef(types->find(name)) : nullptr;
}

}  // namespace brisel::kiln::vm
