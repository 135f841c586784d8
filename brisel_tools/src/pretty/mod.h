// The source formatter's entry: parse with the language grammar,
// convert the tree to a document, lay it out to the line length, align
// arrows and comments when asked, clean up. A "#!" first line is set aside
// and put back unchanged. Syntax errors are no failure: their regions keep
// their text. Every call has its own parser, tree and document; any thread.
//
//   auto text = pretty::format_code("[1,2,  3]\n", pretty::FormatConfig{});   // "[1, 2, 3]\n"
#pragma once

#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/result.h"
#include "brisel_tools/src/pretty/format_config.h"

namespace brisel::tools::pretty {

// Err: "Failed to set language: Incompatible language version {}. Expected
// minimum 13, maximum 15", or "Parse failed".
Result<std::string, std::string> format_code(std::string_view source, const FormatConfig& config);

// The formatting of `text` (no "#!" line set aside) from a tree of it
// already parsed with either of the grammar's tables, a tree with an error
// with the reference tables (as format_code parses): the linter formats
// the tree it has.
std::string format_tree(std::string_view text, TSNode root, const FormatConfig& config);

}  // namespace brisel::tools::pretty
