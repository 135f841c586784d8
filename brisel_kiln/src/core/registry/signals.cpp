/*
 * Raises break, continue and return as Python exceptions and recognises them again when they come
 * back. raise_signal takes its classes from signal_classes, which fills process-wide state at the
 * first success; is_control_flow_signal compares with that same state before it falls back to type
 * names. body_end_of_raised works by name alone and turns a pending break or continue into a plain
 * result for a loop.
 */
#include "brisel_kiln/src/core/registry/signals.h"

#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/owned.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace signals_detail {

// The classes, read from their module once per process (under the
// interpreter lock) and kept. ReturnValue's own __init__ stores the value
// in `args` and in `value`; while the class is unchanged (its version tag
// is the one read with it) an instance is made the same way without
// running that method.
struct SignalClasses {
  PyObject* break_loop = nullptr;
  PyObject* continue_loop = nullptr;
  PyObject* return_value = nullptr;
  // Zero means that no usable tag was read, and raise_signal then calls the class in the ordinary
  // way.
  unsigned int return_version = 0;
};

SignalClasses classes;
bool classes_read = false;

bool is_package_init(PyObject* cls) {
  Owned init(PyObject_GetAttrString(cls, "__init__"));
  if (!init) return false;
  // An `__init__` inherited from a C base is a slot wrapper, not a Python function, and so fails
  // this test.
  if (!PyFunction_Check(init.get())) return false;
  PyObject* module = PyFunction_GetModule(init.get());
  return module && PyUnicode_Check(module) && PyUnicode_EqualToUTF8(module, "brisel.nodes");
}

const SignalClasses* signal_classes() {
  if (classes_read) return &classes;
  Owned module(PyImport_ImportModule("brisel.nodes"));
  if (!module) return nullptr;
  // Filled locally and copied to `classes` only when all three reads succeeded, so a failed
  // attempt leaves classes_read false and the next call tries again.
  SignalClasses c;
  if (!(c.break_loop = PyObject_GetAttrString(module.get(), "BreakLoop"))) return nullptr;
  if (!(c.continue_loop = PyObject_GetAttrString(module.get(), "ContinueLoop"))) return nullptr;
  if (!(c.return_value = PyObject_GetAttrString(module.get(), "ReturnValue"))) return nullptr;
  if (PyType_Check(c.return_value) && is_package_init(c.return_value)) {
    c.return_version = reinterpret_cast<PyTypeObject*>(c.return_value)->tp_version_tag;
  }
  // is_package_init may return false with an attribute error still set; that only rules out the
  // short road, so the error is dropped.
  PyErr_Clear();
  classes = c;
  classes_read = true;
  return &classes;
}

// A ReturnValue as its __init__ makes it: args (value,) and `value`.
PyObject* made_return_value(PyObject* cls, PyObject* value) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Owned args(PyTuple_Pack(1, value));
  if (!args) return nullptr;
  // BaseException's tp_new stores the tuple as `args`, so only `value` is left to set by hand. For
  // 7 the instance has args (7,) and value 7.
  Owned signal(type->tp_new(type, args.get(), nullptr));
  if (!signal) return nullptr;
  if (PyObject_SetAttr(signal.get(), names()->value, value) < 0) return nullptr;
  return signal.release();
}

}  // namespace signals_detail

using namespace signals_detail;

PyObject* raise_signal(Signal which, PyObject* value) {
  const SignalClasses* c = signal_classes();
  if (!c) return nullptr;
  PyObject* cls = which == Signal::Break ? c->break_loop : which == Signal::Continue ? c->continue_loop : c->return_value;
  Owned signal;
  if (which == Signal::Return) {
    // CPython changes or clears a type's version tag when the class is modified, so a replaced
    // `__init__` makes the tags differ and is then really called.
    const bool same_class = c->return_version != 0 && PyType_Check(cls) &&
                            reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag == c->return_version;
    signal = Owned(same_class ? made_return_value(cls, value) : PyObject_CallOneArg(cls, value));
  } else {
    signal = Owned(PyObject_CallNoArgs(cls));
  }
  if (!signal) return nullptr;
  // The type is read from the instance, since calling a class may return an object of another
  // type. PyErr_SetObject takes its own reference, so `signal` can release its one on return.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(signal.get())), signal.get());
  return nullptr;
}

bool is_control_flow_signal(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  // Before the classes are read the stored pointers are null, so the name test below decides
  // alone. By that test a class of one of these names from any module counts, while a subclass
  // under another name does not.
  if (classes_read && (type == classes.return_value || type == classes.break_loop || type == classes.continue_loop)) {
    return true;
  }
  PyObject* name = PyType_GetName(Py_TYPE(exc));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  bool signal = PyUnicode_EqualToUTF8(name, "BreakLoop") || PyUnicode_EqualToUTF8(name, "ContinueLoop") ||
                PyUnicode_EqualToUTF8(name, "ReturnValue");
  Py_DECREF(name);
  return signal;
}

BodyEnd body_end_of_raised() {
  // Takes the exception out of the error indicator and owns it from here: the two signal branches
  // must release it.
  PyObject* exc = PyErr_GetRaisedException();
  const auto is_signal = [exc](std::string_view name) {
    return PyExceptionInstance_Check(exc) && type_name_view(exc) == name;
  };
  if (is_signal("BreakLoop")) {
    Py_DECREF(exc);
    return BodyEnd::Break;
  }
  if (is_signal("ContinueLoop")) {
    Py_DECREF(exc);
    return BodyEnd::Continue;
  }
  // Hands the reference back, so there is no release here. A ReturnValue also ends here as Failed,
  // still set, and so travels on past the loop.
  PyErr_SetRaisedException(exc);
  return BodyEnd::Failed;
}

}  // namespace brisel::kiln::core::registry
