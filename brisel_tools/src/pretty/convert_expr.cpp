/*
 * Turns expression nodes, blocks and a few simple statements into layout documents, with a table
 * that pairs node kinds and converters. Bracketed constructs share one path: collect_sequence
 * flattens the items and attaches comments, then sequence_of chooses between packed lines and one
 * item per line from the way the source was laid out. The other converters rebuild their own
 * punctuation and call convert_node for their operands, which makes the whole recursive. When a
 * comment has no place, helpers report it with false or nullopt and the converter that owns the
 * node returns its source text through verbatim. sequence_layout, near the end, is a second form
 * of the sequence rule for callers that hold the item list as a separate node.
 */
#include "brisel_tools/src/pretty/convert_expr.h"

#include <cstring>
#include <string>

namespace brisel::tools::pretty {

namespace {

// Kinds that only group items and are never items themselves. collect_sequence, first_item_row and
// has_trailing_comma step into them, so a grouping kind left out here would be converted as one
// single item.
bool is_item_list(TSNode node) {
  return is_kind(node, "args") || is_kind(node, "kwargs") || is_kind(node, "args_kwargs") ||
         is_kind(node, "dict_items") || is_kind(node, "collection_items") || is_kind(node, "bracket_dict_items");
}

// The named child that is no comment, or a null node.
TSNode first_operand(TSNode node) {
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode c = ts_node_named_child(node, i);
    if (!is_kind(c, "comment")) return c;
  }
  // A value-initialised TSNode has a null id, which is what ts_node_is_null tests.
  return TSNode{};
}

// The entries of a bracketed construct: its own named children and those of
// the item lists among them, in order, each comment attached to the entry
// that ends on its row. Nothing when a comment has no such entry.
bool collect_sequence(ConvertContext& cx, TSNode container, Converter convert, std::vector<ItemEntry>& entries) {
  std::vector<TSNode> kids;
  named_children(cx, container, kids);
  for (TSNode c : kids) {
    if (is_kind(c, "comment")) {
      // An entry takes one comment at most. A comment before the first item, on a row of its own,
      // or second on its row fails the whole sequence. `entries` may be partly filled by then, so
      // the caller must drop it.
      if (entries.empty() || entries.back().has_comment || entries.back().row != start_row(c)) return false;
      entries.back().has_comment = true;
      entries.back().comment = comment_text(cx, c);
      entries.back().row = end_row(c);
    } else if (is_item_list(c)) {
      // The nested call appends to the same vector, so a comment that stands after the item list
      // but still inside the container can attach to the list's last item.
      if (!collect_sequence(cx, c, convert, entries)) return false;
    } else {
      // The row kept is the item's last, not its first: for an item on rows 3 to 5, a comment on
      // row 5 still attaches.
      entries.push_back({false, 0, end_row(c), convert(cx, c)});
    }
  }
  return true;
}

// One item per line with the first on the line of `open`: a line break
// straight after the "{" of a dictionary would make it read as a block.
DocId layout_hugging_first(ConvertContext& cx, const std::vector<ItemEntry>& entries, std::string_view open,
                           std::string_view close, bool trailing) {
  Doc& d = cx.doc;
  const DocId joined = join_commented_items(cx, entries, d.concat(d.text(","), d.hard_line()));
  const DocId body = close_commented_items(cx, joined, entries, trailing);
  // The body follows `open` directly, so only the breaks between items are indented: `{a: 1,` on
  // the first line, `b: 2` one step in on the next, then `}` alone. layout_one_per_line differs by
  // a hard_line at the start of the nest.
  return concat_all(d, {d.text(open), d.nest(static_cast<std::int32_t>(cx.indent), body), d.hard_line(), d.text(close)});
}

// The sequence rule over `container`: packed when its first item shares the
// container's start row, no comment is attached and the item list has no
// trailing comma; else one item per line (`hug`: the first on the line of
// `open`). The container's text when a comment cannot be placed.
std::optional<DocId> sequence_of(ConvertContext& cx, TSNode container, Converter convert, std::string_view open,
                                 std::string_view close, bool hug = false) {
  std::vector<ItemEntry> entries;
  if (!collect_sequence(cx, container, convert, entries)) return std::nullopt;
  // Must come before the layouts, which read the first or last entry without checking that there
  // is one.
  if (entries.empty()) return cx.doc.text(std::string(open) + std::string(close));
  bool trailing = false;
  const std::uint32_t n = ts_node_named_child_count(container);
  // Searched from the end because the last item list is the one that stands before the closing
  // bracket. Without an item list, `trailing` stays false.
  for (std::uint32_t i = n; i > 0; --i) {
    const TSNode c = ts_node_named_child(container, i - 1);
    if (is_item_list(c)) {
      trailing = has_trailing_comma(c);
      break;
    }
  }
  const FoundRow first = first_item_row(container);
  // Only the first item's row matters. `list(a,` with b on the next row is still packed, while
  // `list(` with a on the next row goes one per line, even if all of it would fit.
  const bool same_row = !first.found || first.row == start_row(container);
  bool commented = false;
  for (const ItemEntry& e : entries) commented = commented || e.has_comment;
  // layout_fill receives the bare item documents, so an attached comment would be lost on this
  // path.
  if (!commented && same_row && !trailing) {
    std::vector<DocId> docs;
    docs.reserve(entries.size());
    for (const ItemEntry& e : entries) docs.push_back(e.doc);
    return layout_fill(cx, docs, open, close);
  }
  if (hug) return layout_hugging_first(cx, entries, open, close, trailing);
  return layout_one_per_line(cx, entries, open, close, trailing);
}

DocId convert_call(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  // has_args tells whether `args` was set; the 0 it starts with is not used as a document.
  DocId callee = cx.doc.nil(), args = 0;
  bool has_args = false;
  for (TSNode c : kids) {
    if (is_kind(c, "arguments")) {
      args = convert_arguments(cx, c);
      has_args = true;
    } else {
      callee = convert_node(cx, c);
    }
  }
  // A call without an arguments node still gets its parentheses.
  return cx.doc.concat(callee, has_args ? args : cx.doc.text("()"));
}

// One member of a chain; a member holding a comment keeps its text.
DocId convert_member(ConvertContext& cx, TSNode node) {
  Doc& d = cx.doc;
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  if (is_kind(node, "index")) {
    std::vector<TSNode> kids;
    named_children(cx, node, kids);
    if (kids.empty()) return verbatim(cx, node);
    std::vector<DocId> items;
    for (TSNode c : kids) items.push_back(convert_node(cx, c));
    return concat_all(d, {d.text("["), join_docs(d, items, ", "), d.text("]")});
  }
  if (is_kind(node, "getattr")) {
    const TSNode attr = ts_node_child_by_field_name(node, "attribute", 9);
    if (ts_node_is_null(attr)) return verbatim(cx, node);
    // The dot and the name form one text, so no line break can come between them.
    return d.text("." + std::string(node_text(attr, cx.source)));
  }
  if (is_kind(node, "callattr")) {
    const TSNode method = ts_node_child_by_field_name(node, "method", 6);
    if (ts_node_is_null(method)) return verbatim(cx, node);
    const DocId name = d.text("." + std::string(node_text(method, cx.source)));
    const TSNode args = ts_node_named_child(node, ts_node_named_child_count(node) - 1);
    // The arguments, when present, are the last named child. Otherwise that child is something
    // else and an empty pair of parentheses is written.
    return d.concat(name, is_kind(args, "arguments") ? convert_arguments(cx, args) : d.text("()"));
  }
  if (is_kind(node, "broadcast") || is_kind(node, "fullslice")) {
    if (ts_node_named_child_count(node) == 0) return verbatim(cx, node);
    return concat_all(d, {d.text(".["), convert_node(cx, ts_node_named_child(node, 0)), d.text("]")});
  }
  if (is_kind(node, "call_member")) {
    const TSNode args = ts_node_named_child(node, 0);
    // If the first child is not an arguments node, the call_member itself serves as the container
    // and its own children become the items.
    return convert_arguments(cx, is_kind(args, "arguments") ? args : node);
  }
  return verbatim(cx, node);
}

// Has to list the same kinds as convert_member. A member kind missing here makes convert_chained
// keep the text of the whole chain; one that is missing only there keeps just its own text.
bool is_member(TSNode node) {
  return is_kind(node, "index") || is_kind(node, "getattr") || is_kind(node, "callattr") ||
         is_kind(node, "broadcast") || is_kind(node, "fullslice") || is_kind(node, "call_member");
}

// base member member ...: a member that began a line in the source begins
// one here, one step in; a comment at the end of a piece's line stays there.
DocId convert_chained(ConvertContext& cx, TSNode node) {
  // `start` and `end` are source rows. `commented` means a comment is already part of `doc`, so
  // nothing may follow on that line and no second comment is accepted.
  struct Piece {
    std::uint64_t start = 0, end = 0;
    DocId doc = 0;
    bool commented = false;
  };
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<Piece> pieces;  // the base first
  for (TSNode c : kids) {
    if (is_kind(c, "comment")) {
      if (pieces.empty() || pieces.back().commented || pieces.back().end != start_row(c)) return verbatim(cx, node);
      pieces.back().doc = concat_all(d, {pieces.back().doc, d.text("  "), comment_text(cx, c)});
      pieces.back().commented = true;
      continue;
    }
    const bool member = is_member(c);
    if (member == pieces.empty()) return verbatim(cx, node);  // the base is the first piece, and only it
    pieces.push_back({start_row(c), end_row(c), member ? convert_member(cx, c) : convert_node(cx, c), false});
  }
  if (pieces.empty()) return verbatim(cx, node);
  bool one_line = true;
  // Members are measured against the row where the base ends, so a call on rows 1 to 3 followed by
  // `.f` on row 3 counts as one line. A member that starts lower because the one before it spans
  // rows does not, and goes through the loop below.
  for (std::size_t i = 1; i < pieces.size(); ++i) one_line = one_line && pieces[i].start == pieces[0].end;
  if (one_line && !pieces[0].commented) {
    std::vector<DocId> docs;
    for (const Piece& p : pieces) docs.push_back(p.doc);
    return concat_all(d, docs);
  }
  std::vector<DocId> rest;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Neighbours are compared here, so a line starts only where the source had one: with `.f(` on
    // rows 3 to 5 and `.g()` on row 5, 5 equals 5 and no break is added. After a comment the break
    // is needed in any case, or the next member would join the comment's line.
    if (pieces[i].start != pieces[i - 1].end || pieces[i - 1].commented) rest.push_back(d.hard_line());
    rest.push_back(pieces[i].doc);
  }
  // The base stays outside the nest, so line breaks within it are not pushed in by the chain's
  // indent.
  return d.concat(pieces[0].doc, d.nest(static_cast<std::int32_t>(cx.indent), concat_all(d, rest)));
}

