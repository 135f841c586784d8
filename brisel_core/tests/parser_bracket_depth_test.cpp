// The bracket depth of a source text, read before parsing: brackets of code
// and of f-string interpolations count, literals, comments and format
// suffixes do not.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/parser/bracket_depth.h"

namespace brisel::parser {
namespace {

TEST(BracketDepth, CountsCodeBracketsOnly) {
  const struct {
    std::string source;
    std::uint32_t depth;
  } cases[] = {
      {"x = 1", 0},
      {"f(a[1], {2: (3)})", 3},
      {"'(((' + \"[[\"", 0},
      {"'''a ' (( '' ]]''' + (1)", 1},
      {"\"\"\"\"(\"\"\" + \"\"", 0},        // a quote inside a long string
      {"'\\'((' + [1]", 1},                  // an escaped quote does not end the string
      {"b'((' + B\"[[\"", 0},
      {"# (((\nx = (1)", 1},
      {"f\"(( {(1)} {x:>((} ))\"", 2},      // text and format suffix are not code
      {"f'{f\"{[1]}\"}'", 3},               // an f-string inside an interpolation
      {"F'''{ {1: 2} }'''", 2},
      {"xf'{(('", 0},                       // a name ending in f is no prefix
      {"x = '(((", 0},                      // an unclosed string runs to the end
      {")))(", 1},
      {"(((" + std::string(3, ')') + "[[[", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(bracket_depth(c.source, 100), c.depth) << c.source;
}

TEST(BracketDepth, StopsPastTheLimit) {
  const std::string deep = std::string(200000, '(') + "1" + std::string(200000, ')');
  EXPECT_EQ(bracket_depth(deep, kMaxBracketDepth), kMaxBracketDepth + 1);
  EXPECT_EQ(bracket_depth(deep, 300000), 200000u);
  EXPECT_EQ(bracket_depth_message(kMaxBracketDepth), "brackets nested too deeply (more than 50000 levels)");
}

}  // namespace
}  // namespace brisel::parser
