#include "brisel_kiln/src/vm/structs/py_type_checks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"

namespace brisel::kiln::vm {
namespace py_type_checks_detail {

using brisel::vm::PrimitiveKind;
using brisel::vm::TypeSpec;
namespace td = brisel::vm::type_desc;

bool primitive_matches(PyObject* v, std::uint8_t kind) {
  switch (static_cast<PrimitiveKind>(kind)) {
    case PrimitiveKind::Int: return PyLong_Check(v);
    case PrimitiveKind::Float: return PyFloat_Check(v) || PyLong_Check(v);
    case PrimitiveKind::Str: return PyUnicode_Check(v);
    case PrimitiveKind::Bool: return PyBool_Check(v);
    case PrimitiveKind::None: return v == Py_None;
    case PrimitiveKind::List: return PyList_Check(v);
    case PrimitiveKind::Dict: return PyDict_Check(v);
    case PrimitiveKind::Set: return PyAnySet_Check(v);
    case PrimitiveKind::Tuple: return PyTuple_Check(v);
  }
  return false;
}

// Every item of a list, tuple or set against one type.
int items_match(PyObject* container, const TypeSpec& type, PyObject* context) {
  PyObject* it = PyObject_GetIter(container);
  if (!it) return -1;
  int result = 1;
  while (PyObject* item = PyIter_Next(it)) {
    result = py_value_matches_type(item, type, context);
    Py_DECREF(item);
    if (result != 1) break;
  }
  Py_DECREF(it);
  if (result == 1 && PyErr_Occurred()) result = -1;
  return result;
}

int container_matches(PyObject* v, const td::Container& c, PyObject* context) {
  if (!primitive_matches(v, c.kind)) return 0;
  if (c.params.empty()) return 1;
  switch (static_cast<PrimitiveKind>(c.kind)) {
    case PrimitiveKind::List:
    case PrimitiveKind::Set: return items_match(v, c.params[0], context);
    case PrimitiveKind::Tuple: {
      // tuple[T] is a tuple of any length; tuple[A, B] has one type per item.
      if (c.params.size() == 1) return items_match(v, c.params[0], context);
      if (PyTuple_GET_SIZE(v) != static_cast<Py_ssize_t>(c.params.size())) return 0;
      for (std::size_t i = 0; i < c.params.size(); ++i) {
        int r = py_value_matches_type(PyTuple_GET_ITEM(v, static_cast<Py_ssize_t>(i)), c.params[i], context);
        if (r != 1) return r;
      }
      return 1;
    }
    case PrimitiveKind::Dict: {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(v, &pos, &key, &value)) {
        int r = py_value_matches_type(key, c.params[0], context);
        if (r == 1 && c.params.size() > 1) r = py_value_matches_type(value, c.params[1], context);
        if (r != 1) return r;
      }
      return 1;
    }
    default: return 1;
  }
}

}  // namespace py_type_checks_detail

using namespace py_type_checks_detail;

int py_value_matches_type(PyObject* value, const TypeSpec& type, PyObject* context) {
  if (const auto* p = type.get_if<td::Primitive>()) return primitive_matches(value, p->kind) ? 1 : 0;
  if (const auto* u = type.get_if<td::Union>()) {
    for (const TypeSpec& member : u->members) {
      int r = py_value_matches_type(value, member, context);
      if (r != 0) return r;
    }
    return 0;
  }
  if (const auto* c = type.get_if<td::Container>()) return container_matches(value, *c, context);
  if (type.get_if<td::Callable>()) return PyCallable_Check(value) ? 1 : 0;
  return 1;  // Any, Named, Generic
}

PyObject* coerce_primitive_param(PyObject* value, std::uint8_t kind) {
  auto mismatch = [&](const char* expected) -> PyObject* {
    PyErr_Format(PyExc_TypeError, "typed parameter expects '%s' but got '%s'", expected,
                 py_value_type_name(value).c_str());
    return nullptr;
  };
  switch (static_cast<PrimitiveKind>(kind)) {
    case PrimitiveKind::Int:
      if (PyBool_Check(value)) return PyNumber_Long(value);
      if (PyLong_Check(value)) return Py_NewRef(value);
      return mismatch("int");
    case PrimitiveKind::Float:
      if (PyFloat_Check(value)) return Py_NewRef(value);
      if (PyLong_Check(value)) {
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) {
          PyErr_SetString(PyExc_OverflowError, "int too large to convert to float");
          return nullptr;
        }
        return PyFloat_FromDouble(d);
      }
      return mismatch("float");
    case PrimitiveKind::Str:
      if (PyUnicode_Check(value)) return Py_NewRef(value);
      return mismatch("str");
    default: return Py_NewRef(value);
  }
}

std::string py_value_type_name(PyObject* value) {
  if (auto name = struct_object_type_name(value)) return *name;
  if (const EnumOps* enums = enum_ops(); enums && enums->is_variant_object(value)) return enums->qualified_name(value);
  return Py_TYPE(value)->tp_name ? std::string(_PyType_Name(Py_TYPE(value))) : std::string("object");
}

}  // namespace brisel::kiln::vm
