// Syntax-error reports: one line for a person about the first parse error
// of a syntax tree, with its position and, for a word the language does not
// use, a hint.
//
//   TSNode root = ts_tree_root_node(tree);
//   if (auto msg = tools::syntax_error_message(root, source)) fail(*msg);
//
// Reports read
//   "Unexpected token 'def f' at line 1, column 1. Brisel uses `(args) => { }` for function definitions"
//   "Expected ) at line 1, column 6"        (a node the parser inserted)
//   "Syntax error at line 2, column 1"      (an error over white space only)
// Lines and columns are 1-based; columns count bytes. The compile-and-run
// pipeline, the parser object, the interactive helpers and the linter all
// use this one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct TSNode;

namespace brisel::tools {

// Nothing when no ERROR or missing node lies under and including `node`;
// otherwise the report of the first one in document order (a node before
// its children). `source` is the text the tree was parsed from. Pure apart
// from the one-time build of the keyword sets; any thread.
std::optional<std::string> syntax_error_message(const TSNode& node, std::string_view source);

// The hint for a word written out of habit from other languages, or
// nothing for any other word (matched exactly, case included).
std::optional<std::string> foreign_word_hint(std::string_view word);

}  // namespace brisel::tools
