/*
 * Turns statement, match and lambda nodes of the syntax tree into formatter documents.
 * statement_converters hands out a table that pairs node kinds with functions; clauses, cases and
 * patterns have no entry there and are reached from the construct around them. The if, loop, with
 * and try converters walk their children in source order through Pieces, which picks each
 * separator from source rows, while match and except blocks gather StatementItems and pass them to
 * case_braces. Where a converter gives up and returns the verbatim text, nodes it has already
 * built stay in the arena unreferenced.
 */
#include "brisel_tools/src/pretty/convert_stmt.h"

#include <cstring>
#include <vector>

#include "brisel_tools/src/pretty/convert_decl.h"

namespace brisel::tools::pretty {

namespace {

DocId convert_break(ConvertContext& cx, TSNode) { return cx.doc.text("break"); }
DocId convert_continue(ConvertContext& cx, TSNode) { return cx.doc.text("continue"); }

// The pieces of a statement in source order, with the comments that stand
// among them: a comment goes two spaces after the piece on its row, or on a
// line of its own, and the piece after a comment begins a new line, as it
// did in the source.
class Pieces {
 public:
  // The separator wanted before a piece. None glues it to the one before, Space always sets one
  // blank, and Clause looks at the source rows; all three give way to a line break after a
  // comment.
  enum class Sep { None, Space, Clause };

  explicit Pieces(Doc& d) : d_(d) {}

  // Clause: one space when the piece starts on the row where the one before
  // it ended, else a line break.
  void add(Sep sep, DocId piece, std::uint64_t start, std::uint64_t end) {
    // Tested before the separator kinds because a comment runs to the end of its row: even a None
    // piece, such as the comma between two with bindings, would become part of the comment if it
    // followed on the same line.
    if (after_comment_) {
      pieces_.push_back(d_.hard_line());
    } else if (sep == Sep::Space || (sep == Sep::Clause && start == prev_end_)) {
      pieces_.push_back(d_.text(" "));
    } else if (sep == Sep::Clause) {
      pieces_.push_back(d_.hard_line());
    }
    pieces_.push_back(piece);
    prev_end_ = end;
    after_comment_ = false;
  }
  void add(Sep sep, DocId piece, TSNode node) { add(sep, piece, start_row(node), end_row(node)); }

  void comment(ConvertContext& cx, TSNode c) {
    // The emptiness test matters on row 0: prev_end_ is still 0 before the first piece, so a
    // leading comment there would otherwise count as trailing something.
    pieces_.push_back(!pieces_.empty() && start_row(c) == prev_end_ ? d_.text("  ") : d_.hard_line());
    pieces_.push_back(comment_text(cx, c));
    prev_end_ = end_row(c);
    after_comment_ = true;
  }

  DocId done() const { return concat_all(d_, pieces_); }

