#include <gtest/gtest.h>

#include "brisel_repl/src/term/width.h"

namespace brisel::repl::term {
namespace {

TEST(DisplayWidth, Table) {
  struct Case {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe4\xb8\xad", 2},                    // a CJK character
      {"e\xcc\x81", 1},                       // e and a combining acute accent
      {"\xe4\xb8\xad\xe6\x96\x87" "a", 5},
      {"\xf0\x9f\x91\x8d", 2},                // an emoji
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},  // an emoji with a skin tone
      {"\xe2\x96\xb8 ", 2},                   // the prompt
      {"a\x01" "b", 2},                       // a control character shows nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

TEST(DisplayWidth, GraphemesHoldTheirMarks) {
  std::string_view s = "e\xcc\x81x";
  EXPECT_EQ(grapheme_length(s, 0), 3u);
  EXPECT_EQ(grapheme_length(s, 3), 1u);
  EXPECT_EQ(grapheme_length("\xff" "a", 0), 1u);
}

TEST(DisplayWidth, EscapesTakeNoColumns) {
  EXPECT_EQ(visible_width("\x1b[38;2;0;159;155m\xe2\x96\xb8 \x1b[0mx\x1b[2K"), 3u);
  // Cut before a wide character that does not fit; the reset stays.
  EXPECT_EQ(clip_to_width("\x1b[1m\xe4\xb8\xad\xe6\x96\x87" "a\x1b[0m", 3), "\x1b[1m\xe4\xb8\xad\x1b[0m");
  EXPECT_EQ(clip_to_width("abc", 10), "abc");
  EXPECT_EQ(clip_to_width("abc", 0), "");
}

}  // namespace
}  // namespace brisel::repl::term
