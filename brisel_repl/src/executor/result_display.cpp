/*
 * Turns the value of a run into display text and a kind. Small ints, floats and bools are
 * formatted from the native value; the other non-nil values go through Python's str() or repr() of
 * their object form. A failure there comes back as the Python error's text behind a prefix naming
 * the step.
 */
#include "brisel_repl/src/executor/result_display.h"

#include <charconv>
#include <cmath>

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fmt/format.h>

#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {
namespace result_display_detail {

// `str()` or `repr()` of `obj`; the Python error's text on failure.
Result<std::string, std::string> text_of(PyObject* obj, bool repr) {
  PyObject* s = repr ? PyObject_Repr(obj) : PyObject_Str(obj);
  Py_ssize_t n = 0;
  const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  // Covers a failed str() or repr() and also text without a UTF-8 form, such as a lone surrogate;
  // `s` is null only in the first case.
  if (!utf8) {
    Py_XDECREF(s);
    return unexpected(take_python_error());
  }
  // The bytes belong to `s`, so they are copied before its release; the explicit length keeps an
  // embedded NUL.
  std::string text(utf8, static_cast<std::size_t>(n));
  Py_DECREF(s);
  return text;
}

Result<ExecResult, std::string> shown(PyObject* obj, bool repr, ResultKind kind, const char* failure,
                                      const char* suffix = "") {
  auto text = text_of(obj, repr);
  if (!text) return unexpected(failure + text.error());
  return ExecResult{*text + suffix, kind};
}

// Whether `obj` is a decimal.Decimal; a failed lookup counts as no.
bool is_decimal(PyObject* obj) {
  PyObject* module = PyImport_ImportModule("decimal");
  PyObject* type = module ? PyObject_GetAttrString(module, "Decimal") : nullptr;
  Py_XDECREF(module);
  if (!type) {
    PyErr_Clear();
    return false;
  }
  // Instances of subclasses count as well.
  const int is = PyType_Check(type) ? PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type)) : 0;
  Py_DECREF(type);
  return is != 0;
}

}  // namespace result_display_detail

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // 3.0 gives "3.0", while 1e10 misses the bound and comes out below as "10000000000", without a
  // decimal point.
  if (std::fabs(x) < 1e10 && x == std::trunc(x)) return fmt::format("{:.1f}", x);
  // Fixed notation of the largest and smallest doubles takes over 300 characters, which still
  // fits.
  char buf[400];
  // Fixed notation without a precision is the shortest text that reads back.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<ExecResult, std::string> display_value(value::Value v, PyObject* obj) {
  using namespace result_display_detail;
  if (v.is_nil()) return ExecResult{};
  if (v.is_int()) return ExecResult{std::to_string(v.as_int()), ResultKind::Int};
  if (v.is_float()) return ExecResult{float_text(v.as_double()), ResultKind::Float};
  if (v.is_bool()) return ExecResult{v.as_bool() ? "True" : "False", ResultKind::Bool};
  if (v.is_bigint()) return shown(obj, false, ResultKind::Int, "Failed to format bigint: ");
  if (v.is_struct()) return shown(obj, true, ResultKind::Other, "Failed to get struct repr: ");
  // No tag tested above marks a decimal, so the Python type decides: Decimal("1.5") shows as
  // "1.5d".
  if (is_decimal(obj)) return shown(obj, false, ResultKind::Float, "Failed to get str: ", "d");
  if (PyUnicode_Check(obj)) return shown(obj, true, ResultKind::Str, "Failed to get repr: ");
  return shown(obj, true, ResultKind::Other, "Failed to get repr: ");
}

}  // namespace brisel::repl
