// The inline hint: call parameters, keyword shapes, names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brisel_repl/src/hints/hints.h"
#include "brisel_repl/src/input/input_buffer.h"

namespace brisel::repl {
namespace {

TEST(Hints, Table) {
  const std::vector<std::string> globals = {"counter", "rangefinder"};
  struct Case {
    const char* line;
    const char* hint;  // nullptr: none
  } cases[] = {
      {"ran", "ge(start, stop, step)"},
      {"range(1, ", "stop, step)"},
      {"range(1, 2, 3, ", ")"},
      {"x = range(f(a, b), [1, 2], ", "step)"},  // nested commas do not count
      {"print(len(", "obj)"},
      {"print(len(x), ", ")"},                   // inside print: one comma past its one parameter
      {"foo(", nullptr},
      {"foo(ra", "nge(start, stop, step)"},      // an unknown call falls through to the name
      {"if", nullptr},
      {"x = whi", "le condition { body }"},
      {"el", "if condition { body }"},
      {"a; ret", "urn value"},
      {"{ pr", "agma(\"name\", value)"},
      {"print wh", nullptr},
      {"pri", "nt(values...)"},
      {"print", nullptr},                        // a finished name matches nothing
      {"cou", "nter"},
      {"range", "finder"},                       // a global extends a builtin's name
      {"c", nullptr},                            // one letter is too short
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    auto hint = compute_hint(line, line.size(), false, globals);
    if (c.hint) EXPECT_EQ(hint, std::optional<std::string>(c.hint));
    else EXPECT_EQ(hint, std::nullopt);
  }
  EXPECT_FALSE(compute_hint("ran", 2, false, globals));  // cursor inside the line
  EXPECT_FALSE(compute_hint("ran", 3, true, globals));   // menu open
}

TEST(Hints, AcceptAppendsAtTheEnd) {
  InputBuffer b;
  for (char32_t c : std::u32string_view(U"pri")) b.insert_char(c);
  b.move_home();
  accept_hint(b, compute_hint("pri", 3, false, {}));
  EXPECT_EQ(b.input_text(), "print(values...)");
  EXPECT_EQ(b.cursor_col, 16u);
  accept_hint(b, std::nullopt);
  EXPECT_EQ(b.input_text(), "print(values...)");
}

}  // namespace
}  // namespace brisel::repl
