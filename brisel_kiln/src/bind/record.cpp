/*
 * Gives record classes their shared behaviour from a table of fields: conversion, text form,
 * equality, hashing, pickling and the list of class items. The functions walk `r.fields` and reach
 * the native state, an opaque pointer here, through each field's own peek, load and store; flags
 * choose which fields take part in equality, hashing and `__getnewargs__`. For pickling,
 * record_state makes a dict to which save_instance_dict can add the instance attributes, and
 * apply_record_state and restore_instance_dict read the same layout back. RecordBuild joins the
 * table with the functions of one class to form its spec.
 */
#include "brisel_kiln/src/bind/record.h"

#include <cctype>

#include "brisel_core/src/hash/siphash.h"
#include "brisel_kiln/src/bind/convert.h"

namespace brisel::kiln::bind {
namespace record_detail {

PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Integers and booleans share `out.number`, with true as 1 and false as 0. An Object field accepts
// a value of any type and takes a new reference to it.
bool default_convert(FieldKind kind, PyObject* value, const char* name, FieldValue& out) {
  switch (kind) {
    case FieldKind::Object:
      out.object = Py_NewRef(value);
      return true;
    case FieldKind::OptionalText:
      // None means absent for optional text; any other value falls through and must convert as
      // plain text does.
      if (value == Py_None) {
        out.present = false;
        return true;
      }
      [[fallthrough]];
    case FieldKind::Text: {
      auto text = to_str(value, name);
      if (!text) return false;
      out.text.assign(*text);
      return true;
    }
    case FieldKind::Int32: {
      auto n = to_i32(value, name);
      if (!n) return false;
      out.number = *n;
      return true;
    }
    case FieldKind::Int64: {
      auto n = to_i64(value, name);
      if (!n) return false;
      out.number = *n;
      return true;
    }
    case FieldKind::Bool: {
      auto b = to_bool(value, name);
      if (!b) return false;
      out.number = *b ? 1 : 0;
      return true;
    }
  }
  return false;
}

bool is_text(FieldKind kind) { return kind == FieldKind::Text || kind == FieldKind::OptionalText; }

// The next placeholder of a repr form: the literal before it, the prefix
// and the field name.
struct Placeholder {
  std::string_view literal;
  std::string_view prefix;
  std::string_view name;
  bool found = false;
};

// Consumes `form` up to and including the next closing brace. With "x{, name}y" the literal is
// "x", the prefix ", ", the name "name", and "y" stays in `form`.
Placeholder next_placeholder(std::string_view& form) {
  Placeholder p;
  std::size_t open = form.find('{');
  std::size_t close = open == std::string_view::npos ? open : form.find('}', open);
  // Without a complete pair of braces the whole remainder is literal, and emptying `form` ends the
  // caller's loop.
  if (close == std::string_view::npos) {
    p.literal = form;
    form = {};
    return p;
  }
  p.literal = form.substr(0, open);
  std::string_view inside = form.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  // The prefix runs to the first letter or underscore. The cast matters because isalpha is
  // undefined for negative char values.
  while (start < inside.size() && !(std::isalpha(static_cast<unsigned char>(inside[start])) || inside[start] == '_'))
    ++start;
  p.prefix = inside.substr(0, start);
  p.name = inside.substr(start);
  p.found = true;
  form.remove_prefix(close + 1);
  return p;
}

const RecordField* field_named(const RecordSpec& r, std::string_view name) {
  for (const RecordField& f : r.fields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Takes over the reference to `piece`, whether or not the append works. A null piece counts as
// failure with the error already set, so callers can pass the result of a creating call directly.
bool append(PyObject* parts, PyObject* piece) {
  if (!piece) return false;
  int rc = PyList_Append(parts, piece);
  Py_DECREF(piece);
  return rc == 0;
}

bool append_text(PyObject* parts, std::string_view text) {
  if (text.empty()) return true;
  return append(parts, PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace record_detail

bool convert_field(const RecordField& field, PyObject* value, const char* name, FieldValue& out) {
  if (field.convert) return field.convert(value, name, out);
  return record_detail::default_convert(field.kind, value, name, out);
}

const RecordField* find_field(const RecordSpec& r, std::string_view name) {
  const RecordField* f = record_detail::field_named(r, name);
  // The name is a view with no promised terminator, hence the explicit length in the format.
  if (!f) PyErr_Format(PyExc_SystemError, "%s has no field %.*s", r.name, static_cast<int>(name.size()), name.data());
  return f;
}

// Collects the pieces in a list and joins them once at the end. Text fields go in as they are,
// without quotes, while objects go in as their repr. The form "R({a}{, b})" with a = 1 and b = "x"
// gives "R(1, x)".
PyObject* format_record(const RecordSpec& r, const char* form, const void* state) {
  PyObject* parts = PyList_New(0);
  if (!parts) return nullptr;
  std::string_view rest(form);
  bool ok = true;
  while (ok && !rest.empty()) {
    record_detail::Placeholder p = record_detail::next_placeholder(rest);
    ok = record_detail::append_text(parts, p.literal);
    if (!ok || !p.found) continue;
    const RecordField* f = record_detail::field_named(r, p.name);
    if (!f) {
      PyErr_Format(PyExc_SystemError, "%s has no field %.*s", r.name, static_cast<int>(p.name.size()),
                   p.name.data());
      ok = false;
      break;
    }
    FieldPeek v = f->peek(state);
    // An absent optional text drops its prefix as well, so "R({a}{, b})" with a = 1 and no b gives
    // "R(1)" with no stray comma.
    if (f->kind == FieldKind::OptionalText && !v.text) continue;
    ok = record_detail::append_text(parts, p.prefix);
    if (!ok) break;
    if (record_detail::is_text(f->kind)) ok = record_detail::append_text(parts, *v.text);
    else if (f->kind == FieldKind::Object) ok = record_detail::append(parts, PyObject_Repr(v.object));
    else ok = record_detail::append(parts, PyUnicode_FromFormat("%lld", static_cast<long long>(v.number)));
  }
  PyObject* out = nullptr;
  if (ok) {
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    if (empty) {
      out = PyUnicode_Join(empty, parts);
      Py_DECREF(empty);
    }
  }
  Py_DECREF(parts);
  return out;
}

// Returns 1 for equal, 0 for different and -1 with a Python error set. Numbers and text are
// compared in a first pass, so a difference there settles the result before any Python `__eq__`
// runs, which could be slow or raise.
int record_fields_equal(const RecordSpec& r, const void* a, const void* b) {
  for (const RecordField& f : r.fields) {
    if (!(f.flags & kCompared) || f.kind == FieldKind::Object) continue;
    FieldPeek x = f.peek(a), y = f.peek(b);
    if (record_detail::is_text(f.kind)) {
      if ((x.text == nullptr) != (y.text == nullptr)) return 0;
      if (x.text && *x.text != *y.text) return 0;
    } else if (x.number != y.number) {
      return 0;
    }
  }
  for (const RecordField& f : r.fields) {
    if (!(f.flags & kCompared) || f.kind != FieldKind::Object) continue;
    // PyObject_RichCompare has no identity shortcut, unlike PyObject_RichCompareBool, so a field
    // holding a NaN differs even from itself.
    PyObject* eq = PyObject_RichCompare(f.peek(a).object, f.peek(b).object, Py_EQ);
    if (!eq) return -1;
    int truth = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (truth <= 0) return truth;
  }
  return 1;
}

Py_hash_t record_hash(const RecordSpec& r, const void* state) {
  if (r.hash == HashForm::Constant) return r.hash_constant;
  const RecordField* only = nullptr;
  int count = 0;
  for (const RecordField& f : r.fields) {
    if (f.flags & kHashed) {
      only = &f;
      ++count;
    }
  }
  // A single hashed Object field passes its Python hash through unmixed, so the record hashes like
  // the object it holds. A single field of another kind still goes through the hasher.
  if (count == 1 && only->kind == FieldKind::Object) return PyObject_Hash(only->peek(state).object);
  hash::SipHasher13 h;
  for (const RecordField& f : r.fields) {
    if (!(f.flags & kHashed)) continue;
    FieldPeek v = f.peek(state);
    // The presence word keeps an absent text distinct from an empty one.
    if (f.kind == FieldKind::OptionalText) h.write_u64(v.text ? 1 : 0);
    if (record_detail::is_text(f.kind)) {
      if (v.text) {
        h.write(*v.text);
        // The byte 0xFF never occurs in UTF-8, so it marks the end of a text: ("ab", "c") and
        // ("a", "bc") feed different bytes.
        h.write_u8(0xFF);
      }
    } else if (f.kind == FieldKind::Object) {
      Py_hash_t sub = PyObject_Hash(v.object);
      if (sub == -1) return -1;
      h.write_u64(static_cast<std::uint64_t>(sub));
    } else {
      h.write_u64(static_cast<std::uint64_t>(v.number));
    }
  }
  auto out = static_cast<Py_hash_t>(h.finish());
  // Python reserves -1 as the error result of a hash function, so a real hash of -1 becomes -2.
  return out == -1 ? -2 : out;
}

PyObject* record_newargs(const RecordSpec& r, const void* state) {
  Py_ssize_t n = 0;
  for (const RecordField& f : r.fields) n += (f.flags & kNewArg) ? 1 : 0;
  PyObject* args = PyTuple_New(n);
  if (!args) return nullptr;
  Py_ssize_t i = 0;
  for (const RecordField& f : r.fields) {
    if (!(f.flags & kNewArg)) continue;
    PyObject* v = f.load(state);
    if (!v) {
      Py_DECREF(args);
      return nullptr;
    }
    // The tuple takes over the reference from load. `i` counts only the flagged fields, so it can
    // lag behind the field's position in the table.
    PyTuple_SET_ITEM(args, i++, v);
  }
  return args;
}

PyObject* record_state(const RecordSpec& r, const void* state) {
  // A record without fields has None as its state, which save_instance_dict then leaves alone.
  if (r.fields.empty()) Py_RETURN_NONE;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const RecordField& f : r.fields) {
    PyObject* v = f.load(state);
    int rc = v ? PyDict_SetItemString(dict, f.name, v) : -1;
    // The dict holds its own reference, so this one is dropped on success and failure alike.
    Py_XDECREF(v);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

bool record_type_check(PyObject* state) {
  if (PyDict_Check(state)) return true;
  raise_type_mismatch(state, "PyDict", "state");
  return false;
}

// InOrder stores each field as soon as it converts, so a failure at the third field leaves the
// first two changed. AllOrNothing stores only after every field has converted. What store returns
// is passed to the caller in `replaced`, which may already have entries when an InOrder call
// fails.
bool apply_record_state(const RecordSpec& r, void* state, PyObject* dict, std::vector<PyObject*>& replaced) {
  std::vector<FieldValue> values(r.fields.size());
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const RecordField& f = r.fields[i];
    PyObject* item = nullptr;
    int found = PyDict_GetItemStringRef(dict, f.name, &item);
    if (found < 0) return false;
    bool ok;
    if (found == 0) {
      // A missing key is accepted only for optional text, which becomes absent; for other kinds it
      // is a KeyError.
      ok = f.kind == FieldKind::OptionalText;
      if (ok) values[i].present = false;
      else PyErr_Format(PyExc_KeyError, "'%s'", f.name);
    } else {
      ok = convert_field(f, item, f.name, values[i]);
      Py_DECREF(item);
    }
    if (!ok) return false;
    if (r.state == StateForm::InOrder) replaced.push_back(f.store(state, values[i]));
  }
  if (r.state == StateForm::AllOrNothing) {
    for (std::size_t i = 0; i < r.fields.size(); ++i) replaced.push_back(r.fields[i].store(state, values[i]));
  }
  return true;
}

namespace record_detail {

bool has_instance_dict(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // An instance dict is either at an offset in the object or managed by the interpreter, and the
  // type shows these in different places.
  return tp->tp_dictoffset != 0 || PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT);
}

constexpr const char kDictKey[] = "__dict__";

}  // namespace record_detail

bool save_instance_dict(PyObject* self, PyObject* state) {
  if (!PyDict_Check(state) || !record_detail::has_instance_dict(self)) return true;
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (!dict) return false;
  int rc = 0;
  if (PyDict_GET_SIZE(dict) > 0) {
    // A copy is stored so that later attribute changes on the object do not alter the saved state.
    // It is shallow: the attribute values themselves are shared.
    PyObject* copy = PyDict_Copy(dict);
    rc = copy ? PyDict_SetItemString(state, record_detail::kDictKey, copy) : -1;
    Py_XDECREF(copy);
  }
  Py_DECREF(dict);
  return rc == 0;
}

// `state` must be a dict. Saved attributes are merged into the present ones, so attributes missing
// from the saved dict keep their values, and a state without the key changes nothing.
bool restore_instance_dict(PyObject* self, PyObject* state) {
  if (!record_detail::has_instance_dict(self)) return true;
  PyObject* saved = nullptr;
  int found = PyDict_GetItemStringRef(state, record_detail::kDictKey, &saved);
  if (found <= 0) return found == 0;
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  int rc = dict ? PyDict_Update(dict, saved) : -1;
  Py_XDECREF(dict);
  Py_DECREF(saved);
  return rc == 0;
}

PyObject* record_not_equal(PyObject* self, PyObject* other) {
  // Asking the interpreter for == lets an `__eq__` overridden in a Python subclass decide the
  // result of != too.
  PyObject* eq = PyObject_RichCompare(self, other, Py_EQ);
  if (!eq) return nullptr;
  int truth = PyObject_IsTrue(eq);
  Py_DECREF(eq);
  if (truth < 0) return nullptr;
  return Py_NewRef(truth ? Py_False : Py_True);
}

// `setstate_sig` is built from the characters of `setstate_name`, so the name must be initialised
// first; the order of declaration in the class decides that, not the order of this list.
RecordBuild::RecordBuild(const RecordSpec& r, const RecordFns& fns, Layout layout)
    : setstate_name(std::string(r.name) + ".__setstate__"),
      setstate_sig(setstate_name.c_str(), r.fields.empty() ? "(_state)" : "(state)") {
  bool newargs = false;
  // The loop must bind by reference: getter and setter receive the field's address, which has to
  // be that of the table entry and not of a local copy.
  for (const RecordField& f : r.fields) {
    items.push_back(getter(f.name, f.get, &f, f.doc));
    if (f.set) items.push_back(setter(f.name, f.set, &f));
    newargs = newargs || (f.flags & kNewArg);
  }
  if (newargs) items.push_back(method("__getnewargs__", fns.getnewargs));
  // The two pickling methods are added together, so a class that supplies getstate must supply
  // setstate as well.
  if (fns.getstate) {
    items.push_back(method("__getstate__", fns.getstate));
    items.push_back(method("__setstate__", fns.setstate, setstate_sig));
  }
  if (fns.construct) items.push_back(slot(Py_tp_new, fns.construct));
  if (fns.repr) items.push_back(slot(Py_tp_repr, fns.repr));
  if (fns.str) items.push_back(slot(Py_tp_str, fns.str));
  if (fns.richcompare) items.push_back(slot(Py_tp_richcompare, fns.richcompare));
  if (fns.hash) items.push_back(slot(Py_tp_hash, fns.hash));
  spec.name = r.name;
  spec.module = r.module;
  spec.constructor = r.constructor;
  spec.doc = r.doc;
  spec.base = r.base;
  spec.base_name = r.base_name;
  spec.subclassable = r.subclassable;
  spec.layout = layout;
  // The list must be complete by now, since items pushed later would not be part of the spec.
  spec.generated_items = items;
  spec.declared_items = r.items;
}

}  // namespace brisel::kiln::bind
