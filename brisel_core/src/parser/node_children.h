// The direct listing of a node's children (node_layout.h says why and on
// what terms). Only utils.cpp includes it: it pulls in the language
// record's declaration.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tree_sitter/api.h>

#include "brisel_core/src/parser/node_layout.h"
#include "grammar/src/tree_sitter/parser.h"

namespace brisel::parser::node_layout {

#if BRISEL_DIRECT_NODES

// The children of one node record at `at`, hidden ones looked through;
// false when hidden records nest deeper than kMaxHidden (the caller then
// lists by the public functions).
inline constexpr int kMaxHidden = 256;

template <bool kNamed, bool kAliases, class Push>
bool walk_record(const Record* r, Length at, const TSTree* tree, const TSLanguage* lang, int hidden, Push& push) {
  const std::uint32_t count = r->child_count;
  const Slot* kids = reinterpret_cast<const Slot*>(r) - count;
  const TSSymbol* aliases = nullptr;
  if constexpr (kAliases) {
    if (r->production_id) {
      aliases = &lang->alias_sequences[std::size_t{r->production_id} * lang->max_alias_sequence_length];
    }
  }
  std::uint32_t structural = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Slot* slot = &kids[i];
    const Slot child = *slot;
    bool visible, named, extra;
    Length size;
    if (child.leaf.is_inline) {
      visible = child.leaf.visible;
      named = child.leaf.named;
      extra = child.leaf.extra;
      if (i > 0) {
        at.bytes += child.leaf.padding_bytes;
        if (child.leaf.padding_rows > 0) {
          at.row += child.leaf.padding_rows;
          at.column = child.leaf.padding_columns;
        } else {
          at.column += child.leaf.padding_columns;
        }
      }
      size = Length{child.leaf.size_bytes, 0, child.leaf.size_bytes};
    } else {
      const Record* c = child.record;
      visible = c->visible;
      named = c->named;
      extra = c->extra;
      if (i > 0) add(at, c->padding);
      size = c->size;
    }
    TSSymbol alias = 0;
    if constexpr (kAliases) {
      if (!extra) {
        if (aliases) alias = aliases[structural];
        ++structural;
      }
    }
    bool relevant;
    if constexpr (kNamed) {
      relevant = alias ? lang->symbol_metadata[alias].named : visible && named;
    } else {
      relevant = visible || alias != 0;
    }
    if (relevant) {
      TSNode made;
      made.context[0] = at.bytes;
      made.context[1] = at.row;
      made.context[2] = at.column;
      made.context[3] = alias;
      made.id = slot;
      made.tree = tree;
      push(made);
    } else if (!child.leaf.is_inline && child.record->child_count > 0 &&
               (kNamed ? child.record->named_child_count : child.record->visible_child_count) > 0) {
      if (hidden == kMaxHidden) return false;
      if (!walk_record<kNamed, kAliases>(child.record, at, tree, lang, hidden + 1, push)) return false;
    }
    add(at, size);
  }
  return true;
}

// Calls push(child) for every child of `node` in the order of the public
// child functions: the named children (ts_node_named_child) with
// `named_only`, else every visible one (ts_node_child). Hidden nodes are
// looked through as the public functions do. False (after pushing some)
// when hidden records nest deeper than kMaxHidden.
template <class Push>
bool for_each_child(TSNode node, const TSLanguage* lang, bool named_only, Push&& push) {
  const Slot self = slot_of(node);
  if (slot_child_count(self) == 0) return true;
  const Length at{node.context[0], node.context[1], node.context[2]};
  // A language without aliases (ours) never reads the alias sequences.
  if (lang->alias_count == 0) {
    return named_only ? walk_record<true, false>(self.record, at, node.tree, lang, 0, push)
                      : walk_record<false, false>(self.record, at, node.tree, lang, 0, push);
  }
  return named_only ? walk_record<true, true>(self.record, at, node.tree, lang, 0, push)
                    : walk_record<false, true>(self.record, at, node.tree, lang, 0, push);
}

#endif  // BRISEL_DIRECT_NODES

}  // namespace brisel::parser::node_layout
