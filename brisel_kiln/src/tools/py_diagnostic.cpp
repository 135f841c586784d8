// The classes `Severity` (four values, one object each, kept for the
// process) and `Diagnostic` (one finding, read-only, made only by
// `lint_code`).
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/tools/py_lint.h"
#include "brisel_kiln/src/tools/py_lint_records.h"

namespace brisel::kiln::tools {
namespace diagnostic_binding_detail {

using brisel::tools::Diagnostic;
using brisel::tools::Severity;

// Passes the length, so text with embedded zero bytes is kept whole. Bytes that are not valid
// UTF-8 give null with a Python error.
PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- Severity ---------------------------------------------------------------

struct SeverityState {
  Severity value;
};

extern const bind::ClassSpec severity_spec;
bind::TypeCell severity_cell;

// One object per value, made on first use. A racing second maker drops its
// own and takes the first; the slot's reference is never given back.
std::atomic<PyObject*> severity_objects[4];

// Returns a new reference to the shared object of this value, making it if needed. Since each
// value has one published object, Python code can also compare severities by identity.
PyObject* severity_object(Severity s) {
  // The value is used directly as an index, so the enumerators must stay within 0 to 3; a fifth
  // one needs a larger array.
  std::atomic<PyObject*>& slot = severity_objects[static_cast<std::size_t>(s)];
  // The acquire load pairs with the release half of the exchange below, so a thread that sees the
  // pointer also sees the finished object.
  if (PyObject* made = slot.load(std::memory_order_acquire)) return Py_NewRef(made);
  PyTypeObject* type = bind::type_object_or_panic(&type_object_Severity, "Severity");
  if (!type) return nullptr;
  PyObject* made = bind::new_instance(type, severity_spec, SeverityState{s});
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // When another thread got there first, the failed exchange writes that thread's object into
  // `expected`, which is then the one to return.
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return Py_NewRef(expected);
  }
  // The reference from new_instance now belongs to the slot, so the caller needs one of its own.
  return Py_NewRef(made);
}

// One function without arguments per value, because the class attributes below are each given a
// callback that cannot be told which value is meant.
PyObject* severity_error() { return severity_object(Severity::Error); }
PyObject* severity_warning() { return severity_object(Severity::Warning); }
PyObject* severity_info() { return severity_object(Severity::Info); }
PyObject* severity_hint() { return severity_object(Severity::Hint); }

PyObject* severity_name(PyObject* self) {
  auto s = bind::borrow<SeverityState>(self);
  return s ? text_to_py(brisel::tools::severity_name(s->value)) : nullptr;
}

PyObject* severity_repr(PyObject* self) {
  auto s = bind::borrow<SeverityState>(self);
  if (!s) return nullptr;
  return text_to_py("Severity." + std::string(brisel::tools::severity_name(s->value)));
}

PyObject* severity_int(PyObject* self) {
  auto s = bind::borrow<SeverityState>(self);
  return s ? PyLong_FromLong(static_cast<long>(s->value)) : nullptr;
}

// The hash is the number itself, which is also Python's hash of that small int. This must hold
// because a severity equals its number: the two have to land on the same dictionary key. The value
// -1 is reserved by Python to signal an error.
Py_hash_t severity_hash(PyObject* self) {
  auto s = bind::borrow<SeverityState>(self);
  return s ? static_cast<Py_hash_t>(s->value) : -1;
}

// Equal to a Severity of the same value and to the int of its number;
// nothing else is comparable.
PyObject* severity_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering is not offered: NotImplemented lets Python try the other operand and then raise
  // TypeError for `<` and the like.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  // Copied out in a scope of its own, so the borrow of self has ended before the other operand is
  // looked at.
  long long mine = 0;
  {
    auto s = bind::borrow<SeverityState>(self);
    if (!s) return nullptr;
    mine = static_cast<long long>(s->value);
  }
  bool equal = false;
  PyTypeObject* type = bind::type_object_or_panic(&type_object_Severity, "Severity");
  if (!type) return nullptr;
  if (PyObject_TypeCheck(other, type)) {
    auto o = bind::borrow<SeverityState>(other);
    if (!o) return nullptr;
    equal = static_cast<long long>(o->value) == mine;
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    // An int too large for long long sets `overflow` and raises nothing, so comparing with 2**70
    // is simply unequal. The -1 result needs the error check because -1 is also a legitimate
    // value.
    const long long theirs = PyLong_AsLongLongAndOverflow(other, &overflow);
    if (theirs == -1 && PyErr_Occurred()) return nullptr;
    equal = overflow == 0 && theirs == mine;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // One expression serves both operators: with unequal operands `==` gives false == true, so
  // False, and `!=` gives false == false, so True.
  return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}


// str() and repr() share one function, so both print the qualified form, the name after
// `Severity.`.
const bind::ClassItem severity_items[] = {
    bind::getter("name", severity_name),
    bind::class_attr("Error", severity_error),
    bind::class_attr("Warning", severity_warning),
    bind::class_attr("Info", severity_info),
    bind::class_attr("Hint", severity_hint),
    bind::slot(Py_tp_repr, severity_repr),
    bind::slot(Py_tp_str, severity_repr),
    bind::slot(Py_tp_hash, severity_hash),
    bind::slot(Py_tp_richcompare, severity_richcompare),
    bind::slot(Py_nb_int, severity_int),
};

// Neither a constructor nor a new slot is listed; instances come from severity_object, which is
// what keeps them to one per value.
const bind::ClassSpec severity_spec = {
    .name = "Severity",
    .layout = bind::layout_of<SeverityState>(),
    .declared_items = severity_items,
};

// ---- Diagnostic -------------------------------------------------------------

extern const bind::ClassSpec diagnostic_spec;
bind::TypeCell diagnostic_cell;

// A position the finding does not have becomes None, so it cannot be confused with a real 0.
PyObject* optional_size(const std::optional<std::size_t>& v) {
  return v ? PyLong_FromSize_t(*v) : Py_NewRef(Py_None);
}
PyObject* optional_text(const std::optional<std::string>& v) { return v ? text_to_py(*v) : Py_NewRef(Py_None); }

// Each use defines one function get_<field>. The expression sees the borrowed record as `d` and is
// evaluated while the borrow is held; a refused borrow returns null.
#define BRISEL_DIAGNOSTIC_GETTER(field, expr)          \
  PyObject* get_##field(PyObject* self) {              \
    auto d = bind::borrow<Diagnostic>(self);           \
    return d ? (expr) : nullptr;                       \
  }
