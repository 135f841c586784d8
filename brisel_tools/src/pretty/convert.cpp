/*
 * Turns a syntax tree into the pretty printer's document by recursion: convert_node picks a
 * converter by the node's symbol number, and the converter calls convert_node again for the
 * children it lays out. Converters write keywords, spaces and separators themselves, so a shape
 * they do not expect goes through verbatim, which copies the source text. Statement lists are
 * gathered into items carrying their source rows, either whole or handed to a sink part by part.
 * All of them share one ConvertContext, whose depth counter bounds the recursion.
 */
#include "brisel_tools/src/pretty/convert.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/parser/utils.h"
#include "brisel_tools/src/pretty/align.h"
#include "brisel_tools/src/pretty/convert_decl.h"
#include "brisel_tools/src/pretty/convert_expr.h"
#include "brisel_tools/src/pretty/convert_stmt.h"

namespace brisel::tools::pretty {

// ---- shared helpers --------------------------------------------------------------

ConvertContext::ConvertContext(Doc& d, std::string_view src, std::uint32_t step)
    : doc(d), source(src), indent(step), cursor(ts_tree_cursor_new(TSNode{})) {}

// The cursor owns memory of the parsing runtime, so it is released exactly once here; the context
// cannot be copied, which rules out a second release.
ConvertContext::~ConvertContext() { ts_tree_cursor_delete(&cursor); }

namespace {

// Reads the children from the parsing runtime's node records
// (brisel_core/src/parser/node_layout.h): indexing children one by one
// costs a scan per index, which a statement list of thousands cannot take,
// and a cursor costs many times the few loads a child takes there.
template <bool NamedOnly>
void collect_children(ConvertContext&, TSNode node, std::vector<TSNode>& out) {
  // The caller's vector is replaced, not appended to, so one vector can serve several nodes.
  out.clear();
  const parser::NodeList kids = parser::all_children(node);
  out.reserve(kids.size());
  for (const TSNode& c : kids) {
    if (!NamedOnly || ts_node_is_named(c)) out.push_back(c);
  }
}

}  // namespace

void children(ConvertContext& cx, TSNode node, std::vector<TSNode>& out) { collect_children<false>(cx, node, out); }
void named_children(ConvertContext& cx, TSNode node, std::vector<TSNode>& out) {
  collect_children<true>(cx, node, out);
}

// A null node is of no kind. Callers rely on this when they test ts_node_named_child(node, 0) of a
// node that may have no named child. An empty `kind` skips the first-letter test because it has no
// first letter to read.
bool is_kind(TSNode node, std::string_view kind) {
  if (ts_node_is_null(node)) return false;
  // Most kinds asked for differ from the node's in their first letter.
  const char* type = ts_node_type(node);
  if (!kind.empty() && type[0] != kind[0]) return false;
  return kind == type;
}
std::uint64_t start_row(TSNode node) { return ts_node_start_point(node).row; }
std::uint64_t end_row(TSNode node) { return ts_node_end_point(node).row; }

DocId verbatim(ConvertContext& cx, TSNode node) {
  const std::string_view t = node_text(node, cx.source);
  // A plain text must not hold a line feed, so a node spanning rows, such as a triple-quoted
  // string, takes the multi-line form.
  return t.find('\n') == std::string_view::npos ? cx.doc.text(t) : cx.doc.multiline_text(t);
}

DocId comment_text(ConvertContext& cx, TSNode node) {
  return cx.doc.text(trim_end_whitespace(node_text(node, cx.source)));
}

bool has_comment_child(ConvertContext& cx, TSNode node) {
  // Every comment begins with "#": a node whose text has none (most) needs
  // no walk over its children.
  if (node_text(node, cx.source).find('#') == std::string_view::npos) return false;
  // Only direct children count: a "#" inside a string, or a comment further down, gets past the
  // text search but does not make the answer yes.
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (is_kind(ts_node_named_child(node, i), "comment")) return true;
  }
  return false;
}

