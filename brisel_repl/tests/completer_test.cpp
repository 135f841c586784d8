// Tab completion against the real keyword set of the grammar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_repl/src/completer/completer.h"
#include "brisel_repl/src/completer/tables.h"
#include "brisel_tools/src/keywords.h"

namespace brisel::repl {
namespace {

using Texts = std::vector<std::string>;

// The hint starts with a value that complete() has to remove; a default of nothing would hide a
// hint left untouched.
struct Completed {
  CompletionState menu;
  std::optional<std::string> hint = "stale";
};

// Completes `line` with the cursor at its end unless a position is given. The selection starts at
// 3 so that a test can see it go back to 0.
Completed run(std::string_view line, const SessionNames& names = {}, std::size_t cursor = std::string_view::npos) {
  Completed r;
  r.menu.selected = 3;
  complete(r.menu, r.hint, line, cursor == std::string_view::npos ? line.size() : cursor, names);
  return r;
}

Texts texts(const CompletionState& menu) {
  Texts out;
  for (const auto& c : menu.candidates) out.push_back(c.text);
  return out;
}

TEST(Completer, CommandsInTableOrder) {
  Completed r = run("/");
  EXPECT_EQ(texts(r.menu), (Texts{"/help", "/h", "/exit", "/quit", "/q", "/clear", "/cls", "/history", "/load",
                                  "/context", "/ctx", "/stats", "/jit", "/verbose", "/debug", "/time", "/config",
                                  "/version", "/v"}));
  EXPECT_TRUE(r.menu.active);
  EXPECT_EQ(r.menu.selected, 0u);
  EXPECT_FALSE(r.hint);
  EXPECT_EQ(r.menu.candidates[0].kind, "command");
  // The candidate replaces the bytes from start to end, here the "/" already typed.
  EXPECT_EQ(r.menu.candidates[0].start, 0u);
  EXPECT_EQ(r.menu.candidates[0].end, 1u);
  EXPECT_EQ(texts(run("/c").menu), (Texts{"/clear", "/cls", "/context", "/ctx", "/config"}));
  // The prefix ends at the cursor.
  EXPECT_EQ(texts(run("/hist", {}, 2).menu), (Texts{"/help", "/h", "/history"}));
  Completed none = run("/zz");
  EXPECT_FALSE(none.menu.active);
  EXPECT_TRUE(none.menu.candidates.empty());
}

TEST(Completer, Members) {
  SessionNames names;
  // Members are listed per object: "upper_z" belongs to q and must not appear when s.up is
  // completed below.
  names.member_names = {{"p", {"x", "xy", "y"}}, {"q", {"upper_z"}}};
  Completed known = run("a + p.x", names);
  EXPECT_EQ(texts(known.menu), (Texts{"x", "xy"}));
  EXPECT_EQ(known.menu.candidates[0].kind, "method");
  // In "a + p.x" the dot is byte 5, so only the "x" at 6 to 7 is replaced and the object stays.
  EXPECT_EQ(known.menu.candidates[0].start, 6u);
  EXPECT_EQ(known.menu.candidates[0].end, 7u);
  // An unknown object, or a known one without a match, gets the tables.
  EXPECT_EQ(texts(run("s.up", names).menu), (Texts{"upper", "update"}));
  // Names found in more than one table are offered once for each, unlike in word completion, where
  // each text comes once.
  EXPECT_EQ(texts(run("xs.co", names).menu), (Texts{"count", "copy", "count", "copy"}));
  EXPECT_EQ(texts(run("p.co", names).menu), (Texts{"count", "copy", "count", "copy"}));
  // An empty prefix after the dot matches all 58 table entries.
  EXPECT_EQ(run("s.", names).menu.candidates.size(), 36u + 11u + 11u);
}

TEST(Completer, Words) {
  SessionNames names;
  names.variable_names = {"total", "tally", "tuple"};
  Completed r = run("x = t", names);
  // Variables come first, then keywords, then builtins. "tuple" stands among the variables and is
  // not repeated further down.
  EXPECT_EQ(texts(r.menu), (Texts{"total", "tally", "tuple", "trait", "try", "thaw", "typeof"}));
  EXPECT_EQ(r.menu.candidates[0].kind, "variable");
  EXPECT_EQ(r.menu.candidates[3].kind, "keyword");
  EXPECT_EQ(r.menu.candidates[5].kind, "builtin");
  EXPECT_EQ(r.menu.candidates[0].start, 4u);
  // After a blank: everything, keywords in byte order, each text once.
  Completed all = run("x ", names);
  // The expected number is computed from the real grammar and builtin table, so it follows when
  // either of them grows. A builtin that is also a keyword counts once, as a keyword.
  const auto& keywords = tools::grammar_keywords().keywords;
  std::size_t builtins_not_keywords = 0;
  for (auto name : kBuiltinNames) builtins_not_keywords += keywords.contains(name) ? 0 : 1;
  EXPECT_EQ(all.menu.candidates.size(), 3 + keywords.size() - 1 + builtins_not_keywords);  // "tuple" offered once
  // Index 3 is the first place after the three variables; upper-case letters sort before
  // lower-case ones in byte order.
  EXPECT_EQ(all.menu.candidates[3].text, "False");
  // Case-sensitive, and nothing at column 0 or on an empty line.
  EXPECT_EQ(texts(run("Tr").menu), Texts{"True"});
  EXPECT_FALSE(run("TR").menu.active);
  EXPECT_FALSE(run("").menu.active);
  EXPECT_FALSE(run("abc", {}, 0).menu.active);
}

// Positions are byte offsets, not characters. In "f(été" each "é" takes two bytes, so the word
// runs from 2 to 7; the em space takes three, which puts "b" at 4. A cursor right after a blank
// gives an empty word that starts at the cursor.
TEST(Completer, WordBeforeCursor) {
  struct Case {
    const char* line;
    std::size_t cursor;
    std::size_t start;
    const char* word;
  } cases[] = {
      {"foo.bar_1", 9, 4, "bar_1"}, {"x = ", 4, 4, ""},       {"f(\xc3\xa9t\xc3\xa9", 7, 2, "\xc3\xa9t\xc3\xa9"},
      {"a\xe2\x80\x83" "b", 5, 4, "b"}, {"x\xd9\xa3", 3, 0, "x\xd9\xa3"},  // an em space separates; Arabic 3 is a digit
      {"ab", 1, 0, "a"},
  };
  for (const auto& c : cases) {
    // Names the line of the failing case in the test output.
    SCOPED_TRACE(c.line);
    auto w = word_before_cursor(c.line, c.cursor);
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.text, c.word);
  }
}

TEST(Completer, VariableNamesLeaveOutBuiltinsAndKeywords) {
  // Whole names are compared, so "while" goes and "whale" stays; the names that are left keep
  // their order.
  EXPECT_EQ(variable_names_of({"len", "x", "while", "ND", "set", "whale"}), (Texts{"x", "whale"}));
}

}  // namespace
}  // namespace brisel::repl
