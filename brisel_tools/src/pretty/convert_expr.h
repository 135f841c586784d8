// Expression converters and the sequence layout that argument lists,
// dictionaries and collection literals share: an item list is packed into
// lines (a Fill of ", " separators that break after the comma) unless the
// source put its first item on a later row than the opening bracket, ended
// it with a comma, or hung a comment on an item; then it has one item per
// line. The family holds calls and argument lists, member chains, the
// collection and dictionary literals, groups, blocks, the prefix operators,
// comparisons, the ND map, assignments and the return and raise statements.
// A comment that a rule cannot place makes the construct keep its text.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/pretty/convert.h"
#include "brisel_tools/src/pretty/doc.h"

namespace brisel::tools::pretty {

// One item of a bracketed list.
struct ItemEntry {
  bool has_comment = false;
  DocId comment = 0;      // meaningful with has_comment
  std::uint64_t row = 0;  // the item's end row, or its trailing comment's
  DocId doc = 0;
};

std::span<const ConverterEntry> expression_converters();

DocId convert_block(ConvertContext& cx, TSNode node);
DocId convert_arguments(ConvertContext& cx, TSNode node);

// The entries of an item-list node: every named child converted, a comment
// on the row where the entry before it ends attached to that entry.
// Nothing when a comment has no such entry (one before the first item, on
// a line of its own, or a second one on a row): the caller then keeps the
// whole construct's text, so no comment is lost or swallows code.
std::optional<std::vector<ItemEntry>> collect_items(ConvertContext& cx, TSNode items);
// The same with `convert` for each item in place of the dispatcher.
std::optional<std::vector<ItemEntry>> collect_items(ConvertContext& cx, TSNode items, Converter convert);

// Gives the last entry, when it has no comment, the first comment among the
// container's own named children that starts on its row. False when the
// container holds a comment that is placed neither so.
bool attach_last_comment(ConvertContext& cx, TSNode container, std::vector<ItemEntry>& entries);

struct FoundRow {
  bool found = false;
  std::uint64_t row = 0;
};
// The start row of the first item under `node` (looking into item lists).
FoundRow first_item_row(TSNode node);
bool has_trailing_comma(TSNode node);

// open item, item, ... close: packed greedily, continuation lines one
// indent step in, the close straight after the last item.
DocId layout_fill(ConvertContext& cx, const std::vector<DocId>& items, std::string_view open,
                  std::string_view close);
// open, each item on a line of its own one step in (a comma after each but
// the last, which has one when `trailing`; comments two spaces after their
// comma), close on a line of its own.
DocId layout_one_per_line(ConvertContext& cx, const std::vector<ItemEntry>& entries, std::string_view open,
                          std::string_view close, bool trailing);
DocId join_commented_items(ConvertContext& cx, const std::vector<ItemEntry>& entries, DocId separator);
DocId close_commented_items(ConvertContext& cx, DocId doc, const std::vector<ItemEntry>& entries, bool trailing);

// The sequence rule of a container whose items are the list node `items`:
// packed when the first item shares the container's start row, there is no
// trailing comma and no item has a comment; one per line otherwise. Nothing
// when a comment cannot be placed (see collect_items).
std::optional<DocId> sequence_layout(ConvertContext& cx, TSNode container, TSNode items, std::string_view open,
                                     std::string_view close);

// An `arguments` or `group` node, or one that starts with "(" (a lambda):
// a prefix operator stands straight before it.
bool is_glued_operand(TSNode node);
// A string, f-string or byte string literal.
bool is_string_operand(TSNode node);

}  // namespace brisel::tools::pretty
