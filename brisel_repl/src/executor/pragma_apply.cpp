// pragma(...) statements of an input: applied to the session's pragma
// context, whose settings are then copied onto the Python context, so that
// they hold from input to input.
#include <array>
#include <string>
#include <string_view>

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fmt/format.h>

#include "brisel_repl/src/executor/engine.h"
#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {
namespace pragma_apply_detail {

// The directives, in the order the error message lists them.
constexpr std::array<std::string_view, 12> kKnownDirectives = {
    "optimize", "warning", "inline", "pure", "cache", "debug",
    "tco", "jit", "nd_mode", "nd_workers", "nd_memoize", "nd_batch_size"};

// Changes only ASCII letters and ignores the locale; digits, underscores and other bytes pass
// through. apply_pragma lowers a directive to look it up and raises it again for the enum member:
// "Nd_Mode" becomes "nd_mode", then "ND_MODE".
std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IR literal as a Python value; anything else is None. A new reference
// (nullptr with the error set).
PyObject* literal_value(const ir::IR& node) {
  if (const auto* i = node.as<ir::Int>()) return PyLong_FromLongLong(i->value);
  if (const auto* f = node.as<ir::Float>()) return PyFloat_FromDouble(f->value);
  if (const auto* s = node.as<ir::String>()) {
    return PyUnicode_DecodeUTF8(s->value.data(), static_cast<Py_ssize_t>(s->value.size()), "replace");
  }
  if (const auto* b = node.as<ir::Bool>()) return PyBool_FromLong(b->value);
  Py_RETURN_NONE;
}

struct Setting {
  const char* name;
  enum { Bool, Str, Int } type;
};
constexpr std::array<Setting, 7> kPushed = {{{"tco_enabled", Setting::Bool},
                                             {"jit_enabled", Setting::Bool},
                                             {"jit_all", Setting::Bool},
                                             {"nd_mode", Setting::Str},
                                             {"nd_workers", Setting::Int},
                                             {"nd_memoize", Setting::Bool},
                                             {"nd_batch_size", Setting::Int}}};

// The field read back in the type the context takes; nullptr with the error set.
PyObject* typed_field(PyObject* pragma_context, const Setting& s) {
  PyObject* v = PyObject_GetAttrString(pragma_context, s.name);
  if (!v) return nullptr;
  PyObject* typed = nullptr;
  switch (s.type) {
    case Setting::Bool: {
      // PyObject_IsTrue gives -1 when the truth test raises; that becomes nullptr, so the pending
      // error reaches the caller.
      const int truth = PyObject_IsTrue(v);
      typed = truth < 0 ? nullptr : PyBool_FromLong(truth);
      break;
    }
    case Setting::Str: typed = PyObject_Str(v); break;
    // PyNumber_Long raises for a value with no integer form, such as None, and the push then fails
    // with that setting's name.
    case Setting::Int: typed = PyNumber_Long(v); break;
  }
  Py_DECREF(v);
  return typed;
}

}  // namespace pragma_apply_detail

Result<void, std::string> apply_pragma(ReplExecutor::Engine& e, const ir::IR& statement) {
  using namespace pragma_apply_detail;
  // Dereferenced without a test: callers must have checked is_pragma_statement first.
  const auto& op = *statement.as<ir::Op>();
  if (op.args.size() < 2) return unexpected(std::string("pragma requires at least 2 arguments"));
  const auto* directive = op.args[0].as<ir::String>();
  if (!directive) return unexpected(std::string("pragma directive must be a string"));
  const std::string lower = with_case(directive->value, false);
  bool known = false;
  for (std::string_view d : kKnownDirectives) known = known || d == lower;
  if (!known) {
    // Quotes the directive as the user typed it, not the lowered form it was compared in.
    return unexpected(fmt::format("Unknown pragma directive: '{}'. Known: {}", directive->value,
                                  fmt::join(kKnownDirectives, ", ")));
  }
  PyObject* options = PyDict_New();
  if (!options) return unexpected("Failed to set pragma option: " + take_python_error());
  for (const auto& entry : op.kwargs.entries()) {
    // Keyword arguments become Python options; one that is not a literal is passed as None.
    PyObject* v = literal_value(entry.value);
    const int rc = v ? PyDict_SetItemString(options, entry.key.c_str(), v) : -1;
    // The dict holds its own reference after a successful insert, so this one is dropped either
    // way; the X form covers a literal that could not be made.
    Py_XDECREF(v);
    if (rc < 0) {
      Py_DECREF(options);
      return unexpected("Failed to set pragma option: " + take_python_error());
    }
  }
  PyObject* value = literal_value(op.args[1]);
  PyObject* kiln = PyImport_ImportModule("brisel._kiln");
  // Each lookup in this chain runs only if the one before it succeeded, so a failure passes down
  // as nullptr with its error still set. The releases below therefore use Py_XDECREF.
  PyObject* types = kiln ? PyObject_GetAttrString(kiln, "PragmaType") : nullptr;
  PyObject* type = types ? PyObject_GetAttrString(types, with_case(lower, true).c_str()) : nullptr;
  PyObject* pragma_class = type ? PyObject_GetAttrString(kiln, "Pragma") : nullptr;
  // The "O" arguments are not consumed by the call, so every reference is still dropped here.
  PyObject* pragma = pragma_class && value ? PyObject_CallFunction(pragma_class, "OsOO", type, lower.c_str(), value,
                                                                   options)
                                           : nullptr;
  Py_XDECREF(pragma_class);
  Py_XDECREF(type);
  Py_XDECREF(types);
  Py_XDECREF(kiln);
  Py_XDECREF(value);
  Py_DECREF(options);
  if (!pragma) return unexpected("Failed to create Pragma: " + take_python_error());
  PyObject* added = PyObject_CallMethod(e.pragma_context, "add", "O", pragma);
  Py_DECREF(pragma);
  if (!added) return unexpected(take_python_error());
  Py_DECREF(added);
  return {};
}

// Copies all seven settings each time, whichever directive was used. It stops at the first
// failure, and settings copied before that stay on the context.
Result<void, std::string> push_pragma_settings(ReplExecutor::Engine& e) {
  using namespace pragma_apply_detail;
  for (const Setting& s : kPushed) {
    PyObject* v = typed_field(e.pragma_context, s);
    const int rc = v ? PyObject_SetAttrString(e.context, s.name, v) : -1;
    Py_XDECREF(v);
    if (rc < 0) return unexpected(fmt::format("Failed to set {}: {}", s.name, take_python_error()));
  }
  PyObject* jit = PyObject_GetAttrString(e.pragma_context, "jit_enabled");
  // A failed read or truth test counts as off; its error is cleared two lines down, before any
  // further Python call.
  const bool on = jit && PyObject_IsTrue(jit) == 1;
  Py_XDECREF(jit);
  PyErr_Clear();
  if (on) {
    // The context may have no JIT to start; the pragma itself was applied.
    PyObject* r = PyObject_CallMethod(e.context, "_init_jit", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
  }
  return {};
}

}  // namespace brisel::repl