namespace {

bool comment_below(TSNode node, std::uint32_t depth) {
  if (is_kind(node, "comment")) return true;
  const std::uint32_t n = ts_node_named_child_count(node);
  // The limit applies only to a node that still has named children, so a leaf at exactly that
  // depth is judged by its own kind.
  if (n > 0 && depth >= kMaxConvertDepth) return true;  // too deep to walk: the caller keeps the text
  for (std::uint32_t i = 0; i < n; ++i) {
    if (comment_below(ts_node_named_child(node, i), depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool contains_comment(TSNode node) { return comment_below(node, 0); }

bool is_token(TSNode node, const char* text) {
  return !ts_node_is_null(node) && !ts_node_is_named(node) && std::strcmp(ts_node_type(node), text) == 0;
}

DocId join_docs(Doc& d, const std::vector<DocId>& docs, std::string_view sep) {
  std::vector<DocId> pieces;
  pieces.reserve(docs.size() * 2);
  // With fewer than two documents the separator is never used, so the 0 is only a filler and no
  // text is created for it.
  const DocId s = docs.size() > 1 ? d.text(sep) : 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i) pieces.push_back(s);
    pieces.push_back(docs[i]);
  }
  return concat_all(d, pieces);
}

// Walks all children, not just the named ones, because the ";" between statements is an anonymous
// token and decides after_semicolon for the next item.
std::vector<StatementItem> collect_statements(ConvertContext& cx, TSNode node) {
  std::vector<TSNode> kids;
  children(cx, node, kids);
  std::vector<StatementItem> items;
  bool semicolon = false;
  for (TSNode c : kids) {
    if (!ts_node_is_named(c)) {
      if (std::strcmp(ts_node_type(c), ";") == 0) semicolon = true;
      continue;
    }
    if (is_kind(c, "comment")) {
      const DocId text = comment_text(cx, c);
      // The comparison uses the row where the last item ends, not where it starts: after a
      // statement on rows 3 to 5, a comment on row 5 joins it behind two spaces, while one on row
      // 6 becomes an item of its own.
      if (!items.empty() && items.back().end_row == start_row(c)) {
        StatementItem& last = items.back();
        last.doc = concat_all(cx.doc, {last.doc, cx.doc.text("  "), text});
        // The item now ends where its comment ends, so the row gap to the next item is measured
        // from there.
        last.end_row = end_row(c);
      } else {
        items.push_back({start_row(c), end_row(c), text, false});
      }
      // A comment runs to the end of its line, so a ";" before it cannot put the next statement on
      // the same line.
      semicolon = false;
      continue;
    }
    items.push_back({start_row(c), end_row(c), convert_node(cx, c), semicolon});
    semicolon = false;
  }
  return items;
}

// ---- the dispatcher's own rules -------------------------------------------------

namespace {

DocId convert_comment(ConvertContext& cx, TSNode node) { return comment_text(cx, node); }

// statement, lvalue, literal, number, unpack_target: the named child.
DocId convert_pass_through(ConvertContext& cx, TSNode node) {
  // A wrapper without a named child has nothing to pass on, so its own text is kept.
  if (ts_node_named_child_count(node) == 0) return verbatim(cx, node);
  return convert_node(cx, ts_node_named_child(node, 0));
}

DocId convert_source_file(ConvertContext& cx, TSNode node) {
  return join_statements(cx.doc, collect_statements(cx, node));
}

}  // namespace

// collect_statements and join_statements over a source_file, the item last
// collected held back until the next child shows whether a comment joins it.
void convert_source_file_in_parts(ConvertContext& cx, TSNode node, PartSink& sink) {
  Doc& d = cx.doc;
  std::vector<TSNode> kids;
  children(cx, node, kids);
  // The conversion of the file's node itself, as convert_node counts it.
  ++cx.depth;
  // At most one item is held. It cannot go out when it is made, because a comment on its last row
  // would still have to be added to its document.
  std::optional<StatementItem> held;
  std::optional<std::uint64_t> last_end_row;  // of the last item handed on
  auto hand_on = [&] {
    if (!held) return;
    const StatementItem& it = *held;
    DocId part;
    // The first part has no separator before it; every later part brings its own, so the sink adds
    // nothing between parts.
    if (!last_end_row) {
      part = d.source_line(it.doc, it.start_row);
    } else {
      const std::uint64_t p_end = *last_end_row;
      DocId sep;
      if (it.start_row <= p_end && it.after_semicolon) {
        sep = d.text("; ");
      } else if ((it.start_row > p_end ? it.start_row - p_end : 0) > 1) {
        // Rows are unsigned, so the subtraction is guarded against a start row before the previous
        // end. With the previous item ending on row 4, a start on row 5 gives a gap of 1 and one
        // line break; a start on row 8 gives 4 and two breaks, so any number of blank lines
        // becomes one.
        sep = d.concat(d.hard_line(), d.hard_line());
      } else {
        sep = d.hard_line();
      }
      part = d.source_line(d.concat(sep, it.doc), it.start_row);
    }
    last_end_row = it.end_row;
    // The held item is dropped before the sink runs, since the sink may empty the document and its
    // ids would then mean nothing. The end row is saved first because `it` refers into `held`.
    held.reset();
    sink.part(part);
  };
  bool semicolon = false;
  for (TSNode c : kids) {
    if (!ts_node_is_named(c)) {
      if (std::strcmp(ts_node_type(c), ";") == 0) semicolon = true;
      continue;
    }
    if (is_kind(c, "comment")) {
      if (held && held->end_row == start_row(c)) {
        held->doc = concat_all(d, {held->doc, d.text("  "), comment_text(cx, c)});
        held->end_row = end_row(c);
      } else {
        // The earlier item goes out before the comment's text is made; in the other order the sink
        // could empty the document with the new id already in use.
        hand_on();
        held = StatementItem{start_row(c), end_row(c), comment_text(cx, c), false};
      }
      semicolon = false;
      continue;
    }
    // Must come before convert_node for the same reason: documents of the next statement may only
    // be built once the sink is done with the previous part.
    hand_on();
    held = StatementItem{start_row(c), end_row(c), convert_node(cx, c), semicolon};
    semicolon = false;
  }
  // The last item has no following child to release it. For a file without statements or comments
  // nothing is held and the sink is never called.
  hand_on();
  --cx.depth;
}

namespace {

// left op right, broken after the operator when it does not fit; two string
// operands on different rows keep their line break.
DocId convert_binary(ConvertContext& cx, TSNode node) {
  // A comment among the operands has no place in this rule: the node keeps
  // its text, so neither the comment nor what follows it is lost.
  if (ts_node_child_count(node) != 3 || has_comment_child(cx, node)) return verbatim(cx, node);
  // The check above leaves exactly three children, so these positions are the left operand, the
  // operator and the right operand.
  const TSNode left = ts_node_child(node, 0), op = ts_node_child(node, 1), right = ts_node_child(node, 2);
  Doc& d = cx.doc;
  const DocId l = convert_node(cx, left);
  const DocId o = verbatim(cx, op);
  const DocId r = convert_node(cx, right);
  const std::int32_t step = static_cast<std::int32_t>(cx.indent);
  // The hard line keeps the break whatever the width. Outside this case the soft line in the group
  // below lets the operands share a line when they fit.
  if (is_string_operand(left) && is_string_operand(right) && end_row(left) != start_row(right)) {
    return concat_all(d, {l, d.text(" "), o, d.nest(step, d.concat(d.hard_line(), r))});
  }
  return d.group(concat_all(d, {l, d.text(" "), o, d.nest(step, d.concat(d.line(), r))}));
}

DocId convert_kwarg(ConvertContext& cx, TSNode node) {
  const TSNode key = ts_node_child_by_field_name(node, "key", 3);
  const TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(key) || ts_node_is_null(value) || has_comment_child(cx, node)) return verbatim(cx, node);
  return concat_all(cx.doc, {verbatim(cx, key), cx.doc.text("="), convert_node(cx, value)});
}

// Parts of a slice may be absent, so the children are taken in order instead of by position:
// "a:b", ":b" and "a:" all come out with no spaces around the colon.
DocId convert_slice_range(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  std::vector<DocId> pieces;
  for (TSNode c : kids) {
    if (ts_node_is_named(c)) pieces.push_back(convert_node(cx, c));
    else if (std::strcmp(ts_node_type(c), ":") == 0) pieces.push_back(cx.doc.text(":"));
  }
  return concat_all(cx.doc, pieces);
}

DocId convert_bracket_list(ConvertContext& cx, TSNode node) {
  const TSNode items = ts_node_named_child(node, 0);
  if (!is_kind(items, "collection_items")) {
    // "[ ]", or "[" with only a comment inside.
    return has_comment_child(cx, node) ? verbatim(cx, node) : cx.doc.text("[]");
  }
  // sequence_layout may decline by returning nothing; the list then keeps its source text.
  const auto seq = sequence_layout(cx, node, items, "[", "]");
  return seq ? *seq : verbatim(cx, node);
}

// The ND recursion glue: "~~" straight before a bracketed operand.
DocId nd_glue(ConvertContext& cx, TSNode node) {
  if (ts_node_named_child_count(node) == 0) return cx.doc.text("~~");
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  const TSNode operand = ts_node_named_child(node, 0);
  const DocId c = convert_node(cx, operand);
  // A glued operand follows directly, as in "~~[...]"; any other gets one space after the "~~".
  return cx.doc.concat(cx.doc.text(is_glued_operand(operand) ? "~~" : "~~ "), c);
}

DocId convert_broadcast_op(ConvertContext& cx, TSNode node) {
  if (ts_node_named_child_count(node) == 0 || has_comment_child(cx, node)) return verbatim(cx, node);
  return convert_node(cx, ts_node_named_child(node, 0));
}

DocId convert_broadcast_if(ConvertContext& cx, TSNode node) {
  if (ts_node_named_child_count(node) == 0 || has_comment_child(cx, node)) return verbatim(cx, node);
  return cx.doc.concat(cx.doc.text("if "), convert_node(cx, ts_node_named_child(node, 0)));
}

DocId convert_broadcast_binary(ConvertContext& cx, TSNode node) {
  if (ts_node_child_count(node) < 2 || has_comment_child(cx, node)) return verbatim(cx, node);
  const TSNode op = ts_node_child(node, 0), operand = ts_node_child(node, 1);
  return concat_all(cx.doc, {verbatim(cx, op), cx.doc.text(" "), convert_node(cx, operand)});
}

DocId convert_broadcast_nd_recursion(ConvertContext& cx, TSNode node) {
  if (ts_node_named_child_count(node) == 0) return verbatim(cx, node);
  return nd_glue(cx, node);
}

// The named children converted and joined by one shared ", ".
DocId join_converted(ConvertContext& cx, TSNode node) {
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  std::vector<DocId> pieces;
  const DocId sep = kids.size() > 1 ? cx.doc.text(", ") : 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (i) pieces.push_back(sep);
    pieces.push_back(convert_node(cx, kids[i]));
  }
  return concat_all(cx.doc, pieces);
}

DocId convert_unpack_tuple(ConvertContext& cx, TSNode node) {
  const TSNode items = ts_node_named_child(node, 0);
  // has_comment_child looks one level down only, so the tuple and its item list are checked
  // separately.
  if (has_comment_child(cx, node) || (is_kind(items, "unpack_items") && has_comment_child(cx, items))) {
    return verbatim(cx, node);
  }
  if (!is_kind(items, "unpack_items")) return cx.doc.text("()");
  return concat_all(cx.doc, {cx.doc.text("("), join_converted(cx, items), cx.doc.text(")")});
}

DocId convert_unpack_sequence(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  return join_converted(cx, node);
}

constexpr ConverterEntry kDispatcherConverters[] = {
    {"identifier", verbatim},
    {"integer", verbatim},
    {"float", verbatim},
    {"decimal", verbatim},
    {"imaginary", verbatim},
    {"true", verbatim},
    {"false", verbatim},
    {"none", verbatim},
    {"string", verbatim},
    {"fstring", verbatim},
    {"bstring", verbatim},
    {"comment", convert_comment},
    {"decorator", verbatim},
    {"bcast_op", verbatim},
    {"bcast_unary_op", verbatim},
    {"broadcast_unary", verbatim},
    {"statement", convert_pass_through},
    {"lvalue", convert_pass_through},
    {"literal", convert_pass_through},
    {"number", convert_pass_through},
    {"unpack_target", convert_pass_through},
    {"source_file", convert_source_file},
    {"additive", convert_binary},
    {"multiplicative", convert_binary},
    {"exponent", convert_binary},
    {"shift", convert_binary},
    {"bit_and", convert_binary},
    {"bit_or", convert_binary},
    {"bit_xor", convert_binary},
    {"bool_and", convert_binary},
    {"bool_or", convert_binary},
    {"null_coalesce", convert_binary},
    {"kwarg", convert_kwarg},
    {"slice_range", convert_slice_range},
    {"bracket_list", convert_bracket_list},
    {"broadcast_op", convert_broadcast_op},
    {"broadcast_if", convert_broadcast_if},
    {"broadcast_binary", convert_broadcast_binary},
    {"broadcast_nd_recursion", convert_broadcast_nd_recursion},
    {"nd_recursion", nd_glue},
    {"unpack_tuple", convert_unpack_tuple},
    {"unpack_sequence", convert_unpack_sequence},
};

// The node families, each with its own list of converters.
constexpr std::span<const ConverterEntry> (*kFamilies[])() = {
    dispatcher_converters,
    declaration_converters,
    expression_converters,
    statement_converters,
};

// The converter of every grammar symbol of one language, by symbol number,
// built once from the family lists; a symbol without one (ERROR among them)
// keeps its text.
class DispatchTable {
 public:
  explicit DispatchTable(const TSLanguage* lang) {
    std::unordered_map<std::string_view, Converter> by_name;
    for (auto family : kFamilies) {
      // emplace keeps the first entry for a kind, so if two families name the same one, the family
      // earlier in kFamilies wins.
      for (const ConverterEntry& e : family()) by_name.emplace(e.kind, e.convert);
    }
    table_.assign(ts_language_symbol_count(lang), nullptr);
    for (TSSymbol s = 0; s < table_.size(); ++s) {
      // Anonymous tokens are left out, so a keyword spelled like a kind name does not get that
      // kind's converter. Several regular symbols may share a name, and each gets its own slot.
      if (ts_language_symbol_type(lang, s) != TSSymbolTypeRegular) continue;
      const std::string_view name = ts_language_symbol_name(lang, s);
      auto it = by_name.find(name);
      if (it != by_name.end()) table_[s] = it->second;
      if (name == "source_file" || name == "block") statement_lists_.push_back(s);
    }
  }

  // The bounds check matters: the runtime numbers ERROR with the largest TSSymbol value, far
  // outside the table, and null makes convert_node keep the text.
  Converter find(TSSymbol s) const { return s < table_.size() ? table_[s] : nullptr; }
  bool is_statement_list(TSSymbol s) const {
    for (TSSymbol l : statement_lists_) {
      if (l == s) return true;
    }
    return false;
  }

 private:
  std::vector<Converter> table_;
  std::vector<TSSymbol> statement_lists_;  // they format the sound statements around an error
};

}  // namespace

std::span<const ConverterEntry> dispatcher_converters() { return kDispatcherConverters; }

DocId convert_node(ConvertContext& cx, TSNode node) {
  // Trees of both tables come here (mod.h); their symbol numbers differ.
  static const TSLanguage* const fast = tree_sitter_brisel_fast();
  // Each table is built once, on the first call, and only read afterwards.
  static const DispatchTable reference_table(tree_sitter_brisel());
  static const DispatchTable fast_table(fast);
  const DispatchTable& table = ts_node_language(node) == fast ? fast_table : reference_table;
  const TSSymbol symbol = ts_node_symbol(node);
  const Converter convert = table.find(symbol);
  // The depth test comes before the count goes up, so 1000 conversions can be in progress and a
  // node below them is copied as text.
  if (!convert || cx.depth >= kMaxConvertDepth) return verbatim(cx, node);
  // ts_node_has_error is also true when the error lies deep inside. A statement list goes on
  // regardless, so only the statements that hold the error are copied and their neighbours are
  // still formatted.
  if (ts_node_has_error(node) && !table.is_statement_list(symbol)) return verbatim(cx, node);
  ++cx.depth;
  const DocId id = convert(cx, node);
  --cx.depth;
  return id;
}

}  // namespace brisel::tools::pretty
