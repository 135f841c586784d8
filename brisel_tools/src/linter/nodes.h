// How the tree rules of the linter read syntax-tree nodes: their kind as a
// small enumeration, their text, their children without the cost of
// indexing them one by one, and a finding placed at a node.
//
//   ChildPool pool(root);
//   Children kids(pool, node);            // valid until `kids` goes
//   for (std::size_t i = 0; i < kids.size(); ++i)
//     if (kind_of(kids[i]) == Kind::Identifier) ...
//
// Any thread; the kind table is built once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/mapped_blocks.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {

// X(enumerator, grammar name, named): the node kinds the tree rules tell
// apart. Named kinds are grammar rules; the others are anonymous tokens.
#define BRISEL_LINT_NODE_KINDS(X)                                                    \
  X(Arguments, "arguments", true)                                                  \
  X(Args, "args", true)                                                            \
  X(ArgsKwargs, "args_kwargs", true)                                               \
  X(Assignment, "assignment", true)                                                \
  X(Block, "block", true)                                                          \
  X(BoolAnd, "bool_and", true)                                                     \
  X(BoolOr, "bool_or", true)                                                       \
  X(Break, "break_stmt", true)                                                     \
  X(Broadcast, "broadcast", true)                                                  \
  X(Call, "call", true)                                                            \
  X(Callattr, "callattr", true)                                                    \
  X(Chained, "chained", true)                                                      \
  X(Comment, "comment", true)                                                      \
  X(CompOp, "comp_op", true)                                                       \
  X(Comparison, "comparison", true)                                                \
  X(ContinueStmt, "continue_stmt", true)                                           \
  X(Decorator, "decorator", true)                                                  \
  X(DictKwarg, "dict_kwarg", true)                                                 \
  X(ElifClause, "elif_clause", true)                                               \
  X(ElseClause, "else_clause", true)                                               \
  X(EnumStmt, "enum_stmt", true)                                                   \
  X(ExceptBlock, "except_block", true)                                             \
  X(ExceptClause, "except_clause", true)                                           \
  X(ExceptPattern, "except_pattern", true)                                         \
  X(ExceptTypes, "except_types", true)                                             \
  X(False, "false", true)                                                          \
  X(FinallyClause, "finally_clause", true)                                         \
  X(ForStmt, "for_stmt", true)                                                     \
  X(Fstring, "fstring", true)                                                      \
  X(Getattr, "getattr", true)                                                      \
  X(Identifier, "identifier", true)                                                \
  X(IfExpr, "if_expr", true)                                                       \
  X(Index, "index", true)                                                          \
  X(Kwarg, "kwarg", true)                                                          \
  X(LambdaExpr, "lambda_expr", true)                                               \
  X(LambdaParam, "lambda_param", true)                                             \
  X(LambdaParams, "lambda_params", true)                                           \
  X(Literal, "literal", true)                                                      \
  X(Lvalue, "lvalue", true)                                                        \
  X(MatchCase, "match_case", true)                                                 \
  X(MatchExpr, "match_expr", true)                                                 \
  X(NullCoalesce, "null_coalesce", true)                                           \
  X(Pattern, "pattern", true)                                                      \
  X(PatternEnum, "pattern_enum", true)                                             \
  X(PatternItems, "pattern_items", true)                                           \
  X(PatternLiteral, "pattern_literal", true)                                       \
  X(PatternOr, "pattern_or", true)                                                 \
  X(PatternStar, "pattern_star", true)                                             \
  X(PatternStruct, "pattern_struct", true)                                         \
  X(PatternTuple, "pattern_tuple", true)                                           \
  X(PatternVar, "pattern_var", true)                                               \
  X(PatternWildcard, "pattern_wildcard", true)                                     \
  X(PragmaArg, "pragma_arg", true)                                                 \
  X(PragmaQualified, "pragma_qualified", true)                                     \
  X(PragmaStmt, "pragma_stmt", true)                                               \
  X(Raise, "raise_stmt", true)                                                     \
  X(Return, "return_stmt", true)                                                   \
  X(Setattr, "setattr", true)                                                      \
  X(Statement, "statement", true)                                                  \
  X(String, "string", true)                                                        \
  X(StructExtends, "struct_extends", true)                                         \
  X(StructImplements, "struct_implements", true)                                   \
  X(StructMethod, "struct_method", true)                                           \
  X(StructStmt, "struct_stmt", true)                                               \
  X(TraitExtends, "trait_extends", true)                                           \
  X(TraitStmt, "trait_stmt", true)                                                 \
  X(True, "true", true)                                                            \
  X(TryStmt, "try_stmt", true)                                                     \
  X(UnionMethod, "union_method", true)                                             \
  X(UnionStmt, "union_stmt", true)                                                 \
  X(UnpackItems, "unpack_items", true)                                             \
  X(UnpackSequence, "unpack_sequence", true)                                       \
  X(UnpackTarget, "unpack_target", true)                                           \
  X(UnpackTuple, "unpack_tuple", true)                                             \
  X(VariadicParam, "variadic_param", true)                                         \
  X(WhileStmt, "while_stmt", true)                                                 \
  X(WithBinding, "with_binding", true)                                             \
  X(WithStmt, "with_stmt", true)                                                   \
  X(EqualsToken, "=", false)                                                       \
  X(InToken, "in", false)

