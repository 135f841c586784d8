// Syntax tree to document: convert_node dispatches on the node's kind name
// (as the grammar spells it) through one table assembled from the
// converter lists of the node families: the dispatcher's own (leaves,
// wrappers, statement lists, infix operators, slices, bracket lists,
// broadcasts, ND recursion, unpack targets; here), the declarations
// (convert_decl.h), the expressions (convert_expr.h) and the statements
// (convert_stmt.h). A kind that no list names, ERROR included, keeps its
// source text exactly as written, and so does a node whose comments a rule
// could not place, and any node but a statement list that holds a syntax
// error: the rules read children by the grammar's shapes, so a node the
// parser repaired could lose text to them.
//
// A new family adds its file with a `*_converters()` list and one line in
// the family table of convert.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/pretty/doc.h"

namespace brisel::tools::pretty {

// What every conversion of one formatting call shares.
struct ConvertContext {
  ConvertContext(Doc& d, std::string_view src, std::uint32_t step);
  ~ConvertContext();
  ConvertContext(const ConvertContext&) = delete;
  ConvertContext& operator=(const ConvertContext&) = delete;

  Doc& doc;
  std::string_view source;
  std::uint32_t indent;  // the delta of every Nest the converters build
  TSTreeCursor cursor;   // scratch for walking children; never held across a conversion
  std::uint32_t depth = 0;  // conversions in progress, for the stack's sake
};

// Nodes nested deeper than this keep their source text: the conversion
// recurses once per level, and a chain of thousands of operators would
// otherwise exhaust the stack.
inline constexpr std::uint32_t kMaxConvertDepth = 1000;

using Converter = DocId (*)(ConvertContext& cx, TSNode node);

struct ConverterEntry {
  const char* kind;  // the grammar's kind name
  Converter convert;
};

// The document of `node`.
DocId convert_node(ConvertContext& cx, TSNode node);

// The statements of a `source_file` or `block` node, with the comments on
// a statement's last row attached to it and the others as items of their
// own.
std::vector<StatementItem> collect_statements(ConvertContext& cx, TSNode node);

// Where convert_source_file_in_parts hands each part.
class PartSink {
 public:
  virtual void part(DocId doc) = 0;

 protected:
  ~PartSink() = default;
};

// The document of a `source_file` node as convert_node makes it, one
// top-level statement at a time: each statement (with the separator before
// it) goes to `sink` as soon as the next one is known not to be a comment
// on its last row, and the sink may empty the document then. Laid out one
// after another, the parts give convert_node's layout.
void convert_source_file_in_parts(ConvertContext& cx, TSNode node, PartSink& sink);

// The dispatcher's own rules.
std::span<const ConverterEntry> dispatcher_converters();

// ---- helpers the converters share --------------------------------------------

// All children (or the named ones), in order.
void children(ConvertContext& cx, TSNode node, std::vector<TSNode>& out);
void named_children(ConvertContext& cx, TSNode node, std::vector<TSNode>& out);

bool is_kind(TSNode node, std::string_view kind);
std::uint64_t start_row(TSNode node);
std::uint64_t end_row(TSNode node);

// The node's source text: a Text, or a MultilineText when it holds a line
// feed (the verbatim form).
DocId verbatim(ConvertContext& cx, TSNode node);
// A comment's text without its trailing white space.
DocId comment_text(ConvertContext& cx, TSNode node);
// Whether one of the node's own children is a comment.
bool has_comment_child(ConvertContext& cx, TSNode node);
// Whether a comment stands anywhere below the node (or is the node). For
// small constructs only (types, patterns): it walks the whole subtree, and
// answers yes for one nested deeper than kMaxConvertDepth, whose text the
// caller then keeps.
bool contains_comment(TSNode node);
// An anonymous child whose kind is `text` (a keyword or punctuation).
bool is_token(TSNode node, const char* text);
// The documents with one shared Text(sep) between each two; Nil for none.
DocId join_docs(Doc& d, const std::vector<DocId>& docs, std::string_view sep);

}  // namespace brisel::tools::pretty
