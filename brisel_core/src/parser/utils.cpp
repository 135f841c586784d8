#include "brisel_core/src/parser/utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <pthread.h>

#include "brisel_core/src/parser/node_children.h"
#include "brisel_core/src/parser/stack_floor.h"
#include "grammar/include/brisel_grammar.h"

namespace brisel::parser {

namespace utils_impl {

struct KindName {
  std::string_view name;
  NodeKind kind;
};

constexpr std::array kKindNames = {
#define BRISEL_PARSER_NODE_KIND_NAME(name) KindName{#name, NodeKind::k_##name},
    BRISEL_PARSER_NODE_KINDS(BRISEL_PARSER_NODE_KIND_NAME)
#undef BRISEL_PARSER_NODE_KIND_NAME
};

// NodeKind per symbol of a language, from the symbols' names. Only named
// symbols map to a builder kind.
std::vector<NodeKind> kinds_of(const TSLanguage* lang) {
  const std::uint32_t count = ts_language_symbol_count(lang);
  std::vector<NodeKind> kinds(count, NodeKind::Other);
  for (std::uint32_t sym = 0; sym < count; ++sym) {
    const auto s = static_cast<TSSymbol>(sym);
    if (ts_language_symbol_type(lang, s) != TSSymbolTypeRegular) continue;
    const char* name = ts_language_symbol_name(lang, s);
    if (name == nullptr) continue;
    const std::string_view n(name);
    for (const auto& k : kKindNames) {
      if (k.name == n) {
        kinds[sym] = k.kind;
        break;
      }
    }
  }
  return kinds;
}

#if BRISEL_DIRECT_NODES
// NodeKind per raw symbol (a node's own or alias symbol, before the map to
// public symbols): the public table read through the language's map.
std::vector<NodeKind> raw_kinds_of(const TSLanguage* lang, const std::vector<NodeKind>& by_public) {
  const std::uint32_t count = ts_language_symbol_count(lang);
  std::vector<NodeKind> kinds(count, NodeKind::Other);
  for (std::uint32_t sym = 0; sym < count; ++sym) {
    const TSSymbol pub = lang->public_symbol_map[sym];
    if (pub < by_public.size()) kinds[sym] = by_public[pub];
  }
  return kinds;
}
#endif

// The table of the node's language, built once per language: the fast
// tables number their symbols otherwise than the reference tables.
const std::vector<NodeKind>& symbol_kinds(const TSLanguage* lang) {
  static const TSLanguage* const fast = tree_sitter_brisel_fast();
  if (lang == fast) {
    static const std::vector<NodeKind> table = kinds_of(fast);
    return table;
  }
  static const std::vector<NodeKind> table = kinds_of(tree_sitter_brisel());
  return table;
}

// The lowest address of this thread's stack, measured on first use; 0
// when the thread's stack cannot be found (the check then passes).
std::uintptr_t measure_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : 0;
}

// This thread's conversion state in one record, so that a node's entry
// reads it once: the stack's lowest address (measured on first use) and
// the copy budget of the conversion running on this thread.
struct ConversionThread {
  std::uintptr_t stack_floor = 0;
  bool floor_measured = false;
  bool budget_active = false;
  std::size_t budget_left = 0;
};
thread_local ConversionThread conversion_thread;

std::uintptr_t stack_floor_of(ConversionThread& t) {
  if (!t.floor_measured) {
    t.stack_floor = measure_stack_floor();
    t.floor_measured = true;
  }
  return t.stack_floor;
}

bool below_reserve(std::uintptr_t floor, std::uintptr_t here, std::size_t reserve) {
  return floor != 0 && (here < floor || here - floor < reserve);
}

#if BRISEL_DIRECT_NODES
// Whether nodes are read directly (node_layout.h): unknown until the first
// listing of the process has compared both roads.
enum class Direct : int { Unknown, On, Off };
std::atomic<Direct> direct_state{Direct::Unknown};

bool same_node(const TSNode& a, const TSNode& b) {
  return std::memcmp(a.context, b.context, sizeof a.context) == 0 && a.id == b.id && a.tree == b.tree;
}

TSSymbol public_symbol(TSNode node, const TSLanguage* lang) {
  const TSSymbol raw = node_layout::raw_symbol(node);
  return raw == ts_builtin_sym_error ? raw : lang->public_symbol_map[raw];
}

// The nodes the first comparison of both roads reads, and the children of
// each it compares (the public road's cost grows with the index).
constexpr std::size_t kCheckedNodes = 128;
constexpr std::uint32_t kCheckedChildren = 16;

// Compares the direct reading with the public functions on the nodes of
// `from`'s subtree, in preorder, up to kCheckedNodes of them.
bool direct_agrees(TSNode from) {
  if (ts_language_abi_version(ts_node_language(from)) != 15) return false;
  std::vector<TSNode> pending{from};
  std::vector<TSNode> listed;
  std::size_t seen = 0;
  while (!pending.empty() && seen < kCheckedNodes) {
    const TSNode n = pending.back();
    pending.pop_back();
    ++seen;
    const TSLanguage* lang = ts_node_language(n);
    if (node_layout::tree_language(n.tree) != lang) return false;
    if (public_symbol(n, lang) != ts_node_symbol(n)) return false;
    if (node_layout::slot_extra(node_layout::slot_of(n)) != ts_node_is_extra(n)) return false;
    for (const bool named_only : {true, false}) {
      listed.clear();
      // A listing too deep for the direct road is the public road's anyway.
      if (!node_layout::for_each_child(n, lang, named_only, [&](TSNode c) { listed.push_back(c); })) {
        listed.clear();
        continue;
      }
      const std::uint32_t count = named_only ? ts_node_named_child_count(n) : ts_node_child_count(n);
      if (listed.size() != count) return false;
      for (std::uint32_t i = 0; i < std::min(count, kCheckedChildren); ++i) {
        if (!same_node(listed[i], named_only ? ts_node_named_child(n, i) : ts_node_child(n, i))) return false;
      }
    }
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) pending.push_back(*it);
  }
  return true;
}