DocId convert_dict_spread(ConvertContext& cx, TSNode node) {
  const TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(value) || has_comment_child(cx, node)) return verbatim(cx, node);
  return cx.doc.concat(cx.doc.text("**"), convert_node(cx, value));
}

// One entry of a dictionary's item list (or the iterable before them).
DocId convert_dict_entry(ConvertContext& cx, TSNode node) {
  Doc& d = cx.doc;
  if (is_kind(node, "dict_spread")) return convert_dict_spread(cx, node);
  // This node merely wraps the iterable, so the expression inside is converted in its place.
  if (is_kind(node, "dict_from_iterable")) {
    const TSNode e = first_operand(node);
    return ts_node_is_null(e) ? verbatim(cx, node) : convert_node(cx, e);
  }
  const bool kwarg = is_kind(node, "dict_kwarg"), pair = is_kind(node, "dict_pair");
  // A child that is none of the entry kinds is treated as an ordinary expression.
  if (!kwarg && !pair && !is_kind(node, "colon_pair")) return convert_node(cx, node);
  const TSNode key = ts_node_child_by_field_name(node, "key", 3);
  const TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(key) || ts_node_is_null(value) || has_comment_child(cx, node)) return verbatim(cx, node);
  // The key of a keyword entry is copied as written, while the other two forms convert theirs as
  // expressions. The three results look like `a=1`, `(a, 1)` and `a: 1`.
  if (kwarg) return concat_all(d, {verbatim(cx, key), d.text("="), convert_node(cx, value)});
  const DocId k = convert_node(cx, key), v = convert_node(cx, value);
  if (pair) return concat_all(d, {d.text("("), k, d.text(", "), v, d.text(")")});
  return concat_all(d, {k, d.text(": "), v});
}

