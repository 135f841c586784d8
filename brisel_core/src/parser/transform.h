// The syntax-to-IR transformer: one syntax node of the language grammar and
// the source text it was parsed from in, one IR tree or an error text out.
//
//   TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), src.size());
//   auto ir = parser::transform_node(ts_tree_root_node(tree), src);
//   if (!ir) report(ir.error());   // one line, no source position
//
// A `source_file` root gives a `Program` with one node per statement. The
// call never changes the tree or the text; the only state it keeps between
// calls is the process-wide counter that numbers the hidden names of `with`
// statements. It may run on any thread.
//
// Nesting deeper than kMaxNestingDepth builder levels (for example 200,000
// opening parentheses) fails with "expression nested too deeply" instead of
// exhausting the native stack.
#pragma once

#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"

struct TSNode;

namespace brisel::ir {
class IR;
}

namespace brisel::parser {

using IrResult = Result<ir::IR, std::string>;

// Builder levels that one conversion may nest (a parenthesis, an operator,
// a statement, a block, a call each take one). A level costs from about
// 0.5 to 1.7 KiB of stack in an optimised build and about four times that
// with sanitizers, so at the limit a conversion stays under 1 MiB: well
// inside a worker thread's stack (4 MiB for the thread pool's workers).
inline constexpr unsigned kMaxNestingDepth = 500;

inline constexpr std::string_view kNestedTooDeeply = "expression nested too deeply";

IrResult transform_node(const TSNode& node, std::string_view source);

}  // namespace brisel::parser
