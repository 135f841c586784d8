// Statement converters: so far `match` with its cases and patterns, and
// `break` / `continue`; a kind without a converter keeps its text.
#pragma once

#include <span>

#include <tree_sitter/api.h>

#include "brisel_tools/src/pretty/convert.h"

namespace brisel::tools::pretty {

std::span<const ConverterEntry> statement_converters();

// "match value {", each case on a line of its own one step in, "}" alone;
// a match written on one row stays on one while it fits.
DocId convert_match(ConvertContext& cx, TSNode node);
// A pattern of a match case (or the `pattern` node around one).
DocId convert_pattern(ConvertContext& cx, TSNode node);

}  // namespace brisel::tools::pretty
