#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/viewport.h"
#include "brisel_repl/tests/fake_terminal.h"

namespace brisel::repl::term {
namespace {

struct Screen {
  test::FakeTerminal fake;
  Terminal term{fake.ops()};
  Viewport view;

  Screen(int cols, int rows, int cursor_col, int cursor_row) : fake(cols, rows) {
    fake.put_cursor(cursor_col, cursor_row);
    view = *Viewport::create(term);
  }
  void draw(std::vector<StyledSpan> spans) {
    view.draw(term, spans);
    EXPECT_TRUE(term.flush());
  }
  void print(std::vector<std::string> lines) {
    view.insert_above(term, lines);
    EXPECT_TRUE(term.flush());
  }
};

TEST(Viewport, StartsAtTheCursorRow) {
  Screen at_start(20, 5, 0, 2);
  EXPECT_EQ(at_start.view.top(), 2);
  // Output that did not end its line keeps its row.
  Screen mid_line(20, 5, 4, 2);
  EXPECT_EQ(mid_line.view.top(), 3);
  Screen mid_last_line(20, 5, 4, 4);
  EXPECT_EQ(mid_last_line.view.top(), 4);
}

TEST(Viewport, RedrawsOnlyChangedCells) {
  Screen s(20, 5, 0, 0);
  const Style green{Color::true_color({0, 159, 155})};
  s.draw({{"> ", green}, {"abc", {}}});
  EXPECT_EQ(s.fake.row(0), "> abc");
  s.fake.forget_written();
  s.draw({{"> ", green}, {"abd", {}}});
  EXPECT_EQ(s.fake.row(0), "> abd");
  EXPECT_EQ(s.fake.written(), "\x1b[1;5Hd");
  s.fake.forget_written();
  s.draw({{"> ", green}, {"ab", {}}});  // a shorter row blanks its old tail
  EXPECT_EQ(s.fake.row(0), "> ab");
  s.fake.forget_written();
  s.draw({{"> ", green}, {"ab", {}}});
  EXPECT_EQ(s.fake.written(), "");
}

TEST(Viewport, WideCharactersAndTheRightEdge) {
  Screen s(5, 3, 0, 0);
  s.draw({{"a\xe4\xb8\xad" "e\xcc\x81" "\xe6\x96\x87\xe6\x96\x87", {}}});
  // 1 + 2 + 1 columns fit, the next wide character does not.
  EXPECT_EQ(s.fake.row(0), "a\xe4\xb8\xad" "e\xcc\x81");
  EXPECT_EQ(s.fake.row(1), "");
  s.draw({{"ab", {}}});
  EXPECT_EQ(s.fake.row(0), "ab");
}

TEST(Viewport, PrintingAboveMovesItDownThenScrolls) {
  Screen s(10, 4, 0, 1);
  s.draw({{"> x", {}}});
  s.print({"one", "two"});
  EXPECT_EQ(s.view.top(), 3);
  s.draw({{"> x", {}}});
  EXPECT_EQ(s.fake.rows(), (std::vector<std::string>{"", "one", "two", "> x"}));
  // On the last row it stays there and the text scrolls; a line wider
  // than the screen takes two rows.
  s.print({"three", "0123456789abc"});
  EXPECT_EQ(s.view.top(), 3);
  s.draw({{"> y", {}}});
  EXPECT_EQ(s.fake.rows(), (std::vector<std::string>{"three", "0123456789", "abc", "> y"}));
}

TEST(Viewport, MakeRoomOnTheLastRow) {
  Screen s(10, 5, 0, 4);
  s.draw({{"> x", {}}});
  s.fake.forget_written();
  s.view.make_room(s.term, 2);
  ASSERT_TRUE(s.term.flush());
  EXPECT_EQ(s.view.top(), 2);
  EXPECT_EQ(s.fake.written(), "\x1b[5;1H\n\n\x1b[2A");
  EXPECT_EQ(s.fake.row(2), "> x");
  // Enough room already: nothing moves.
  s.fake.forget_written();
  s.view.make_room(s.term, 2);
  EXPECT_TRUE(s.term.flush());
  EXPECT_EQ(s.fake.written(), "");
  // Never above the top of the screen.
  s.view.make_room(s.term, 10);
  EXPECT_EQ(s.view.top(), 0);
}

TEST(Viewport, MakeRoomAboveTheLastRowScrollsOnlyWhatIsMissing) {
  Screen s(10, 6, 0, 3);
  s.draw({{"> x", {}}});
  s.view.make_room(s.term, 4);  // two rows free, two missing
  ASSERT_TRUE(s.term.flush());
  EXPECT_EQ(s.view.top(), 1);
  EXPECT_EQ(s.fake.row(1), "> x");
}

TEST(Viewport, ResizeFindsItsRowAgain) {
  Screen s(20, 6, 0, 2);
  s.draw({{"> abc", {}}});
  s.term.move_to(5, s.view.top());
  ASSERT_TRUE(s.term.flush());
  // The terminal moved the text up by one row as it shrank.
  s.fake.resize_to(20, 4);
  s.fake.put_cursor(5, 1);
  ASSERT_TRUE(s.view.resize(s.term, {20, 4}));
  EXPECT_EQ(s.view.top(), 1);
  s.draw({{"> abc", {}}});
  EXPECT_EQ(s.fake.row(1), "> abc");
  EXPECT_EQ(s.view.size(), (Size{20, 4}));
}

}  // namespace
}  // namespace brisel::repl::term
