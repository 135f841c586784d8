// The name-carrying node classes: `Ref` (a reference with its source span),
// `Lvalue` and `Identifier` (bare names). Their equality and hash look at
// the text alone, so equal objects hash alike in every process.
#include <cstdint>
#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace name_nodes_detail {

struct RefState {
  std::string ident;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

struct TextState {
  std::string value;
};

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- Ref ------------------------------------------------------------------

extern const bind::ClassSpec ref_spec;
bind::TypeCell ref_cell;

const bind::Signature ref_new_sig("Ref.__new__", "(ident=..., start_byte=..., end_byte=...)");

PyObject* ref_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(ref_new_sig, args, kwargs, a)) return nullptr;
  RefState state;
  if (a[0]) {
    auto text = bind::to_str(a[0], "ident");
    if (!text) return nullptr;
    state.ident = std::string(*text);
  }
  if (a[1]) {
    auto v = bind::to_i64(a[1], "start_byte");
    if (!v) return nullptr;
    state.start_byte = *v;
  }
  if (a[2]) {
    auto v = bind::to_i64(a[2], "end_byte");
    if (!v) return nullptr;
    state.end_byte = *v;
  }
  return bind::new_instance(type, ref_spec, std::move(state));
}

PyObject* ref_get_ident(PyObject* self) {
  auto s = bind::borrow<RefState>(self);
  return s ? text_to_py(s->ident) : nullptr;
}

PyObject* ref_repr(PyObject* self) {
  auto s = bind::borrow<RefState>(self);
  if (!s) return nullptr;
  std::string text = "<Ref " + s->ident + ">";
  return text_to_py(text);
}

Py_hash_t ref_hash(PyObject* self) {
  auto s = bind::borrow<RefState>(self);
  return s ? text_hash(s->ident) : -1;
}

PyObject* ref_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) return negated_equality(self, other);
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  auto a = bind::borrow<RefState>(self);
  if (!a) return nullptr;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_Ref, "Ref");
  if (!tp) return nullptr;
  if (!PyObject_TypeCheck(other, tp)) return bool_result(false);
  if (other == self) return bool_result(true);
  auto b = bind::borrow<RefState>(other);
  if (!b) {
    // A Ref that is being rewritten compares unequal.
    PyErr_Clear();
    return bool_result(false);
  }
  return bool_result(a->ident == b->ident);
}

PyObject* ref_getstate(PyObject* self, PyObject*) {
  auto s = bind::borrow<RefState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("{s:s#,s:L,s:L}", "ident", s->ident.data(), static_cast<Py_ssize_t>(s->ident.size()),
                       "start_byte", static_cast<long long>(s->start_byte), "end_byte",
                       static_cast<long long>(s->end_byte));
}

const bind::Signature ref_setstate_sig("Ref.__setstate__", "(state)");

PyObject* ref_state_item(PyObject* state, const char* key) {
  PyObject* value = nullptr;
  int found = PyDict_GetItemStringRef(state, key, &value);
  if (found == 0) PyErr_Format(PyExc_KeyError, "'%s'", key);
  return found > 0 ? value : nullptr;
}

PyObject* ref_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(ref_setstate_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<RefState>(self);
  if (!s) return nullptr;
  PyObject* state = a[0];
  if (!PyDict_Check(state)) {
    s.reset();
    return bind::raise_type_mismatch(state, "PyDict", "state");
  }
  PyObject* ident = ref_state_item(state, "ident");
  PyObject* start = ident ? ref_state_item(state, "start_byte") : nullptr;
  PyObject* end = start ? ref_state_item(state, "end_byte") : nullptr;
  bool ok = end != nullptr;
  std::optional<std::string_view> text;
  std::optional<std::int64_t> s_val, e_val;
  if (ok) ok = (text = bind::to_str(ident, "ident")).has_value();
  if (ok) ok = (s_val = bind::to_i64(start, "start_byte")).has_value();
  if (ok) ok = (e_val = bind::to_i64(end, "end_byte")).has_value();
  if (ok) {
    s->ident = std::string(*text);
    s->start_byte = *s_val;
    s->end_byte = *e_val;
  }
  s.reset();
  Py_XDECREF(ident);
  Py_XDECREF(start);
  Py_XDECREF(end);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

const bind::ClassItem ref_items[] = {
    bind::method("__getstate__", ref_getstate),
    bind::method("__setstate__", ref_setstate, ref_setstate_sig),
    bind::getter("ident", ref_get_ident, "The referenced name."),
    bind::getter("start_byte", get_i64<RefState, &RefState::start_byte>, "Source start position (-1 if unavailable)."),
    bind::getter("end_byte", get_i64<RefState, &RefState::end_byte>, "Source end position (-1 if unavailable)."),
    bind::slot(Py_tp_new, ref_new),
    bind::slot(Py_tp_repr, ref_repr),
    bind::slot(Py_tp_hash, ref_hash),
    bind::slot(Py_tp_richcompare, ref_richcompare),
};

const bind::ClassSpec ref_spec = {
    .name = "Ref",
    .module = "brisel._kiln",
    .constructor = &ref_new_sig,
    .doc = "Represents a reference to an identifier in the AST.",
    .layout = bind::layout_of<RefState>(),
    .declared_items = ref_items,
};

// ---- Lvalue and Identifier -----------------------------------------------

// The two classes differ only in name, documentation and type.
template <int Which>
struct TextClass;

extern const bind::ClassSpec lvalue_spec;
extern const bind::ClassSpec identifier_spec;
bind::TypeCell lvalue_cell;
bind::TypeCell identifier_cell;

template <>
struct TextClass<0> {
  static const bind::ClassSpec& spec() { return lvalue_spec; }
  static PyTypeObject* type() { return type_object_Lvalue(); }
  static constexpr const char* name = "Lvalue";
};
template <>
struct TextClass<1> {
  static const bind::ClassSpec& spec() { return identifier_spec; }
  static PyTypeObject* type() { return type_object_Identifier(); }
  static constexpr const char* name = "Identifier";
};

const bind::Signature lvalue_new_sig("Lvalue.__new__", "(value)");
const bind::Signature identifier_new_sig("Identifier.__new__", "(value)");

template <int Which>
PyObject* text_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(Which == 0 ? lvalue_new_sig : identifier_new_sig, args, kwargs, a)) return nullptr;
  auto text = bind::to_str(a[0], "value");
  if (!text) return nullptr;
  return bind::new_instance(type, TextClass<Which>::spec(), TextState{std::string(*text)});
}