DocId convert_dict_literal(ConvertContext& cx, TSNode node) {
  Doc& d = cx.doc;
  bool iterable = false, items = false;
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  for (TSNode c : kids) {
    iterable = iterable || is_kind(c, "dict_from_iterable");
    items = items || is_kind(c, "dict_items");
  }
  if (iterable && !items) {
    // dict(pairs): the iterable alone never goes one per line.
    const TSNode e = ts_node_named_child(node, 0);
    // The code takes the iterable to be the first named child; if anything else stands there, the
    // literal keeps its text.
    if (has_comment_child(cx, node) || !is_kind(e, "dict_from_iterable")) return verbatim(cx, node);
    return concat_all(d, {d.text("dict("), convert_dict_entry(cx, e), d.text(")")});
  }
  // Entries after an iterable are laid out with it as the first item.
  const auto seq = sequence_of(cx, node, convert_dict_entry, "(", ")");
  return seq ? d.concat(d.text("dict"), *seq) : verbatim(cx, node);
}

DocId collection_literal(ConvertContext& cx, TSNode node, std::string_view keyword) {
  // The container is the whole literal, so the first item's row is compared with the row of the
  // keyword. The keyword is put in front afterwards and takes no part in the layout.
  const auto seq = sequence_of(cx, node, convert_node, "(", ")");
  return seq ? cx.doc.concat(cx.doc.text(keyword), *seq) : verbatim(cx, node);
}
DocId convert_list_literal(ConvertContext& cx, TSNode node) { return collection_literal(cx, node, "list"); }
DocId convert_tuple_literal(ConvertContext& cx, TSNode node) { return collection_literal(cx, node, "tuple"); }
DocId convert_set_literal(ConvertContext& cx, TSNode node) { return collection_literal(cx, node, "set"); }