 private:
  Doc& d_;
  std::vector<DocId> pieces_;
  // End row of the last piece or comment added; it has no meaning while pieces_ is empty.
  std::uint64_t prev_end_ = 0;
  bool after_comment_ = false;
};

using Sep = Pieces::Sep;

// An optional field that is absent comes back as a null node, so b is checked first and an absent
// field matches no child. The walkers rely on this to compare children with fields they have not
// tested themselves.
bool same_node(TSNode a, TSNode b) { return !ts_node_is_null(b) && ts_node_eq(a, b); }

// keyword, space, the conversion of each named child in turn with a space
// between; the clause's text when a comment stands in it.
DocId keyword_clause(ConvertContext& cx, TSNode node, const char* keyword) {
  // The pieces below are joined by single spaces on one line, which leaves no place for a comment;
  // the clause then keeps its text while the statement around it is still laid out.
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  std::vector<DocId> pieces{cx.doc.text(keyword)};
  for (TSNode c : kids) {
    pieces.push_back(cx.doc.text(" "));
    pieces.push_back(convert_node(cx, c));
  }
  return concat_all(cx.doc, pieces);
}

// Children are told apart by field for the condition and the first block and by kind for the
// clauses, since both blocks and conditions can be of various kinds. The walk follows source
// order, so comments between clauses land where they stood.
DocId convert_if(ConvertContext& cx, TSNode node) {
  const TSNode condition = ts_node_child_by_field_name(node, "condition", 9);
  const TSNode consequence = ts_node_child_by_field_name(node, "consequence", 11);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Pieces p(cx.doc);
  for (TSNode c : kids) {
    if (is_kind(c, "comment")) {
      p.comment(cx, c);
    } else if (is_token(c, "if")) {
      p.add(Sep::None, cx.doc.text("if"), c);
    } else if (same_node(c, condition) || same_node(c, consequence)) {
      p.add(Sep::Space, convert_node(cx, c), c);
    } else if (is_kind(c, "elif_clause")) {
      // Clause keeps the source's choice of row: when the block before ends on row 4, an elif
      // starting on row 4 gives "} elif", and one starting on row 5 begins a new line.
      p.add(Sep::Clause, keyword_clause(cx, c, "elif"), c);
    } else if (is_kind(c, "else_clause")) {
      p.add(Sep::Clause, keyword_clause(cx, c, "else"), c);
    } else {
      return verbatim(cx, node);
    }
  }
  return p.done();
}

// A loop head: the keyword, then each named child in turn (the
// condition, or the target and the iterable) and the body; `in` after the
// first of them when there is one. More parts than that keep their text.
DocId loop(ConvertContext& cx, TSNode node, const char* keyword, std::size_t parts) {
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Pieces p(cx.doc);
  std::size_t seen = 0;
  for (TSNode c : kids) {
    if (is_kind(c, "comment")) {
      p.comment(cx, c);
    } else if (is_token(c, keyword)) {
      p.add(Sep::None, cx.doc.text(keyword), c);
    } else if (is_token(c, "in") && parts == 3) {
      // Accepted in the three-part form alone; in a while head a bare "in" token falls through to
      // the verbatim branch.
      p.add(Sep::Space, cx.doc.text("in"), c);
    } else if (ts_node_is_named(c) && ++seen <= parts) {
      p.add(Sep::Space, convert_node(cx, c), c);
    } else {
      return verbatim(cx, node);
    }
  }
  // Too many named children already returned inside the loop, so this catches too few, as when the
  // tree lacks a body.
  return seen == parts ? p.done() : verbatim(cx, node);
}

// The part count includes the body: condition and body make 2 here, and target, iterable and body
// make 3 for the for loop.
DocId convert_while(ConvertContext& cx, TSNode node) { return loop(cx, node, "while", 2); }
DocId convert_for(ConvertContext& cx, TSNode node) { return loop(cx, node, "for", 3); }

// The name is copied as written and just the value is converted. A binding without one of the two
// fields, or with a comment among its children, keeps its text.
DocId convert_with_binding(ConvertContext& cx, TSNode node) {
  const TSNode name = ts_node_child_by_field_name(node, "name", 4);
  const TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(name) || ts_node_is_null(value) || has_comment_child(cx, node)) return verbatim(cx, node);
  return concat_all(cx.doc, {verbatim(cx, name), cx.doc.text(" = "), convert_node(cx, value)});
}

// Bindings, commas and comments are placed in source order. A token without a rule here, such as
// an opening parenthesis around the bindings, makes the whole statement keep its text.
DocId convert_with(ConvertContext& cx, TSNode node) {
  const TSNode body = ts_node_child_by_field_name(node, "body", 4);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Pieces p(cx.doc);
  bool first = true;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const TSNode c = kids[i];
    if (is_kind(c, "comment")) {
      p.comment(cx, c);
    } else if (is_token(c, "with")) {
      p.add(Sep::None, cx.doc.text("with"), c);
    } else if (is_kind(c, "with_binding")) {
      p.add(Sep::Space, convert_with_binding(cx, c), c);
      first = false;
    } else if (is_token(c, ",")) {
      // A comma before the body is dropped.
      std::size_t j = i + 1;
      while (j < kids.size() && is_kind(kids[j], "comment")) ++j;
      // Looking past comments finds what the comma really separates: in "a = x, # note" followed
      // by a second binding the comma is kept and stays ahead of the comment, while a comma with
      // the body next writes nothing.
      if (j < kids.size() && is_kind(kids[j], "with_binding")) p.add(Sep::None, cx.doc.text(","), c);
    } else if (same_node(c, body)) {
      p.add(Sep::Space, convert_node(cx, c), c);
    } else {
      return verbatim(cx, node);
    }
  }
  // first is still true when no binding was seen, and such a statement keeps its text.
  return first ? verbatim(cx, node) : p.done();
}

