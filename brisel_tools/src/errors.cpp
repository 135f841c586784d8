#include "brisel_tools/src/errors.h"

#include <array>
#include <cstring>
#include <utility>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/text.h"
#include "brisel_tools/src/keywords.h"
#include "brisel_tools/src/suggest.h"

namespace brisel::tools {
namespace errors_detail {

// Words from other languages and what this language says instead. "fn" and
// "=" stand for the two phrased hints; any other equivalent is offered as
// "Did you mean '{}'?". None, True and False are the language's own words
// and have no row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kForeignWords = {{
    {"class", "struct"},
    {"switch", "match"},
    {"def", "fn"},
    {"function", "fn"},
    {"func", "fn"},
    {"elif", "elif"},
    {"elseif", "elif"},
    {"null", "None"},
    {"undefined", "None"},
    {"nil", "None"},
    {"true", "True"},
    {"false", "False"},
    {"let", "="},
    {"var", "="},
    {"const", "="},
}};

constexpr std::size_t kShownBytes = 20;

std::string position_text(const TSNode& node) {
  const TSPoint p = ts_node_start_point(node);
  return "at line " + std::to_string(p.row + 1) + ", column " + std::to_string(p.column + 1);
}

// The node's source bytes (clamped to the text).
std::string_view node_text(const TSNode& node, std::string_view source) {
  const std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
  const std::size_t end = std::min<std::size_t>(ts_node_end_byte(node), source.size());
  return end > start ? source.substr(start, end - start) : std::string_view();
}

// The first kShownBytes bytes, moved back to the start of a character that
// byte kShownBytes would split.
std::string_view cut_text(std::string_view t) {
  if (t.size() <= kShownBytes) return t;
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return t.substr(0, cut);
}

std::string error_report(const TSNode& node, std::string_view source) {
  const std::string where = position_text(node);
  const std::string_view text = node_text(node, source);
  if (trim_unicode_whitespace(text).empty()) return "Syntax error " + where;
  const std::string_view shown = cut_text(text);
  const std::string_view word = trim_unicode_whitespace(first_word(shown));
  std::optional<std::string> hint = foreign_word_hint(word);
  if (!hint) {
    const auto& keywords = grammar_keywords().keywords.items();
    hint = did_you_mean_message(suggest_similar_names(word, keywords, 1, 0.6));
  }
  std::string report = "Unexpected token '" + std::string(shown) + "' " + where;
  if (hint) report += ". " + *hint;
  return report;
}

std::string missing_report(const TSNode& node) {
  std::string kind = ts_node_type(node);
  for (char& c : kind)
    if (c == '_') c = ' ';
  return "Expected " + kind + " " + position_text(node);
}

}  // namespace errors_detail

std::optional<std::string> foreign_word_hint(std::string_view word) {
  for (const auto& [foreign, own] : errors_detail::kForeignWords) {
    if (foreign != word) continue;
    if (own == "fn") return std::string("Brisel uses `(args) => { }` for function definitions");
    if (own == "=") return "Brisel uses `name = value` for variable binding (no `" + std::string(word) + "` keyword)";
    return "Did you mean '" + std::string(own) + "'?";
  }
  return std::nullopt;
}

std::optional<std::string> syntax_error_message(const TSNode& node, std::string_view source) {
  // Pre-order walk with a cursor (no native recursion, so any depth is
  // safe); subtrees without errors are skipped, which finds the same node.
  if (!ts_node_has_error(node)) return std::nullopt;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<std::string> found;
  for (;;) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    bool descend = false;
    if (std::strcmp(ts_node_type(current), "ERROR") == 0) {
      found = errors_detail::error_report(current, source);
      break;
    }
    if (ts_node_is_missing(current)) {
      found = errors_detail::missing_report(current);
      break;
    }
    descend = ts_node_has_error(current);
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    // Next sibling, climbing as needed; stop back at the start node.
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&cursor)) {
        break;
      }
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

}  // namespace brisel::tools
