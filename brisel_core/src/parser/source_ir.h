// Whole-text conversion for tools and tests: parses the text with the
// language grammar and converts the root with transform_node.
#pragma once

#include <string_view>

#include "brisel_core/src/parser/transform.h"

namespace brisel::parser {

// "Failed to parse source" when the runtime gives no tree; "syntax error in
// source" when the tree holds ERROR or MISSING nodes, unless
// `allow_syntax_errors` asks to convert the repaired tree anyway.
IrResult source_to_ir(std::string_view source, bool allow_syntax_errors = false);

}  // namespace brisel::parser
