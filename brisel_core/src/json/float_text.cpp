/*
 * Turns a double into decimal text by taking the digits and exponent that std::to_chars produces
 * and laying them out by hand. append_json_float filters out non-finite values before calling
 * append_float_text, which relies on that. Both append to the caller's string and keep its earlier
 * contents.
 */
#include "brisel_core/src/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brisel::json {

void append_float_text(std::string& out, double value, FloatTextStyle style) {
  // Testing the sign bit instead of value < 0 keeps the minus of -0.0.
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const char* end = res.ptr;
  char digits[24];
  int n = 0;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  // std::from_chars accepts no leading plus, so it is stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);

  if (exponent >= style.min_positional_exponent && exponent <= style.max_positional_exponent) {
    // No digit falls after the point: 1500 has digits 15 and exponent 3, so two zeros are added,
    // giving 1500.0.
    if (n - 1 <= exponent) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else {
      // 12.5 has digits 125 and exponent 1, so two digits go before the point.
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  if (exponent < 0) out.push_back('-');
  else if (style.plus_in_exponent) out.push_back('+');
  char ebuf[8];
  const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exponent));
  out.append(ebuf, er.ptr);
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_float_text(out, value, kJsonFloatStyle);
}

}  // namespace brisel::json
