// Suppression comments: the directive syntax and the table of a real tree.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/linter/noqa.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools {
namespace {

using Codes = std::optional<std::vector<std::string>>;
// An empty inner optional is a directive that names no code and so covers them all. In the outer
// optional of the case table it still counts as a value, whereas a literal std::nullopt there
// means the comment is no directive.
const Codes kEvery = std::nullopt;

// Items are split at commas: words after a code are dropped, as in "W101 keep the spaces, E200",
// and an item that does not start with a code is skipped. When no code is left, as with "-W101"
// alone, the directive covers every code.
TEST(Noqa, DirectiveSyntax) {
  const struct {
    const char* comment;
    std::optional<Codes> result;  // nothing: no directive
  } cases[] = {
      {"# noqa", kEvery},
      {"#noqa", kEvery},
      {"# noqa: W101", Codes{{"W101"}}},
      {"# noqa:W101,E200", Codes{{"W101", "E200"}}},
      {"# noqa : W101", Codes{{"W101"}}},
      {"# noqa: W101 keep the spaces, E200", Codes{{"W101", "E200"}}},
      {"# noqa:", kEvery},
      {"# noqa: ,", kEvery},
      {"# noqa: -W101", kEvery},
      {"# noqa: -W101, W300", Codes{{"W300"}}},
      {"# noqa because the table is aligned", kEvery},
      {"# noqa: w101", Codes{{"w101"}}},
      {"#\u3000noqa:\u3000W101", Codes{{"W101"}}},  // Unicode white space
      {"# NOQA", std::nullopt},
      {"# noqa_ok", std::nullopt},
      {"# noqas", std::nullopt},
      {"# noqa2", std::nullopt},
      {"# noqa\u00e9", std::nullopt},  // a letter of another script continues the word
      {"# noqa\u0663", std::nullopt},  // so does a digit
      {"# see noqa", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_noqa_comment(c.comment), c.result) << c.comment;
}

TEST(Noqa, TableOfATree) {
  tools_test::ParsedTree t(
      "x = 1 # noqa: W101, W101\n"
      "# noqa\n"
      "y = [1,\n"
      "  2] # NOQA\n"
      "z = 3 #noqa:E200\n");
  const NoqaMap map = scan_noqa_comments(t.root(), t.source());
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(1), Codes({"W101", "W101"}));
  EXPECT_EQ(map.at(2), kEvery);
  EXPECT_EQ(map.at(5), Codes({"E200"}));

  EXPECT_TRUE(is_suppressed(map, 1, "W101"));
  EXPECT_FALSE(is_suppressed(map, 1, "E200"));
  EXPECT_TRUE(is_suppressed(map, 2, "E200"));
  EXPECT_FALSE(is_suppressed(map, 3, "W101"));  // a comment on its own line covers only that line
  EXPECT_FALSE(is_suppressed(map, 5, "e200"));

  const auto sets = collect_noqa_directives(t.source());
  EXPECT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets.at(1), std::set<std::string>{"W101"});
  EXPECT_TRUE(sets.at(2).empty());
  EXPECT_TRUE(is_suppressed(sets, 2, "W300"));
  EXPECT_TRUE(is_suppressed(sets, 5, "E200"));
  EXPECT_FALSE(is_suppressed(sets, 5, "W101"));
  EXPECT_FALSE(is_suppressed(sets, 4, "W101"));
}

TEST(Noqa, TextWithSyntaxErrorsIsStillScanned) {
  const auto sets = collect_noqa_directives("x = (\ny = 1 # noqa: W300\n");
  ASSERT_EQ(sets.count(2), 1u);
  EXPECT_EQ(sets.at(2), std::set<std::string>{"W300"});
}

}  // namespace
}  // namespace brisel::tools
