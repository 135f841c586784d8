// The debugger console's command parser and texts.
#include <string>

#include <gtest/gtest.h>

#include "brisel_tools/src/debug_console.h"

namespace brisel::tools {
namespace {

// One console line and the text debug_command_repr gives for its parse. Comparing texts lets one
// table check a command's kind, number and expression together.
struct ParseCase {
  const char* input;
  const char* repr;
};

TEST(DebugConsole, ParsesCommandLines) {
  // Words match in either case, and U+3000 and U+00A0 count as white space. A break number may
  // carry a "+" and runs from 0 to 4294967295; one more makes the line Unknown. A bad argument
  // keeps the line in the Unknown text ("b x"), while an unknown word keeps just itself ("Foo bar"
  // gives "Foo"). Commands without an argument ignore what follows, so "h elp" is Help.
  const ParseCase cases[] = {
      {"", "ParsedDebugCommand(Repeat)"},
      {" \t ", "ParsedDebugCommand(Repeat)"},
      {"\u3000", "ParsedDebugCommand(Repeat)"},
      {"  B   12  ", "ParsedDebugCommand(Break, 12)"},
      {"Rb 3", "ParsedDebugCommand(RemoveBreak, 3)"},
      {"BREAK +7", "ParsedDebugCommand(Break, 7)"},
      {"b 0", "ParsedDebugCommand(Break, 0)"},
      {"b 4294967295", "ParsedDebugCommand(Break, 4294967295)"},
      {"b\u00a012", "ParsedDebugCommand(Break, 12)"},
      {"b", "ParsedDebugCommand(Unknown, \"b\")"},
      {"b x", "ParsedDebugCommand(Unknown, \"b x\")"},
      {"b -1", "ParsedDebugCommand(Unknown, \"b -1\")"},
      {"b +", "ParsedDebugCommand(Unknown, \"b +\")"},
      {"b 1.5", "ParsedDebugCommand(Unknown, \"b 1.5\")"},
      {"b 12 13", "ParsedDebugCommand(Unknown, \"b 12 13\")"},
      {"rb 4294967296", "ParsedDebugCommand(Unknown, \"rb 4294967296\")"},
      {"b t", "ParsedDebugCommand(Unknown, \"b t\")"},
      {"bt", "ParsedDebugCommand(Backtrace)"},
      {"p", "ParsedDebugCommand(Unknown, \"p\")"},
      {"print", "ParsedDebugCommand(Unknown, \"print\")"},
      {"print x + 1   ", "ParsedDebugCommand(Print, \"x + 1\")"},
      {"p \"a\\b\"\t\x01", "ParsedDebugCommand(Print, \"\\\"a\\\\b\\\"\\t\\u{1}\")"},
      {"Foo bar", "ParsedDebugCommand(Unknown, \"Foo\")"},
      {"exit", "ParsedDebugCommand(Unknown, \"exit\")"},
      {"remove 3", "ParsedDebugCommand(Unknown, \"remove\")"},
      {"continue now", "ParsedDebugCommand(Continue)"},
      {"h elp", "ParsedDebugCommand(Help)"},
      {"\uff23", "ParsedDebugCommand(Unknown, \"\uff23\")"},
      {"S", "ParsedDebugCommand(StepInto)"},
      {"next", "ParsedDebugCommand(StepOver)"},
      {"o", "ParsedDebugCommand(StepOut)"},
      {"vars", "ParsedDebugCommand(Vars)"},
      {"l", "ParsedDebugCommand(List)"},
      {"repl", "ParsedDebugCommand(Repl)"},
      {"quit", "ParsedDebugCommand(Quit)"},
  };
  for (const ParseCase& c : cases) {
    // The input is printed on failure because several rows expect the same text, such as the three
    // that give Repeat.
    EXPECT_EQ(debug_command_repr(parse_debug_command(c.input)), c.repr) << "input: " << c.input;
  }
}

// Unlike the command parser, this lookup is case-sensitive: "Step" is not recognised and falls
// back to Continue, as the empty word does.
TEST(DebugConsole, ActionWordsAreExact) {
  EXPECT_EQ(debug_action_for_word("step_into"), DebugAction::StepInto);
  EXPECT_EQ(debug_action_for_word("n"), DebugAction::StepOver);
  EXPECT_EQ(debug_action_for_word("out"), DebugAction::StepOut);
  EXPECT_EQ(debug_action_for_word("Step"), DebugAction::Continue);
  EXPECT_EQ(debug_action_for_word(""), DebugAction::Continue);
}

TEST(DebugConsole, Texts) {
  EXPECT_EQ(format_debug_pause(3, 5, ""), "\nStopped at line 3, col 5");
  // CR LF counts as one line end, and the final line feed adds no empty indented line. With an
  // empty source text, as above, just the heading remains.
  EXPECT_EQ(format_debug_pause(3, 5, "a\r\nb\n"), "\nStopped at line 3, col 5\n  a\n  b");
  EXPECT_EQ(format_debug_backtrace({{"main", 1}, {"f", 7}}), "  #0 main at line 1\n  #1 f at line 7");
  EXPECT_EQ(format_debug_backtrace({}), "  (at top level)");
  EXPECT_EQ(format_debug_vars({}), "  (no local variables)");
  EXPECT_EQ(format_debug_vars({{"x", "1"}, {"y", "'a'"}}), "  x = 1\n  y = 'a'");
  EXPECT_EQ(format_debug_unknown_command("foo"), "Unknown command: foo. Type 'h' for help.");
  const std::string help = format_debug_help();
  EXPECT_EQ(help.substr(0, 10), "Commands:\n");
  // The line feeds on both sides pin this as a whole line of the help, while the wording of most
  // other lines stays free to change.
  EXPECT_NE(help.find("\n  bt, backtrace - Show call stack\n"), std::string::npos);
  EXPECT_NE(help.find("Repeat last action\n\nIn REPL mode"), std::string::npos);
  EXPECT_EQ(help.back(), '.');
}

}  // namespace
}  // namespace brisel::tools
