/*
 * Turns list, tuple, set and dict literals of the parse tree into IR. Each builder gathers the
 * item nodes, looks for a spread among them and converts the items only after that, because the
 * answer fixes their shape. Without a spread the result is a plain literal op. With one, the items
 * become records led by a Bool, true for a spread, and go as one tuple to a hidden builtin. A dict
 * built from an iterable takes its own path through the hidden `dict` call, which is put inside
 * the spread call only when dict items follow.
 */
#include "brisel_core/src/parser/pure_transforms/collections.h"

namespace brisel::parser {

namespace collections_impl {

using ir::IROpCode;

// [Bool flag, values...] as a TupleLiteral at the span of `span`.
ir::IR item_record(bool spread, ir::Nodes values, TSNode span) {
  ir::Nodes args;
  args.reserve(values.size() + 1);
  args.push_back(make_bool(spread));
  for (auto& v : values) args.push_back(std::move(v));
  return make_op_at(IROpCode::TupleLiteral, std::move(args), span);
}

ir::IR spread_call(std::string_view builtin, ir::Nodes records, TSNode literal) {
  ir::Nodes args;
  args.push_back(make_op_at(IROpCode::TupleLiteral, std::move(records), literal));
  return make_call(make_hidden_ref(builtin), std::move(args), ir::KwMap{},
                   node_start(literal), node_end(literal));
}

// The items of a list, tuple or set literal: each `collection_items` child's
// items, with `collection_item` wrappers replaced by their content (an
// empty wrapper is no item).
std::vector<TSNode> sequence_items(TSNode literal) {
  std::vector<TSNode> items;
  for (const TSNode& group : named_children(literal)) {
    if (node_kind(group) != NodeKind::k_collection_items) continue;
    for (TSNode item : named_children(group)) {
      if (node_kind(item) == NodeKind::k_collection_item) {
        const auto inner = named_children(item);
        if (inner.empty()) continue;
        // Only the first named child stands for the wrapper. A spread inside a wrapper thus comes
        // out as the spread node itself, which is what transform_sequence_literal tests for.
        item = inner.front();
      }
      items.push_back(item);
    }
  }
  return items;
}

// The working state of one dict literal. The form (plain DictLiteral or the
// spread call) is decided before any entry is converted, so each key and
// value is converted exactly once.
struct DictBuilder {
  // Must have its final value before the first add_dict_entry call: it picks the entry shape there
  // and the op in finish_dict_literal, and the two have to agree.
  bool has_spread = false;
  ir::Nodes entries;  // Tuple [key, value] (plain) or records (spread)
};

// Appends one entry in the shape that b.has_spread asks for. The Bool tells whether something was
// appended: an entry with too few children or of another kind gives false and is left out without
// an error, while a failed conversion of a key or value is passed on.
PResult<bool> add_dict_entry(TSNode entry, std::string_view source, DictBuilder& b) {
  const auto kids = named_children(entry);
  switch (node_kind(entry)) {
    case NodeKind::k_dict_pair:
    case NodeKind::k_colon_pair: {
      if (kids.size() < 2) return false;
      BRISEL_TRY(key, transform_node(kids[0], source));
      BRISEL_TRY(value, transform_node(kids[1], source));
      // For a key k and a value v the spread form holds the record [false, k, v], the plain form
      // the pair [k, v].
      if (b.has_spread) b.entries.push_back(item_record(false, ir::nodes(std::move(key), std::move(value)), entry));
      else b.entries.push_back(make_tuple(ir::nodes(std::move(key), std::move(value))));
      return true;
    }
    case NodeKind::k_dict_kwarg: {
      if (kids.size() < 2) return false;
      // The key is the source text of the name, not its converted node, so `a=1` yields the String
      // key "a" and no reference to a variable a.
      ir::IR key = make_string(node_text(kids[0], source));
      BRISEL_TRY(value, transform_node(kids[1], source));
      if (b.has_spread) b.entries.push_back(item_record(false, ir::nodes(std::move(key), std::move(value)), entry));
      else b.entries.push_back(make_tuple(ir::nodes(std::move(key), std::move(value))));
      return true;
    }
    case NodeKind::k_dict_spread: {
      BRISEL_TRY(value, transform_dict_spread_value(entry, source));
      b.entries.push_back(item_record(true, ir::nodes(std::move(value)), entry));
      return true;
    }
    default:
      return false;
  }
}

ir::IR finish_dict_literal(TSNode literal, DictBuilder b) {
  if (b.has_spread) return spread_call("__brisel_spread_dict", std::move(b.entries), literal);
  return make_op_at(IROpCode::DictLiteral, std::move(b.entries), literal);
}

// The entries of every named child of `group_kind`.
std::vector<TSNode> dict_entries(TSNode literal, NodeKind group_kind) {
  std::vector<TSNode> entries;
  for (const TSNode& group : named_children(literal)) {
    if (node_kind(group) != group_kind) continue;
    for (const TSNode& e : named_children(group)) entries.push_back(e);
  }
  return entries;
}

// Goes over the same entry list twice, first to look for a spread, then to convert. In a single
// pass, entries ahead of the first spread would get the plain pair shape and later ones the record
// shape.
IrResult build_dict(TSNode literal, std::string_view source, NodeKind group_kind) {
  const auto entries = dict_entries(literal, group_kind);
  DictBuilder b;
  for (const TSNode& e : entries) {
    if (node_kind(e) == NodeKind::k_dict_spread) b.has_spread = true;
  }
  for (const TSNode& e : entries) {
    BRISEL_TRY_VOID(add_dict_entry(e, source, b));
  }
  return finish_dict_literal(literal, std::move(b));
}

}  // namespace collections_impl

// Builds `plain` over the bare items or, if a spread occurs anywhere, a call of spread_builtin
// over records. The items a and *b give [false, a] and [true, b], so ordinary items are wrapped
// too once one spread is present; a and c alone stay two bare values.
IrResult transform_sequence_literal(TSNode node, std::string_view source, ir::IROpCode plain,
                                    std::string_view spread_builtin) {
  using namespace collections_impl;
  const auto items = sequence_items(node);
  bool has_spread = false;
  for (const TSNode& item : items) {
    if (node_kind(item) == NodeKind::k_collection_spread) has_spread = true;
  }
  ir::Nodes out;
  out.reserve(items.size());
  for (const TSNode& item : items) {
    if (node_kind(item) == NodeKind::k_collection_spread) {
      BRISEL_TRY(value, transform_spread_value(item, source));
      out.push_back(item_record(true, ir::nodes(std::move(value)), item));
      continue;
    }
    BRISEL_TRY(value, transform_node(item, source));
    if (has_spread) out.push_back(item_record(false, ir::nodes(std::move(value)), item));
    else out.push_back(std::move(value));
  }
  if (has_spread) return spread_call(spread_builtin, std::move(out), node);
  return make_op_at(plain, std::move(out), node);
}

IrResult transform_spread_value(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("collection_spread: missing value");
  return transform_node(kids[0], source);
}

IrResult transform_dict_spread_value(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("dict_spread: missing value");
  return transform_node(kids[0], source);
}

IrResult transform_bracket_dict(TSNode node, std::string_view source) {
  return collections_impl::build_dict(node, source, NodeKind::k_bracket_dict_items);
}

namespace collections_impl {

// dict(iterable, entries...): the iterable's pairs first, then the entries.
[[gnu::noinline]] IrResult dict_from_iterable(TSNode node, std::string_view source,
                                             std::span<const TSNode> kids) {
  // Set by the time it is dereferenced below, because transform_dict_literal comes here only when
  // kids holds a k_dict_from_iterable child.
  std::optional<ir::IR> iterable;
  bool has_items = false;
  for (const TSNode& c : kids) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_dict_items) has_items = true;
    if (k != NodeKind::k_dict_from_iterable) continue;
    const auto inner = named_children(c);
    BRISEL_TRY(value, transform_node(inner.empty() ? c : inner.front(), source));
    iterable = std::move(value);
  }
  auto dict_call = [&](ir::IR it) {
    return make_call(make_hidden_ref("dict"), ir::nodes(std::move(it)), ir::KwMap{},
                     node_start(node), node_end(node));
  };
  if (!has_items) return dict_call(std::move(*iterable));
  ir::Nodes records;
  // The iterable goes in as a spread of its own `dict` call and ahead of the entries. For an
  // iterable it and the entry a=1 the records are [true, dict(it)] and [false, "a", 1].
  records.push_back(item_record(true, ir::nodes(dict_call(std::move(*iterable))), node));
  for (const TSNode& e : dict_entries(node, NodeKind::k_dict_items)) {
    const auto ek = named_children(e);
    switch (node_kind(e)) {
      case NodeKind::k_dict_kwarg: {
        // Leaves only the switch: an entry that is too short adds no record, and the loop goes on
        // with the next one.
        if (ek.size() < 2) break;
        ir::IR key = make_string(node_text(ek[0], source));
        BRISEL_TRY(value, transform_node(ek[1], source));
        records.push_back(item_record(false, ir::nodes(std::move(key), std::move(value)), e));
        break;
      }
      case NodeKind::k_dict_spread: {
        if (ek.empty()) break;
        BRISEL_TRY(value, transform_node(ek[0], source));
        records.push_back(item_record(true, ir::nodes(std::move(value)), e));
        break;
      }
      case NodeKind::k_dict_pair: {
        if (ek.size() < 2) break;
        BRISEL_TRY(key, transform_node(ek[0], source));
        BRISEL_TRY(value, transform_node(ek[1], source));
        records.push_back(item_record(false, ir::nodes(std::move(key), std::move(value)), e));
        break;
      }
      default:
        break;
    }
  }
  return spread_call("__brisel_spread_dict", std::move(records), node);
}

}  // namespace collections_impl

IrResult transform_dict_literal(TSNode node, std::string_view source) {
  using namespace collections_impl;
  const auto kids = named_children(node);
  // The iterable form has to be sorted out first, since build_dict reads only groups of the kind
  // it is given and would pass over the iterable.
  if (!first_of_kind(kids, NodeKind::k_dict_from_iterable)) {
    return build_dict(node, source, NodeKind::k_dict_items);
  }
  return dict_from_iterable(node, source, kids);
}

}  // namespace brisel::parser
