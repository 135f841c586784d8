// Helpers of the grammar tests: parse a text with the real tables and
// scanner and look at the result.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"

namespace brisel::grammar_test {

struct ParseResult {
  std::string sexp;  // the tree as the runtime prints it (named nodes, fields)
  std::string spans;  // every node's kind and byte span, anonymous ones too
  bool has_error = true;
  std::vector<unsigned> newline_sizes;  // byte size of every _newline token lexed
};

inline void collect_newline_sizes(void *payload, TSLogType type, const char *message) {
  if (type != TSLogTypeParse) return;
  static const char prefix[] = "lexed_lookahead sym:_newline, size:";
  if (std::strncmp(message, prefix, sizeof prefix - 1) != 0) return;
  auto *sizes = static_cast<std::vector<unsigned> *>(payload);
  sizes->push_back(static_cast<unsigned>(std::strtoul(message + sizeof prefix - 1, nullptr, 10)));
}

inline void append_spans(TSNode node, std::string &out) {
  out += ts_node_type(node);
  out += ' ' + std::to_string(ts_node_start_byte(node)) + '-' + std::to_string(ts_node_end_byte(node)) + '(';
  const uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) append_spans(ts_node_child(node, i), out);
  out += ')';
}

// Parses with the reference tables, or with `language` (the fast tables).
inline ParseResult parse(const std::string &source, bool log_newlines = false,
                         const TSLanguage *language = tree_sitter_brisel()) {
  ParseResult r;
  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, language)) {
    ts_parser_delete(parser);
    r.sexp = "<language refused>";
    return r;
  }
  if (log_newlines) ts_parser_set_logger(parser, TSLogger{&r.newline_sizes, collect_newline_sizes});
  TSTree *tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  if (!tree) {
    ts_parser_delete(parser);
    r.sexp = "<no tree>";
    return r;
  }
  TSNode root = ts_tree_root_node(tree);
  char *s = ts_node_string(root);
  r.sexp = s;
  std::free(s);
  append_spans(root, r.spans);
  r.has_error = ts_node_has_error(root);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return r;
}

// A source text and the tree it must give. A tree that does not start with
// source_file is the one statement of the file: "(source_file (statement "
// and "))" are put around it.
struct TreeCase {
  const char *source;
  const char *tree;
};

inline std::string expected_tree(const char *tree) {
  std::string t(tree);
  if (t.rfind("(source_file", 0) == 0) return t;
  return "(source_file (statement " + t + "))";
}

template <size_t N>
void expect_trees(const TreeCase (&cases)[N]) {
  for (const TreeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "source: " << testing::PrintToString(std::string(c.source)));
    ParseResult r = parse(c.source);
    EXPECT_FALSE(r.has_error) << r.sexp;
    EXPECT_EQ(r.sexp, expected_tree(c.tree));
    // The fast tables give the same tree, fields and spans included.
    ParseResult fast = parse(c.source, false, tree_sitter_brisel_fast());
    EXPECT_FALSE(fast.has_error) << fast.sexp;
    EXPECT_EQ(fast.sexp, r.sexp);
    EXPECT_EQ(fast.spans, r.spans);
  }
}

}  // namespace brisel::grammar_test
