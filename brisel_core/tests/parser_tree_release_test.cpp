// A file converted while its tree is taken apart gives the IR of the whole
// tree's conversion (statements under the grammar's repetitions, comments,
// ";", nested functions, a failing conversion), and the rest of the tree
// is dropped as usual.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/ir/json.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_core/src/parser/tree_memory.h"
#include "brisel_core/src/parser/tree_release.h"
#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {
namespace {

TSTree* parse(TSParser* parser, const std::string& text) {
  return ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string outcome(const IrResult& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  ir::serialize_ir_json(*r, out);
  return out;
}

TEST(TreeRelease, TakenApartGivesTheWholeTreesIr) {
  std::string many;
  for (int i = 0; i < 400; ++i) {
    many += "f" + std::to_string(i) + " = (xs) => { for x in xs { if x > " + std::to_string(i) +
            " { print(x) } } }  # f\n";
    if (i % 7 == 0) many += "# between\n\nstruct P" + std::to_string(i) + " { x: int }\n";
  }
  const std::string texts[] = {
      "",
      "# only a comment\n",
      "x = 1\n",
      "a = 1; b = [a, 2]  # two\n\n\nc = (y) => { z = y; z * 2 }\nprint(c(b[0]))\n",
      many,
      // Nested past the conversion's stack: the file's error, the
      // statements after it released all the same.
      "x = 1\ny = " + std::string(20000, '(') + "1" + std::string(20000, ')') + "\nz = 2\n",
  };
  if (!install_tree_allocator()) GTEST_SKIP() << "the sanitizer build keeps the C library's allocator";
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_brisel_fast()));
  for (const std::string& text : texts) {
    TSTree* whole = parse(parser, text);
    const std::string expected = outcome(transform_node(ts_tree_root_node(whole), text));
    ts_tree_delete(whole);
    TSTree* tree = parse(parser, text);
    const std::string got = outcome(transform_taking_apart(ts_tree_root_node(tree), text));
    ts_tree_delete(tree);
    EXPECT_EQ(got, expected) << text.substr(0, 200);
    if (text.size() > 40000) {
      EXPECT_EQ(got, "error: expression nested too deeply");
    }
  }
  EXPECT_TRUE(direct_node_reading());
  ts_parser_delete(parser);
  uninstall_tree_allocator();
}

}  // namespace
}  // namespace brisel::parser
