// OP_TRY and OP_RAISE. Handlers are chosen by kind names: a struct
// exception's resolution order, else the builtin kind the exception's type
// name stands for with its ancestors (the same lists the VM matches with).
#include <optional>
#include <string>
#include <vector>

#include "brisel_core/src/constants/exceptions.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/package_errors.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"

namespace brisel::kiln::core::registry {
namespace try_raise_detail {

using NameList = std::vector<std::string>;

// `_struct_mro` of the exception, when it is a list or tuple of texts.
std::optional<NameList> struct_mro_of(PyObject* exc) {
  Owned mro(PyObject_GetAttr(exc, names()->_struct_mro));
  if (!mro) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyList_Check(mro.get()) && !PyTuple_Check(mro.get())) return std::nullopt;
  Owned items(PySequence_Tuple(mro.get()));
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  NameList out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (!text) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.emplace_back(text, static_cast<std::size_t>(size));
  }
  return out;
}

// The kind names an exception is matched by; none when no handler may
// take it.
std::optional<NameList> exception_names(PyObject* exc) {
  if (auto mro = struct_mro_of(exc)) return mro;
  std::string_view type = type_name_view(exc);
  using constants::ExceptionKind;
  ExceptionKind kind;
  if (type == "BriselTypeError") kind = ExceptionKind::TypeError;
  else if (type == "BriselNameError") kind = ExceptionKind::NameError;
  else if (type == "BriselArityError" || type == "BriselRuntimeError" || type == "BriselPatternError")
    kind = ExceptionKind::RuntimeError;
  else kind = constants::exception_kind_from_name(type);
  if (kind == ExceptionKind::NotBuiltin) {
    // Recursion past the bounds is taken as the VM's RecursionError is.
    if (type == "RecursionError") return NameList{"RecursionError", "RuntimeError", "Exception"};
    return std::nullopt;
  }
  return constants::exception_mro_names(kind);
}

// Whether a handler entry's kind names take an exception of `names`: an
// empty collection takes all. Items that are not texts are skipped (a
// collection of no texts is empty), and so
// is what follows an error of the iteration.
std::optional<bool> entry_matches(PyObject* kinds, const NameList& names) {
  Owned it(PyObject_GetIter(kinds));
  if (!it) return std::nullopt;
  bool any = false;
  for (;;) {
    Owned kind(PyIter_Next(it.get()));
    if (!kind) {
      PyErr_Clear();
      break;
    }
    if (!PyUnicode_Check(kind.get())) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(kind.get(), &size);
    if (!text) {
      PyErr_Clear();
      continue;
    }
    any = true;
    std::string_view k(text, static_cast<std::size_t>(size));
    for (const std::string& n : names) {
      if (n == k) return true;
    }
  }
  return !any;
}

// Swaps the registry's current exception (owned references both ways).
PyObject* swap_current(const Registry& r, PyObject* exc) {
  auto cell = r.current_exception.try_borrow_mut();
  if (!cell) return exc;  // unreachable: the cell is never held across a call
  std::swap(*cell, exc);
  return exc;
}

// The handler of `exc`: true when one ran (its outcome in `result`, or
// the error set), false when none takes it; none for a malformed handler list.
std::optional<bool> run_handler(const Registry& r, PyObject* handlers, PyObject* exc, Owned& result) {
  auto names_of = exception_names(exc);
  if (!names_of) return false;
  Owned it(PyObject_GetIter(handlers));
  if (!it) return std::nullopt;
  while (Owned entry{PyIter_Next(it.get())}) {
    if (!bind::expect_tuple(entry.get(), nullptr)) return std::nullopt;
    if (PyTuple_GET_SIZE(entry.get()) < 3) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return std::nullopt;
    }
    auto matches = entry_matches(PyTuple_GET_ITEM(entry.get(), 0), *names_of);
    if (!matches) return std::nullopt;
    if (!*matches) continue;

    r.error_byte = -1;
    PyObject* variable = PyTuple_GET_ITEM(entry.get(), 1);
    PyObject* saved = swap_current(r, Py_NewRef(exc));
    bool bound = true;
    if (variable != Py_None) {
      bound = false;
      if (bind::to_str(variable, nullptr)) {
        // The handler sees the message, not the exception object.
        Owned message(PyObject_Str(exc));
        Owned locals(message ? PyObject_GetAttr(r.ctx, names()->locals) : nullptr);
        Owned done(locals ? PyObject_CallMethodObjArgs(locals.get(), names()->_set, variable, message.get(), nullptr)
                          : nullptr);
        bound = static_cast<bool>(done);
      }
    }
    if (bound) result = Owned(exec_stmt(r, PyTuple_GET_ITEM(entry.get(), 2)));
    PyObject* handled = swap_current(r, saved);
    if (!result) {
      // The swap may not run Python code while an error is set.
      PyObject* pending = PyErr_GetRaisedException();
      Py_XDECREF(handled);
      PyErr_SetRaisedException(pending);
    } else {
      Py_XDECREF(handled);
    }
    return true;
  }
  if (PyErr_Occurred()) return std::nullopt;
  return false;
}