// The parts are written in a fixed order, parameters, return annotation, arrow, block, by picking
// children by kind in two passes. The parentheses come from here, so a lambda without parameters
// still gets "()".
DocId convert_lambda(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  Doc& d = cx.doc;
  const TSNode ret = ts_node_child_by_field_name(node, "return_type", 11);
  std::vector<DocId> pieces{d.text("(")};
  for (TSNode c : kids) {
    if (is_kind(c, "lambda_params")) pieces.push_back(convert_params(cx, c));
  }
  pieces.push_back(d.text(")"));
  if (!ts_node_is_null(ret)) pieces.push_back(annotation(cx, ret));
  pieces.push_back(d.text(" => "));
  for (TSNode c : kids) {
    if (is_kind(c, "block")) pieces.push_back(convert_node(cx, c));
  }
  return concat_all(d, pieces);
}

// Arguments are rebuilt and joined with ", ", which drops the source's own spacing. A comment
// anywhere inside would have no place in that single line, so it is ruled out first.
DocId convert_pragma(ConvertContext& cx, TSNode node) {
  if (contains_comment(node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<DocId> args;
  for (TSNode c : kids) {
    if (!is_kind(c, "pragma_arg")) continue;
    const TSNode a = ts_node_named_child(c, 0);
    if (ts_node_is_null(a)) {
      args.push_back(verbatim(cx, c));
    } else if (is_kind(a, "pragma_qualified")) {
      const TSNode ns = ts_node_child_by_field_name(a, "namespace", 9);
      const TSNode attr = ts_node_child_by_field_name(a, "attr", 4);
      if (ts_node_is_null(ns) || ts_node_is_null(attr)) return verbatim(cx, node);
      // The qualified form is rebuilt from its two fields, so the dot stands without spaces
      // whatever the source had around it.
      args.push_back(concat_all(d, {verbatim(cx, ns), d.text("."), verbatim(cx, attr)}));
    } else {
      args.push_back(convert_node(cx, a));
    }
  }
  return concat_all(d, {d.text("pragma("), join_docs(d, args, ", "), d.text(")")});
}

// "{" items "}" as a match and an except block lay out their cases: always
// broken when the construct spans several rows, else one group.
DocId case_braces(ConvertContext& cx, TSNode node, const std::vector<StatementItem>& items) {
  Doc& d = cx.doc;
  const DocId joined = join_statements(d, items);
  const std::int32_t step = static_cast<std::int32_t>(cx.indent);
  // Rows decide the form: a construct on rows 3 to 6 always breaks through hard lines, one that
  // starts and ends on row 3 becomes a group that may stay flat. The emptiness test also guards
  // items[0], so empty braces take the group form even over several rows.
  if (start_row(node) != end_row(node) && !items.empty()) {
    return concat_all(d, {d.text("{"), d.nest(step, d.concat(d.source_line(d.hard_line(), items[0].start_row), joined)),
                          d.hard_line(), d.text("}")});
  }
  const DocId first = items.empty() ? d.line() : d.source_line(d.line(), items[0].start_row);
  return d.group(concat_all(d, {d.text("{"), d.nest(step, d.concat(first, joined)), d.line(), d.text("}")}));
}

// Adds a case or clause, or a comment between them: after the item on its
// row, else as an item of its own.
void add_case_item(ConvertContext& cx, std::vector<StatementItem>& items, TSNode c, DocId doc) {
  Doc& d = cx.doc;
  if (is_kind(c, "comment") && !items.empty() && items.back().end_row == start_row(c)) {
    items.back().doc = concat_all(d, {items.back().doc, d.text("  "), doc});
    // Moving the end row on keeps the gap to the next item right, since join_statements measures
    // blank lines from here.
    items.back().end_row = end_row(c);
    return;
  }
  // after_semicolon is false, so join_statements puts a hard line between two cases even when they
  // shared a row. With a case ending on row 5 and the next starting on row 7, the gap of 2 gives a
  // blank line.
  items.push_back({start_row(c), end_row(c), doc, false});
}

// Whether a comment stands before the node's "{".
bool comment_before_brace(const std::vector<TSNode>& kids) {
  for (TSNode c : kids) {
    // Children come in source order, so reaching the brace first proves that no comment precedes
    // it. Callers need this because they gather every comment child as a case item and would move
    // an earlier one inside the braces.
    if (is_token(c, "{")) return false;
    if (is_kind(c, "comment")) return true;
  }
  return false;
}

DocId convert_except_clause(ConvertContext& cx, TSNode node) {
  // The clause is assembled on one line from its parts, so neither its own children nor its
  // pattern may hold a comment; the loop below covers the pattern.
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode c = ts_node_named_child(node, i);
    if (is_kind(c, "except_pattern") && contains_comment(c)) return verbatim(cx, node);
  }
  const TSNode binding = ts_node_child_by_field_name(node, "binding", 7);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<DocId> pieces;
  for (TSNode c : kids) {
    // The binding is found by its field, and the colon is written here; the source's own colon
    // token matches no branch and is not repeated. For example, "e:A|B=>" comes out as "e: A | B
    // => ".
    if (same_node(c, binding)) {
      pieces.push_back(verbatim(cx, c));
      pieces.push_back(d.text(": "));
    } else if (is_kind(c, "except_pattern")) {
      const TSNode only = ts_node_named_child_count(c) == 1 ? ts_node_named_child(c, 0) : TSNode{};
      if (is_kind(only, "pattern_wildcard")) {
        pieces.push_back(d.text("_"));
      } else if (is_kind(only, "except_types")) {
        std::vector<TSNode> types;
        children(cx, only, types);
        for (TSNode t : types) {
          if (is_token(t, "|")) pieces.push_back(d.text(" | "));
          else if (is_kind(t, "identifier")) pieces.push_back(verbatim(cx, t));
        }
      } else {
        pieces.push_back(verbatim(cx, c));
      }
    } else if (is_token(c, "=>")) {
      pieces.push_back(d.text(" => "));
    } else if (is_kind(c, "block")) {
      pieces.push_back(convert_node(cx, c));
    }
  }
  return concat_all(d, pieces);
}

// "except {...}", or the except block's text when a comment stands before
// its brace.
DocId convert_except_block(ConvertContext& cx, TSNode node) {
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  std::vector<TSNode> all;
  children(cx, node, all);
  // The check needs the full child list, since the brace is an unnamed token and does not appear
  // among the named children.
  if (comment_before_brace(all)) return verbatim(cx, node);
  std::vector<StatementItem> items;
  for (TSNode c : kids) {
    if (is_kind(c, "except_clause")) add_case_item(cx, items, c, convert_except_clause(cx, c));
    else if (is_kind(c, "comment")) add_case_item(cx, items, c, comment_text(cx, c));
  }
  return concat_all(cx.doc, {cx.doc.text("except"), cx.doc.text(" "), case_braces(cx, node, items)});
}

DocId convert_try(ConvertContext& cx, TSNode node) {
  const TSNode body = ts_node_child_by_field_name(node, "body", 4);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Pieces p(cx.doc);
  for (TSNode c : kids) {
    if (is_kind(c, "comment")) {
      p.comment(cx, c);
    } else if (is_token(c, "try")) {
      p.add(Sep::None, cx.doc.text("try"), c);
    } else if (same_node(c, body)) {
      p.add(Sep::Space, convert_node(cx, c), c);
    } else if (is_kind(c, "except_block")) {
      // The except block and the finally clause use Clause, so each stays on the row of the
      // closing brace before it when the source had it there.
      p.add(Sep::Clause, convert_except_block(cx, c), c);
    } else if (is_kind(c, "finally_clause")) {
      p.add(Sep::Clause, keyword_clause(cx, c, "finally"), c);
    } else {
      return verbatim(cx, node);
    }
  }
  return p.done();
}

// Each key is the syntax-tree kind that its function formats. A new statement kind needs a row
// here to be offered through statement_converters.
constexpr ConverterEntry kStatementConverters[] = {
    {"if_expr", convert_if},
    {"while_stmt", convert_while},
    {"for_stmt", convert_for},
    {"with_stmt", convert_with},
    {"try_stmt", convert_try},
    {"match_expr", convert_match},
    {"lambda_expr", convert_lambda},
    {"pragma_stmt", convert_pragma},
    {"break_stmt", convert_break},
    {"continue_stmt", convert_continue},
};

// Formats pattern, optional guard, arrow and block on one line; convert_match calls it for each
// match_case. Any comment among the children or inside the pattern makes the case keep its text.
DocId convert_case(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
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
      // The guard is converted when its "if" token is met. Its own node comes later in the walk
      // and matches no branch, so it is not written twice.
      if (!ts_node_is_null(guard)) pieces.push_back(convert_node(cx, guard));
    } else if (!ts_node_is_named(c) && std::strcmp(ts_node_type(c), "=>") == 0) {
      pieces.push_back(d.text(" => "));
      // Blocks count as the body only from here on, so a block standing before the arrow is not
      // taken for it.
      after_arrow = true;
    } else if (after_arrow && is_kind(c, "block")) {
      pieces.push_back(convert_node(cx, c));
    }
  }
  return concat_all(d, pieces);
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ConverterEntry> statement_converters() { return kStatementConverters; }

