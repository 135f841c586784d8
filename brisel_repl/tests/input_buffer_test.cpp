// The line editor: byte-column cursor, line joins, word motions, history
// browsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_repl/src/input/input_buffer.h"

namespace brisel::repl {
namespace {

using Lines = std::vector<std::string>;

InputBuffer with(Lines lines, std::size_t row, std::size_t col) {
  InputBuffer b;
  b.lines = std::move(lines);
  b.cursor_row = row;
  b.cursor_col = col;
  return b;
}

TEST(InputBuffer, MultiByteCharactersMoveTheByteColumn) {
  InputBuffer b;
  b.insert_char(U'\u00e9');
  EXPECT_EQ(b.cursor_col, 2u);
  b.insert_char(U'\U0001F600');
  EXPECT_EQ(b.cursor_col, 6u);
  b.move_left();
  EXPECT_EQ(b.cursor_col, 2u);
  b.move_left();
  EXPECT_EQ(b.cursor_col, 0u);
  b.move_right();
  EXPECT_EQ(b.cursor_col, 2u);
  b.delete_char();  // the emoji
  EXPECT_EQ(b.input_text(), "\xc3\xa9");
  b.backspace();
  EXPECT_EQ(b.input_text(), "");
  EXPECT_EQ(b.cursor_col, 0u);
}

TEST(InputBuffer, BackspaceAndDeleteJoinLines) {
  auto b = with({"ab", "cd", "ef"}, 2, 0);
  b.backspace();
  EXPECT_EQ(b.lines, (Lines{"ab", "cdef"}));
  EXPECT_EQ(b.cursor_row, 1u);
  EXPECT_EQ(b.cursor_col, 2u);
  b.move_home();
  b.backspace();
  EXPECT_EQ(b.lines, (Lines{"abcdef"}));
  EXPECT_EQ(b.cursor_col, 2u);
  b.move_home();
  b.backspace();  // row 0, column 0: nothing
  EXPECT_EQ(b.lines, (Lines{"abcdef"}));

  auto d = with({"ab", "cd"}, 0, 2);
  d.delete_char();
  EXPECT_EQ(d.lines, (Lines{"abcd"}));
  EXPECT_EQ(d.cursor_col, 2u);
  d.move_end();
  d.delete_char();  // end of the last line: nothing
  EXPECT_EQ(d.lines, (Lines{"abcd"}));
}

TEST(InputBuffer, WordOperations) {
  auto b = with({"let x = foo  "}, 0, 13);
  b.delete_word_before();
  EXPECT_EQ(b.lines[0], "let x = ");
  EXPECT_EQ(b.cursor_col, 8u);
  b.delete_word_before();  // "= "
  EXPECT_EQ(b.lines[0], "let x ");

  auto r = with({"  foo bar"}, 0, 0);
  r.move_word_right();
  EXPECT_EQ(r.cursor_col, 2u);
  r.move_word_right();
  EXPECT_EQ(r.cursor_col, 6u);
  r.move_word_right();
  EXPECT_EQ(r.cursor_col, 9u);
  r.move_word_left();
  EXPECT_EQ(r.cursor_col, 6u);
  r.move_word_left();
  EXPECT_EQ(r.cursor_col, 2u);
  r.move_word_left();
  EXPECT_EQ(r.cursor_col, 0u);

  // Word motions cross lines only from a line's end or start; deleting a
  // word never does.
  auto m = with({"a", "\tb c"}, 1, 0);
  m.delete_word_before();
  EXPECT_EQ(m.lines, (Lines{"a", "\tb c"}));
  m.move_word_left();
  EXPECT_EQ(m.cursor_row, 0u);
  EXPECT_EQ(m.cursor_col, 1u);
  m.move_word_right();
  EXPECT_EQ(m.cursor_row, 1u);
  EXPECT_EQ(m.cursor_col, 0u);
  m.move_word_right();  // on white space: only the blank run is skipped
  EXPECT_EQ(m.cursor_col, 1u);
  // Only ASCII white space separates words: a no-break space does not.
  auto u = with({"a\xc2\xa0" "b"}, 0, 4);
  u.delete_word_before();
  EXPECT_EQ(u.lines[0], "");
}

TEST(InputBuffer, SplitClearAndReset) {
  auto b = with({"if x {}"}, 0, 6);
  b.split_line(4);
  EXPECT_EQ(b.lines, (Lines{"if x {", "    }"}));
  EXPECT_EQ(b.cursor_row, 1u);
  EXPECT_EQ(b.cursor_col, 4u);
  b.clear_line();
  EXPECT_EQ(b.lines, (Lines{"if x {", ""}));
  EXPECT_EQ(b.input_text(), "if x {\n");
  b.reset();
  EXPECT_EQ(b.lines, (Lines{""}));
  EXPECT_EQ(b.cursor_row, 0u);
  EXPECT_FALSE(b.history_index);
}

TEST(InputBuffer, HistoryBrowsing) {
  const Lines entries = {"a", "b\nc"};
  InputBuffer b;
  b.insert_char(U'z');
  b.history_prev(entries);
  EXPECT_EQ(b.lines, (Lines{"b", "c"}));
  EXPECT_EQ(b.cursor_row, 1u);
  EXPECT_EQ(b.cursor_col, 1u);
  b.history_prev(entries);
  EXPECT_EQ(b.lines, (Lines{"a"}));
  b.history_prev(entries);  // the oldest stays shown
  EXPECT_EQ(b.lines, (Lines{"a"}));
  EXPECT_EQ(b.history_index, 1u);
  b.history_next(entries);
  EXPECT_EQ(b.lines, (Lines{"b", "c"}));
  b.history_next(entries);
  EXPECT_EQ(b.lines, (Lines{"z"}));
  EXPECT_FALSE(b.history_index);
  b.history_next(entries);  // not browsing: nothing
  EXPECT_EQ(b.lines, (Lines{"z"}));

  InputBuffer e;
  e.history_prev({});
  EXPECT_FALSE(e.history_index);
  e.history_prev({"x\n"});  // a trailing line feed gives an empty last line
  EXPECT_EQ(e.lines, (Lines{"x", ""}));
  e.history_next({"x\n"});  // saved input was empty: one empty line
  EXPECT_EQ(e.lines, (Lines{""}));
}

}  // namespace
}  // namespace brisel::repl