// Whether an extra child is a comment: out of line, the listing's rare case.
[[gnu::noinline]] bool is_comment(TSNode node) { return node_kind(node) == NodeKind::k_comment; }

// The raw-symbol kinds of the fast tables' trees, made once.
const kind_detail::RawKinds* fast_kinds() {
  static const std::vector<NodeKind> table =
      raw_kinds_of(tree_sitter_brisel_fast(), symbol_kinds(tree_sitter_brisel_fast()));
  static const kind_detail::RawKinds kinds{tree_sitter_brisel_fast(), table.data(),
                                           static_cast<std::uint32_t>(table.size())};
  return &kinds;
}

bool direct_on(TSNode node) {
  const Direct state = direct_state.load(std::memory_order_relaxed);
  if (state != Direct::Unknown) return state == Direct::On;
  const bool agrees = direct_agrees(node);
  direct_state.store(agrees ? Direct::On : Direct::Off, std::memory_order_relaxed);
  // From here node_kind reads the fast tables' trees inline.
  if (agrees) kind_detail::fast_raw_kinds.store(fast_kinds(), std::memory_order_release);
  return agrees;
}
#endif  // BRISEL_DIRECT_NODES

}  // namespace utils_impl

// The table holds a builder kind for regular (named, visible) symbols only,
// so an anonymous node's symbol, aliased or not, finds Other there without
// a separate named test.
namespace kind_detail {
std::atomic<const RawKinds*> fast_raw_kinds{nullptr};
}  // namespace kind_detail

bool tree_records_may_pass(TSNode root, std::size_t levels) {
#if BRISEL_DIRECT_NODES
  if (ts_node_is_null(root) || !utils_impl::direct_on(root)) return true;
  namespace nl = node_layout;
  const nl::Slot top = nl::slot_of(root);
  if (top.leaf.is_inline) return false;
  struct Frame {
    const nl::Record* record;
    std::uint32_t next;
  };
  // A record's children's slots lie right before it.
  std::vector<Frame> stack{{top.record, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.record->child_count) {
      stack.pop_back();
      continue;
    }
    const nl::Slot s = (reinterpret_cast<const nl::Slot*>(f.record) - f.record->child_count)[f.next++];
    if (s.leaf.is_inline || s.record->child_count == 0) continue;
    if (stack.size() >= levels) return true;
    stack.push_back({s.record, 0});
  }
  return false;
#else
  (void)root;
  (void)levels;
  return true;
#endif
}

