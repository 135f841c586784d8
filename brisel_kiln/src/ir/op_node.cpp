// The `Op` class: one IR operation (opcode number, arguments, keyword
// arguments, tail-call mark, source span).
#include <cstdint>
#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace op_detail {

struct OpState {
  std::int32_t ident = 0;
  Field args;
  Field kwargs;
  bool tail = false;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;

  OpState(std::int32_t i, Field a, Field k, std::int64_t s, std::int64_t e)
      : ident(i), args(std::move(a)), kwargs(std::move(k)), start_byte(s), end_byte(e) {}
  OpState(OpState&&) noexcept = default;
};

constexpr char kIdentName[] = "ident";
constexpr char kStartName[] = "start_byte";
constexpr char kEndName[] = "end_byte";

extern const bind::ClassSpec op_spec;
bind::TypeCell op_cell;

// Spellings of operation names that differ from the enumeration's members.
struct OpAlias {
  const char* lower;
  const char* member;
};
constexpr OpAlias kOpAliases[] = {
    {"or", "OR"},          {"bool_or", "OR"},    {"and", "AND"},      {"bool_and", "AND"},
    {"not", "NOT"},        {"bool_not", "NOT"},  {"inv", "BNOT"},     {"bit_and", "BAND"},
    {"bit_or", "BOR"},     {"bit_xor", "BXOR"},  {"set_local", "SET_LOCALS"},
};

PyObject* call_str_method(PyObject* text, const char* method) {
  return PyObject_CallMethod(text, method, nullptr);
}

// The opcode number of a name, through the package's enumeration (looked up
// afresh each time). False with the Python error set.
bool opcode_from_name(PyObject* name, std::int32_t& out) {
  PyObject* lower = call_str_method(name, "lower");
  if (!lower) return false;
  PyObject* member = nullptr;
  if (const char* low = PyUnicode_AsUTF8(lower)) {
    for (const OpAlias& a : kOpAliases) {
      if (std::string_view(low) == a.lower) {
        member = PyUnicode_FromString(a.member);
        break;
      }
    }
    if (!member && !PyErr_Occurred()) member = call_str_method(name, "upper");
  }
  Py_DECREF(lower);
  if (!member) return false;

  PyObject* module = PyImport_ImportModule("brisel.semantic.opcode");
  PyObject* value = nullptr;
  if (module) {
    PyObject* enumeration = PyObject_GetAttrString(module, "OpCode");
    Py_DECREF(module);
    if (enumeration) {
      value = PyObject_GetAttr(enumeration, member);
      Py_DECREF(enumeration);
    }
  }
  Py_DECREF(member);
  if (!value) return false;
  auto number = bind::to_i32(value, kIdentName);
  Py_DECREF(value);
  if (!number) return false;
  out = *number;
  return true;
}

const bind::Signature op_new_sig("Op.__new__", "(ident, args=None, kwargs=None, start_byte=None, end_byte=None)");

PyObject* op_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(op_new_sig, args, kwargs, a)) return nullptr;
  std::int64_t start = -1, end = -1;
  if (!optional_i64_arg(a[3], kStartName, -1, start)) return nullptr;
  if (!optional_i64_arg(a[4], kEndName, -1, end)) return nullptr;

  PyObject* ident_arg = a[0];
  std::int32_t ident = 0;
  bool have_number = false;
  if (PyIndex_Check(ident_arg)) {
    // Any integer that fits; the enumeration is not consulted for numbers.
    PyObject* pending = PyErr_GetRaisedException();
    auto n = bind::to_i32(ident_arg, kIdentName);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (n) {
      ident = *n;
      have_number = true;
    }
  }
  if (!have_number) {
    if (!PyUnicode_Check(ident_arg)) {
      PyErr_SetString(PyExc_TypeError, "ident must be either an integer opcode or a string opcode name");
      return nullptr;
    }
    if (!opcode_from_name(ident_arg, ident)) return nullptr;
  }

  PyObject* op_args = a.get(1, Py_None);
  PyObject* op_kwargs = a.get(2, Py_None);
  Field stored_args = op_args == Py_None ? Field::take(PyTuple_New(0)) : Field::of(op_args);
  if (!stored_args.get()) return nullptr;
  Field stored_kwargs = op_kwargs == Py_None ? Field::take(PyDict_New()) : Field::of(op_kwargs);
  if (!stored_kwargs.get()) return nullptr;
  return bind::new_instance(type, op_spec,
                            OpState(ident, std::move(stored_args), std::move(stored_kwargs), start, end));
}

