// Shared node helpers of the transformer's builders: node kinds, the
// named-children list, node texts, fields, the nesting guard and the small
// IR constructors that several builders use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/node_layout.h"
#include "brisel_core/src/parser/transform.h"

namespace brisel::parser {

// Every node kind some builder looks at, plus Other for the rest (anonymous
// tokens, ERROR, wrappers that go to the fallback).
#define BRISEL_PARSER_NODE_KINDS(X)                                                              \
  X(source_file) X(statement) X(none) X(true) X(false) X(number) X(integer) X(string) X(bstring) \
  X(fstring) X(identifier) X(comment) X(bool_or) X(bool_and) X(bit_or) X(bit_xor) X(bit_and)     \
  X(null_coalesce) X(additive) X(multiplicative) X(comparison) X(comp_op) X(shift) X(shift_op)    \
  X(exponent) X(unary) X(unary_op) X(bool_not) X(list_literal) X(bracket_list) X(tuple_literal)   \
  X(set_literal) X(dict_literal) X(bracket_dict) X(collection_items) X(collection_item)          \
  X(collection_spread) X(dict_items) X(dict_from_iterable) X(bracket_dict_items) X(dict_pair)    \
  X(colon_pair) X(dict_kwarg) X(dict_spread) X(call) X(chained) X(index) X(fullslice)            \
  X(slice_range) X(arguments) X(args) X(kwargs) X(args_kwargs) X(kwarg) X(getattr) X(callattr)   \
  X(call_member) X(broadcast) X(assignment) X(unpack_items) X(setattr) X(decorator) X(block)      \
  X(if_expr) X(elif_clause) X(else_clause) X(while_stmt) X(for_stmt) X(break_stmt)               \
  X(continue_stmt) X(return_stmt) X(raise_stmt) X(try_stmt) X(except_block) X(except_clause)     \
  X(except_pattern) X(except_types) X(finally_clause) X(with_stmt) X(with_binding)               \
  X(match_expr) X(match_case) X(pattern) X(pattern_or) X(pattern_var) X(pattern_enum)            \
  X(pattern_struct) X(pattern_tuple) X(pattern_items) X(pattern_literal) X(pattern_wildcard)     \
  X(pattern_star) X(lambda_expr) X(lambda_params) X(lambda_param) X(variadic_param)              \
  X(type_expr) X(struct_stmt) X(trait_stmt) X(struct_implements) X(struct_extends)               \
  X(trait_extends) X(struct_field) X(struct_method) X(operator_symbol) X(enum_stmt)              \
  X(enum_variant) X(union_stmt) X(type_params) X(union_variant) X(union_field) X(union_method)   \
  X(broadcast_op) X(broadcast_binary) X(broadcast_unary) X(broadcast_if)                         \
  X(broadcast_nd_recursion) X(nd_recursion) X(nd_map) X(nd_empty_topos) X(pragma_stmt)           \
  X(pragma_qualified) X(literal) X(group) X(escape_sequence) X(interpolation) X(fstring_text_double)      \
  X(fstring_text_single) X(fstring_text_long_double) X(fstring_text_long_single)                 \
  X(fstring_debug) X(fstring_conversion) X(format_spec)

enum class NodeKind : std::uint16_t {
  Other,
#define BRISEL_PARSER_NODE_KIND_ENUMERATOR(name) k_##name,
  BRISEL_PARSER_NODE_KINDS(BRISEL_PARSER_NODE_KIND_ENUMERATOR)
#undef BRISEL_PARSER_NODE_KIND_ENUMERATOR
};

namespace kind_detail {
// The kinds of the raw symbols of one language's trees, published once the
// direct reading of nodes is on (node_layout.h).
struct RawKinds {
  const TSLanguage* language;
  const NodeKind* kinds;
  std::uint32_t count;
};
extern std::atomic<const RawKinds*> fast_raw_kinds;
NodeKind node_kind_general(TSNode node);
}  // namespace kind_detail

// The kind of a node, by its kind name (compared exactly). Anonymous tokens
// are always Other, so a keyword token never passes for a rule of the same
// spelling. Inline for the trees of the fast tables read directly, where it
// is two loads and a table read.
[[gnu::always_inline]] inline NodeKind node_kind(TSNode node) {
#if BRISEL_DIRECT_NODES
  const kind_detail::RawKinds* raw = kind_detail::fast_raw_kinds.load(std::memory_order_acquire);
  if (raw && node_layout::tree_language(node.tree) == raw->language) {
    const TSSymbol sym = node_layout::raw_symbol(node);
    return sym < raw->count ? raw->kinds[sym] : NodeKind::Other;
  }
#endif
  return kind_detail::node_kind_general(node);
}
// Whether nodes are read directly (node_layout.h); for the tests.
bool direct_node_reading();

// A cheap bound on a tree's depth, read from the node records with the
// hidden wrappers counted (so never below the depth of its visible nodes):
// false when no path from `root` holds more than `levels` records below it;
// true when one may (always, when nodes are not read directly).
bool tree_records_may_pass(TSNode root, std::size_t levels);

// The node's first byte and the byte after it, as ts_node_start_byte and
// ts_node_end_byte; the end read from the node's record once nodes are
// read directly.
inline std::uint32_t node_start(TSNode node) { return node.context[0]; }
inline std::uint32_t node_end(TSNode node) {
#if BRISEL_DIRECT_NODES
  if (kind_detail::fast_raw_kinds.load(std::memory_order_acquire) != nullptr) {
    return node.context[0] + node_layout::size_bytes(node_layout::slot_of(node));
  }
#endif
  return ts_node_end_byte(node);
}
inline bool is_kind(TSNode node, NodeKind kind) { return node_kind(node) == kind; }
// The kind name: the rule name of a named node, the token of an anonymous one.
std::string_view node_type(TSNode node);

// A listing of a node's children. The transform lists the children of
// nearly every node it meets, most of them with one to three, so a few are
// kept in place and only a longer listing takes the heap: a listing is
// then no allocation. Read-only once made, like the vector it replaces.
class NodeList {
 public:
  NodeList() = default;
  NodeList(const NodeList& other) { assign(other.begin(), other.size()); }
  NodeList(NodeList&& other) noexcept { take(other); }
  NodeList& operator=(const NodeList& other) {
    if (this != &other) {
      release();
      assign(other.begin(), other.size());
    }
    return *this;
  }
  NodeList& operator=(NodeList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~NodeList() { release(); }

  void push_back(TSNode node) {
    if (size_ == capacity_) grow();
    data()[size_++] = node;
  }
  void reserve(std::size_t n) {
    while (capacity_ < n) grow();
  }
  // Drops the nodes, keeping the room.
  void clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TSNode* data() const { return heap_ ? heap_ : inline_; }
  const TSNode* begin() const { return data(); }
  const TSNode* end() const { return data() + size_; }
  const TSNode& operator[](std::size_t i) const { return data()[i]; }
  const TSNode& front() const { return data()[0]; }
  const TSNode& back() const { return data()[size_ - 1]; }
  operator std::span<const TSNode>() const { return {data(), size_}; }

 private:
  static constexpr std::size_t kInline = 4;

  TSNode* data() { return heap_ ? heap_ : inline_; }
  [[gnu::noinline]] void grow() {
    const std::size_t next = capacity_ * 2;
    auto* bigger = new TSNode[next];
    std::copy(begin(), end(), bigger);
    delete[] heap_;
    heap_ = bigger;
    capacity_ = next;
  }
  void assign(const TSNode* from, std::size_t n) {
    reserve(n);
    std::copy(from, from + n, data());
    size_ = n;
  }
  void take(NodeList& other) {
    if (other.heap_) {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      other.heap_ = nullptr;
      other.capacity_ = kInline;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_, inline_);
    }
    size_ = other.size_;
    other.size_ = 0;
  }
  void release() {
    delete[] heap_;
    heap_ = nullptr;
    capacity_ = kInline;
    size_ = 0;
  }