bool direct_node_reading() {
#if BRISEL_DIRECT_NODES
  return utils_impl::direct_state.load(std::memory_order_relaxed) == utils_impl::Direct::On;
#else
  return false;
#endif
}

NodeKind kind_detail::node_kind_general(TSNode node) {
  static const TSLanguage* const fast = tree_sitter_brisel_fast();
  static const std::vector<NodeKind>& fast_table = utils_impl::symbol_kinds(fast);
#if BRISEL_DIRECT_NODES
  if (utils_impl::direct_on(node)) {
    const TSLanguage* lang = node_layout::tree_language(node.tree);
    const TSSymbol raw = node_layout::raw_symbol(node);
    if (lang == fast) {
      const RawKinds* kinds = utils_impl::fast_kinds();
      return raw < kinds->count ? kinds->kinds[raw] : NodeKind::Other;
    }
    static const TSLanguage* const reference = tree_sitter_brisel();
    static const std::vector<NodeKind> reference_raw =
        utils_impl::raw_kinds_of(reference, utils_impl::symbol_kinds(reference));
    if (lang == reference) return raw < reference_raw.size() ? reference_raw[raw] : NodeKind::Other;
  }
#endif
  const TSLanguage* lang = ts_node_language(node);
  const auto& table = lang == fast ? fast_table : utils_impl::symbol_kinds(lang);
  const TSSymbol sym = ts_node_symbol(node);
  return sym < table.size() ? table[sym] : NodeKind::Other;
}

std::string_view node_type(TSNode node) {
  const char* t = ts_node_type(node);
  return t ? std::string_view(t) : std::string_view();
}

