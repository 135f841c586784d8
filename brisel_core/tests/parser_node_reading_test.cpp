// The direct reading of syntax nodes (parser/node_layout.h) against the
// parsing runtime's public functions, node by node, on whole trees of both
// tables: the corpus programs and a fixture of what changes a node's
// record (leaves too long to live in their slot, comments, line breaks in
// the padding, multi-byte text, hidden repetitions, an error tree).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "brisel_core/src/parser/utils.h"
#include "grammar/include/brisel_grammar.h"

namespace brisel::parser {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool same(const TSNode& a, const TSNode& b) {
  return std::memcmp(a.context, b.context, sizeof a.context) == 0 && a.id == b.id && a.tree == b.tree;
}

// Compares every node's listings and kind with the public functions';
// `compared` counts the nodes.
void compare_tree(const std::string& text, const TSLanguage* lang, std::size_t& compared) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, lang);
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  std::vector<TSNode> pending{ts_tree_root_node(tree)};
  compared = 0;
  while (!pending.empty()) {
    const TSNode n = pending.back();
    pending.pop_back();
    ++compared;
    const NodeList all = all_children(n);
    ASSERT_EQ(all.size(), ts_node_child_count(n)) << ts_node_type(n);
    for (std::uint32_t i = 0; i < all.size(); ++i) {
      ASSERT_TRUE(same(all[i], ts_node_child(n, i))) << ts_node_type(n) << " child " << i;
    }
    std::vector<TSNode> named;
    for (std::uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
      const TSNode c = ts_node_named_child(n, i);
      if (std::string_view(ts_node_type(c)) != "comment") named.push_back(c);
    }
    const NodeList listed = named_children(n);
    ASSERT_EQ(listed.size(), named.size()) << ts_node_type(n);
    for (std::size_t i = 0; i < named.size(); ++i) {
      ASSERT_TRUE(same(listed[i], named[i])) << ts_node_type(n) << " named child " << i;
    }
    EXPECT_EQ(node_start(n), ts_node_start_byte(n));
    EXPECT_EQ(node_end(n), ts_node_end_byte(n)) << ts_node_type(n);
    // The kind by the raw symbol is the kind by the public one.
    const bool is_comment = std::string_view(ts_node_type(n)) == "comment" && ts_node_is_named(n);
    EXPECT_EQ(node_kind(n) == NodeKind::k_comment, is_comment) << ts_node_type(n);
    EXPECT_EQ(node_kind(n) == NodeKind::k_identifier,
              ts_node_is_named(n) && std::string_view(ts_node_type(n)) == "identifier");
    for (const TSNode& c : all) pending.push_back(c);
  }
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

const std::string kFixture = [] {
  std::string s = "# a comment first\nx = 1  # and one after\n";
  s += "long_text = \"" + std::string(300, 'a') + "\"\n";             // a leaf of its own record
  s += "name_" + std::string(280, 'b') + " = [1,\n\n   2, # inside\n 3]\n";
  s += "word = \"h\xc3\xa9llo \xe2\x82\xac\"\n";                      // multi-byte text
  for (int i = 0; i < 300; ++i) s += "v" + std::to_string(i) + " = v + " + std::to_string(i) + "\n";
  s += "f = (a, b = 2) => {\n  match a { 1 => b, _ => { a * b } }\n}\n";
  return s;
}();

TEST(NodeReading, DirectListingsAreThePublicOnes) {
  const char* root = std::getenv("BRISEL_SOURCE_DIR");
  const fs::path corpus = fs::path(root ? root : ".") / "brisel_core" / "tests" / "parser_corpus";
  std::vector<std::string> texts{kFixture, "x = (1 +\n", "}{ ) 1 2 ="};  // two with errors
  for (const char* name : {"algorithms", "pipeline", "shapes"}) {
    texts.push_back(read_file(corpus / (std::string(name) + ".brs")));
    ASSERT_FALSE(texts.back().empty()) << name;
  }
  for (const TSLanguage* lang : {tree_sitter_brisel_fast(), tree_sitter_brisel()}) {
    for (const std::string& text : texts) {
      std::size_t compared = 0;
      compare_tree(text, lang, compared);
      EXPECT_GT(compared, 1u);
    }
  }
#if BRISEL_DIRECT_NODES
  EXPECT_TRUE(direct_node_reading());
#endif
}

}  // namespace
}  // namespace brisel::parser
