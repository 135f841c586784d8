#include "brisel_kiln/src/pragma/py_pragma_type.h"

#include <array>
#include <atomic>
#include <string>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::pragma {

namespace pragma_type_detail {

using semantic::kPragmaTypes;
using semantic::PragmaType;

struct TypeState {
  PragmaType type;
};

extern const bind::ClassSpec pragma_type_spec;
bind::TypeCell pragma_type_cell;

// One object per kind: made on first use; a thread that loses the race to
// publish its object drops it and takes the winner's.
std::array<std::atomic<PyObject*>, kPragmaTypes.size()> type_objects{};

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

long number_of(PyObject* self) { return static_cast<long>(pragma_type_of(self)); }

PyObject* type_get_value(PyObject* self) { return PyLong_FromLong(number_of(self)); }

PyObject* type_int(PyObject* self) { return PyLong_FromLong(number_of(self)); }

PyObject* type_repr(PyObject* self) {
  return unicode_of(std::string("PragmaType.") + std::string(semantic::pragma_type_info(pragma_type_of(self)).name));
}

// Equal to a kind of the same number, and to anything whose integer index
// is that number (True equals Optimize); ordering is not defined.
PyObject* type_richcompare(PyObject* self, PyObject* other, int op) {
  // For an ordering such as `<`, NotImplemented lets Python try the other operand and then raise
  // its usual TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_PragmaType, "PragmaType");
  if (!tp) return nullptr;
  bool equal = false;
  if (PyObject_TypeCheck(other, tp)) {
    equal = pragma_type_of(other) == pragma_type_of(self);
  } else {
    // An object without an integer index, such as a str or the float 1.0, is no error here: the
    // exception is cleared and Python falls back to its default, so `==` normally ends as False.
    PyObject* index = PyNumber_Index(other);
    if (!index) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    // An integer too large for long long, such as 2**70, sets overflow and returns -1 without an
    // exception. The result is then simply unequal, and that -1 is not taken for the number.
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    equal = overflow == 0 && n == number_of(self);
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* type_all_variants(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // The list is new on each call, so a caller may change it freely, but its elements are the
  // shared kind objects. If one cannot be made or appended, the partial list is dropped.
  for (const auto& info : kPragmaTypes) {
    PyObject* obj = pragma_type_object(info.type);
    if (!bind::append_new(list, obj ? Py_NewRef(obj) : nullptr)) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// The kind is a template argument because the class attribute entries take a function without
// parameters; each kind gets its own instantiation.
template <PragmaType T>
PyObject* type_attr() {
  PyObject* obj = pragma_type_object(T);
  return obj ? Py_NewRef(obj) : nullptr;
}

// The macro list is expanded twice, first for the names and then for the aliases. Both entries of
// a kind call the same type_attr instantiation, so name and alias are one object and `is` holds
// between them.
const bind::ClassItem pragma_type_items[] = {
    bind::getter("value", type_get_value, "Get the integer value of this pragma type."),
    bind::class_method("all_variants", type_all_variants, "Return all enum variants as a list."),
#define BRISEL_PRAGMA_ATTR(name, alias, number) bind::class_attr(#name, type_attr<PragmaType::name>),
    BRISEL_PRAGMA_TYPES(BRISEL_PRAGMA_ATTR)
#undef BRISEL_PRAGMA_ATTR
#define BRISEL_PRAGMA_ALIAS(name, alias, number) bind::class_attr(#alias, type_attr<PragmaType::name>),
    BRISEL_PRAGMA_TYPES(BRISEL_PRAGMA_ALIAS)
#undef BRISEL_PRAGMA_ALIAS
    bind::slot(Py_tp_repr, type_repr),
    bind::slot(Py_tp_richcompare, type_richcompare),
    bind::slot(Py_nb_int, type_int),
};

const bind::ClassSpec pragma_type_spec = {
    .name = "PragmaType",
    .module = "brisel._kiln",
    .doc = "Types of pragmas supported.",
    .layout = bind::layout_of<TypeState>(),
    .declared_items = pragma_type_items,
};

PyObject* pragma_directives(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (std::string_view name : semantic::kPragmaDirectives) {
    if (!bind::append_new(list, unicode_of(name))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace pragma_type_detail

PyTypeObject* type_object_PragmaType() { return bind::get_type_object(pragma_type_detail::pragma_type_cell, pragma_type_detail::pragma_type_spec); }

semantic::PragmaType pragma_type_of(PyObject* obj) { return bind::state_of<pragma_type_detail::TypeState>(obj).type; }

PyObject* pragma_type_object(semantic::PragmaType type) {
  std::atomic<PyObject*>& slot = pragma_type_detail::type_objects[semantic::pragma_type_index(type)];
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished object.
  if (PyObject* obj = slot.load(std::memory_order_acquire)) return obj;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_PragmaType, "PragmaType");
  if (!tp) return nullptr;
  PyObject* made = bind::new_instance(tp, pragma_type_detail::pragma_type_spec, pragma_type_detail::TypeState{type});
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // On success the slot keeps the reference from new_instance and does not give it up, which is
  // why callers may treat the result as borrowed. On failure the exchange has written the winner's
  // pointer into `expected`, so the spare object is dropped and the winner's returned.
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

PyMethodDef pragma_directives_def = {"pragma_directives", pragma_type_detail::pragma_directives, METH_NOARGS,
                                     "pragma_directives()\n--\n\nReturn the canonical list of pragma directives."};

}  // namespace brisel::kiln::pragma
