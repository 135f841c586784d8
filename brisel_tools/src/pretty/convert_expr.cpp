#include "brisel_tools/src/pretty/convert_expr.h"

#include <cstring>
#include <string>

namespace brisel::tools::pretty {

namespace {

bool is_item_list(TSNode node) {
  return is_kind(node, "args") || is_kind(node, "kwargs") || is_kind(node, "args_kwargs") ||
         is_kind(node, "dict_items") || is_kind(node, "collection_items");
}

constexpr ConverterEntry kExpressionConverters[] = {
    {"block", convert_block},
};

}  // namespace

std::span<const ConverterEntry> expression_converters() { return kExpressionConverters; }

DocId convert_block(ConvertContext& cx, TSNode node) {
  const std::vector<StatementItem> entries = collect_statements(cx, node);
  Doc& d = cx.doc;
  if (entries.empty()) return d.text("{}");
  const DocId body = join_statements(d, entries);
  const std::int32_t step = static_cast<std::int32_t>(cx.indent);
  if (start_row(node) == end_row(node)) return block(d, body, step);
  return concat_all(d, {d.text("{"), d.nest(step, d.concat(d.hard_line(), body)), d.hard_line(), d.text("}")});
}

std::optional<std::vector<ItemEntry>> collect_items(ConvertContext& cx, TSNode items) {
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
    entries.push_back({false, 0, end_row(c), convert_node(cx, c)});
  }
  return entries;
}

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
    if (is_item_list(c)) return first_item_row(c);
    return {true, start_row(c)};
  }
  return {};
}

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
  docs.back() = d.concat(docs.back(), d.text(close));
  const DocId f = comma_fill(d, docs, d.text(", "), d.hard_line());
  return d.concat(d.text(open), d.nest(static_cast<std::int32_t>(cx.indent), f));
}

DocId join_commented_items(ConvertContext& cx, const std::vector<ItemEntry>& entries, DocId separator) {
  Doc& d = cx.doc;
  std::vector<DocId> pieces{entries[0].doc};
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const ItemEntry& before = entries[i - 1];
    if (before.has_comment) {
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
    if (has_comment_child(container)) return std::nullopt;
    return cx.doc.text(std::string(open) + std::string(close));
  }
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
  return std::strcmp(ts_node_type(ts_node_child(node, 0)), "(") == 0;
}

bool is_string_operand(TSNode node) {
  if (is_kind(node, "string") || is_kind(node, "fstring") || is_kind(node, "bstring")) return true;
  if (!is_kind(node, "literal") || ts_node_named_child_count(node) == 0) return false;
  const TSNode c = ts_node_named_child(node, 0);
  return is_kind(c, "string") || is_kind(c, "fstring") || is_kind(c, "bstring");
}

}  // namespace brisel::tools::pretty
