// brisel_parse FILE|-: parses a Brisel source file (or standard input) with
// the language grammar and prints its syntax tree as an s-expression.
// Exit status: 0 for a tree without errors, 1 when the tree holds ERROR or
// MISSING nodes, 2 when the input cannot be read or parsed at all.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"

namespace brisel::grammar_tool {

struct ReadResult {
  bool ok = false;
  std::string text;
  std::string error;
};

ReadResult read_input(const char *path) {
  ReadResult r;
  if (std::strcmp(path, "-") == 0) {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    r.ok = !std::cin.bad();
    r.text = ss.str();
    if (!r.ok) r.error = "cannot read standard input";
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = std::string("cannot open ") + path;
    return r;
  }
  r.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  r.ok = !in.bad();
  if (!r.ok) r.error = std::string("cannot read ") + path;
  return r;
}

int run(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brisel_parse FILE|-\n");
    return 2;
  }
  ReadResult input = read_input(argv[1]);
  if (!input.ok) {
    std::fprintf(stderr, "brisel_parse: %s\n", input.error.c_str());
    return 2;
  }
  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, tree_sitter_brisel())) {
    std::fprintf(stderr, "brisel_parse: the runtime refuses the language record\n");
    ts_parser_delete(parser);
    return 2;
  }
  TSTree *tree = ts_parser_parse_string(parser, nullptr, input.text.data(),
                                        static_cast<uint32_t>(input.text.size()));
  if (!tree) {
    std::fprintf(stderr, "brisel_parse: no syntax tree\n");
    ts_parser_delete(parser);
    return 2;
  }
  TSNode root = ts_tree_root_node(tree);
  char *sexp = ts_node_string(root);
  std::printf("%s\n", sexp);
  std::free(sexp);
  bool has_error = ts_node_has_error(root);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return has_error ? 1 : 0;
}

}  // namespace brisel::grammar_tool

int main(int argc, char **argv) { return brisel::grammar_tool::run(argc, argv); }
