// Suppression comments: a trailing `# noqa` silences every finding on its
// line, `# noqa: W101, E200` only the codes it names (exact, case-sensitive).
//
//   NoqaMap noqa = scan_noqa_comments(tree.root(), source);
//   if (is_suppressed(noqa, d)) drop(d);
//
// Lines are 1-based: the line a comment stands on, which is the line of any
// code before it.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct TSNode;

namespace brisel::tools {

struct TreeNodes;

// Line -> the codes its directive names; no list silences every code. A
// list is never empty.
using NoqaMap = std::unordered_map<std::size_t, std::optional<std::vector<std::string>>>;

// The directive a comment's text holds (the text from "#" to the end of
// its line): nothing when it is no directive, else its optional list.
std::optional<std::optional<std::vector<std::string>>> parse_noqa_comment(std::string_view comment);

// Every directive among the comment nodes of the tree of `source`; a later
// one on the same line replaces an earlier one.
NoqaMap scan_noqa_comments(const TSNode& root, std::string_view source);
// The same from the comments of a list of the tree's nodes (nodes.h).
NoqaMap noqa_of_comments(const TreeNodes& nodes, std::string_view source);

// The directives of `source` as sets of codes, the empty set standing for
// every code. Parses the text itself; a text without a tree has none.
std::unordered_map<std::size_t, std::set<std::string>> collect_noqa_directives(std::string_view source);

bool is_suppressed(const NoqaMap& noqa, std::size_t line, std::string_view code);
bool is_suppressed(const std::unordered_map<std::size_t, std::set<std::string>>& noqa, std::size_t line,
                   std::string_view code);

}  // namespace brisel::tools
