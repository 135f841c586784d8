/*
 * Reads suppression directives out of comments and answers whether a finding on a given line is
 * silenced. Both scanners hand the text of each comment node to one parser and file the result
 * under the comment's line; the collector parses source text first and then converts a scanner's
 * map into sets. In the map a missing list means every code, in the sets an empty set does, and
 * each of the two lookups follows its own convention.
 */
#include "brisel_tools/src/linter/noqa.h"

#include <utility>

#include <tree_sitter/api.h>
#include <utf8proc.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/parser/utils.h"
#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/source.h"

namespace brisel::tools {
namespace noqa_detail {

// A letter or digit of any script, or "_": what may not follow "noqa" in
// a directive (so "# noqas" and "# noqa2" stay plain comments).
bool continues_word(char32_t cp) {
  if (cp == U'_' || is_alphabetic(cp)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Decodes by code point, so multi-byte spaces count too. i moves only after the test has passed;
// the result is the index of the first other character, or s.size() when none is left.
std::size_t skip_whitespace(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    i = next;
  }
  return i;
}

}  // namespace noqa_detail

// The outer optional says whether the comment is a directive, the inner one whether it lists
// codes. Returning Codes{} therefore means a directive for every code, while std::nullopt means no
// directive.
std::optional<std::optional<std::vector<std::string>>> parse_noqa_comment(std::string_view comment) {
  using Codes = std::optional<std::vector<std::string>>;
  if (comment.empty() || comment[0] != '#') return std::nullopt;
  std::string_view rest = comment.substr(1);
  std::size_t i = noqa_detail::skip_whitespace(rest, 0);
  if (rest.substr(i, 4) != "noqa") return std::nullopt;
  i += 4;
  if (i == rest.size()) return Codes{};
  std::size_t after = i;
  if (noqa_detail::continues_word(next_code_point(rest, after))) return std::nullopt;
  i = noqa_detail::skip_whitespace(rest, i);
  if (i == rest.size() || rest[i] != ':') return Codes{};
  std::vector<std::string> codes;
  std::string_view list = rest.substr(i + 1);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view word = first_word(list.substr(0, comma));
    // Only the first word of each piece counts: ": W101 legacy, - see below" yields "W101" and
    // "-", and the dash is dropped, leaving one code.
    if (!word.empty() && word[0] != '-') codes.emplace_back(word);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // With no usable code after the colon, as in "# noqa: ,", the directive covers every code. This
  // keeps empty lists out of the map.
  if (codes.empty()) return Codes{};
  return Codes{std::move(codes)};
}

NoqaMap scan_noqa_comments(const TSNode& root, std::string_view source) {
  NoqaMap map;
  // The comments in the order of a walk that takes a node's children last
  // one first, so a later directive on a line wins as it always has.
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    if (kind_of(node) == Kind::Comment) {
      if (auto directive = parse_noqa_comment(node_text(node, source))) {
        map[static_cast<std::size_t>(ts_node_start_point(node).row) + 1] = std::move(*directive);
      }
    }
    const parser::NodeList kids = parser::all_children(node);
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  return map;
}

NoqaMap noqa_of_comments(const TreeNodes& nodes, std::string_view source) {
  NoqaMap map;
  for_each_of_kind(nodes, Kind::Comment, [&](TSNode node) {
    if (auto directive = parse_noqa_comment(node_text(node, source))) {
      map[static_cast<std::size_t>(ts_node_start_point(node).row) + 1] = std::move(*directive);
    }
  });
  return map;
}

std::unordered_map<std::size_t, std::set<std::string>> collect_noqa_directives(std::string_view source) {
  std::unordered_map<std::size_t, std::set<std::string>> out;
  std::optional<SyntaxTree> tree = parse_source(source);
  if (!tree) return out;
  for (auto& [line, codes] : scan_noqa_comments(tree->root(), source)) {
    // Indexing creates the entry before the test, so a directive without codes leaves the empty
    // set that is_suppressed reads as every code.
    std::set<std::string>& set = out[line];
    if (codes) set.insert(codes->begin(), codes->end());
  }
  return out;
}

bool is_suppressed(const NoqaMap& noqa, std::size_t line, std::string_view code) {
  auto it = noqa.find(line);
  if (it == noqa.end()) return false;
  if (!it->second) return true;
  for (const std::string& c : *it->second) {
    if (c == code) return true;
  }
  return false;
}

bool is_suppressed(const std::unordered_map<std::size_t, std::set<std::string>>& noqa, std::size_t line,
                   std::string_view code) {
  auto it = noqa.find(line);
  if (it == noqa.end()) return false;
  return it->second.empty() || it->second.contains(std::string(code));
}

}  // namespace brisel::tools