  TSNode inline_[kInline];
  TSNode* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

// The node's children that are named and not comments, in source order.
NodeList named_children(TSNode node);
// Every child of the node (anonymous tokens and comments included).
NodeList all_children(TSNode node);
// The same appended to `out`, for walks that keep one vector of nodes.
void append_all_children(TSNode node, std::vector<TSNode>& out);

// The source slice the node covers (clamped to the text).
inline std::string_view node_text(TSNode node, std::string_view source) {
  const std::size_t start = std::min<std::size_t>(node_start(node), source.size());
  const std::size_t end = std::min<std::size_t>(node_end(node), source.size());
  return end > start ? std::string_view(source.data() + start, end - start) : std::string_view();
}
std::string node_string(TSNode node, std::string_view source);

// The child under a grammar field, if any.
std::optional<TSNode> field_child(TSNode node, std::string_view field);

// The first child of `kind` in `children`, if any.
std::optional<TSNode> first_of_kind(std::span<const TSNode> children, NodeKind kind);

// Trims ASCII white space from both ends.
std::string_view trim_ws(std::string_view text);

// Whether the native stack of the current thread has less than
// kStackReserve bytes left below the caller's frame; a builder that finds
// it so must fail with kNestedTooDeeply instead of going deeper.
bool stack_too_deep();
// The same test with a reserve of the caller's own (the tree-walking
// executor keeps more: its handlers call back into the interpreter).
bool stack_too_deep(std::size_t reserve);

// What a node's conversion checks on entry, from one read of this thread's
// state: whether the stack has less than kStackReserve left (as
// stack_too_deep()), and whether a conversion already runs on this thread
// (the node then lies in a tree whose root was checked already).
struct NodeEntry {
  bool too_deep;
  bool nested;
};
NodeEntry enter_node();

// The IR nodes one conversion may copy beyond what it builds once per
// syntax node (the operands a chained comparison repeats): a fixed multiple
// of the syntax nodes plus a constant, so that the IR stays proportional to
// the source whatever nests in a chain.
inline constexpr std::size_t kCopiesPerSyntaxNode = 8;
inline constexpr std::size_t kCopiesAllowance = 100000;

// Sets the copy budget of the conversion of `root` on this thread unless a
// conversion is already running; the outermost scope ends it.
class CopyBudgetScope {
 public:
  explicit CopyBudgetScope(TSNode root);
  ~CopyBudgetScope();
  CopyBudgetScope(const CopyBudgetScope&) = delete;
  CopyBudgetScope& operator=(const CopyBudgetScope&) = delete;

