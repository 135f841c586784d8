/*
 * Parses a text with tree-sitter and converts the root node, owning the parser and the tree for
 * the length of the call.
 */
#include "brisel_core/src/parser/source_ir.h"

#include <cstdint>
#include <limits>
#include <string>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::parser {

IrResult source_to_ir(std::string_view source, bool allow_syntax_errors) {
  // Tree-sitter takes a 32-bit length, so a longer text would be cut short by the cast below.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(std::string("Failed to parse source"));
  }
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, tree_sitter_brisel())) {
    ts_parser_delete(parser);
    return unexpected(std::string("Failed to parse source"));
  }
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  // The tree does not depend on the parser that made it.
  ts_parser_delete(parser);
  if (tree == nullptr) return unexpected(std::string("Failed to parse source"));
  const TSNode root = ts_tree_root_node(tree);
  IrResult out = (!allow_syntax_errors && ts_node_has_error(root))
                     ? IrResult(unexpected(std::string("syntax error in source")))
                     : transform_node(root, source);
  // Nodes point into the tree, so it is deleted only after the conversion.
  ts_tree_delete(tree);
  return out;
}

}  // namespace brisel::parser