PyObject* op_get_ident(PyObject* self) {
  auto s = bind::borrow<OpState>(self);
  return s ? PyLong_FromLong(s->ident) : nullptr;
}
int op_set_ident(PyObject* self, PyObject* value) {
  auto v = bind::to_i32(value, kIdentName);
  if (!v) return -1;
  auto s = bind::borrow_mut<OpState>(self);
  if (!s) return -1;
  s->ident = *v;
  return 0;
}

PyObject* op_get_tail(PyObject* self) {
  auto s = bind::borrow<OpState>(self);
  return s ? bool_result(s->tail) : nullptr;
}
int op_set_tail(PyObject* self, PyObject* value) {
  auto v = bind::to_bool(value, "tail");
  if (!v) return -1;
  auto s = bind::borrow_mut<OpState>(self);
  if (!s) return -1;
  s->tail = *v;
  return 0;
}

PyObject* op_get_ident_method(PyObject* self, PyObject*) { return op_get_ident(self); }
PyObject* op_get_args_method(PyObject* self, PyObject*) { return get_field<OpState, &OpState::args>(self); }
PyObject* op_get_kwargs_method(PyObject* self, PyObject*) { return get_field<OpState, &OpState::kwargs>(self); }
PyObject* op_is_tail(PyObject* self, PyObject*) { return op_get_tail(self); }

// The opcode's member name from the package's enumeration, or null (with
// no error set) when anything on the way fails.
PyObject* opcode_member_name(std::int32_t ident) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* name = nullptr;
  if (PyObject* module = PyImport_ImportModule("brisel.semantic.opcode")) {
    if (PyObject* enumeration = PyObject_GetAttrString(module, "OpCode")) {
      if (PyObject* member = PyObject_CallFunction(enumeration, "l", static_cast<long>(ident))) {
        name = PyObject_GetAttrString(member, "name");
        Py_DECREF(member);
      }
      Py_DECREF(enumeration);
    }
    Py_DECREF(module);
  }
  if (name && !PyUnicode_Check(name)) Py_CLEAR(name);
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return name;
}

PyObject* op_repr(PyObject* self) {
  auto s = bind::borrow<OpState>(self);
  if (!s) return nullptr;
  PyObject* args = PyObject_Repr(s->args.get());
  if (!args) return nullptr;
  PyObject* kwargs = PyObject_Repr(s->kwargs.get());
  if (!kwargs) {
    Py_DECREF(args);
    return nullptr;
  }
  PyObject* name = opcode_member_name(s->ident);
  if (!name) name = PyUnicode_FromFormat("%ld", static_cast<long>(s->ident));
  PyObject* r = name ? PyUnicode_FromFormat("<Op %U %U %U>", name, args, kwargs) : nullptr;
  Py_XDECREF(name);
  Py_DECREF(args);
  Py_DECREF(kwargs);
  return r;
}

// The truth value of `a == b` through the interpreter's equality; -1 on error.
int python_equal(PyObject* a, PyObject* b) {
  PyObject* eq = PyObject_RichCompare(a, b, Py_EQ);
  if (!eq) return -1;
  int truth = PyObject_IsTrue(eq);
  Py_DECREF(eq);
  return truth;
}

PyObject* op_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) {
    PyErr_SetString(PyExc_TypeError, "Not implemented");
    return nullptr;
  }
  PyTypeObject* tp = bind::type_object_or_panic(type_object_Op, "Op");
  if (!tp) return nullptr;
  if (!PyObject_TypeCheck(other, tp)) Py_RETURN_NOTIMPLEMENTED;
  auto a = bind::borrow<OpState>(self);
  if (!a) return nullptr;
  auto b = bind::borrow<OpState>(other);
  if (!b) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = false;
  if (a->ident == b->ident) {
    // Both borrows stay held while the element comparisons run.
    int r = python_equal(a->args.get(), b->args.get());
    if (r < 0) return nullptr;
    if (r) {
      r = python_equal(a->kwargs.get(), b->kwargs.get());
      if (r < 0) return nullptr;
    }
    equal = r != 0;
  }
  return bool_result(op == Py_EQ ? equal : !equal);
}

PyObject* op_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("(i)", 0);
}

