// Decimal texts of doubles.
//
// Both text rules of the system start from the shortest digit string that
// reads back as the same double (d1.d2...dn x 10^e) and differ only in the
// exponent window where positional notation is used and in the sign of
// positive exponents:
//   JSON text      positional for -5 <= e <= 15, else "1e+16", "1.5e-7";
//                  non-finite values are written as null (append_json_float)
//   display form   positional for -4 <= e <= 15, else "1e16", "1.5e-7"
//                  (the IR display form, ir/display)
// Positional notation always has a digit after the point ("100.0", "0.001").
#pragma once

#include <string>

namespace brisel::json {

struct FloatTextStyle {
  int min_positional_exponent;
  int max_positional_exponent;
  bool plus_in_exponent;
};

inline constexpr FloatTextStyle kJsonFloatStyle{-5, 15, true};

// Appends the text of a finite `value` in `style` (zero is "0.0", negative
// zero "-0.0").
void append_float_text(std::string& out, double value, FloatTextStyle style);

// The JSON number text of `value`, or null when it is NaN or infinite.
void append_json_float(std::string& out, double value);

}  // namespace brisel::json
