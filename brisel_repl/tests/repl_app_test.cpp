// The session's key handling, commands and frame on a fake terminal, with
// inputs that never reach the executor (editing, continuation, commands
// that need no Python).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_repl/src/app/commands.h"
#include "brisel_repl/src/app/frame.h"
#include "brisel_repl/src/app/key_handler.h"
#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/app/session.h"
#include "brisel_repl/src/config_tui/config_tui.h"
#include "brisel_repl/tests/fake_terminal.h"

namespace brisel::repl {
namespace {

using term::Key;
using term::KeyCode;

Key ch(char32_t c, std::uint8_t mods = 0) { return {KeyCode::Char, c, mods}; }
Key ctrl(char32_t c) { return ch(c, term::kControl); }
Key code(KeyCode k, std::uint8_t mods = 0) { return {k, 0, mods}; }

// Runs a ReplApp on a fake terminal 60 columns wide. The members depend on their order: term takes
// its operations from fake, view is created on term, and app gets both, so moving one would use a
// member before it is built.
struct Session {
  explicit Session(int rows = 12) : fake(60, rows) {}
  test::FakeTerminal fake;
  term::Terminal term{fake.ops()};
  term::Viewport view = *term::Viewport::create(term);
  ReplApp app{Screen{term, view}, History{}, std::nullopt, true};

