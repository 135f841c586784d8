/*
 * Draws the completion menu on a fake terminal and compares the rows that result. MenuScreen
 * repeats the steps of a frame and remembers how many rows the last one drew, so a test can show
 * several menus in turn and check that nothing of the former one stays. Row layout and the row
 * count are also tested directly, without a screen.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brisel_repl/src/app/completion_menu.h"
#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/viewport.h"
#include "brisel_repl/tests/fake_terminal.h"

namespace brisel::repl {
namespace {

// Makes an open menu of item01 to item12. `selected` counts from 0, so 4 means item05.
CompletionState twelve(std::size_t selected) {
  CompletionState menu;
  for (int i = 1; i <= 12; ++i) menu.candidates.push_back({fmt::format("item{:02}", i), "variable", 0, 0});
  menu.selected = selected;
  menu.active = true;
  return menu;
}

// A screen with an input row and the menu below it, drawn the way the
// REPL's frame does.
struct MenuScreen {
  explicit MenuScreen(int rows = 24) : fake(80, rows) {}
  // The order of these members matters: the viewport asks for the cursor position while it is
  // built, which needs the Terminal and the fake behind it to exist already.
  test::FakeTerminal fake;
  term::Terminal term{fake.ops()};
  term::Viewport view = *term::Viewport::create(term);
  std::uint32_t below = 0;

  void frame(const CompletionState& menu) {
    term::StyledSpan spans[] = {{"> x", {}}};
    view.draw(term, spans);
    // Making room can scroll the screen and move the viewport up, so top() is read only afterwards
    // to place the menu.
    view.make_room(term, menu_rows_needed(menu));
    auto drawn = draw_completion_menu(term, menu, view.top() + 1, view.size());
    // `below` still holds the count of the frame before, which tells how far down old rows may
    // reach.
    clear_stale_rows(term, view.top(), drawn, below, view.size());
    below = drawn;
    ASSERT_TRUE(term.flush());
  }
  // The rows below the input row, without the blank ones at the end.
  std::vector<std::string> menu_rows() const {
    auto rows = fake.rows();
    std::vector<std::string> out(rows.begin() + view.top() + 1, rows.end());
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
};

std::vector<std::string> expected_rows(int first, int last, const std::string& counter) {
  std::vector<std::string> rows;
  // The item name and its padding take 6 + 25 = 31 columns; with a blank and the 8 letters of
  // "variable" that makes 40.
  for (int i = first; i <= last; ++i) rows.push_back(fmt::format("   item{:02}{:25} variable", i, ""));
  rows.push_back("   " + counter);
  return rows;
}

TEST(CompletionMenu, WindowFollowsTheSelection) {
  MenuScreen s;
  s.frame(twelve(4));
  // The counter gives the last item shown, not the selected one: item05 is selected, and the
  // window ends at item08.
  EXPECT_EQ(s.menu_rows(), expected_rows(1, 8, "(8/12)"));
  s.frame(twelve(9));
  // The window has moved just far enough for the selected item10 to be its last row.
  EXPECT_EQ(s.menu_rows(), expected_rows(3, 10, "(10/12)"));
  s.frame(twelve(11));
  EXPECT_EQ(s.menu_rows(), expected_rows(5, 12, "(12/12)"));
}

TEST(CompletionMenu, ClosedMenuLeavesNoStaleRows) {
  MenuScreen s;
  s.frame(twelve(0));
  ASSERT_EQ(s.menu_rows().size(), 9u);
  CompletionState few = twelve(0);
  few.candidates.resize(3);
  // The menu shrinks from nine rows to three, so six old rows have to be blanked.
  s.frame(few);
  EXPECT_EQ(s.menu_rows().size(), 3u);  // no counter row without more than eight
  s.frame(CompletionState{});
  EXPECT_TRUE(s.menu_rows().empty());
  EXPECT_EQ(s.fake.row(s.view.top()), "> x");
}

TEST(CompletionMenu, MenuOnTheLastRowScrollsFirst) {
  MenuScreen s;
  s.fake.put_cursor(0, 23);
  // The viewport from the constructor stands where the cursor was then; a new one is made to pick
  // up the last row.
  s.view = *term::Viewport::create(s.term);
  s.frame(twelve(0));
  // No row is free below row 23, so the screen scrolls by nine: eight items and the counter fill
  // rows 15 to 23 under the input row at 14.
  EXPECT_EQ(s.view.top(), 24 - 1 - 9);
  EXPECT_EQ(s.fake.row(s.view.top()), "> x");
  EXPECT_EQ(s.menu_rows(), expected_rows(1, 8, "(8/12)"));
}

TEST(CompletionMenu, ScreenTooShortKeepsTheInputRow) {
  MenuScreen s(5);
  s.fake.put_cursor(0, 4);
  s.view = *term::Viewport::create(s.term);
  s.frame(twelve(0));
  // The menu wants nine rows, but the viewport can move up only four before it reaches the top.
  // Four items fit and the counter does not.
  EXPECT_EQ(s.view.top(), 0);
  EXPECT_EQ(s.fake.row(0), "> x");
  auto rows = expected_rows(1, 4, "");
  // Drops the counter row that expected_rows adds at the end.
  rows.pop_back();
  EXPECT_EQ(s.menu_rows(), rows);
  s.frame(CompletionState{});
  EXPECT_TRUE(s.menu_rows().empty());
  EXPECT_EQ(s.fake.row(0), "> x");
}

TEST(CompletionMenu, RowFormat) {
  Completion c{"abc", "keyword", 0, 0};
  // Text and kind share 40 columns with a blank between them: 40 - 1 - 7 leaves 32 for the text
  // beside "keyword".
  const std::string plain = " abc" + std::string(32 - 3, ' ') + " \x1b[90mkeyword\x1b[0m";
  EXPECT_EQ(menu_row(c, false), plain);
  EXPECT_EQ(menu_row(c, true), "\x1b[48;2;60;60;80m\x1b[1m" + plain);
  // A 40-byte kind word leaves no room for the text.
  const std::string kind(40, 'k');
  // Both blanks stay, the leading one and the one before the kind, with no text between them.
  EXPECT_EQ(menu_row({"abc", kind, 0, 0}, false), "  \x1b[90m" + kind + "\x1b[0m");
  // The cut falls back to the start of a character: 37 bytes of room, "é"
  // is two bytes, so 18 of them (36 bytes) fit, padded to 37 characters.
  std::string e;
  for (int i = 0; i < 30; ++i) e += "\xc3\xa9";
  const std::string row = menu_row({e, "ab", 0, 0}, false);
  EXPECT_EQ(row, " " + e.substr(0, 36) + std::string(37 - 18, ' ') + " \x1b[90mab\x1b[0m");
}

TEST(CompletionMenu, RowsNeeded) {
  // Twelve candidates show as eight rows and a counter; exactly eight need no counter.
  EXPECT_EQ(menu_rows_needed(twelve(0)), 9);
  CompletionState menu = twelve(0);
  menu.candidates.resize(8);
  EXPECT_EQ(menu_rows_needed(menu), 8);
  // A menu that is not active needs no rows, even while it still holds candidates.
  menu.active = false;
  EXPECT_EQ(menu_rows_needed(menu), 0);
  EXPECT_EQ(menu_rows_needed(CompletionState{}), 0);
}

}  // namespace
}  // namespace brisel::repl