// Recurses through or-patterns and tuples and unwraps the outer pattern node. Comments are not
// looked for here: convert_case rules them out beforehand, and another caller must do the same.
// Kinds without a branch keep their text.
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
  // A wildcard written as a bare token has no named child and is copied; otherwise the inner
  // expression goes through the dispatcher.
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
    return concat_all(d, {d.text("("), join_docs(d, docs, ", "), d.text(")")});
  }
  if (is_kind(node, "pattern_struct")) {
    DocId name = verbatim(cx, ts_node_child_by_field_name(node, "struct_name", 11));
    const TSNode variant = ts_node_child_by_field_name(node, "variant_name", 12);
    if (!ts_node_is_null(variant)) name = concat_all(d, {name, d.text("."), verbatim(cx, variant)});
    std::vector<DocId> fields;
    // The fields name can occur on several children, and a lookup by field name returns just the
    // first, hence the cursor walk. The cursor is shared through cx, so nothing called inside the
    // loop may move or reset it.
    ts_tree_cursor_reset(&cx.cursor, node);
    if (ts_tree_cursor_goto_first_child(&cx.cursor)) {
      do {
        const char* field = ts_tree_cursor_current_field_name(&cx.cursor);
        if (field && std::strcmp(field, "fields") == 0) {
          fields.push_back(verbatim(cx, ts_tree_cursor_current_node(&cx.cursor)));
        }
      } while (ts_tree_cursor_goto_next_sibling(&cx.cursor));
    }
    return concat_all(d, {name, d.text("{"), join_docs(d, fields, ", "), d.text("}")});
  }
  return verbatim(cx, node);
}

DocId convert_match(ConvertContext& cx, TSNode node) {
  const TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(value)) return verbatim(cx, node);
  std::vector<TSNode> all;
  children(cx, node, all);
  // Comments before the brace would be gathered as case items below and end up inside the braces,
  // so such a match keeps its text.
  if (comment_before_brace(all)) return verbatim(cx, node);
  Doc& d = cx.doc;
  const DocId v = convert_node(cx, value);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  // The cases, and the comments between them placed as in a statement list
  // (after the case on its row, or on a line of their own), so none is lost.
  std::vector<StatementItem> items;
  for (TSNode c : kids) {
    if (is_kind(c, "match_case")) add_case_item(cx, items, c, convert_case(cx, c));
    else if (is_kind(c, "comment")) add_case_item(cx, items, c, comment_text(cx, c));
  }
  return concat_all(d, {d.text("match"), d.text(" "), v, d.text(" "), case_braces(cx, node, items)});
}

}  // namespace brisel::tools::pretty
