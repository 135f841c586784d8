/*
 * Answers a running program's questions about itself: the exception being handled, a value's type
 * name, its global and local names. type_of_impl evaluates its operand and hands the result to
 * type_name_of, which needs no registry; the other handlers ignore their operands and read the
 * registry or its context. Results are new references.
 */
#include <string>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/class.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"

namespace brisel::kiln::core::registry {
namespace introspection_detail {

// The fixed type names, interned once.
PyObject* fixed(const char* text) { return PyUnicode_InternFromString(text); }

}  // namespace introspection_detail

PyObject* exc_info_impl(const Registry& r, PyObject*) {
  auto current = r.current_exception.try_borrow();
  if (!current) return bind::raise_borrow_error(current.error());
  PyObject* exc = *current;
  // The triple keeps its shape with no exception; the last slot is None in both cases.
  if (!exc) return PyTuple_Pack(3, Py_None, Py_None, Py_None);
  return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, Py_None);
}

PyObject* type_name_of(PyObject* value) {
  using introspection_detail::fixed;
  if (value == Py_None) return fixed("nil");
  // Must precede the int test: bool is a subclass of int, so True would otherwise answer "int".
  if (Py_IS_TYPE(value, &PyBool_Type)) return fixed("bool");
  if (PyLong_Check(value)) return fixed("int");
  if (PyFloat_Check(value)) return fixed("float");
  if (PyUnicode_Check(value)) return fixed("string");
  if (PyList_Check(value)) return fixed("list");
  if (PyTuple_Check(value)) return fixed("tuple");
  if (PyDict_Check(value)) return fixed("dict");
  if (PyAnySet_Check(value)) return fixed("set");
  // A struct whose name cannot be read falls through to the tests below.
  if (vm::is_struct_object(value)) {
    if (auto name = vm::struct_object_type_name(value)) return bind::lossy_str(*name);
  }
  PyTypeObject* variant = bind::type_object_or_panic(vm::type_object_BriselEnumVariant, "BriselEnumVariant");
  if (!variant) return nullptr;
  if (PyObject_TypeCheck(value, variant)) return PyObject_GetAttr(value, names()->enum_name);
  // Tested late, so a callable value of an earlier kind keeps that kind's name; classes also end
  // here as "function".
  if (PyCallable_Check(value)) return fixed("function");
  PyObject* name = PyType_GetName(Py_TYPE(value));
  if (!name) {
    PyErr_Clear();
    return fixed("object");
  }
  return name;
}

PyObject* type_of_impl(const Registry& r, PyObject* args) {
  Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!value) return nullptr;
  return type_name_of(value.get());
}

PyObject* globals_impl(const Registry& r, PyObject*) {
  Owned globals(PyObject_GetAttr(r.ctx, names()->globals));
  if (!globals) return nullptr;
  if (!bind::expect_dict(globals.get(), nullptr)) return nullptr;
  // A shallow copy: adding or removing keys in it leaves the context's globals unchanged.
  return PyDict_Copy(globals.get());
}

PyObject* locals_impl(const Registry& r, PyObject*) {
  Owned locals(PyObject_GetAttr(r.ctx, names()->locals));
  if (!locals) return nullptr;
  return PyObject_CallMethodNoArgs(locals.get(), names()->items);
}

}  // namespace brisel::kiln::core::registry