DocId convert_bracket_dict(ConvertContext& cx, TSNode node) {
  const auto seq = sequence_of(cx, node, convert_dict_entry, "{", "}", true);
  return seq ? *seq : verbatim(cx, node);
}

DocId convert_group(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  const TSNode e = first_operand(node);
  if (ts_node_is_null(e)) return cx.doc.text("()");
  // The source's parentheses are written back even around a single name, so this converter never
  // has to work out precedence.
  return concat_all(cx.doc, {cx.doc.text("("), convert_node(cx, e), cx.doc.text(")")});
}

DocId convert_unary(ConvertContext& cx, TSNode node) {
  // Exactly an operator and an operand are expected; with any other number of children the fixed
  // indices below would not fit.
  if (ts_node_child_count(node) != 2 || has_comment_child(cx, node)) return verbatim(cx, node);
  const TSNode op = ts_node_child(node, 0), operand = ts_node_child(node, 1);
  const std::string_view o = node_text(op, cx.source), rest = node_text(operand, cx.source);
  // "~" straight before "~" or "[" would read as the "~~" or "~[]" token.
  const bool apart = o == "~" && !rest.empty() && (rest[0] == '~' || rest[0] == '[');
  return concat_all(cx.doc, {cx.doc.text(o), apart ? cx.doc.text(" ") : cx.doc.nil(), convert_node(cx, operand)});
}

DocId convert_bool_not(ConvertContext& cx, TSNode node) {
  const TSNode operand = first_operand(node);
  if (ts_node_is_null(operand) || has_comment_child(cx, node)) return verbatim(cx, node);
  Doc& d = cx.doc;
  // A parenthesised operand follows without a space: `not (a)` becomes `not(a)`, while `not a`
  // stays as it is.
  return concat_all(d, {d.text("not"), is_kind(operand, "group") ? d.nil() : d.text(" "), convert_node(cx, operand)});
}