PyObject* text_get_value(PyObject* self) {
  auto s = bind::borrow<TextState>(self);
  return s ? text_to_py(s->value) : nullptr;
}

Py_hash_t text_node_hash(PyObject* self) {
  auto s = bind::borrow<TextState>(self);
  return s ? text_hash(s->value) : -1;
}

PyObject* text_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<TextState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("(s#)", s->value.data(), static_cast<Py_ssize_t>(s->value.size()));
}

template <int Which>
PyObject* text_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) return negated_equality(self, other);
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  auto a = bind::borrow<TextState>(self);
  if (!a) return nullptr;
  PyTypeObject* tp = bind::type_object_or_panic(TextClass<Which>::type, TextClass<Which>::name);
  if (!tp) return nullptr;
  if (PyObject_TypeCheck(other, tp)) {
    if (other == self) return bool_result(true);
    auto b = bind::borrow<TextState>(other);
    if (!b) return nullptr;
    return bool_result(a->value == b->value);
  }
  if (PyUnicode_Check(other)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(other, &size);
    if (!data) {
      // A str that has no UTF-8 form (lone surrogates) equals no name.
      PyErr_Clear();
      return bool_result(false);
    }
    return bool_result(a->value == std::string_view(data, static_cast<std::size_t>(size)));
  }
  return bool_result(false);
}

const bind::ClassItem lvalue_items[] = {
    bind::method("__getnewargs__", text_getnewargs),
    bind::getter("value", text_get_value, "The assigned name."),
    bind::slot(Py_tp_new, text_new<0>),
    bind::slot(Py_tp_str, text_get_value),
    bind::slot(Py_tp_repr, text_get_value),
    bind::slot(Py_tp_hash, text_node_hash),
    bind::slot(Py_tp_richcompare, text_richcompare<0>),
};

const bind::ClassItem identifier_items[] = {
    bind::method("__getnewargs__", text_getnewargs),
    bind::getter("value", text_get_value, "The identifier's text."),
    bind::slot(Py_tp_new, text_new<1>),
    bind::slot(Py_tp_str, text_get_value),
    bind::slot(Py_tp_repr, text_get_value),
    bind::slot(Py_tp_hash, text_node_hash),
    bind::slot(Py_tp_richcompare, text_richcompare<1>),
};

const bind::ClassSpec lvalue_spec = {
    .name = "Lvalue",
    .module = "brisel._kiln",
    .constructor = &lvalue_new_sig,
    .doc = "Left-value in assignment (wrapper around string).",
    .layout = bind::layout_of<TextState>(),
    .declared_items = lvalue_items,
};

const bind::ClassSpec identifier_spec = {
    .name = "Identifier",
    .module = "brisel._kiln",
    .constructor = &identifier_new_sig,
    .doc = "Identifier token (wrapper around string).",
    .layout = bind::layout_of<TextState>(),
    .declared_items = identifier_items,
};

}  // namespace name_nodes_detail

PyTypeObject* type_object_Ref() {
  return bind::get_type_object(name_nodes_detail::ref_cell, name_nodes_detail::ref_spec);
}
PyTypeObject* type_object_Lvalue() {
  return bind::get_type_object(name_nodes_detail::lvalue_cell, name_nodes_detail::lvalue_spec);
}
PyTypeObject* type_object_Identifier() {
  return bind::get_type_object(name_nodes_detail::identifier_cell, name_nodes_detail::identifier_spec);
}

}  // namespace brisel::kiln::ir
