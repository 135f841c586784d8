/*
 * Gives Python one object type for an enum and one for a single variant, and fills a table of
 * function pointers through which other code can work with both. Reading a variant's name on an
 * enum object makes a new variant object at each read, so a variant's identity lies in its names
 * and not in its address. A variant object in turn looks up methods in a map it shares and binds
 * them to itself. Code that goes through the installed table needs install_enum_objects to have
 * run first.
 */
#include "brisel_kiln/src/vm/enums/enum_objects.h"

#include <utility>

#include "brisel_core/src/hash/siphash.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace enum_objects_detail {

// The view points into the UTF-8 buffer the str itself keeps, so it holds only while `str` lives.
// Failure is a null data pointer with an exception set; an empty str gives a non-null pointer of
// size 0, which is why callers test data() and not empty().
std::string_view text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (!text) {
    // A str that can't be encoded, such as one with a lone surrogate, has already set its own
    // error, which stays; only a non-str gets here without one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return {};
  }
  return {text, static_cast<std::size_t>(size)};
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The generic lookup (class attributes) first; true when it found
// something or failed with another error than AttributeError.
bool generic_attr(PyObject* self, PyObject* name, PyObject** out) {
  // A name the type lacks is told without raising an AttributeError just to clear it, the usual
  // case for variant and method reads. A name that is no str goes on to the generic call, which
  // raises the TypeError.
  if (PyUnicode_Check(name) && !_PyType_Lookup(Py_TYPE(self), name)) return false;
  *out = PyObject_GenericGetAttr(self, name);
  // True with a null `*out` means an exception is pending, so callers return `found` as it is.
  if (*out || !PyErr_ExceptionMatches(PyExc_AttributeError)) return true;
  PyErr_Clear();
  return false;
}

// ---- BriselEnumVariant ----------------------------------------------------
//
// Immutable once made: its operations read the state without a borrow.

extern const bind::ClassSpec variant_spec;
bind::TypeCell variant_cell;

// Nothing is tested here: `obj` must already be known as a variant, as the `self` of a slot is or
// an object that passed is_variant.
const EnumVariantRecord& variant_of(PyObject* obj) { return bind::state_of<EnumVariantRecord>(obj); }

bool is_variant(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselEnumVariant, "BriselEnumVariant");
  return type && PyObject_TypeCheck(obj, type);
}

PyObject* variant_get_enum_name(PyObject* self) { return new_str(variant_of(self).enum_name); }
PyObject* variant_get_variant_name(PyObject* self) { return new_str(variant_of(self).variant_name); }
PyObject* variant_str(PyObject* self) { return new_str(variant_of(self).qualified); }
int variant_bool(PyObject*) { return 1; }

// Hashes the two names and leaves out the qualified text and the methods, so that variants with
// equal names hash alike. The 0xFF after each name, a byte UTF-8 never contains, keeps the
// boundary: ("ab", "c") and ("a", "bc") feed different bytes.
Py_hash_t variant_hash(PyObject* self) {
  const EnumVariantRecord& v = variant_of(self);
  hash::SipHasher13 h;
  h.write(v.enum_name);
  h.write_u8(0xFF);
  h.write(v.variant_name);
  h.write_u8(0xFF);
  auto result = static_cast<Py_hash_t>(h.finish());
  // Python reserves -1 from a hash slot for an error, so that value becomes -2.
  return result == -1 ? -2 : result;
}

PyObject* variant_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = enum_variant_eq(variant_of(self), other);
  // For Ne the left side is false, so unequal variants give false == false, which is True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Class attributes win over the map: a method called `enum_name` would be hidden by the getter.
PyObject* variant_getattro(PyObject* self, PyObject* name) {
  PyObject* found = nullptr;
  if (generic_attr(self, name, &found)) return found;
  std::string_view attr = text_of(name);
  if (attr.data() == nullptr) return nullptr;
  const EnumVariantRecord& v = variant_of(self);
  if (PyObject* m = v.methods ? v.methods->find(attr) : nullptr) return make_bound_method(m, self);
  PyErr_Format(PyExc_AttributeError, "'%s' has no attribute '%s'", v.qualified.c_str(), std::string(attr).c_str());
  return nullptr;
}

const bind::ClassItem variant_items[] = {
    bind::getter("enum_name", variant_get_enum_name),
    bind::getter("variant_name", variant_get_variant_name),
    bind::slot(Py_tp_repr, variant_str),
    bind::slot(Py_tp_str, variant_str),
    bind::slot(Py_nb_bool, variant_bool),
    bind::slot(Py_tp_hash, variant_hash),
    bind::slot(Py_tp_richcompare, variant_richcompare),
    bind::slot(Py_tp_getattro, variant_getattro),
};

const bind::ClassSpec variant_spec = {
    .name = "BriselEnumVariant",
    .doc = "Opaque Python object representing an enum variant.\n"
           "Equality is by (enum_name, variant_name), not by string content.",
    .layout = bind::layout_of<EnumVariantRecord>(),
    .declared_items = variant_items,
};

// ---- BriselEnumType -------------------------------------------------------