  void keys(std::string_view text) {
    // The cast stops a byte of 0x80 or more from sign-extending into a huge char32_t. Each byte
    // becomes a key of its own, so the text has to be ASCII to arrive as the characters meant.
    for (char c : text) press(ch(static_cast<unsigned char>(c)));
  }
  void press(const Key& k) {
    // A failed ASSERT leaves only press(), not the test that called it. The frame is drawn after
    // each key, so the rows a test reads match the last key pressed.
    ASSERT_TRUE(handle_key(app, k));
    ASSERT_TRUE(draw_frame(app));
  }
  void submit(std::string_view text) {
    keys(text);
    press(code(KeyCode::Enter));
  }
  std::vector<std::string> rows() { return fake.rows(); }
  // The rows that hold text, in order.
  std::vector<std::string> shown() {
    // Dropping the empty rows loses their positions, so tests that care where a row stands index
    // rows() from view.top() instead.
    std::vector<std::string> out;
    for (auto& r : fake.rows())
      if (!r.empty()) out.push_back(r);
    return out;
  }
};

TEST(ReplOutput, SplitsAtLineFeeds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_output_lines(""), V{});
  // The CR of a CR LF pair goes with the line end, and a final line feed adds no further line. A
  // CR on its own, as in the last case, stays in the text.
  EXPECT_EQ(split_output_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_output_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_output_lines("a\rb"), V{"a\rb"});
}

TEST(ReplTheme, EnvironmentChoosesTheTheme) {
  struct Case {
    const char* theme;
    const char* colorfgbg;
    Theme want;
  };
  // A known theme name wins in upper or lower case; an unknown one such as "solarized" falls
  // through to the colour pair. There only the part after the semicolon counts, or the whole text
  // if there is none: "15;0" is dark and "0;15" light. A value that is negative, not a number or
  // too large gives dark, as does having neither variable.
  for (const Case& c : std::vector<Case>{
           {"LIGHT", nullptr, Theme::Light},
           {"Dark", "0;15", Theme::Dark},
           {"solarized", "0;15", Theme::Light},
           {nullptr, "15;0", Theme::Dark},
           {nullptr, "0;15", Theme::Light},
           {nullptr, "0;default", Theme::Dark},
           {nullptr, "-1", Theme::Dark},
           {nullptr, "12;+9", Theme::Light},
           {nullptr, "9", Theme::Light},
           {nullptr, "0;+", Theme::Dark},
           {nullptr, "0;99999999999", Theme::Dark},
           {nullptr, nullptr, Theme::Dark},
       }) {
    EXPECT_EQ(choose_theme(c.theme, c.colorfgbg), c.want) << (c.theme ? c.theme : "-") << " "
                                                          << (c.colorfgbg ? c.colorfgbg : "-");
  }
}

TEST(ReplKeys, EnterContinuesAnUnfinishedInputWithItsIndent) {
  Session s;
  s.keys("f = (x) => {");
  s.press(code(KeyCode::Enter));
  EXPECT_EQ(s.app.input.lines, (std::vector<std::string>{"f = (x) => {", "    "}));
  EXPECT_EQ(s.app.input.cursor_col, 4u);
  // The continuation row is drawn below the first, behind its prompt.
  const auto top = s.view.top();
  // The four indent blanks do not show up in the row text, which holds the prompt alone. The
  // cursor proves the indent: two prompt columns plus cursor_col 4 give screen column 6.
  EXPECT_EQ(s.rows()[top + 1], "\xe2\x96\xb9");
  EXPECT_EQ(s.fake.cursor_col(), 6);

  // A trailing operator leaves the input unfinished just as an open brace does, so Enter adds a
  // line instead of submitting.
  Session op;
  op.keys("x = 1 +");
  op.press(code(KeyCode::Enter));
  EXPECT_EQ(op.app.input.lines, (std::vector<std::string>{"x = 1 +", ""}));

  // The bare word "try" has neither an open bracket nor an operator at its end, yet it must
  // continue as well.
  Session kw;
  kw.keys("try");
  kw.press(code(KeyCode::Enter));
  EXPECT_EQ(kw.app.input.lines.size(), 2u);
}

TEST(ReplKeys, CtrlCClearsAnInputThenInterrupts) {
  Session s;
  s.keys("x = 1");
  s.press(ctrl(U'd'));  // not on a non-empty input
  EXPECT_FALSE(s.app.exit_kind);
  // The first Ctrl-C only discards the typed text, which does not enter the history. It takes a
  // second one, on the now empty input, to set exit_kind.
  s.press(ctrl(U'c'));
  EXPECT_EQ(s.app.input.input_text(), "");
  EXPECT_FALSE(s.app.exit_kind);
  EXPECT_NE(std::find(s.shown().begin(), s.shown().end(), "^C"), s.shown().end());
  EXPECT_TRUE(s.app.history.entries.empty());
  s.press(ctrl(U'c'));
  EXPECT_EQ(s.app.exit_kind, ExitKind::Interrupted);

  Session d;
  d.press(ctrl(U'd'));
  EXPECT_EQ(d.app.exit_kind, ExitKind::Normal);
}

TEST(ReplKeys, PasteSplitsLinesAtEveryKindOfLineEnd) {
  Session s;
  // CR LF counts as one line end and a lone CR as another, so three lines result, unlike
  // split_output_lines, which keeps a lone CR. handle_paste does not go through press(), so the
  // test has to draw the frame itself.
  handle_paste(s.app, "a\r\nb\rc");
  EXPECT_EQ(s.app.input.lines, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(draw_frame(s.app));
  const auto top = s.view.top();
  EXPECT_EQ(s.rows()[top + 2], "\xe2\x96\xb9 c");
  // Submitting clears the continuation rows before the echo.
  s.app.input.reset();
  ASSERT_TRUE(draw_frame(s.app));
  // The input is back to one line, so this draw must blank the two rows that "b" and "c" had used.
  EXPECT_EQ(s.rows()[top + 1], "");
  EXPECT_EQ(s.rows()[top + 2], "");
}

TEST(ReplKeys, BlankInputIsDroppedAndTheEchoIndentsFurtherLines) {
  Session s;
  s.submit("   ");
  EXPECT_TRUE(s.app.history.entries.empty());
  // A blank input is not echoed, so the live prompt is the only row with text.
  EXPECT_EQ(s.shown(), std::vector<std::string>{"\xe2\x96\xb8"});
  // An echo: the prompt before the first line, two blanks before the others.
  auto echo = echo_lines(s.app, "if x {\n  y }");
  ASSERT_EQ(echo.size(), 2u);
  // The echo is searched rather than compared whole because the prompt is styled: the reset
  // sequence stands between the prompt and the typed text.
  EXPECT_NE(echo[0].find("\xe2\x96\xb8 \x1b[0mif x {"), std::string::npos);
  EXPECT_NE(echo[1].find("  \x1b[0m  y }"), std::string::npos);
}

TEST(ReplKeys, ReverseSearchFindsStepsAndLeaves) {
  Session s;
  // Added oldest first, while the search runs from the newest back and ignores case. "print"
  // therefore finds "PRINT_ME = 3" first, then skips "x = 2" and reaches "print(1)".
  for (const char* e : {"print(1)", "x = 2", "PRINT_ME = 3"}) s.app.history.add(e);
  s.press(ctrl(U'r'));
  s.keys("print");
  EXPECT_EQ(s.app.input.input_text(), "PRINT_ME = 3");
  s.press(ctrl(U'r'));
  EXPECT_EQ(s.app.input.input_text(), "print(1)");
  s.press(ctrl(U'r'));  // wraps to the newest
  EXPECT_EQ(s.app.input.input_text(), "PRINT_ME = 3");
  EXPECT_EQ(s.rows()[s.view.top()], "(reverse-i-search)`print': PRINT_ME = 3");
  // Enter leaves search with the match in the input, not submitted.
  s.press(code(KeyCode::Enter));
  EXPECT_FALSE(s.app.search_mode);
  EXPECT_EQ(s.app.input.input_text(), "PRINT_ME = 3");
  // Still the three entries added above, which shows that Enter did not submit the match.
  EXPECT_EQ(s.app.history.entries.size(), 3u);
  s.app.input.reset();
  s.press(ctrl(U'r'));
  s.keys("x");
  s.press(code(KeyCode::Esc));
  EXPECT_EQ(s.app.input.input_text(), "");
}

TEST(ReplKeys, RightTakesTheHintOnlyAtTheEndOfTheLine) {
  Session s;
  s.keys("rang");
  ASSERT_TRUE(s.app.hint);
  // Copied before any further key, because taking the hint changes app.hint and the checks below
  // need the old text.
  const std::string taken = *s.app.hint;
  const std::string full = "rang" + taken;
  s.press(code(KeyCode::Left));
  s.press(code(KeyCode::Right));  // inside the line: only moves
  EXPECT_EQ(s.app.input.input_text(), "rang");
  // Back at the end of the line the hint is offered again, so the next Right can take it.
  ASSERT_TRUE(s.app.hint);
  s.press(code(KeyCode::Right));
  EXPECT_EQ(s.app.input.input_text(), full);
  EXPECT_EQ(s.app.input.cursor_col, full.size());
  // The taken hint is not drawn a second time behind the line.
  EXPECT_EQ(s.rows()[s.view.top()].find(full + taken), std::string::npos);
  // substr counts bytes, not columns: the prompt character takes three bytes and its blank one,
  // hence 4. Comparing only the front leaves out whatever is drawn behind the line.
  EXPECT_EQ(s.rows()[s.view.top()].substr(0, 4 + full.size()), "\xe2\x96\xb8 " + full);
}

TEST(ReplKeys, MenuSelectionWrapsBothWays) {
  Session s;
  // The menu is filled by hand, so no completion has to be computed. From the first entry, Up
  // wraps to index 2, Down wraps back to 0, and one more Down puts "a2" under Tab.
  s.app.completion.active = true;
  s.app.completion.candidates = {{"a1", "variable", 0, 0}, {"a2", "variable", 0, 0}, {"a3", "variable", 0, 0}};
  s.press(code(KeyCode::Up));
  EXPECT_EQ(s.app.completion.selected, 2u);
  s.press(code(KeyCode::Down));
  EXPECT_EQ(s.app.completion.selected, 0u);
  s.press(code(KeyCode::Down));
  s.press(code(KeyCode::Tab));
  EXPECT_EQ(s.app.input.input_text(), "a2");
  EXPECT_FALSE(s.app.completion.active);
}

TEST(ReplCommands, UnknownCommandsAndHistory) {
  Session s;
  // Command names are case-sensitive: /help exists, but /HELP is reported as unknown.
  s.submit("/HELP");
  auto shown = s.shown();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Error: Unknown command: /HELP"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Type /help for available commands"), shown.end());