namespace utils_impl {

// One cursor per thread, reset onto each node: a new cursor allocates its
// stack, and the transform lists the children of every node it meets. A
// listing never nests inside another, so one cursor serves them all.
struct ThreadCursor {
  TSTreeCursor cursor{};
  bool live = false;
  ~ThreadCursor() {
    if (live) ts_tree_cursor_delete(&cursor);
  }
};

TSTreeCursor& cursor_at(TSNode node) {
  thread_local ThreadCursor cached;
  if (cached.live) {
    ts_tree_cursor_reset(&cached.cursor, node);
  } else {
    cached.cursor = ts_tree_cursor_new(node);
    cached.live = true;
  }
  return cached.cursor;
}

// Up to this many children, indexing each child (a scan from the first
// that costs a few steps of the runtime's child iterator) is cheaper than
// placing the cursor and stepping it; past it the cursor's one pass keeps
// the listing linear in the child count.
constexpr std::uint32_t kIndexedChildren = 10;

// Appends to `out` the children of `node` that `keep` accepts, in order: of
// the named children (`count` of them) when `named_only`, else of all
// `count`. The
// named children reach `keep` already known to be named.
template <class Keep>
void children_where(NodeList& out, TSNode node, std::uint32_t count, bool named_only, Keep keep) {
  if (count == 0) return;
  out.reserve(count);
  const std::uint32_t all = named_only ? ts_node_child_count(node) : count;
  if (all <= kIndexedChildren) {
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = named_only ? ts_node_named_child(node, i) : ts_node_child(node, i);
      if (keep(child)) out.push_back(child);
    }
    return;
  }
  TSTreeCursor& cursor = cursor_at(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if ((!named_only || ts_node_is_named(child)) && keep(child)) out.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

}  // namespace utils_impl

// One listing is made and returned in place on either road (the caller's
// result is this very list).
NodeList all_children(TSNode node) {
  NodeList out;
#if BRISEL_DIRECT_NODES
  if (utils_impl::direct_on(node)) {
    if (node_layout::for_each_child(node, node_layout::tree_language(node.tree), false,
                                    [&](TSNode c) { out.push_back(c); })) {
      return out;
    }
    out.clear();
  }
#endif
  utils_impl::children_where(out, node, ts_node_child_count(node), false, [](TSNode) { return true; });
  return out;
}

void append_all_children(TSNode node, std::vector<TSNode>& out) {
#if BRISEL_DIRECT_NODES
  if (utils_impl::direct_on(node)) {
    const std::size_t before = out.size();
    if (node_layout::for_each_child(node, node_layout::tree_language(node.tree), false,
                                    [&](TSNode c) { out.push_back(c); })) {
      return;
    }
    out.resize(before);
  }
#endif
  const NodeList kids = all_children(node);
  out.insert(out.end(), kids.begin(), kids.end());
}

NodeList named_children(TSNode node) {
  NodeList out;
#if BRISEL_DIRECT_NODES
  if (utils_impl::direct_on(node)) {
    if (node_layout::for_each_child(node, node_layout::tree_language(node.tree), true, [&](TSNode c) {
          if (node_layout::slot_extra(node_layout::slot_of(c)) && utils_impl::is_comment(c)) return;
          out.push_back(c);
        })) {
      return out;
    }
    out.clear();
  }
#endif
  // A comment is always an extra (no rule names it), so only an extra child
  // needs its kind looked up; the child is named by then.
  utils_impl::children_where(out, node, ts_node_named_child_count(node), true, [](TSNode child) {
    return !ts_node_is_extra(child) || node_kind(child) != NodeKind::k_comment;
  });
  return out;
}

std::string node_string(TSNode node, std::string_view source) {
  return std::string(node_text(node, source));
}

std::optional<TSNode> field_child(TSNode node, std::string_view field) {
  TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::optional<TSNode> first_of_kind(std::span<const TSNode> children, NodeKind kind) {
  for (const TSNode& c : children) {
    if (node_kind(c) == kind) return c;
  }
  return std::nullopt;
}

std::string_view trim_ws(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

bool stack_too_deep() { return stack_too_deep(kStackReserve); }

bool stack_too_deep(std::size_t reserve) {
  const std::uintptr_t floor = utils_impl::stack_floor_of(utils_impl::conversion_thread);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return utils_impl::below_reserve(floor, here, reserve);
}

std::uintptr_t swap_stack_floor(std::uintptr_t floor) {
  utils_impl::ConversionThread& t = utils_impl::conversion_thread;
  const std::uintptr_t old = utils_impl::stack_floor_of(t);
  t.stack_floor = floor;
  return old;
}

NodeEntry enter_node() {
  utils_impl::ConversionThread& t = utils_impl::conversion_thread;
  const std::uintptr_t floor = utils_impl::stack_floor_of(t);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return NodeEntry{utils_impl::below_reserve(floor, here, kStackReserve), t.budget_active};
}

CopyBudgetScope::CopyBudgetScope(TSNode root) : owner_(!utils_impl::conversion_thread.budget_active) {
  if (!owner_) return;
  utils_impl::ConversionThread& t = utils_impl::conversion_thread;
  t.budget_active = true;
  t.budget_left = kCopiesPerSyntaxNode * std::size_t{ts_node_descendant_count(root)} + kCopiesAllowance;
}

CopyBudgetScope::~CopyBudgetScope() {
  if (owner_) utils_impl::conversion_thread.budget_active = false;
}

bool take_copy_budget(std::size_t nodes) {
  utils_impl::ConversionThread& t = utils_impl::conversion_thread;
  if (!t.budget_active) return true;
  if (nodes > t.budget_left) return false;
  t.budget_left -= nodes;
  return true;
}

std::size_t copy_budget_left() {
  const utils_impl::ConversionThread& t = utils_impl::conversion_thread;
  return t.budget_active ? t.budget_left : SIZE_MAX;
}

PResult<ir::Nodes> transform_each(std::span<const TSNode> nodes, std::string_view source) {
  ir::Nodes out;
  out.reserve(nodes.size());
  for (const TSNode& n : nodes) {
    BRISEL_TRY(v, transform_node(n, source));
    out.push_back(std::move(v));
  }
  return out;
}

IrResult transform_fallback(TSNode node, std::string_view source) {
  return transform_fallback_of(named_children(node), source);
}

IrResult transform_fallback_of(std::span<const TSNode> kids, std::string_view source) {
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
  BRISEL_TRY(items, transform_each(kids, source));
  return make_tuple(std::move(items));
}

}  // namespace brisel::parser
