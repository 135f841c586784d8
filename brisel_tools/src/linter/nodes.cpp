/*
 * Classifies syntax-tree nodes through tables indexed by symbol number, and builds on that the
 * text, field, child and finding helpers of the tree rules. The listing walk asks for the kind of
 * each node once, tracks nesting depth on its own stack and records the wanted nodes in three
 * parallel lists, which later passes read instead of walking again.
 */
#include "brisel_tools/src/linter/nodes.h"

#include <cstring>
#include <utility>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/parser/node_layout.h"
#include "brisel_core/src/parser/utils.h"

namespace brisel::tools {
namespace nodes_detail {

struct KindRow {
  Kind kind;
  const char* text;
  bool named;
};

// Expanded from the same macro list as the enumeration, so a kind added there gets its row here
// too.
const KindRow kKindRows[] = {
#define BRISEL_LINT_NODE_KIND_ROW(name, text, named) {Kind::name, text, named},
    BRISEL_LINT_NODE_KINDS(BRISEL_LINT_NODE_KIND_ROW)
#undef BRISEL_LINT_NODE_KIND_ROW
};

// The kind of every symbol of `language`, by symbol number (a raw symbol
// or its public one: both carry the symbol's name and type).
std::vector<Kind> build_kind_table(const TSLanguage* language) {
  const std::uint32_t count = ts_language_symbol_count(language);
  std::vector<Kind> table(count, Kind::Other);
  for (std::uint32_t s = 0; s < count; ++s) {
    const auto symbol = static_cast<TSSymbol>(s);
    const TSSymbolType type = ts_language_symbol_type(language, symbol);
    const bool named = type == TSSymbolTypeRegular;
    // Symbols that are neither rules nor plain tokens stay Kind::Other.
    if (!named && type != TSSymbolTypeAnonymous) continue;
    const char* name = ts_language_symbol_name(language, symbol);
    for (const KindRow& row : kKindRows) {
      // Both name and namedness must agree, so the token "in" would not be confused with a rule of
      // that name. Several symbols may share one name, and each gets the kind.
      if (row.named == named && std::strcmp(row.text, name) == 0) table[s] = row.kind;
    }
  }
  return table;
}

}  // namespace nodes_detail

Kind kind_of(TSNode node) {
  // Function-local statics are initialised once, even under concurrent first calls. Each language
  // has its own table because a symbol number has meaning only within its language.
  static const TSLanguage* const fast = tree_sitter_brisel_fast();
  static const std::vector<Kind> reference_table = nodes_detail::build_kind_table(tree_sitter_brisel());
  static const std::vector<Kind> fast_table = nodes_detail::build_kind_table(fast);
#if BRISEL_DIRECT_NODES
  // Once the core reads nodes directly (node_layout.h), a fast tables'
  // node gives its raw symbol in two loads (the fast tables have no
  // aliases, so it is the node's own).
  if (parser::kind_detail::fast_raw_kinds.load(std::memory_order_acquire) &&
      parser::node_layout::tree_language(node.tree) == fast) {
    const TSSymbol raw = parser::node_layout::raw_symbol(node);
    return raw < fast_table.size() ? fast_table[raw] : Kind::Other;
  }
#endif
  const std::vector<Kind>& table = ts_node_language(node) == fast ? fast_table : reference_table;
  const TSSymbol symbol = ts_node_symbol(node);
  // The bounds check matters for error nodes: tree-sitter gives them symbol 65535, which lies
  // outside the table.
  return symbol < table.size() ? table[symbol] : Kind::Other;
}

std::string_view utf8_text(TSNode node, std::string_view source) {
  const std::size_t start = ts_node_start_byte(node);
  const std::size_t end = ts_node_end_byte(node);
  // Zero-width nodes and ranges beyond `source` also give the empty text. Otherwise the result is
  // a view into `source` and lives no longer than it.
  if (end <= start || end > source.size()) return {};
  const std::string_view text = source.substr(start, end - start);
  return is_valid_utf8(text) ? text : std::string_view{};
}

std::optional<TSNode> field_child(TSNode node, const char* field) {
  const TSNode child = ts_node_child_by_field_name(node, field, static_cast<std::uint32_t>(std::strlen(field)));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

Diagnostic finding_at(const LintContext& cx, std::string_view code, std::string message, TSNode node) {
  const TSPoint start = ts_node_start_point(node);
  const std::size_t line = static_cast<std::size_t>(start.row) + 1;
  // The column counts bytes: a node right after a leading "é" gets column 3 here, where the
  // analysis's findings would say 2.
  Diagnostic d = make_diagnostic(code, std::move(message), line, static_cast<std::size_t>(start.column) + 1);
  d.source_line = cx.source_line(line);
  return d;
}

ChildPool::ChildPool(TSNode) {}

// Adds to `out` without clearing it, which Children and for_each_node rely on.
void ChildPool::append_children(TSNode node, std::vector<TSNode>& out) { parser::append_all_children(node, out); }

bool is_nesting_kind(Kind k) {
  switch (k) {
    // Elif and except clauses are not listed, so a long elif chain counts as one level.
    case Kind::IfExpr: case Kind::WhileStmt: case Kind::ForStmt: case Kind::TryStmt: case Kind::MatchExpr:
      return true;
    default: return false;
  }
}

TreeNodes list_tree_nodes(ChildPool& pool, TSNode root, std::initializer_list<Kind> wanted) {
  // One slot for each value a std::uint8_t can hold, so indexing by kind needs no bounds check.
  bool keep[256] = {};
  for (Kind k : wanted) keep[static_cast<std::uint8_t>(k)] = true;
  TreeNodes all;
  // The walk of for_each_node, each entry with the depth around it.
  struct Entry {
    TSNode node;
    std::uint32_t depth;
  };
  std::vector<Entry> stack{{root, 0}};
  std::vector<TSNode> kids;
  while (!stack.empty()) {
    // A copy, since the entry is popped next and `depth` is then changed for this node and its
    // children.
    auto [node, depth] = stack.back();
    stack.pop_back();
    const Kind k = kind_of(node);
    // Adjusted before recording, so a node counts itself: for an if holding a while holding a
    // lambda holding a for, the depths are 1, 2, 0 and 1. Kinds that are not wanted still change
    // the depth.
    if (k == Kind::LambdaExpr) {
      depth = 0;
    } else if (is_nesting_kind(k)) {
      ++depth;
    }
    if (keep[static_cast<std::uint8_t>(k)]) {
      all.nodes.push_back(node);
      all.kinds.push_back(k);
      all.depths.push_back(depth);
    }
    kids.clear();
    pool.append_children(node, kids);
    // Pushed in source order, so the last sibling is visited first, as in for_each_node.
    for (const TSNode& kid : kids) stack.push_back({kid, depth});
  }
  return all;
}

bool is_case_pattern(Kind k) {
  switch (k) {
    case Kind::Pattern:
    case Kind::PatternOr:
    case Kind::PatternVar:
    case Kind::PatternStar:
    case Kind::PatternTuple:
    case Kind::PatternStruct:
    case Kind::PatternLiteral:
    case Kind::PatternWildcard: return true;
    default: return false;
  }
}

}  // namespace brisel::tools
