/*
 * Implements a Python object whose attributes are free-form names held in a C++ map. Reads try the
 * generic lookup first and then the map, while writes and deletions go to the map alone.
 * Comparison, repr and dir work from the same map under a shared borrow, and attribute writes take
 * the exclusive one. resolve_exports turns the stored "exports" collection into a dict by looking
 * each name up in the globals it is given. The type is described by a static spec that both
 * construction paths use.
 */
#include "brisel_kiln/src/core/meta/brisel_meta.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/attr_fallback.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/objects_by_name.h"

namespace brisel::kiln::core::meta {
namespace meta_detail {

struct MetaState {
  // Each value is an owned reference: meta_setattro takes one when it stores and releases the old
  // one when it replaces or deletes.
  bind::ObjectsByName attrs;

  std::vector<const std::string*> sorted_names() const { return attrs.sorted_names(); }
};

// Declared ahead of its definition because meta_new needs the spec, while the spec's item table
// needs meta_new.
extern const bind::ClassSpec meta_spec;
bind::TypeCell meta_cell;

PyObject* raise_missing(std::string_view name) {
  PyErr_Format(PyExc_AttributeError, "'BriselMeta' object has no attribute '%.*s'", static_cast<int>(name.size()),
               name.data());
  return nullptr;
}

const bind::Signature meta_new_sig("BriselMeta.__new__", "()");
PyObject* meta_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(meta_new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, meta_spec, MetaState());
}

PyObject* meta_getattro(PyObject* self, PyObject* name) {
  bind::AttrLookup look = bind::generic_attr_first(self, name);
  // A settled lookup is returned as it stands, so a stored name that the generic lookup also
  // settles is not read from the map.
  if (look.settled) return look.found;
  auto s = bind::borrow<MetaState>(self);
  if (!s) return nullptr;
  auto it = s->attrs.find(std::string(look.name));
  if (it == s->attrs.end()) return raise_missing(look.name);
  return Py_NewRef(it->second);
}

int meta_setattro(PyObject* self, PyObject* name, PyObject* value) {
  auto text = bind::to_str(name, "name");
  if (!text) return -1;
  PyObject* previous = nullptr;
  {
    auto s = bind::borrow_mut<MetaState>(self);
    if (!s) return -1;
    std::string key(*text);
    auto it = s->attrs.find(key);
    // Python calls this slot with a null value for `del obj.name`; deleting an absent name is an
    // AttributeError.
    if (!value) {
      if (it == s->attrs.end()) {
        raise_missing(*text);
        return -1;
      }
      previous = it->second;
      s->attrs.erase(it);
    } else if (it != s->attrs.end()) {
      // The map's old reference moves into `previous`, so the count held on the old value is
      // released exactly once below.
      previous = std::exchange(it->second, Py_NewRef(value));
    } else {
      s->attrs.emplace(std::move(key), Py_NewRef(value));
    }
  }
  // Dropped after the borrow ends: a finaliser may use this namespace.
  Py_XDECREF(previous);
  return 0;
}

PyObject* meta_eq(PyObject* self, PyObject* other) {
  auto s = bind::borrow<MetaState>(self);
  if (!s) return nullptr;
  PyTypeObject* type = Py_TYPE(self);
  // An unrelated operand gives False, not NotImplemented, so Python does not go on to ask the
  // other side.
  if (!PyObject_TypeCheck(other, type)) Py_RETURN_FALSE;
  auto o = bind::borrow<MetaState>(other);
  if (!o) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  // Equal sizes make the one-way walk enough: {a} against {a, b} would otherwise pass, since every
  // name on the left is found on the right.
  if (s->attrs.size() != o->attrs.size()) Py_RETURN_FALSE;
  for (const auto& [name, value] : s->attrs) {
    auto it = o->attrs.find(name);
    if (it == o->attrs.end()) Py_RETURN_FALSE;
    // Values are compared without an identity shortcut, so an object holding a NaN is unequal even
    // to itself.
    PyObject* r = PyObject_RichCompare(value, it->second, Py_EQ);
    if (!r) return nullptr;
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* meta_richcompare(PyObject* self, PyObject* other, int op) {
  switch (op) {
    case Py_EQ:
      return meta_eq(self, other);
    case Py_NE: {
      // Goes back through the full comparison instead of meta_eq, so that an __eq__ overridden in
      // a subclass also decides !=.
      PyObject* r = PyObject_RichCompare(self, other, Py_EQ);
      if (!r) return nullptr;
      int truth = PyObject_IsTrue(r);
      Py_DECREF(r);
      if (truth < 0) return nullptr;
      return PyBool_FromLong(!truth);
    }
    case Py_LT:
    case Py_LE:
    case Py_GT:
    case Py_GE:
      Py_RETURN_NOTIMPLEMENTED;
    default:
      return bind::raise_panic("invalid compareop");
  }
}

int meta_bool(PyObject*) { return 1; }

PyObject* meta_dir(PyObject* self, PyObject*) {
  auto s = bind::borrow<MetaState>(self);
  if (!s) return nullptr;
  return bind::text_list(s->sorted_names());
}

PyObject* meta_repr(PyObject* self) {
  auto s = bind::borrow<MetaState>(self);
  if (!s) return nullptr;
  std::string out = "BriselMeta(";
  bool first = true;
  // Sorted names keep the text independent of storage order: setting b=2 and then a=1 gives
  // BriselMeta(a=1, b=2).
  for (const std::string* name : s->sorted_names()) {
    if (!first) out += ", ";
    first = false;
    out += *name;
    out += '=';
    PyObject* r = PyObject_Repr(s->attrs.at(*name));
    Py_ssize_t len = 0;
    const char* text = r ? PyUnicode_AsUTF8AndSize(r, &len) : nullptr;
    if (text) {
      out.append(text, static_cast<std::size_t>(len));
    } else {
      // A value whose repr raises or cannot be encoded as UTF-8 shows as "..." and does not fail
      // the whole repr.
      PyErr_Clear();
      out += "...";
    }
    Py_XDECREF(r);
  }
  out += ')';
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

const bind::Signature resolve_sig("BriselMeta.resolve_exports", "(globals)");
PyObject* meta_resolve_exports(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(resolve_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* globals = a[0];
  auto s = bind::borrow<MetaState>(self);
  if (!s) return nullptr;
  auto it = s->attrs.find("exports");
  // Unset exports give None, whereas an empty list gives an empty dict.
  if (it == s->attrs.end()) Py_RETURN_NONE;
  PyObject* exports = it->second;
  // A plain string is refused here; iterating it would treat "ab" as the symbols "a" and "b".
  if (!PyList_Check(exports) && !PyTuple_Check(exports) && !PySet_Check(exports)) {
    PyErr_SetString(PyExc_TypeError, "META.exports must be a list, tuple, or set of symbol names");
    return nullptr;
  }
  PyObject* result = PyDict_New();
  if (!result) return nullptr;
  PyObject* iter = PyObject_GetIter(exports);
  if (!iter) {
    Py_DECREF(result);
    return nullptr;
  }
  PyObject* item = nullptr;
  while ((item = PyIter_Next(iter))) {
    PyObject* value = nullptr;
    if (!PyUnicode_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "META.exports entries must be strings");
    } else if (!(value = PyObject_GetItem(globals, item))) {
      // Whatever error the lookup raised is replaced by the AttributeError naming the symbol.
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "META.exports references unknown symbol: '%U'", item);
    }
    // All failures share this cleanup: a non-string entry and an unknown symbol leave `value`
    // null, while a failed insert leaves it owned.
    if (!value || PyDict_SetItem(result, item, value) < 0) {
      Py_XDECREF(value);
      Py_DECREF(item);
      Py_DECREF(iter);
      Py_DECREF(result);
      return nullptr;
    }
    // The dict holds its own reference, so the one from the lookup is released; a repeated name
    // just overwrites its entry.
    Py_DECREF(value);
    Py_DECREF(item);
  }
  Py_DECREF(iter);
  // PyIter_Next returns null both at the end and on error, and only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

const bind::ClassItem meta_items[] = {
    bind::method("__dir__", meta_dir),
    bind::method("resolve_exports", meta_resolve_exports, resolve_sig,
                 "Validate and resolve META.exports against a globals dict.\n\n"
                 "Returns a dict of {name: value} if exports is set, or None if not."),
    bind::slot(Py_tp_new, meta_new),
    bind::slot(Py_tp_getattro, meta_getattro),
    bind::slot(Py_tp_setattro, meta_setattro),
    bind::slot(Py_tp_richcompare, meta_richcompare),
    bind::slot(Py_nb_bool, meta_bool),
    bind::slot(Py_tp_repr, meta_repr),
};

const bind::ClassSpec meta_spec = {
    .name = "BriselMeta",
    .module = "brisel._kiln",
    .constructor = &meta_new_sig,
    .doc = "Dynamic namespace for module metadata (META global).",
    .layout = bind::layout_of<MetaState>(),
    .declared_items = meta_items,
};

}  // namespace meta_detail

PyTypeObject* type_object_BriselMeta() { return bind::get_type_object(meta_detail::meta_cell, meta_detail::meta_spec); }

// Creates an empty instance from C++ directly, without the argument binding in meta_new.
PyObject* new_brisel_meta() {
  PyTypeObject* type = type_object_BriselMeta();
  if (!type) return nullptr;
  return bind::new_instance(type, meta_detail::meta_spec, meta_detail::MetaState());
}

}  // namespace brisel::kiln::core::meta