enum class Kind : std::uint8_t {
  Other,
#define BRISEL_LINT_NODE_KIND_ENUM(name, text, named) name,
  BRISEL_LINT_NODE_KINDS(BRISEL_LINT_NODE_KIND_ENUM)
#undef BRISEL_LINT_NODE_KIND_ENUM
};

// The kind of `node`; Kind::Other for every kind the rules do not name.
Kind kind_of(TSNode node);

// A pattern of a match case (its binding forms and literals).
bool is_case_pattern(Kind k);

// The node's source bytes as UTF-8; the empty text when the range is not
// valid UTF-8.
std::string_view utf8_text(TSNode node, std::string_view source);

// The child in field `field`, or nothing.
std::optional<TSNode> field_child(TSNode node, const char* field);

// A finding of `code` at the node's start (row + 1, byte column + 1) with
// the text of that row as its source line.
Diagnostic finding_at(const LintContext& cx, std::string_view code, std::string message, TSNode node);

// Children storage shared by one walk: every `Children` appends to it and
// gives its part back when it goes, so a walk allocates only while the
// pool grows. Children are read from the parsing runtime's node records
// (brisel_core/src/parser/node_layout.h), a few loads a child (indexing
// them one by one costs the whole row up to the child, a cursor more).
class ChildPool {
 public:
  explicit ChildPool(TSNode any_node);
  ChildPool(const ChildPool&) = delete;
  ChildPool& operator=(const ChildPool&) = delete;

  // Appends the children of `node` (named and anonymous, in order).
  void append_children(TSNode node, std::vector<TSNode>& out);

 private:
  friend class Children;
  std::vector<TSNode> nodes_;
};

// The children of one node, in order; lives strictly nested in the walk.
class Children {
 public:
  Children(ChildPool& pool, TSNode node) : pool_(pool), begin_(pool.nodes_.size()) {
    pool.append_children(node, pool.nodes_);
    end_ = pool.nodes_.size();
  }
  ~Children() { pool_.nodes_.resize(begin_); }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  std::size_t size() const { return end_ - begin_; }
  TSNode operator[](std::size_t i) const { return pool_.nodes_[begin_ + i]; }

 private:
  ChildPool& pool_;
  std::size_t begin_;
  std::size_t end_;
};

// A pass over the whole tree: the nodes in pre-order, later siblings
// first, each given to `check` once, on an explicit stack.
template <class Check>
void for_each_node(ChildPool& pool, TSNode root, Check&& check) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    check(node);
    pool.append_children(node, stack);
  }
}

// The nodes of a tree whose kinds the rule groups' whole-tree passes look
// for, in the order for_each_node visits them, with their kinds, listed in
// one walk: the passes read this list instead of listing the children of
// every node again, pass after pass. `depths` holds each node's nesting
// depth as I200 counts it: the if, while, for, try and match nodes from
// the node up to its function (itself included), a lambda starting at 0.
// The lists are mapped when large (common/mapped_blocks.h).
struct TreeNodes {
  MappedVector<TSNode> nodes;
  MappedVector<Kind> kinds;
  MappedVector<std::uint32_t> depths;
};
TreeNodes list_tree_nodes(ChildPool& pool, TSNode root, std::initializer_list<Kind> wanted);

// Every kind some whole-tree pass looks for: what the driver lists.
inline constexpr std::initializer_list<Kind> kTreeKinds = {
    Kind::Assignment, Kind::Comparison, Kind::IfExpr, Kind::WhileStmt, Kind::ForStmt, Kind::TryStmt,
    Kind::NullCoalesce, Kind::PragmaStmt, Kind::Broadcast, Kind::LambdaExpr, Kind::MatchExpr, Kind::Block,
    Kind::Comment};

// True for the kinds that deepen the nesting I200 counts.
bool is_nesting_kind(Kind k);

// Each node of kind `kind`, in the list's order.
template <class Check>
void for_each_of_kind(const TreeNodes& all, Kind kind, Check&& check) {
  for (std::size_t i = 0; i < all.nodes.size(); ++i) {
    if (all.kinds[i] == kind) check(all.nodes[i]);
  }
}

}  // namespace brisel::tools
