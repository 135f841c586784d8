// Literal conversions: None, booleans, numbers, strings, byte strings and
// f-strings, with the two unescaping routines they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

// `true` / `false`: the text decides ("True", "False").
IrResult transform_bool_literal(TSNode node, std::string_view source);
// `number` / `integer`: Int, Float, Decimal or Imaginary from the text.
IrResult transform_number(TSNode node, std::string_view source);
// The conversion of a number text; exposed for the tests of the text rules.
IrResult number_from_text(std::string_view text);
IrResult transform_string_literal(TSNode node, std::string_view source);
IrResult transform_bstring(TSNode node, std::string_view source);
// The conversions of a literal's text (quotes and prefix included).
IrResult string_from_text(std::string_view text);
IrResult bytes_from_text(std::string_view text);
IrResult transform_fstring(TSNode node, std::string_view source);

// Escapes of plain strings and f-strings: \" \' \\ \n \r \t; any other
// backslash pair stays as written; a final backslash stays.
std::string unescape_string(std::string_view content);
// Escapes of byte strings: those of strings plus \0 and \xHH.
std::vector<std::uint8_t> unescape_bytes(std::string_view content);

}  // namespace brisel::parser
