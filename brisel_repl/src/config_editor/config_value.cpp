/*
 * Text is first sorted into a C++ variant without touching Python, and only parse_config_value
 * turns that variant into a new Python object, so the rules for words and numbers can be used
 * without the interpreter lock.
 */
#include "brisel_repl/src/config_editor/config_value.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits>

namespace brisel::repl {

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates toward zero, so this bound is exact: with value -922337203685477580,
    // digit 8 passes and gives the minimum, while digit 9 makes the bound -922337203685477579 and
    // is refused before the multiplication can overflow.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

ConfigScalar parse_config_scalar(std::string_view text) {
  if (text == "on" || text == "yes" || text == "true") return true;
  if (text == "no" || text == "off" || text == "false") return false;
  if (text == "unlimited") return std::monostate{};
  if (auto n = parse_decimal_i64(text)) return *n;
  return std::string(text);
}

PyObject* parse_config_value(std::string_view text) {
  ConfigScalar value = parse_config_scalar(text);
  if (std::holds_alternative<std::monostate>(value)) Py_RETURN_NONE;
  if (const bool* b = std::get_if<bool>(&value)) return PyBool_FromLong(*b);
  if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) return PyLong_FromLongLong(*n);
  const std::string& s = std::get<std::string>(value);
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace brisel::repl
