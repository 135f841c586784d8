// The linter's view of a program text: its syntax tree and its lines.
//
//   std::optional<SyntaxTree> tree = parse_source(source);
//   if (tree) walk(tree->root());
//   SourceLines lines = split_source_lines(source);   // lines[0] is line 1
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/mapped_blocks.h"

namespace brisel::tools {

// An owned syntax tree; releases it when it goes.
class SyntaxTree {
 public:
  explicit SyntaxTree(TSTree* tree) : tree_(tree) {}
  SyntaxTree(SyntaxTree&& o) noexcept : tree_(o.tree_) { o.tree_ = nullptr; }
  SyntaxTree& operator=(SyntaxTree&& o) noexcept {
    std::swap(tree_, o.tree_);
    return *this;
  }
  SyntaxTree(const SyntaxTree&) = delete;
  ~SyntaxTree() {
    if (tree_) ts_tree_delete(tree_);
  }
  TSNode root() const { return ts_tree_root_node(tree_); }
  const TSTree* get() const { return tree_; }

 private:
  TSTree* tree_;
};

// True when the parsing runtime accepts the language record's version.
bool language_version_supported(const TSLanguage* language);

// The tree of `source` under the language grammar, or nothing when the
// runtime refuses the language's version or gives no tree. A text with
// syntax errors still has a tree, made with the reference tables; any
// other tree comes from the fast tables (the same nodes, kinds, fields and
// spans; other symbol numbers), so code that maps symbols to kinds builds
// its table from the node's own language.
std::optional<SyntaxTree> parse_source(std::string_view source);

// The lines of a text, as slices of it: split at each line feed, the line
// feed and one carriage return right before it removed. A last line without
// a line feed counts; a final line feed starts no further line; the empty
// text has no lines. Mapped when large (common/mapped_blocks.h): a large
// text's run makes several such lists on several threads.
using SourceLines = MappedVector<std::string_view>;
SourceLines split_source_lines(std::string_view source);

// The byte text of `node` in the text it was parsed from.
std::string_view node_text(const TSNode& node, std::string_view source);

}  // namespace brisel::tools