DocId convert_comparison(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  std::vector<DocId> parts;
  // Operands and operators go into one flat list, so a comparison of any length is spaced alike:
  // `a<b<c` becomes `a < b < c`.
  for (TSNode c : kids) parts.push_back(is_kind(c, "comp_op") ? verbatim(cx, c) : convert_node(cx, c));
  return join_docs(cx.doc, parts, " ");
}

DocId convert_nd_map(ConvertContext& cx, TSNode node) {
  const TSNode operand = first_operand(node);
  // first_operand skips comments, so a node holding nothing but a comment looks empty here.
  // Without the extra check the comment would be dropped.
  if (ts_node_is_null(operand)) return has_comment_child(cx, node) ? verbatim(cx, node) : cx.doc.text("~>");
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  const DocId c = convert_node(cx, operand);
  // An operand that opens with a parenthesis follows directly, as in `~>(x)`; others get a space,
  // as in `~> f`.
  return cx.doc.concat(cx.doc.text(is_glued_operand(operand) ? "~>" : "~> "), c);
}

DocId convert_assignment(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<DocId> pieces;
  for (TSNode c : kids) {
    if (is_kind(c, "decorator")) {
      pieces.push_back(verbatim(cx, c));
      pieces.push_back(d.hard_line());
    } else if (is_token(c, "=")) {
      pieces.push_back(d.text(" = "));
    } else {
      // The pieces are joined with nothing between them, so the only spaces added here are those
      // around the equals sign.
      pieces.push_back(convert_node(cx, c));
    }
  }
  return concat_all(d, pieces);
}

// keyword, or keyword and the conversion of the operand.
DocId keyword_operand(ConvertContext& cx, TSNode node, const char* keyword, TSNode operand) {
  // Comes before the null test because a node with only a comment can also arrive with a null
  // operand, and the bare keyword would lose that comment.
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  if (ts_node_is_null(operand)) return cx.doc.text(keyword);
  return concat_all(cx.doc, {cx.doc.text(keyword), cx.doc.text(" "), convert_node(cx, operand)});
}

DocId convert_return(ConvertContext& cx, TSNode node) { return keyword_operand(cx, node, "return", first_operand(node)); }
DocId convert_raise(ConvertContext& cx, TSNode node) {
  return keyword_operand(cx, node, "raise", ts_node_child_by_field_name(node, "value", 5));
}

// Chain members and dictionary entries have no rows here: convert_chained and the dictionary
// converters pass them to convert_member and convert_dict_entry themselves.
constexpr ConverterEntry kExpressionConverters[] = {
    {"call", convert_call},
    {"arguments", convert_arguments},
    {"chained", convert_chained},
    {"dict_literal", convert_dict_literal},
    {"list_literal", convert_list_literal},
    {"tuple_literal", convert_tuple_literal},
    {"set_literal", convert_set_literal},
    {"bracket_dict", convert_bracket_dict},
    {"group", convert_group},
    {"block", convert_block},
    {"unary", convert_unary},
    {"bool_not", convert_bool_not},
    {"comparison", convert_comparison},
    {"nd_map", convert_nd_map},
    {"assignment", convert_assignment},
    {"return_stmt", convert_return},
    {"raise_stmt", convert_raise},
};

}  // namespace

std::span<const ConverterEntry> expression_converters() { return kExpressionConverters; }

DocId convert_block(ConvertContext& cx, TSNode node) {
  const std::vector<StatementItem> entries = collect_statements(cx, node);
  Doc& d = cx.doc;
  if (entries.empty()) return d.text("{}");
  const DocId body = join_statements(d, entries);
  const std::int32_t step = static_cast<std::int32_t>(cx.indent);
  // A block on one source row goes to block, which gets the body without forced outer breaks. One
  // written over several rows is broken again, even if it would now fit on a line.
  if (start_row(node) == end_row(node)) return block(d, body, step);
  return concat_all(d, {d.text("{"), d.nest(step, d.concat(d.hard_line(), body)), d.hard_line(), d.text("}")});
}

