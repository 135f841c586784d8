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
// Each builder level (a parenthesis, an operator, a statement, a block, a
// call) takes native stack; nesting that would leave less than
// kStackReserve bytes of the current thread's stack (for example 200,000
// opening parentheses) fails with "expression nested too deeply" instead of
// exhausting it, whatever stack size the thread was given. Left-associative
// chains of one operator (1 + 1 + ... + 1) are converted in a loop and take
// no native stack however long they are; the tree they make is one level
// deeper per operator, and every pass after the conversion (folding, tail
// marks, compilers, the tree-walker) descends it recursively. So a tree
// deeper than kMaxIrDepth levels fails with the same text, whatever made it
// deep: one bound for every road, independent of the thread's stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"

struct TSNode;

namespace brisel::ir {
class IR;
}

namespace brisel::parser {

using IrResult = Result<ir::IR, std::string>;

// The stack a conversion leaves free: room for one more builder level and
// the calls a builder makes without nesting (the parsing runtime, text
// formatting, allocation). A level costs from about 0.5 to 1.7 KiB of stack
// in an optimised build and about four times that with sanitizers.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackReserve = std::size_t{96} << 10;
#else
inline constexpr std::size_t kStackReserve = std::size_t{24} << 10;
#endif

inline constexpr std::string_view kNestedTooDeeply = "expression nested too deeply";

// Deep enough for any program people write, and the depth of expressions
// the bytecode compiler takes; shallow enough for the recursive passes on a
// thread's usual 8 MiB stack in the sanitizer build, where a level of the
// usage pass alone takes some 1.6 KiB.
inline constexpr std::size_t kMaxIrDepth = 2000;

IrResult transform_node(const TSNode& node, std::string_view source);

}  // namespace brisel::parser