PyObject* op_getstate(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("{s:l,s:O,s:O,s:O,s:L,s:L}", "ident", static_cast<long>(s->ident), "args", s->args.get(),
                       "kwargs", s->kwargs.get(), "tail", s->tail ? Py_True : Py_False, "start_byte",
                       static_cast<long long>(s->start_byte), "end_byte", static_cast<long long>(s->end_byte));
}

const bind::Signature op_setstate_sig("Op.__setstate__", "(state)");

// Looks `key` up with the dict's own lookup; a missing key is a KeyError.
// Returns a new reference or null with the error set.
PyObject* state_item(PyObject* state, const char* key) {
  PyObject* value = nullptr;
  int found = PyDict_GetItemStringRef(state, key, &value);
  if (found == 0) PyErr_Format(PyExc_KeyError, "'%s'", key);
  return found > 0 ? value : nullptr;
}

PyObject* op_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(op_setstate_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<OpState>(self);
  if (!s) return nullptr;
  PyObject* state = a[0];
  if (!PyDict_Check(state)) {
    s.reset();
    return bind::raise_type_mismatch(state, "PyDict", "state");
  }
  // Every value is read and converted before any field changes.
  PyObject* items[6] = {};
  const char* keys[6] = {"ident", "args", "kwargs", "tail", "start_byte", "end_byte"};
  auto drop = [&] {
    for (PyObject*& p : items) Py_CLEAR(p);
  };
  for (int i = 0; i < 6; ++i) {
    items[i] = state_item(state, keys[i]);
    if (!items[i]) {
      drop();
      return nullptr;
    }
  }
  auto ident = bind::to_i32(items[0], kIdentName);
  std::optional<bool> tail;
  std::optional<std::int64_t> start, end;
  if (ident) tail = bind::to_bool(items[3], "tail");
  if (tail) start = bind::to_i64(items[4], kStartName);
  if (start) end = bind::to_i64(items[5], kEndName);
  if (!end) {
    drop();
    return nullptr;
  }
  s->ident = *ident;
  PyObject* old_args = s->args.replace(std::exchange(items[1], nullptr));
  PyObject* old_kwargs = s->kwargs.replace(std::exchange(items[2], nullptr));
  s->tail = *tail;
  s->start_byte = *start;
  s->end_byte = *end;
  s.reset();
  drop();
  Py_DECREF(old_args);
  Py_DECREF(old_kwargs);
  Py_RETURN_NONE;
}

const bind::ClassItem op_items[] = {
    bind::method("get_ident", op_get_ident_method),
    bind::method("get_args", op_get_args_method),
    bind::method("get_kwargs", op_get_kwargs_method),
    bind::method("is_tail", op_is_tail),
    bind::method("__getstate__", op_getstate),
    bind::method("__setstate__", op_setstate, op_setstate_sig),
    bind::method("__getnewargs__", op_getnewargs),
    bind::getter("ident", op_get_ident, "IR opcode number."),
    bind::setter("ident", op_set_ident),
    bind::getter("args", get_field<OpState, &OpState::args>, "Positional arguments."),
    bind::setter("args", set_field<OpState, &OpState::args>),
    bind::getter("kwargs", get_field<OpState, &OpState::kwargs>, "Keyword arguments."),
    bind::setter("kwargs", set_field<OpState, &OpState::kwargs>),
    bind::getter("tail", op_get_tail, "Tail-call mark."),
    bind::setter("tail", op_set_tail),
    bind::getter("start_byte", get_i64<OpState, &OpState::start_byte>, "Source start position (-1 if unavailable)."),
    bind::setter("start_byte", set_i64<OpState, &OpState::start_byte, kStartName>),
    bind::getter("end_byte", get_i64<OpState, &OpState::end_byte>, "Source end position (-1 if unavailable)."),
    bind::setter("end_byte", set_i64<OpState, &OpState::end_byte, kEndName>),
    bind::slot(Py_tp_new, op_new),
    bind::slot(Py_tp_repr, op_repr),
    bind::slot(Py_tp_richcompare, op_richcompare),
};

const bind::ClassSpec op_spec = {
    .name = "Op",
    .module = "brisel._kiln",
    .constructor = &op_new_sig,
    .doc = "",
    .subclassable = true,
    .layout = bind::layout_of<OpState>(),
    .declared_items = op_items,
};

}  // namespace op_detail

PyTypeObject* type_object_Op() { return bind::get_type_object(op_detail::op_cell, op_detail::op_spec); }

}  // namespace brisel::kiln::ir