DocId convert_arguments(ConvertContext& cx, TSNode node) {
  const auto seq = sequence_of(cx, node, convert_node, "(", ")");
  return seq ? *seq : verbatim(cx, node);
}

std::optional<std::vector<ItemEntry>> collect_items(ConvertContext& cx, TSNode items) {
  return collect_items(cx, items, convert_node);
}

// The flat counterpart of collect_sequence: children that are item lists are not opened but
// converted like any other item. The rule for comments is the same, with nullopt as the refusal.
std::optional<std::vector<ItemEntry>> collect_items(ConvertContext& cx, TSNode items, Converter convert) {
  std::vector<TSNode> kids;
  named_children(cx, items, kids);
  std::vector<ItemEntry> entries;
  for (TSNode c : kids) {
    if (is_kind(c, "comment")) {
      if (entries.empty() || entries.back().has_comment || entries.back().row != start_row(c)) return std::nullopt;
      entries.back().has_comment = true;
      entries.back().comment = comment_text(cx, c);
      entries.back().row = end_row(c);
      continue;
    }
    entries.push_back({false, 0, end_row(c), convert(cx, c)});
  }
  return entries;
}

// Handles comments that stand directly in the container, outside the item list. At most one can
// attach, and only to the last entry. After a false result `entries` may already have been changed
// and must not be laid out.
bool attach_last_comment(ConvertContext& cx, TSNode container, std::vector<ItemEntry>& entries) {
  std::vector<TSNode> kids;
  named_children(cx, container, kids);
  for (TSNode c : kids) {
    if (!is_kind(c, "comment")) continue;
    if (entries.empty() || entries.back().has_comment || start_row(c) != entries.back().row) return false;
    entries.back().has_comment = true;
    entries.back().comment = comment_text(cx, c);
    entries.back().row = end_row(c);
  }
  return true;
}

FoundRow first_item_row(TSNode node) {
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode c = ts_node_named_child(node, i);
    if (is_kind(c, "comment")) continue;
    // The nested list's answer is final: if it holds no item, the siblings after it are not looked
    // at and `found` is false, which callers treat like an item on the first row.
    if (is_item_list(c)) return first_item_row(c);
    return {true, start_row(c)};
  }
  return {};
}

// Walks back over closing brackets and comments until another child decides. `a , b , )` skips the
// parenthesis and finds the comma; `( a )` finds a and gives false. A "}" is not skipped, so a
// construct in braces must pass its item list, as sequence_of does, and not itself.
bool has_trailing_comma(TSNode node) {
  const std::uint32_t n = ts_node_child_count(node);
  if (n < 2) return false;
  for (std::uint32_t i = n; i > 0; --i) {
    const TSNode c = ts_node_child(node, i - 1);
    const char* kind = ts_node_type(c);
    if (std::strcmp(kind, ")") == 0 || std::strcmp(kind, "]") == 0 || is_kind(c, "comment")) {
      if (i == 1) return false;
      continue;
    }
    if (is_item_list(c)) return has_trailing_comma(c);
    return !ts_node_is_named(c) && std::strcmp(kind, ",") == 0;
  }
  return false;
}

DocId layout_fill(ConvertContext& cx, const std::vector<DocId>& items, std::string_view open,
                  std::string_view close) {
  Doc& d = cx.doc;
  std::vector<DocId> docs = items;
  // The closing bracket becomes part of the last item, so no break in the fill can leave it alone
  // on a line. `items` must not be empty, as back() is read unchecked.
  docs.back() = d.concat(docs.back(), d.text(close));
  const DocId f = comma_fill(d, docs, d.text(", "), d.hard_line());
  return d.concat(d.text(open), d.nest(static_cast<std::int32_t>(cx.indent), f));
}

