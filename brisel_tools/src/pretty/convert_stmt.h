// Statement converters: if, while, for, with and try with their clauses,
// match with its cases and patterns, lambdas, pragmas, break and continue.
// Their heads never break; a clause stays on the row of the block before
// it when the source put it there. A comment among the parts of a
// statement stays after the part on its row or on a line of its own, the
// next part beginning a new line; one that no rule places makes the
// construct around it keep its text.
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
