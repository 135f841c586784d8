#include "brisel_kiln/src/pragma/py_pragma.h"

#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/pragma/py_pragma_type.h"

namespace brisel::kiln::pragma {

namespace pragma_record_detail {

extern const bind::ClassSpec pragma_spec;
bind::TypeCell pragma_cell;

std::optional<semantic::PragmaType> to_type(PyObject* obj) {
  if (!bind::instance_of(obj, type_object_PragmaType, "PragmaType", "type")) return std::nullopt;
  return pragma_type_of(obj);
}

// None (no line) or a signed 32-bit integer.
bool to_line(PyObject* obj, std::optional<std::int32_t>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  auto n = bind::to_i32(obj, "line");
  if (!n) return false;
  out = *n;
  return true;
}

const bind::Signature new_sig("Pragma.__new__", "(type, directive, value, options, line=None)");
PyObject* pragma_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  auto kind = to_type(a[0]);
  if (!kind) return nullptr;
  auto directive = bind::to_str(a[1], "directive");
  if (!directive) return nullptr;
  std::optional<std::int32_t> line;
  // An omitted line is read as None, so leaving it out and passing None both store an empty
  // optional.
  if (!to_line(a.get(4, Py_None), line)) return nullptr;
  // The directive is copied with its case kept, so "Optimize" stays "Optimize". The record holds
  // references to value and options, not copies of those objects.
  return bind::new_instance(type, pragma_spec,
                            PragmaRecord{*kind, std::string(*directive), bind::ObjectRef::of(a[2]),
                                         bind::ObjectRef::of(a[3]), line});
}

PyObject* get_type(PyObject* self) {
  auto p = bind::borrow<PragmaRecord>(self);
  if (!p) return nullptr;
  // The kind object is borrowed and shared by the process, so the getter must add a reference for
  // its caller.
  PyObject* obj = pragma_type_object(p->type);
  return obj ? Py_NewRef(obj) : nullptr;
}
int set_type(PyObject* self, PyObject* value) {
  // The kind is checked before the exclusive borrow is taken, so the borrow covers just the
  // assignment.
  auto kind = to_type(value);
  if (!kind) return -1;
  auto p = bind::borrow_mut<PragmaRecord>(self);
  if (!p) return -1;
  p->type = *kind;
  return 0;
}

PyObject* get_directive(PyObject* self) {
  auto p = bind::borrow<PragmaRecord>(self);
  if (!p) return nullptr;
  return PyUnicode_FromStringAndSize(p->directive.data(), static_cast<Py_ssize_t>(p->directive.size()));
}
int set_directive(PyObject* self, PyObject* value) {
  auto text = bind::to_str(value, "directive");
  if (!text) return -1;
  auto p = bind::borrow_mut<PragmaRecord>(self);
  if (!p) return -1;
  p->directive = std::string(*text);
  return 0;
}

// The member pointer is a template argument, so one getter and one setter body serve both value
// and options, and each instantiation is still a plain function that fits the item table.
template <bind::ObjectRef PragmaRecord::*Field>
PyObject* get_object(PyObject* self) {
  auto p = bind::borrow<PragmaRecord>(self);
  return p ? ((*p).*Field).new_ref() : nullptr;
}
template <bind::ObjectRef PragmaRecord::*Field>
int set_object(PyObject* self, PyObject* value) {
  auto p = bind::borrow_mut<PragmaRecord>(self);
  if (!p) return -1;
  // The new object is in place before the old one is released, so a finaliser that reads this
  // field finds the new value.
  PyObject* old = ((*p).*Field).replace(Py_NewRef(value));
  p.reset();  // the old object's finaliser may use this record
  Py_DECREF(old);
  return 0;
}

PyObject* get_line(PyObject* self) {
  auto p = bind::borrow<PragmaRecord>(self);
  if (!p) return nullptr;
  return p->line ? PyLong_FromLong(*p->line) : Py_NewRef(Py_None);
}
int set_line(PyObject* self, PyObject* value) {
  std::optional<std::int32_t> line;
  // Parsing into a local first means a failed conversion leaves the stored line unchanged.
  if (!to_line(value, line)) return -1;
  auto p = bind::borrow_mut<PragmaRecord>(self);
  if (!p) return -1;
  p->line = line;
  return 0;
}

// "<Pragma optimize=3>": the directive as written and the value's repr.
PyObject* pragma_repr(PyObject* self) {
  auto p = bind::borrow<PragmaRecord>(self);
  if (!p) return nullptr;
  // Both parts are taken under the borrow: the directive as a new str, the value as an extra
  // reference. They stay valid even if the value's repr changes this record.
  PyObject* directive = PyUnicode_FromStringAndSize(p->directive.data(), static_cast<Py_ssize_t>(p->directive.size()));
  PyObject* value = p->value.new_ref();
  p.reset();  // the value's repr may use this record
  // If the directive str could not be made, the formatting is skipped and null is returned with
  // that error still set. The value reference is released on either path.
  PyObject* out = directive ? PyUnicode_FromFormat("<Pragma %U=%R>", directive, value) : nullptr;
  Py_XDECREF(directive);
  Py_DECREF(value);
  return out;
}

const bind::ClassItem pragma_items[] = {
    bind::getter("type", get_type),
    bind::setter("type", set_type),
    bind::getter("directive", get_directive),
    bind::setter("directive", set_directive),
    bind::getter("value", get_object<&PragmaRecord::value>),
    bind::setter("value", set_object<&PragmaRecord::value>),
    bind::getter("options", get_object<&PragmaRecord::options>),
    bind::setter("options", set_object<&PragmaRecord::options>),
    bind::getter("line", get_line),
    bind::setter("line", set_line),
    bind::slot(Py_tp_new, pragma_new),
    bind::slot(Py_tp_repr, pragma_repr),
};

const bind::ClassSpec pragma_spec = {
    .name = "Pragma",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Represents a pragma directive.",
    .layout = bind::layout_of<PragmaRecord>(),
    .declared_items = pragma_items,
};

}  // namespace pragma_record_detail

PyTypeObject* type_object_Pragma() { return bind::get_type_object(pragma_record_detail::pragma_cell, pragma_record_detail::pragma_spec); }

}  // namespace brisel::kiln::pragma
