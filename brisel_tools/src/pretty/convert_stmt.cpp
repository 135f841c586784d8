#include "brisel_tools/src/pretty/convert_stmt.h"

#include <cstring>
#include <vector>

namespace brisel::tools::pretty {

namespace {

DocId convert_break(ConvertContext& cx, TSNode) { return cx.doc.text("break"); }
DocId convert_continue(ConvertContext& cx, TSNode) { return cx.doc.text("continue"); }

constexpr ConverterEntry kStatementConverters[] = {
    {"match_expr", convert_match},
    {"break_stmt", convert_break},
    {"continue_stmt", convert_continue},
};

// Patterns are a few tokens deep, so looking through one for a comment is
// cheap; a comment inside one would otherwise end up in the middle of a line.
bool contains_comment(TSNode node) {
  if (is_kind(node, "comment")) return true;
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (contains_comment(ts_node_named_child(node, i))) return true;
  }
  return false;
}

// The items joined by one shared ", ".
DocId join_with_commas(Doc& d, const std::vector<DocId>& items) {
  std::vector<DocId> pieces;
  const DocId sep = items.size() > 1 ? d.text(", ") : 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) pieces.push_back(sep);
    pieces.push_back(items[i]);
  }
  return concat_all(d, pieces);
}

DocId convert_case(ConvertContext& cx, TSNode node) {
  if (has_comment_child(node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  const TSNode guard = ts_node_child_by_field_name(node, "guard", 5);
  Doc& d = cx.doc;
  std::vector<DocId> pieces;
  bool after_arrow = false;
  for (TSNode c : kids) {
    if (is_kind(c, "pattern")) {
      if (contains_comment(c)) return verbatim(cx, node);
      pieces.push_back(convert_pattern(cx, c));
    } else if (!ts_node_is_named(c) && std::strcmp(ts_node_type(c), "if") == 0) {
      pieces.push_back(d.text(" if "));
      if (!ts_node_is_null(guard)) pieces.push_back(convert_node(cx, guard));
    } else if (!ts_node_is_named(c) && std::strcmp(ts_node_type(c), "=>") == 0) {
      pieces.push_back(d.text(" => "));
      after_arrow = true;
    } else if (after_arrow && is_kind(c, "block")) {
      pieces.push_back(convert_node(cx, c));
    }
  }
  return concat_all(d, pieces);
}

}  // namespace

std::span<const ConverterEntry> statement_converters() { return kStatementConverters; }

DocId convert_pattern(ConvertContext& cx, TSNode node) {
  Doc& d = cx.doc;
  if (is_kind(node, "pattern")) {
    if (ts_node_named_child_count(node) == 0) return verbatim(cx, node);
    return convert_pattern(cx, ts_node_named_child(node, 0));
  }
  if (is_kind(node, "pattern_or")) {
    std::vector<TSNode> kids;
    children(cx, node, kids);
    std::vector<DocId> pieces;
    for (TSNode c : kids) {
      if (!ts_node_is_named(c) && std::strcmp(ts_node_type(c), "|") == 0) pieces.push_back(d.text(" | "));
      else pieces.push_back(convert_pattern(cx, c));
    }
    return concat_all(d, pieces);
  }
  if (is_kind(node, "pattern_var") || is_kind(node, "pattern_literal") || is_kind(node, "pattern_wildcard")) {
    if (ts_node_named_child_count(node) == 0) return verbatim(cx, node);
    return convert_node(cx, ts_node_named_child(node, 0));
  }
  if (is_kind(node, "pattern_star")) {
    if (ts_node_named_child_count(node) == 0) return d.text("*");
    return d.concat(d.text("*"), verbatim(cx, ts_node_named_child(node, 0)));
  }
  if (is_kind(node, "pattern_tuple")) {
    const TSNode items = ts_node_named_child(node, 0);
    if (!is_kind(items, "pattern_items")) return d.text("()");
    std::vector<TSNode> kids;
    named_children(cx, items, kids);
    std::vector<DocId> docs;
    for (TSNode c : kids) docs.push_back(convert_pattern(cx, c));
    return concat_all(d, {d.text("("), join_with_commas(d, docs), d.text(")")});
  }
  if (is_kind(node, "pattern_struct")) {
    DocId name = verbatim(cx, ts_node_child_by_field_name(node, "struct_name", 11));
    const TSNode variant = ts_node_child_by_field_name(node, "variant_name", 12);
    if (!ts_node_is_null(variant)) name = concat_all(d, {name, d.text("."), verbatim(cx, variant)});
    std::vector<DocId> fields;
    ts_tree_cursor_reset(&cx.cursor, node);
    if (ts_tree_cursor_goto_first_child(&cx.cursor)) {
      do {
        const char* field = ts_tree_cursor_current_field_name(&cx.cursor);
        if (field && std::strcmp(field, "fields") == 0) {
          fields.push_back(verbatim(cx, ts_tree_cursor_current_node(&cx.cursor)));
        }
      } while (ts_tree_cursor_goto_next_sibling(&cx.cursor));
    }
    return concat_all(d, {name, d.text("{"), join_with_commas(d, fields), d.text("}")});
  }
  return verbatim(cx, node);
}

DocId convert_match(ConvertContext& cx, TSNode node) {
  const TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(value)) return verbatim(cx, node);
  Doc& d = cx.doc;
  const DocId v = convert_node(cx, value);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  // The cases, and the comments between them placed as in a statement list
  // (after the case on its row, or on a line of their own), so none is lost.
  std::vector<StatementItem> items;
  for (TSNode c : kids) {
    if (is_kind(c, "match_case")) {
      items.push_back({start_row(c), end_row(c), convert_case(cx, c), false});
    } else if (is_kind(c, "comment")) {
      if (ts_node_end_byte(c) <= ts_node_start_byte(value)) return verbatim(cx, node);
      const DocId text = comment_text(cx, c);
      if (!items.empty() && items.back().end_row == start_row(c)) {
        items.back().doc = concat_all(d, {items.back().doc, d.text("  "), text});
        items.back().end_row = end_row(c);
      } else {
        items.push_back({start_row(c), end_row(c), text, false});
      }
    }
  }
  const DocId joined = join_statements(d, items);
  const std::int32_t step = static_cast<std::int32_t>(cx.indent);
  DocId braces;
  if (start_row(node) != end_row(node) && !items.empty()) {
    braces = concat_all(d, {d.text("{"), d.nest(step, d.concat(d.source_line(d.hard_line(), items[0].start_row), joined)),
                            d.hard_line(), d.text("}")});
  } else {
    const DocId first = items.empty() ? d.line() : d.source_line(d.line(), items[0].start_row);
    braces = d.group(concat_all(d, {d.text("{"), d.nest(step, d.concat(first, joined)), d.line(), d.text("}")}));
  }
  return concat_all(d, {d.text("match"), d.text(" "), v, d.text(" "), braces});
}

}  // namespace brisel::tools::pretty
