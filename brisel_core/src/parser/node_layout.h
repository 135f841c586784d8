// Direct reading of syntax nodes: the children, symbol and extra flag of a
// node read from the parsing runtime's node records, without its public
// child functions.
//
// Why: the transform lists the children of nearly every node, and the
// runtime's public listing restarts from the first child for each index and
// walks every hidden wrapper again on the way (about 260 instructions a
// child on our grammar; its tree cursor is slower still). Read directly,
// a child costs a few loads and stores (the transform of 200 KB of
// definitions: 87M -> 63M instructions, with node_kind read the same way).
//
// Decisions:
// - The records mirrored here are those of language ABI 15 (the runtime of
//   the 0.25 and 0.26 series, little-endian, 64-bit); another ABI, byte
//   order or word size compiles the reader out and every listing takes the
//   public functions.
// - The nodes made here are bit for bit those the public functions make
//   (position, alias, record pointer, tree), so a node from either road
//   works with every public function. The first node a process asks about
//   has both roads compared on up to kCheckedNodes nodes of its tree (the
//   first kCheckedChildren children of each: a fraction of a million
//   instructions, once) and any difference turns the direct road off for
//   good; the native tests compare both roads on whole trees.
// - A node's kind comes from its raw symbol and its tree's language, the
//   word after the root slot in the tree record (also compared on the
//   first tree).
// - The records are read here; the listing, which also reads the language
//   record (its alias sequences and symbol metadata), is node_children.h,
//   which only utils.cpp includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tree_sitter/api.h>

#if TREE_SITTER_LANGUAGE_VERSION == 15 && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define BRISEL_DIRECT_NODES 1
#else
#define BRISEL_DIRECT_NODES 0
#endif

namespace brisel::parser::node_layout {

#if BRISEL_DIRECT_NODES

// A leaf small enough to live in its parent's child slot (the low bit of
// the slot tells it from a record pointer, which is always even).
struct InlineLeaf {
  bool is_inline : 1;
  bool visible : 1;
  bool named : 1;
  bool extra : 1;
  bool has_changes : 1;
  bool is_missing : 1;
  bool is_keyword : 1;
  std::uint8_t symbol;
  std::uint16_t parse_state;
  std::uint8_t padding_columns;
  std::uint8_t padding_rows : 4;
  std::uint8_t lookahead_bytes : 4;
  std::uint8_t padding_bytes;
  std::uint8_t size_bytes;
};

struct Length {
  std::uint32_t bytes;
  std::uint32_t row;
  std::uint32_t column;
};

// A node record; its children's slots lie right before it.
struct Record {
  std::uint32_t ref_count;
  Length padding;
  Length size;
  std::uint32_t lookahead_bytes;
  std::uint32_t error_cost;
  std::uint32_t child_count;
  TSSymbol symbol;
  TSStateId parse_state;
  bool visible : 1;
  bool named : 1;
  bool extra : 1;
  bool fragile_left : 1;
  bool fragile_right : 1;
  bool has_changes : 1;
  bool has_external_tokens : 1;
  bool has_external_scanner_state_change : 1;
  bool depends_on_column : 1;
  bool is_missing : 1;
  bool is_keyword : 1;
  // The part for nodes with children (the runtime overlays it with the
  // data of leaves).
  std::uint32_t visible_child_count;
  std::uint32_t named_child_count;
  std::uint32_t visible_descendant_count;
  std::int32_t dynamic_precedence;
  std::uint16_t repeat_depth;
  std::uint16_t production_id;
  TSSymbol first_leaf_symbol;
  TSStateId first_leaf_parse_state;
  unsigned char rest_[8];
};

static_assert(sizeof(InlineLeaf) == 8);
static_assert(offsetof(Record, padding) == 4 && offsetof(Record, size) == 16);
static_assert(offsetof(Record, child_count) == 36 && offsetof(Record, symbol) == 40);
static_assert(offsetof(Record, visible_child_count) == 48 && offsetof(Record, production_id) == 66);
static_assert(sizeof(Record) == 80);

union Slot {
  InlineLeaf leaf;
  const Record* record;
};
static_assert(sizeof(Slot) == 8);

inline Slot slot_of(TSNode node) {
  Slot s;
  std::memcpy(&s, node.id, sizeof s);
  return s;
}

inline bool slot_extra(Slot s) { return s.leaf.is_inline ? s.leaf.extra : s.record->extra; }
inline bool slot_visible(Slot s) { return s.leaf.is_inline ? s.leaf.visible : s.record->visible; }
inline bool slot_named(Slot s) { return s.leaf.is_inline ? s.leaf.named : s.record->named; }
inline TSSymbol slot_symbol(Slot s) { return s.leaf.is_inline ? s.leaf.symbol : s.record->symbol; }
inline std::uint32_t slot_child_count(Slot s) { return s.leaf.is_inline ? 0 : s.record->child_count; }

// The bytes a node's text takes (ts_node_end_byte less its start).
inline std::uint32_t size_bytes(Slot s) { return s.leaf.is_inline ? s.leaf.size_bytes : s.record->size.bytes; }

// The language of a tree: the word after its root's slot in the tree record.
inline const TSLanguage* tree_language(const TSTree* tree) {
  const TSLanguage* lang;
  std::memcpy(&lang, reinterpret_cast<const unsigned char*>(tree) + sizeof(Slot), sizeof lang);
  return lang;
}

// The raw symbol of a node (its alias when it has one).
inline TSSymbol raw_symbol(TSNode node) {
  const TSSymbol alias = static_cast<TSSymbol>(node.context[3]);
  return alias ? alias : slot_symbol(slot_of(node));
}

inline void add(Length& at, const Length& by) {
  at.bytes += by.bytes;
  if (by.row > 0) {
    at.row += by.row;
    at.column = by.column;
  } else {
    at.column += by.column;
  }
}

inline Length padding_of(Slot s) {
  if (s.leaf.is_inline) return Length{s.leaf.padding_bytes, s.leaf.padding_rows, s.leaf.padding_columns};
  return s.record->padding;
}
inline Length size_of(Slot s) {
  if (s.leaf.is_inline) return Length{s.leaf.size_bytes, 0, s.leaf.size_bytes};
  return s.record->size;
}

#endif  // BRISEL_DIRECT_NODES

}  // namespace brisel::parser::node_layout