// The message of an exception struct: str() of its first field, or empty.
PyObject* first_field_text(PyObject* instance) {
  Owned first;
  {
    std::vector<PyObject*> values;
    if (!vm::struct_object_values(instance, values)) return nullptr;
    if (!values.empty()) first = Owned(Py_NewRef(values.front()));
    for (PyObject* v : values) Py_DECREF(v);
  }
  if (!first) return PyUnicode_FromString("");
  PyObject* text = PyObject_Str(first.get());
  if (!text) {
    PyErr_Clear();
    return PyUnicode_FromString("");
  }
  return text;
}

// The resolution order of a struct instance's tree-walking type, when one
// of its names is a builtin kind; none otherwise.
std::optional<NameList> exception_struct_mro(PyObject* instance) {
  Owned type;
  {
    auto state = bind::borrow<vm::StructObjectState>(instance);
    if (!state) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (state->struct_type) type = Owned(Py_NewRef(state->struct_type));
  }
  if (!type || !vm::is_struct_type(type.get())) return std::nullopt;
  NameList mro;
  {
    auto state = bind::borrow<vm::StructTypeState>(type.get());
    if (!state) {
      PyErr_Clear();
      return std::nullopt;
    }
    mro = state->mro;
  }
  for (const std::string& name : mro) {
    if (constants::exception_kind_from_name(name) != constants::ExceptionKind::NotBuiltin) return mro;
  }
  return std::nullopt;
}

PyObject* raise_struct(PyObject* instance, const NameList& mro) {
  Owned message(first_field_text(instance));
  if (!message) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(message.get(), &size);
  if (!text) return nullptr;
  Owned error(new_package_error("BriselRuntimeError", std::string_view(text, static_cast<std::size_t>(size))));
  if (!error) return nullptr;
  Owned names_list(PyList_New(0));
  if (!names_list) return nullptr;
  for (const std::string& name : mro) {
    if (!bind::append_new(names_list.get(), bind::lossy_str(name))) return nullptr;
  }
  if (PyObject_SetAttr(error.get(), names()->_struct_mro, names_list.get()) < 0) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* raise_text(PyObject* text_obj) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(text_obj, &size);
  if (!text) return nullptr;
  raise_package_error("BriselRuntimeError", std::string_view(text, static_cast<std::size_t>(size)));
  return nullptr;
}

}  // namespace try_raise_detail

PyObject* try_impl(const Registry& r, PyObject* args) {
  using namespace try_raise_detail;
  if (PyTuple_GET_SIZE(args) < 3) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  PyObject* body = PyTuple_GET_ITEM(args, 0);
  PyObject* handlers = PyTuple_GET_ITEM(args, 1);
  PyObject* finally_node = PyTuple_GET_ITEM(args, 2);

  Owned result(exec_stmt(r, body));
  if (!result) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!is_control_flow_signal(exc)) {
      auto ran = run_handler(r, handlers, exc, result);
      if (!ran) {  // a malformed handler list ends the operation at once
        Py_DECREF(exc);
        return nullptr;
      }
      if (*ran) {
        Py_DECREF(exc);
        exc = result ? nullptr : PyErr_GetRaisedException();
      }
    }
    if (exc) PyErr_SetRaisedException(exc);
  }
  if (finally_node == Py_None) return result.release();

  PyObject* pending = result ? nullptr : PyErr_GetRaisedException();
  std::int64_t remembered = r.error_byte;
  r.error_byte = -1;
  Owned done(exec_stmt(r, finally_node));
  if (!done) {
    Py_XDECREF(pending);
    return nullptr;
  }
  r.error_byte = remembered;
  if (pending) {
    PyErr_SetRaisedException(pending);
    return nullptr;
  }
  return result.release();
}

PyObject* raise_impl(const Registry& r, PyObject* args) {
  using namespace try_raise_detail;
  if (PyTuple_GET_SIZE(args) == 0) {
    PyObject* current = nullptr;
    {
      auto cell = r.current_exception.try_borrow();
      if (!cell) return bind::raise_borrow_error(cell.error());
      current = *cell ? Py_NewRef(*cell) : nullptr;
    }
    if (!current) {
      raise_package_error("BriselRuntimeError", "raise: no active exception to re-raise");
      return nullptr;
    }
    PyErr_SetRaisedException(current);
    return nullptr;
  }
  Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!value) return nullptr;
  if (PyUnicode_Check(value.get())) return raise_text(value.get());
  if (PyExceptionInstance_Check(value.get())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
    return nullptr;
  }
  if (vm::is_struct_object(value.get())) {
    if (auto mro = exception_struct_mro(value.get())) return raise_struct(value.get(), *mro);
  }
  Owned text(PyObject_Str(value.get()));
  if (!text) return nullptr;
  return raise_text(text.get());
}

}  // namespace brisel::kiln::core::registry
