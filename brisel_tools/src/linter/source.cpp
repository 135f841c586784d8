#include "brisel_tools/src/linter/source.h"

#include <cstdint>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/common/text.h"

namespace brisel::tools {

bool language_version_supported(const TSLanguage* language) {
  const std::uint32_t version = ts_language_abi_version(language);
  return version >= TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION && version <= TREE_SITTER_LANGUAGE_VERSION;
}

namespace source_detail {

TSTree* parse_with(TSParser* parser, const TSLanguage* language, std::string_view source) {
  if (!ts_parser_set_language(parser, language)) return nullptr;
  return ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
}

}  // namespace source_detail

std::optional<SyntaxTree> parse_source(std::string_view source) {
  const TSLanguage* language = tree_sitter_brisel();
  if (!language_version_supported(language)) return std::nullopt;
  TSParser* parser = ts_parser_new();
  // The fast tables give the same tree node for node, sooner and smaller;
  // their error recovery differs, so a text with an error gets the
  // reference tables' tree, the one every report is made from.
  TSTree* tree = source_detail::parse_with(parser, tree_sitter_brisel_fast(), source);
  if (!tree || ts_node_has_error(ts_tree_root_node(tree))) {
    if (tree) ts_tree_delete(tree);
    tree = source_detail::parse_with(parser, language, source);
  }
  ts_parser_delete(parser);
  if (!tree) return std::nullopt;
  return SyntaxTree(tree);
}

SourceLines split_source_lines(std::string_view source) {
  SourceLines lines;
  // One array of the final size: a large text's list grown step by step
  // would map and unmap every step.
  lines.reserve(count_line_feeds(source) + 1);
  std::size_t start = 0;
  while (start < source.size()) {
    std::size_t end = source.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? source.size() : end + 1;
    if (end == std::string_view::npos) {
      end = source.size();
    } else if (end > start && source[end - 1] == '\r') {
      --end;
    }
    lines.push_back(source.substr(start, end - start));
    start = next;
  }
  return lines;
}

std::string_view node_text(const TSNode& node, std::string_view source) {
  const std::size_t start = ts_node_start_byte(node);
  const std::size_t end = ts_node_end_byte(node);
  if (start >= source.size() || end <= start) return {};
  return source.substr(start, end - start);
}

}  // namespace brisel::tools