 private:
  bool owner_;
};

// Takes `nodes` from the running conversion's copy budget; false when the
// budget does not hold them. Without a running conversion any copy is
// allowed.
bool take_copy_budget(std::size_t nodes);
// The budget left (SIZE_MAX without a running conversion).
std::size_t copy_budget_left();

// Results of the builders that yield something other than one node.
template <class T>
using PResult = Result<T, std::string>;

inline Unexpected<std::string> fail(std::string text) { return unexpected(std::move(text)); }

// ---- small IR constructors ----------------------------------------------------

inline ir::IR make_op(ir::IROpCode code, ir::Nodes args, std::uint64_t start = 0,
                      std::uint64_t end = 0) {
  return ir::Op{code, std::move(args), ir::KwMap{}, false, start, end};
}
inline ir::IR make_op_at(ir::IROpCode code, ir::Nodes args, TSNode span) {
  return make_op(code, std::move(args), node_start(span), node_end(span));
}
inline ir::IR make_call(ir::IR func, ir::Nodes args, ir::KwMap kwargs, std::uint64_t start,
                        std::uint64_t end) {
  return ir::Call{std::move(func), std::move(args), std::move(kwargs), start, end, false};
}
inline ir::IR make_string(std::string_view text) { return ir::String{std::string(text)}; }
inline ir::IR make_bool(bool value) { return ir::Bool{value}; }
inline ir::IR make_tuple(ir::Nodes items) { return ir::Tuple{std::move(items)}; }
inline ir::IR make_list(ir::Nodes items) { return ir::List{std::move(items)}; }
// A name the front end inserts: no place in the source.
inline ir::IR make_hidden_ref(std::string_view name) {
  return ir::Ref{std::string(name), -1, -1};
}
inline ir::IR make_ref_at(TSNode node, std::string_view source) {
  return ir::Ref{node_string(node, source), static_cast<std::int64_t>(node_start(node)),
                 static_cast<std::int64_t>(node_end(node))};
}

// Converts every node in order; the first error ends the walk.
PResult<ir::Nodes> transform_each(std::span<const TSNode> nodes, std::string_view source);

// The fallback conversion: None without named children, the one child's IR,
// or a Tuple of the children's IR.
IrResult transform_fallback(TSNode node, std::string_view source);
// The same conversion of a node's named children listed already.
IrResult transform_fallback_of(std::span<const TSNode> kids, std::string_view source);

}  // namespace brisel::parser
