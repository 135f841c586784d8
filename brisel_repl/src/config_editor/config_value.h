// How a setting's text becomes the value stored in the configuration:
// the words for booleans and "unlimited", decimal integers, else the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

typedef struct _object PyObject;

namespace brisel::repl {

// None ("unlimited"), a boolean, an integer or the text itself.
using ConfigScalar = std::variant<std::monostate, bool, std::int64_t, std::string>;

// An optional "+" or "-" and one or more decimal digits that fit a signed
// 64-bit integer; nothing for anything else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// "on", "yes", "true" and "no", "off", "false" (exactly so written) are
// booleans, "unlimited" is None, a decimal integer is an int; any other
// text stays text.
ConfigScalar parse_config_scalar(std::string_view text);

// The same as a new Python object; nullptr with a Python error set only
// when the object cannot be made. Needs the interpreter lock.
PyObject* parse_config_value(std::string_view text);

}  // namespace brisel::repl