  // Commands are one line, also when they end with an operator.
  Session slash;
  slash.submit("/");
  EXPECT_EQ(slash.shown(), (std::vector<std::string>{"\xe2\x96\xb8 /", "\xe2\x96\xb8"}));

  // Thirty rows, because the listing would scroll off the usual twelve. The /history line is
  // itself stored before it runs, which makes 25 entries; the last 20 are listed, so number 6 is
  // the first shown and number 5 is not. Numbers are right-aligned to five columns.
  Session h(30);
  for (int i = 1; i <= 24; ++i) h.app.history.add("/v" + std::to_string(i));
  h.submit("/history");
  auto rows = h.shown();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "    6: /v6"), rows.end());
  EXPECT_EQ(std::find(rows.begin(), rows.end(), "    5: /v5"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "   25: /history"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Total: 25 entries"), rows.end());
}

TEST(ReplCommands, FlagsAndUsageErrors) {
  Session s;
  s.submit("/verbose");
  EXPECT_TRUE(s.app.switches.show_parse_time && s.app.switches.show_exec_time);
  s.submit("/jit");
  EXPECT_FALSE(s.app.jit);
  s.submit("/time");
  s.submit("/load");
  s.submit("/config get");
  s.submit("/config SHOW");
  // All six messages must still be on the screen here. Six echoes, six messages and the prompt
  // need 13 rows and the screen has 12, so the first echo is already gone; one more command above
  // this line would push out "Verbose mode: enabled".
  auto shown = s.shown();
  for (const char* line : {"Verbose mode: enabled", "JIT compiler: disabled", "Error: Usage: /time <expression>",
                           "Error: Usage: /load <file.brs>", "Error: Usage: /config get KEY",
                           "Error: Usage: /config [show|get KEY|set KEY VALUE|path]"}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line;
  }
  s.submit("/h extra words");
  // Looks through everything written instead of the rows, so the heading is found even if the rest
  // of the help has scrolled it away.
  EXPECT_NE(s.fake.written().find("Brisel REPL Commands:"), std::string::npos);
  s.submit("/q");
  EXPECT_EQ(s.app.exit_kind, ExitKind::Normal);
}

TEST(ReplCommands, HelpListsEveryCommandPadded) {
  const std::string help = help_text();
  EXPECT_NE(help.find("  /help               Show this help\n"), std::string::npos);
  EXPECT_NE(help.find("  /load <file>        Load and execute a file\n"), std::string::npos);
  EXPECT_NE(help.find("  /context [var]      Show variables (or detail of one)\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with("Navigate history\n"));
}

TEST(ReplPanel, KeysGoToThePanelWhileItIsVisible) {
  Session s;
  // build_entries also makes the panel visible, which is what sends the following keys to it.
  // Settings that are not passed in, such as max_history, get a row all the same.
  s.app.panel.build_entries({}, {{"show_parse_time", "false"}});
  s.press(code(KeyCode::End));  // max_history
  s.press(ch(U' '));            // starts editing
  ASSERT_TRUE(s.app.panel.edit_buffer);
  // The edit starts with the current value in the buffer. Four backspaces have to empty it, or old
  // digits would stay in front of 500.
  s.press(code(KeyCode::Backspace));
  s.press(code(KeyCode::Backspace));
  s.press(code(KeyCode::Backspace));
  s.press(code(KeyCode::Backspace));
  s.keys("500");
  s.press(code(KeyCode::Enter));
  // Committing a REPL setting takes effect in the running session at once, not just in the panel's
  // row.
  EXPECT_EQ(s.app.switches.max_history, 500);
  EXPECT_EQ(s.app.panel.message, "max_history = 500");
  EXPECT_EQ(s.app.input.input_text(), "");  // nothing reached the input
  s.press(ch(U'c'));  // a plain c does nothing
  EXPECT_TRUE(s.app.panel.panel_visible);
  s.press(ctrl(U'c'));
  EXPECT_FALSE(s.app.panel.panel_visible);
  // The panel's rows are cleared with it.
  for (std::size_t r = s.view.top() + 1; r < 12; ++r) EXPECT_EQ(s.rows()[r], "") << r;
}

TEST(ReplPanel, ShortTerminalsStillShowThreeRows) {
  SettingsEditor p;
  p.build_entries({}, {});
  p.title_path = "t.toml";
  // A height of 2 is raised to three list rows: the "execution" header, executor and optimize.
  auto rows = settings_panel_rows(p, 2);
  ASSERT_EQ(rows.size(), 1u + 3u + 1u);  // title, three rows, status
  EXPECT_NE(rows[1].find("execution"), std::string::npos);
  EXPECT_NE(rows[3].find("optimize"), std::string::npos);
}

TEST(ConfigProgram, ListHeightFollowsTheTerminal) {
  SettingsEditor e;
  e.build_entries({}, {});
  e.title_path = "t.toml";
  auto rows = config_program_rows(e, 10);
  // Of ten terminal rows, seven go to the list and two to the title and status.
  ASSERT_EQ(rows.size(), 1u + 7u + 1u);
  EXPECT_EQ(rows[0], "\x1b[1m t.toml\x1b[0m\x1b[90m  (? help  q quit)\x1b[0m");
  e.select_last();
  rows = config_program_rows(e, 10);
  ASSERT_EQ(rows.size(), 9u);
  // The list has 24 display rows, numbered from 0. With seven visible and the last one selected it
  // starts at row 17, which is indent_size.
  EXPECT_NE(rows[7].find("> max_history"), std::string::npos);  // the last list row
  EXPECT_NE(rows[1].find("indent_size"), std::string::npos);
}

TEST(ConfigProgram, ReplSwitchesAreShownButNotSaved) {
  ConfigProgram program;
  program.editor.build_entries({}, {});
  program.editor.select_last();
  // Enter starts the edit here and commits it below. The keys go straight to config_program_key,
  // so no terminal is needed.
  config_program_key(program, code(KeyCode::Enter));
  for (int i = 0; i < 4; ++i) config_program_key(program, code(KeyCode::Backspace));
  for (char32_t c : {U'5', U'0', U'0'}) config_program_key(program, ch(c));
  config_program_key(program, code(KeyCode::Enter));
  EXPECT_EQ(program.editor.settings.back().value, "500");
  EXPECT_EQ(program.editor.message, "max_history = 500");
  // Letters while editing are text, and q quits only outside an edit.
  config_program_key(program, code(KeyCode::Enter));
  config_program_key(program, ch(U'q'));
  EXPECT_FALSE(program.done);
  // Esc ends only the edit, not the program; the next q is then a command again.
  config_program_key(program, code(KeyCode::Esc));
  config_program_key(program, ch(U'q'));
  EXPECT_TRUE(program.done);
}

}  // namespace
}  // namespace brisel::repl