// Writes the items with `separator` between them, except after a commented item. `entries` must
// not be empty. The last entry's comment is not written here, because a trailing comma may have to
// go before it; close_commented_items adds both.
DocId join_commented_items(ConvertContext& cx, const std::vector<ItemEntry>& entries, DocId separator) {
  Doc& d = cx.doc;
  std::vector<DocId> pieces{entries[0].doc};
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const ItemEntry& before = entries[i - 1];
    if (before.has_comment) {
      // The comma goes before the comment, and the line always ends after it, whatever `separator`
      // would have done.
      pieces.insert(pieces.end(), {d.text(","), d.text("  "), before.comment, d.hard_line()});
    } else {
      pieces.push_back(separator);
    }
    pieces.push_back(entries[i].doc);
  }
  return concat_all(d, pieces);
}

DocId close_commented_items(ConvertContext& cx, DocId doc, const std::vector<ItemEntry>& entries, bool trailing) {
  Doc& d = cx.doc;
  const ItemEntry& last = entries.back();
  // The order matters: the trailing comma belongs to the item and has to be in place before the
  // comment is added.
  if (trailing) doc = d.concat(doc, d.text(","));
  if (last.has_comment) doc = concat_all(d, {doc, d.text("  "), last.comment});
  return doc;
}

DocId layout_one_per_line(ConvertContext& cx, const std::vector<ItemEntry>& entries, std::string_view open,
                          std::string_view close, bool trailing) {
  Doc& d = cx.doc;
  const DocId sep = d.concat(d.text(","), d.hard_line());
  const DocId joined = join_commented_items(cx, entries, sep);
  const DocId body = close_commented_items(cx, joined, entries, trailing);
  // Both brackets stand outside the indented part: the opening one ends its line, each item starts
  // a line one step in, and the closing one returns to the outer column.
  return concat_all(d, {d.text(open), d.nest(static_cast<std::int32_t>(cx.indent), d.concat(d.hard_line(), body)),
                        d.hard_line(), d.text(close)});
}

std::optional<DocId> sequence_layout(ConvertContext& cx, TSNode container, TSNode items, std::string_view open,
                                     std::string_view close) {
  const FoundRow first = first_item_row(items);
  const bool same_row = !first.found || first.row == start_row(container);
  std::optional<std::vector<ItemEntry>> entries = collect_items(cx, items);
  if (!entries) return std::nullopt;
  const bool trailing = has_trailing_comma(items);
  if (entries->empty()) {
    // A container with a comment but no items cannot become a bare pair of brackets, as the
    // comment would be lost.
    if (has_comment_child(cx, container)) return std::nullopt;
    return cx.doc.text(std::string(open) + std::string(close));
  }
  // Has to run before `commented` is worked out, since a comment attached here also rules out the
  // packed form.
  if (!attach_last_comment(cx, container, *entries)) return std::nullopt;
  bool commented = false;
  for (const ItemEntry& e : *entries) commented = commented || e.has_comment;
  if (!commented && same_row && !trailing) {
    std::vector<DocId> docs;
    docs.reserve(entries->size());
    for (const ItemEntry& e : *entries) docs.push_back(e.doc);
    return layout_fill(cx, docs, open, close);
  }
  return layout_one_per_line(cx, *entries, open, close, trailing);
}

bool is_glued_operand(TSNode node) {
  if (is_kind(node, "arguments") || is_kind(node, "group")) return true;
  if (ts_node_child_count(node) == 0) return false;
  // Only the direct first child is examined. An operand whose first child is a group node, rather
  // than the "(" token itself, does not count as glued.
  return std::strcmp(ts_node_type(ts_node_child(node, 0)), "(") == 0;
}

// Accepts a string node itself or one wrapped in a literal. It looks one level deep and only at
// the first named child; the count is tested first so that there is a child to read.
bool is_string_operand(TSNode node) {
  if (is_kind(node, "string") || is_kind(node, "fstring") || is_kind(node, "bstring")) return true;
  if (!is_kind(node, "literal") || ts_node_named_child_count(node) == 0) return false;
  const TSNode c = ts_node_named_child(node, 0);
  return is_kind(c, "string") || is_kind(c, "fstring") || is_kind(c, "bstring");
}

}  // namespace brisel::tools::pretty
