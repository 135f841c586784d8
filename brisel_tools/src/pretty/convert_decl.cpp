/*
 * Turns the syntax nodes of struct and trait declarations into layout documents built in cx.doc.
 * convert_declaration writes the head on one line, then takes the body from collect_members, which
 * sends fields and methods to their own converters and merges whatever shared a row. Types go
 * another way: type_to_string rebuilds them as a plain string and annotation makes one text of it,
 * so a rebuilt type has no place to break. The converters look for comments before they rebuild
 * anything, because the rebuilt form has no slot for them, and fall back to verbatim.
 */
#include "brisel_tools/src/pretty/convert_decl.h"

#include <cstring>

namespace brisel::tools::pretty {

namespace {

// Text(open) the identifiers joined by ", " Text(")"); the list's text when
// a comment stands among them.
DocId identifier_list(ConvertContext& cx, TSNode node, std::string_view open) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  std::vector<DocId> names;
  for (TSNode c : kids) {
    if (is_kind(c, "identifier")) names.push_back(verbatim(cx, c));
  }
  // The opening parenthesis has to be part of `open`, since only the closing one is added here:
  // "implements(" with A and B gives "implements(A, B)".
  return concat_all(cx.doc, {cx.doc.text(open), join_docs(cx.doc, names, ", "), cx.doc.text(")")});
}

// Rebuilds the field from its named parts, so the source's spacing is lost on purpose: `x:int=3;`
// becomes `x: int = 3;`. A missing type or default simply adds no piece.
DocId convert_field(ConvertContext& cx, TSNode node) {
  const TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (ts_node_is_null(name) || has_comment_child(cx, node)) return verbatim(cx, node);
  Doc& d = cx.doc;
  std::vector<DocId> pieces{verbatim(cx, name)};
  const TSNode type = ts_node_child_by_field_name(node, "type", 4);
  if (!ts_node_is_null(type)) pieces.push_back(annotation(cx, type));
  const TSNode value = ts_node_child_by_field_name(node, "default", 7);
  if (!ts_node_is_null(value)) {
    pieces.push_back(d.text(" = "));
    pieces.push_back(convert_node(cx, value));
  }
  const std::uint32_t n = ts_node_child_count(node);
  // The semicolon is written only when it was the field's last token; none is added. The test on n
  // comes first because n - 1 would wrap around for an unsigned zero.
  if (n > 0 && is_token(ts_node_child(node, n - 1), ";")) pieces.push_back(d.text(";"));
  return concat_all(d, pieces);
}

// Walks the children in source order, tokens included, and emits a piece for each kind it knows. A
// child that matches no branch leaves no trace in the output, so a new part of the method syntax
// needs a branch here.
DocId convert_method(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<DocId> pieces;
  for (TSNode c : kids) {
    if (is_kind(c, "decorator")) {
      pieces.push_back(verbatim(cx, c));
      // A decorator ends its line even if the source had the rest of the method on the same row.
      pieces.push_back(d.hard_line());
    } else if (is_token(c, "op")) {
      pieces.push_back(d.text("op "));
    } else if (is_kind(c, "operator_symbol") || is_kind(c, "identifier")) {
      pieces.push_back(verbatim(cx, c));
    } else if (is_token(c, "(")) {
      pieces.push_back(d.text("("));
    } else if (is_kind(c, "lambda_params")) {
      pieces.push_back(convert_params(cx, c));
    } else if (is_token(c, ")")) {
      pieces.push_back(d.text(")"));
    } else if (is_kind(c, "type_expr")) {
      // annotation writes the ": " itself, which is why no branch here emits a colon.
      pieces.push_back(annotation(cx, c));
    } else if (is_token(c, "=>")) {
      pieces.push_back(d.text(" => "));
    } else if (is_kind(c, "block")) {
      // The block gets no space of its own and relies on the one that ends " => ".
      pieces.push_back(convert_node(cx, c));
    }
  }
  return concat_all(d, pieces);
}

// Struct and trait share all of this and differ only in `keyword`. The head is the name followed
// by its clauses in source order; the body's form depends on the rows the declaration took in the
// source.
DocId convert_declaration(ConvertContext& cx, TSNode node, std::string_view keyword) {
  const TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (ts_node_is_null(name)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  children(cx, node, kids);
  // A comment in the head has no place on the head's line.
  for (TSNode c : kids) {
    // Comments after the brace belong to the body, where collect_members can place them, so the
    // search ends here.
    if (is_token(c, "{")) break;
    if (is_kind(c, "comment")) return verbatim(cx, node);
  }
  Doc& d = cx.doc;
  std::vector<DocId> pieces{d.text(keyword), d.text(" "), verbatim(cx, name)};
  for (TSNode c : kids) {
    if (is_kind(c, "struct_implements")) {
      pieces.push_back(d.text(" "));
      pieces.push_back(identifier_list(cx, c, "implements("));
    } else if (is_kind(c, "struct_extends") || is_kind(c, "trait_extends")) {
      pieces.push_back(d.text(" "));
      pieces.push_back(convert_extends(cx, c));
    }
  }
  const std::vector<StatementItem> entries = collect_members(cx, node, name);
  pieces.push_back(d.text(" "));
  if (entries.empty()) {
    pieces.push_back(d.text("{}"));
  } else {
    const DocId body = join_statements(d, entries);
    const std::int32_t step = static_cast<std::int32_t>(cx.indent);
    // The rows of the whole node count, head included: a declaration with its head on row 1 and
    // its braces on row 2 takes the broken form even if the body itself had one row.
    if (start_row(node) == end_row(node)) {
      pieces.push_back(block(d, body, step));
    } else {
      // The first hard_line is inside the nest, so the members are indented; the last is outside,
      // so the closing brace returns to the declaration's own column.
      pieces.push_back(
          concat_all(d, {d.text("{"), d.nest(step, d.concat(d.hard_line(), body)), d.hard_line(), d.text("}")}));
    }
  }
  return concat_all(d, pieces);
}

constexpr ConverterEntry kDeclarationConverters[] = {
    {"struct_stmt", convert_struct},
    {"trait_stmt", convert_trait},
};

void append_type_strings(TSNode node, std::string_view source, std::string_view sep, std::string& out) {
  const std::uint32_t n = ts_node_named_child_count(node);
  bool first = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode c = ts_node_named_child(node, i);
    if (is_kind(c, "comment")) continue;
    // A flag is used instead of i > 0 because comments are skipped: with a comment at index 0, the
    // first type would otherwise get a separator before it.
    if (!first) out.append(sep);
    first = false;
    out.append(type_to_string(c, source));
  }
}

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const ConverterEntry> declaration_converters() { return kDeclarationConverters; }

DocId convert_struct(ConvertContext& cx, TSNode node) { return convert_declaration(cx, node, "struct"); }
DocId convert_trait(ConvertContext& cx, TSNode node) { return convert_declaration(cx, node, "trait"); }

DocId convert_extends(ConvertContext& cx, TSNode node) { return identifier_list(cx, node, "extends("); }

std::vector<StatementItem> collect_members(ConvertContext& cx, TSNode node, TSNode name) {
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<StatementItem> entries;
  for (TSNode c : kids) {
    // Compared as a node, not by its text, so a member that happens to have the same name as the
    // declaration is kept.
    if (ts_node_eq(c, name)) continue;
    DocId doc;
    std::string_view joint;
    if (is_kind(c, "comment")) {
      doc = comment_text(cx, c);
      joint = "  ";
    } else if (is_kind(c, "struct_field")) {
      doc = convert_field(cx, c);
      joint = " ";
    } else if (is_kind(c, "struct_method")) {
      doc = convert_method(cx, c);
      joint = " ";
    } else {
      // The head's clauses are named children too and end up here; convert_declaration has already
      // written them.
      continue;
    }
    // The row where the last entry ends is what counts. A method on rows 4 to 6 with a comment on
    // row 6 gives one entry for rows 4 to 6, and a field on row 7 starts the next.
    if (!entries.empty() && entries.back().end_row == start_row(c)) {
      StatementItem& last = entries.back();
      last.doc = concat_all(d, {last.doc, d.text(joint), doc});
      last.end_row = end_row(c);
    } else {
      entries.push_back({start_row(c), end_row(c), doc, false});
    }
  }
  return entries;
}

DocId convert_params(ConvertContext& cx, TSNode node) {
  if (has_comment_child(cx, node)) return verbatim(cx, node);
  std::vector<TSNode> kids;
  named_children(cx, node, kids);
  Doc& d = cx.doc;
  std::vector<DocId> params;
  for (TSNode c : kids) {
    const TSNode name = ts_node_child_by_field_name(c, "name", 4);
    if (is_kind(c, "variadic_param")) {
      params.push_back(has_comment_child(cx, c) || ts_node_is_null(name) ? verbatim(cx, c)
                                                                      : d.concat(d.text("*"), verbatim(cx, name)));
    } else if (is_kind(c, "lambda_param")) {
      // A comment inside one parameter costs only that parameter its rebuilt form; its neighbours
      // are still converted.
      if (has_comment_child(cx, c) || ts_node_is_null(name)) {
        params.push_back(verbatim(cx, c));
        continue;
      }
      std::vector<DocId> pieces{verbatim(cx, name)};
      const TSNode type = ts_node_child_by_field_name(c, "type", 4);
      if (!ts_node_is_null(type)) pieces.push_back(annotation(cx, type));
      const TSNode value = ts_node_child_by_field_name(c, "default", 7);
      if (!ts_node_is_null(value)) {
        // Without a type the equals sign is tight, with one it is spaced: `b = 2` becomes `b=2`,
        // but `c:int=3` becomes `c: int = 3`.
        pieces.push_back(d.text(ts_node_is_null(type) ? "=" : " = "));
        pieces.push_back(convert_node(cx, value));
      }
      params.push_back(concat_all(d, pieces));
    }
  }
  return join_docs(d, params, ", ");
}

// Recurses by node kind, each level adding its own punctuation. For `list[int]|None` the type_expr
// joins two atoms with " | ", the first atom puts its name and type_args side by side, and
// type_args adds the brackets. Kinds without a rule give their source text.
std::string type_to_string(TSNode node, std::string_view source) {
  std::string out;
  if (is_kind(node, "type_expr")) {
    append_type_strings(node, source, " | ", out);
  } else if (is_kind(node, "type_atom")) {
    const std::uint32_t n = ts_node_named_child_count(node);
    for (std::uint32_t i = 0; i < n; ++i) {
      const TSNode c = ts_node_named_child(node, i);
      if (is_kind(c, "comment")) continue;
      out.append(is_kind(c, "identifier") ? node_text(c, source) : type_to_string(c, source));
    }
  } else if (is_kind(node, "type_args")) {
    out.push_back('[');
    append_type_strings(node, source, ", ", out);
    out.push_back(']');
  } else if (is_kind(node, "function_type")) {
    std::vector<TSNode> parts;
    const std::uint32_t n = ts_node_named_child_count(node);
    for (std::uint32_t i = 0; i < n; ++i) {
      const TSNode c = ts_node_named_child(node, i);
      if (!is_kind(c, "comment")) parts.push_back(c);
    }
    // The code below takes the last part as the result type, and back() needs at least one.
    if (parts.empty()) return std::string(node_text(node, source));
    out.push_back('(');
    // Stops before the last part. Parts int, str and bool give "(int, str) -> bool"; bool alone
    // gives "() -> bool".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i) out.append(", ");
      out.append(type_to_string(parts[i], source));
    }
    out.append(") -> ");
    out.append(type_to_string(parts.back(), source));
  } else {
    out.append(node_text(node, source));
  }
  return out;
}

DocId annotation(ConvertContext& cx, TSNode type) {
  // This has to be asked before type_to_string runs, since that skips comments at every level it
  // rebuilds and they would vanish from the output.
  if (contains_comment(type)) return cx.doc.concat(cx.doc.text(": "), verbatim(cx, type));
  return cx.doc.text(": " + type_to_string(type, cx.source));
}

}  // namespace brisel::tools::pretty