BRISEL_DIAGNOSTIC_GETTER(code, text_to_py(d->code))
BRISEL_DIAGNOSTIC_GETTER(message, text_to_py(d->message))
BRISEL_DIAGNOSTIC_GETTER(severity, severity_object(d->severity))
BRISEL_DIAGNOSTIC_GETTER(line, PyLong_FromSize_t(d->line))
BRISEL_DIAGNOSTIC_GETTER(column, PyLong_FromSize_t(d->column))
BRISEL_DIAGNOSTIC_GETTER(end_line, optional_size(d->end_line))
BRISEL_DIAGNOSTIC_GETTER(end_column, optional_size(d->end_column))
BRISEL_DIAGNOSTIC_GETTER(source_line, optional_text(d->source_line))
BRISEL_DIAGNOSTIC_GETTER(suggestion, optional_text(d->suggestion))
BRISEL_DIAGNOSTIC_GETTER(has_suggestion, Py_NewRef(d->suggestion ? Py_True : Py_False))
BRISEL_DIAGNOSTIC_GETTER(str, text_to_py(brisel::tools::diagnostic_text(*d)))
BRISEL_DIAGNOSTIC_GETTER(repr, text_to_py("Diagnostic(" + d->code + ", " + std::to_string(d->line) + ":" +
                                          std::to_string(d->column) + ")"))
#undef BRISEL_DIAGNOSTIC_GETTER

const bind::ClassItem diagnostic_items[] = {
    bind::getter("code", get_code),
    bind::getter("message", get_message),
    bind::getter("severity", get_severity),
    bind::getter("line", get_line),
    bind::getter("column", get_column),
    bind::getter("end_line", get_end_line),
    bind::getter("end_column", get_end_column),
    bind::getter("source_line", get_source_line),
    bind::getter("suggestion", get_suggestion),
    bind::getter("has_suggestion", get_has_suggestion),
    bind::slot(Py_tp_str, get_str),
    bind::slot(Py_tp_repr, get_repr),
};

// The linter's own record is the instance state, with no wrapper, so a field added to it reaches
// Python only through a new getter and table entry.
const bind::ClassSpec diagnostic_spec = {
    .name = "Diagnostic",
    .layout = bind::layout_of<Diagnostic>(),
    .declared_items = diagnostic_items,
};

}  // namespace diagnostic_binding_detail

PyTypeObject* type_object_Severity() {
  return bind::get_type_object(diagnostic_binding_detail::severity_cell, diagnostic_binding_detail::severity_spec);
}

PyTypeObject* type_object_Diagnostic() {
  return bind::get_type_object(diagnostic_binding_detail::diagnostic_cell,
                               diagnostic_binding_detail::diagnostic_spec);
}

// Takes over the finding's strings by move. If the type object cannot be had, the function returns
// before anything is moved and the caller's record is still intact.
PyObject* new_diagnostic_object(brisel::tools::Diagnostic&& d) {
  PyTypeObject* type = bind::type_object_or_panic(&type_object_Diagnostic, "Diagnostic");
  if (!type) return nullptr;
  return bind::new_instance(type, diagnostic_binding_detail::diagnostic_spec, std::move(d));
}

}  // namespace brisel::kiln::tools