extern const bind::ClassSpec enum_type_spec;
bind::TypeCell enum_type_cell;

// This slot runs for every attribute read, not just after a miss, so the generic lookup must come
// first for `__class__` and the like to work. A variant that shares such a name can't be reached
// this way.
PyObject* enum_type_getattro(PyObject* self, PyObject* name) {
  PyObject* found = nullptr;
  if (generic_attr(self, name, &found)) return found;
  std::string_view attr = text_of(name);
  if (attr.data() == nullptr) return nullptr;
  auto e = bind::borrow<EnumDefRecord>(self);
  if (!e) return nullptr;
  for (const std::string& variant : e->variants) {
    // For enum `Color` and variant `Red` the qualified text is "Color.Red", which the variant's
    // str and repr show.
    if (variant == attr) return make_enum_variant_object(make_enum_variant(e->name, variant, e->name + "." + variant));
  }
  PyErr_Format(PyExc_AttributeError, "enum '%s' has no variant '%s'", e->name.c_str(), std::string(attr).c_str());
  return nullptr;
}

PyObject* enum_type_str(PyObject* self) {
  auto e = bind::borrow<EnumDefRecord>(self);
  return e ? new_str(e->name) : nullptr;
}

PyObject* enum_type_repr(PyObject* self) {
  auto e = bind::borrow<EnumDefRecord>(self);
  return e ? PyUnicode_FromFormat("<enum '%s'>", e->name.c_str()) : nullptr;
}

const bind::ClassItem enum_type_items[] = {
    bind::slot(Py_tp_getattro, enum_type_getattro),
    bind::slot(Py_tp_str, enum_type_str),
    bind::slot(Py_tp_repr, enum_type_repr),
};

const bind::ClassSpec enum_type_spec = {
    .name = "BriselEnumType",
    .doc = "Python object representing an enum type. Used as a global binding\n"
           "so that `EnumName.variant` resolves via __getattr__.",
    .layout = bind::layout_of<EnumDefRecord>(),
    .declared_items = enum_type_items,
};

// ---- the EnumOps table ------------------------------------------------------

EnumOps make_ops() {
  EnumOps ops{};
  ops.is_variant_object = &is_variant;
  ops.is_enum_type_object = [](PyObject* obj) {
    PyTypeObject* type = bind::type_object_or_panic(type_object_BriselEnumType, "BriselEnumType");
    return type && PyObject_TypeCheck(obj, type);
  };
  // Like qualified_name below, this reads `obj` as a variant without a test, so is_variant_object
  // has to be asked first.
  ops.variant_names = [](PyObject* obj, std::string* enum_name, std::string* variant_name) {
    const EnumVariantRecord& v = variant_of(obj);
    *enum_name = v.enum_name;
    *variant_name = v.variant_name;
  };
  ops.qualified_name = [](PyObject* obj) { return variant_of(obj).qualified; };
  ops.make_variant_object = [](std::string_view enum_name, std::string_view variant_name, std::string_view qualified,
                               std::shared_ptr<const MethodMap> methods) {
    return make_enum_variant_object(EnumVariantRecord{std::string(enum_name), std::string(variant_name),
                                                      std::string(qualified), std::move(methods)});
  };
  fill_enum_registry_ops(ops);
  return ops;
}

// Its address is handed out by install_enum_objects, so the table needs static lifetime.
const EnumOps kEnumOps = make_ops();

}  // namespace enum_objects_detail

using namespace enum_objects_detail;

PyTypeObject* type_object_BriselEnumVariant() { return bind::get_type_object(variant_cell, variant_spec); }
PyTypeObject* type_object_BriselEnumType() { return bind::get_type_object(enum_type_cell, enum_type_spec); }

PyObject* make_enum_variant_object(EnumVariantRecord record) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselEnumVariant, "BriselEnumVariant");
  if (!type) return nullptr;
  // A null map becomes an empty one, so objects made here always carry a map.
  if (!record.methods) record.methods = std::make_shared<MethodMap>();
  return bind::new_instance(type, variant_spec, std::move(record));
}

PyObject* make_enum_type_object(EnumDefRecord record) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselEnumType, "BriselEnumType");
  if (!type) return nullptr;
  return bind::new_instance(type, enum_type_spec, std::move(record));
}

std::optional<std::string> enum_variant_qualified(PyObject* obj) {
  if (!is_variant(obj)) return std::nullopt;
  return variant_of(obj).qualified;
}

// Gives nullopt for an object of another type, and also when the borrow fails; that error is
// cleared, so the caller sees a plain "no record" with no exception pending from it.
std::optional<EnumDefRecord> enum_type_record(PyObject* obj) {
  PyTypeObject* type = type_object_BriselEnumType();
  if (!type || !PyObject_TypeCheck(obj, type)) return std::nullopt;
  auto e = bind::borrow<EnumDefRecord>(obj);
  if (!e) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The name and variants are copied while the borrow is held, so the result doesn't depend on the
  // object afterwards.
  return EnumDefRecord{e->name, e->variants};
}

void install_enum_objects() { install_enum_ops(&kEnumOps); }

}  // namespace brisel::kiln::vm
