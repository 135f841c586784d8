// The formatter's document: a small algebra of layout nodes (text, line
// breaks that go flat or broken, nesting, groups, alternatives, fills) in
// one append-only arena addressed by 32-bit ids. A node only refers to ids
// built before it, so the arena is an acyclic graph with children below
// their parents. One Doc lives for one formatting call (emptied after each
// top-level statement of a file, whose parts are printed one by one).
//
//   Doc d;
//   DocId body = d.concat(d.text("x"), d.text(" = 1"));
//   DocId root = block(d, body, 4);     // "{ x = 1 }" or broken over lines
//
// The layout (layout.h) prints a document; the converters (convert*.h)
// build one from a syntax tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace brisel::tools::pretty {

using DocId = std::uint32_t;

// The tag values are fixed.
enum class DocKind : std::uint32_t {
  Nil = 0,
  Text = 1,
  Line = 2,
  SoftLine = 3,
  HardLine = 4,
  Nest = 5,
  Group = 6,
  Concat = 7,
  IfBreak = 8,
  MultilineText = 9,
  SourceLine = 10,
  Fill = 11,
};

// One node: its kind and two ids or numbers and one third field, read
// through the accessors of Doc; 16 bytes (a document has about a node per
// byte of the text it formats).
//   Text, MultilineText: a = byte length, wide = offset in the text pool
//   Nest: a = child, b = delta (two's complement)
//   Group, SourceLine: a = child; SourceLine: wide = source row
//   Concat: a = first, b = second;  IfBreak: a = flat, b = broken
//   Fill: a = part count (1 or 3), wide = offset in the part pool
// The pools' offsets fit 32 bits as the parsed text's do; one past that is
// an internal fault (Doc::offset).
struct DocNode {
  DocKind kind = DocKind::Nil;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t wide = 0;
};
static_assert(sizeof(DocNode) == 16);

class Doc {
 public:
  // Primitive appenders, one node each.
  DocId nil() { return push({DocKind::Nil}); }
  DocId text(std::string_view s) { return push_text(DocKind::Text, s); }
  DocId line() { return push({DocKind::Line}); }
  DocId soft_line() { return push({DocKind::SoftLine}); }
  DocId hard_line() { return push({DocKind::HardLine}); }
  DocId nest(std::int32_t delta, DocId child) {
    return push({DocKind::Nest, child, static_cast<std::uint32_t>(delta)});
  }
  DocId group(DocId child) { return push({DocKind::Group, child}); }
  DocId concat(DocId first, DocId second) { return push({DocKind::Concat, first, second}); }
  DocId if_break(DocId flat, DocId broken) { return push({DocKind::IfBreak, flat, broken}); }
  DocId multiline_text(std::string_view s) { return push_text(DocKind::MultilineText, s); }
  DocId source_line(DocId child, std::uint64_t row) {
    return push({DocKind::SourceLine, child, 0, offset(row)});
  }
  // A Fill node over 1 or 3 parts as given; `fill` below splits longer lists.
  DocId fill_node(const DocId* parts, std::uint32_t count);

  // Reading. An id outside the arena is an internal fault: it is recorded
  // for the Python boundary (the panic) and reads as Nil.
  std::size_t size() const { return nodes_.size(); }
  const DocNode& node(DocId id) const;
  DocKind kind(DocId id) const { return node(id).kind; }
  std::string_view text_of(const DocNode& n) const { return std::string_view(pool_).substr(n.wide, n.a); }
  const DocId* fill_parts(const DocNode& n) const { return parts_.data() + n.wide; }
  static std::int32_t nest_delta(const DocNode& n) { return static_cast<std::int32_t>(n.b); }

  void reserve(std::size_t nodes, std::size_t text_bytes) {
    nodes_.reserve(nodes);
    pool_.reserve(text_bytes);
  }
  // Drops every node (their ids mean nothing after it) and keeps the
  // memory for the next ones.
  void clear() {
    nodes_.clear();
    pool_.clear();
    parts_.clear();
  }

 private:
  DocId push(DocNode n) {
    nodes_.push_back(n);
    return static_cast<DocId>(nodes_.size() - 1);
  }
  DocId push_text(DocKind kind, std::string_view s);
  // `n` as a node's third field; past 32 bits an internal fault, recorded
  // for the Python boundary (the panic), and 0.
  static std::uint32_t offset(std::uint64_t n);

  std::vector<DocNode> nodes_;
  std::string pool_;            // the bytes of every Text and MultilineText
  std::vector<DocId> parts_;    // the part lists of every Fill
};

// One statement of a statement list, for join_statements.
struct StatementItem {
  std::uint64_t start_row = 0;
  std::uint64_t end_row = 0;  // moved on when a trailing comment joins it
  DocId doc = 0;
  bool after_semicolon = false;  // an explicit ";" separated it from the one before
};

// ---- composite builders ------------------------------------------------------

// Nil for none, the item itself for one, else the left-nested chain.
DocId concat_all(Doc& d, const std::vector<DocId>& items);
DocId concat_all(Doc& d, std::initializer_list<DocId> items);
// Contents and separators in alternation (c, s, c, ..., c): fewer than four
// parts give one Fill of them; longer lists give Fill(p0, p1, fill(rest)).
DocId fill(Doc& d, const std::vector<DocId>& parts);
DocId space(Doc& d);
// Group("{" Nest(indent, Line body) Line "}").
DocId block(Doc& d, DocId body, std::int32_t indent);
// The items with IfBreak(flat_sep, "," break_tail) between each two, in one
// Fill. `items` must not be empty.
DocId comma_fill(Doc& d, const std::vector<DocId>& items, DocId flat_sep, DocId break_tail);
// open inner close.
DocId wrap(Doc& d, std::string_view open, DocId inner, char close);
// The statements of one list: "; " between two that shared a row after a
// ";", one blank line where the source had blank lines, else a line break;
// each statement's first output line is mapped to its start row.
DocId join_statements(Doc& d, const std::vector<StatementItem>& items);

// The source slice of a syntax-tree node. A range outside the source is an
// internal fault (recorded for the Python boundary; reads as empty).
std::string_view node_text(TSNode node, std::string_view source);

}  // namespace brisel::tools::pretty
