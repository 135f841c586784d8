// The semantic rule walk and the function checks over real texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/linter/driver.h"

namespace brisel::tools {
namespace {

using Places = std::vector<std::string>;

// Keeps the codes this file tests, so that a W200 or W300 which a case text also raises does not
// disturb its expected list. E100 is dropped too, so a case that expects nothing must be a text
// that parses.
bool is_walker_code(const std::string& code) {
  return code[0] == 'I' || code == "W301" || code == "W302" || code == "W303" || code == "W304" || code == "W401";
}

// Style checks are switched off whatever the caller passes; settings is a copy, so the caller's
// object keeps its value. Thresholds and the other switches pass through to lint_source.
Findings walker_findings(const std::string& source, LintSettings settings = {}) {
  settings.check_style = false;
  Findings out;
  for (Diagnostic& d : lint_source(source, settings)) {
    if (is_walker_code(d.code)) out.push_back(std::move(d));
  }
  return out;
}

// "code@line:column" of the walker's findings, in order.
Places walker_places(const std::string& source, LintSettings settings = {}) {
  Places out;
  for (const Diagnostic& d : walker_findings(source, std::move(settings))) {
    out.push_back(d.code + "@" + std::to_string(d.line) + ":" + std::to_string(d.column));
  }
  return out;
}

// One text and its places in position order; an empty list demands that the walker finds nothing.
struct Case {
  const char* source;
  Places expected;
};

// All cases share one EXPECT line, so the streamed source is what tells which of them failed.
void expect_places(const std::vector<Case>& cases, const LintSettings& settings = {}) {
  for (const Case& c : cases) EXPECT_EQ(walker_places(c.source, settings), c.expected) << c.source;
}

// The suggestion is the operand beside the literal, negated for "== False" and "!= True". With a
// literal on both sides the left one is dropped: "True == False" gives "False", not "not True".
// Chained comparisons and "is" are left alone.
TEST(SemanticRules, BooleanComparison) {
  const struct {
    const char* source;
    const char* suggestion;  // null: no finding
  } cases[] = {
      {"x == True\n", "x"},
      {"x == False\n", "not x"},
      {"x != True\n", "not x"},
      {"x != False\n", "x"},
      {"True == False\n", "False"},
      {"f(a) == True\n", "f(a)"},
      {"x == None\n", nullptr},
      {"x is True\n", nullptr},
      {"a == b == True\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto ds = walker_findings(c.source);
    if (!c.suggestion) {
      EXPECT_TRUE(ds.empty()) << c.source;
      continue;
    }
    ASSERT_EQ(ds.size(), 1u) << c.source;
    EXPECT_EQ(ds[0].code, "I101");
    EXPECT_EQ(ds[0].message, "Redundant comparison with boolean literal");
    EXPECT_EQ(ds[0].severity, Severity::Hint);
    EXPECT_EQ(ds[0].suggestion, c.suggestion) << c.source;
    // The expected source line is the text without its final line feed, which holds only while
    // each case is a single line.
    EXPECT_EQ(ds[0].source_line, std::string(c.source, std::string(c.source).size() - 1));
  }
}

// Only a plain name assigned directly to itself is reported. Chained, attribute and decorated
// assignments give no finding.
TEST(SemanticRules, SelfAssignment) {
  expect_places({
      {"x = x\n", {"I102@1:1"}},
      {"f = () => {\n  y = 1\n  y = y\n}\n", {"I102@3:3"}},
      {"x = y\n", {}},
      {"x = x + 1\n", {}},
      {"x = y = x\n", {}},
      {"a.b = a.b\n", {}},
      {"@dec\nx = x\n", {}},
  });
  const auto ds = walker_findings("x = x\n");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "Self-assignment has no effect");
  EXPECT_EQ(ds[0].suggestion, "remove");
}

// A dead elif or else is reported at its keyword, but the body of "if False" at its opening brace,
// column 10. A break counts only for its own loop, not from an inner for or a lambda. W303 needs a
// bare name as condition, and an assignment to it, a call or a return in the body silences it.
TEST(SemanticRules, DeadBranchesAndEndlessLoops) {
  expect_places({
      {"if True { a } elif c { b } else { d }\n", {"W301@1:15", "W301@1:28"}},
      {"if False { a }\n", {"W301@1:10"}},
      {"if c { } elif True { }\n", {}},
      {"while True { x = 1 }\n", {"W302@1:1"}},
      {"while True { if c { break } }\n", {}},
      {"while True { for i in xs { break } }\n", {"W302@1:1"}},
      {"while True { f = () => { break } }\n", {"W302@1:1"}},
      {"while running { x = 1 }\n", {"W303@1:1"}},
      {"while running { running = False }\n", {}},
      {"while running { f() }\n", {}},
      {"while running { return 1 }\n", {}},
      {"while s.running { x = 1 }\n", {}},
      {"while ok() { x = 1 }\n", {}},
  });
  auto ds = walker_findings("if True { a } else { d }\nif False { a }\nwhile True { }\nwhile go { }\n");
  ASSERT_EQ(ds.size(), 4u);
  EXPECT_EQ(ds[0].message, "Dead branch: previous condition is always True");
  EXPECT_EQ(ds[1].message, "Dead branch: condition is always False");
  EXPECT_EQ(ds[2].message, "Loop condition is always True and body has no break");
  EXPECT_EQ(ds[3].message,
            "Loop condition 'go' is never modified in the body; the loop cannot terminate normally");
  EXPECT_EQ(ds[3].severity, Severity::Info);
}

TEST(SemanticRules, CoalescedSubscripts) {
  expect_places({
      {"d['k'] ?? 0\n", {"W304@1:1"}},
      {"d[k] ?? 0\n", {}},
      {"d[0] ?? 0\n", {}},
      {"x ?? d['k']\n", {}},
      {"d['a'] ?? e['b'] ?? 0\n", {"W304@1:1", "W304@1:11"}},
  });
  const auto ds = walker_findings("y = d['k'] ?? 0\n");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "'\?\?' only coalesces None: ['k'] still raises KeyError when the key is missing");
  EXPECT_EQ(ds[0].suggestion, "use .get('k') ?? default");
}

TEST(SemanticRules, ImpureBroadcasts) {
  const std::string broadcast = "r = xs.[print(x)]\nq = xs.[xs.[input(y)]]\n";
  EXPECT_EQ(walker_places(broadcast), Places{});
  const char* parallel[] = {"pragma(\"nd_mode\", \"thread\")\n", "pragma('nd_mode', 'process')\n",
                            "pragma(\"nd_mode\", Mode.thread)\n"};
  for (const char* pragma : parallel) {
    EXPECT_EQ(walker_places(broadcast + pragma), (Places{"W401@1:9", "W401@2:13"})) << pragma;
  }
  EXPECT_EQ(walker_places(broadcast + "pragma(\"nd_mode\", \"sequential\")\n"), Places{});
  const auto ds = walker_findings(broadcast + parallel[0]);
  EXPECT_EQ(ds[0].message, "Side effect in broadcast: 'print' is impure; it runs per element in unspecified order");
}

// Only "_" or a bare name without a guard catches everything: "n if n > 1" can fail, and a tuple
// pattern of names does not count either.
TEST(SemanticRules, MatchWithoutCatchAll) {
  expect_places({
      {"match v { 1 => { a } }\n", {"I103@1:1"}},
      {"match v { 1 => { a } _ => { } }\n", {}},
      {"match v { 1 => { a } n => { n } }\n", {}},
      {"match v { n if n > 1 => { n } }\n", {"I103@1:1"}},
      {"match v { (a, b) => { a } }\n", {"I103@1:1"}},
  });
  const auto ds = walker_findings("match v { 1 => { a } }\n");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "Match has no wildcard branch; exhaustiveness depends on runtime values");
  EXPECT_EQ(ds[0].suggestion, "_ => { ... }");
}

// A call is in tail position as the last expression of the body, of an if branch there, or of a
// return; a comment after it changes nothing. A call inside a nested lambda is not charged to the
// outer function, an attribute target such as o.f is not checked, and fib with its two calls gives
// no finding.
TEST(FunctionRules, TailRecursion) {
  expect_places({
      {"fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\n", {"I100@1:44"}},
      {"fact = (n, acc) => { if n <= 1 { acc } else { fact(n - 1, acc * n) } }\n", {}},
      {"f = (n) => {\n  g(n)\n  return f(n - 1)\n}\n", {}},
      {"fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n", {}},
      {"f = (x) => { g(f(x)) }\n", {"I100@1:16"}},
      {"f = (x) => {\n  f(x)\n  1\n}\n", {"I100@2:3"}},
      {"f = (x) => {\n  f(x)  # the tail\n}\n", {}},
      {"f = (x) => { g = () => { 1 + f(x) }\n  g }\n", {}},
      {"o.f = (x) => { 1 + f(x) }\n", {}},
      {"f = g\n", {}},
  });
  const auto ds = walker_findings("fact = (n) => { n * fact(n - 1) }\n");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "Recursive call to 'fact' is not in tail position - consider restructuring for TCO");
  EXPECT_EQ(ds[0].severity, Severity::Hint);
  EXPECT_FALSE(ds[0].suggestion);
}

// `depth` if expressions nested in each other around `core`.
std::string nested_ifs(std::size_t depth, const std::string& core = "x") {
  std::string s;
  // Each "if c { " is 7 characters, so the if at depth k starts at column 7 * (k - 1) + 1: depth 6
  // at 36, depth 7 at 43.
  for (std::size_t i = 0; i < depth; ++i) s += "if c { ";
  s += core;
  for (std::size_t i = 0; i < depth; ++i) s += " }";
  return s + "\n";
}

// Every if beyond the threshold is reported, not just the first, so seven levels give two
// findings.
TEST(FunctionRules, NestingDepth) {
  auto ds = walker_findings(nested_ifs(6));
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].code, "I200");
  EXPECT_EQ(ds[0].column, 36u);  // the innermost
  EXPECT_EQ(ds[0].message, "Nesting depth 6 exceeds threshold 5");
  EXPECT_EQ(walker_places(nested_ifs(7)), (Places{"I200@1:36", "I200@1:43"}));
  EXPECT_EQ(walker_places(nested_ifs(5)), Places{});
  // A lambda starts again at 0; else branches and loops count as stated.
  EXPECT_EQ(walker_places(nested_ifs(4, "f = () => { " + nested_ifs(5) + " }")), Places{});
  // With if, while, for, try and match counted once each, "if e" at column 63 is the sixth level
  // and "if f" the seventh.
  EXPECT_EQ(walker_places("if a { } else { while b { for i in c { try { match d { _ => { if e { if f { } } } } } "
                          "except { _ => { } } } } }\n"),
            (Places{"I200@1:63", "I200@1:70"}));
  LintSettings off;
  // Zero turns the check off rather than allowing no nesting.
  off.max_nesting_depth = 0;
  EXPECT_EQ(walker_places(nested_ifs(8), off), Places{});
  LintSettings two;
  two.max_nesting_depth = 2;
  EXPECT_EQ(walker_places(nested_ifs(3), two), Places{"I200@1:15"});
}

// A lambda whose body holds `n` statements.
std::string lambda_with_statements(std::size_t n) {
  std::string s = "f = () => {\n";
  for (std::size_t i = 0; i < n; ++i) s += "  g(" + std::to_string(i) + ")\n";
  return s + "}\n";
}

// Thresholds are inclusive: 30 statements pass and 31 are reported, at the start of the lambda and
// not of the assignment.
TEST(FunctionRules, FunctionMetrics) {
  EXPECT_EQ(walker_places(lambda_with_statements(30)), Places{});
  auto ds = walker_findings(lambda_with_statements(31));
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].code, "I202");
  EXPECT_EQ(ds[0].message, "Function has 31 statements, threshold is 30");
  EXPECT_EQ(ds[0].column, 5u);

  // Complexity starts at 1 and each if adds 1, so ten of them give 11. The text stays under the
  // statement limit, which leaves I201 as the single finding.
  std::string ten_ifs = "f = (c) => {\n";
  for (int i = 0; i < 10; ++i) ten_ifs += "  if c { 1 }\n";
  ten_ifs += "}\n";
  ds = walker_findings(ten_ifs);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].code, "I201");
  EXPECT_EQ(ds[0].message, "Function cyclomatic complexity is 11, threshold is 10");

  LintSettings low;
  low.max_cyclomatic_complexity = 3;
  // With a limit of 3 a finding needs at least 4: two match arms plus an if, or three and/or
  // operators, on top of the initial 1. The "_" arm adds nothing, and the branches of g are not
  // added to f.
  expect_places({
                    {"f = (v) => { match v { 1 => { } 2 => { } _ => { } } }\n", {}},              // 1 + 2
                    {"f = (v) => { match v { 1 => { } 2 => { } _ => { } }\n if v { } }\n", {"I201@1:5"}},
                    {"f = (a) => { a and a or a and a }\n", {"I201@1:5"}},                           // 1 + 3
                    {"f = (a) => { g = () => { if a { } elif a { } elif a { } } }\n", {"I201@1:18"}},  // only g
                    {"f = (a) => { try { } except { _ => { } } [1] .[if a] a ?? 1 }\n", {}},
                },
                low);

  // A leading bare self is not counted, so six others still pass; an annotated self and a starred
  // parameter do count and make seven.
  expect_places({
      {"f = (self, a, b, c, d, e, g) => { }\n", {}},
      {"f = (a, b, c, d, e, g, h) => { }\n", {"I203@1:5"}},
      {"f = (self: S, a, b, c, d, e, g) => { }\n", {"I203@1:5"}},
      {"f = (a, b, c, d, e, g, *h) => { }\n", {"I203@1:5"}},
  });
  ds = walker_findings("f = (a, b, c, d, e, g, h) => { }\n");
  EXPECT_EQ(ds[0].message, "Function has 7 parameters, threshold is 6");

  // A method is no lambda: it is not measured.
  LintSettings one;
  // With a limit of 1 this method would be over it whether or not self counted, so the empty
  // result shows that it is skipped.
  one.max_parameters = 1;
  EXPECT_EQ(walker_places("struct S {\n  m(self, a, b) => { }\n}\n", one), Places{});
}

TEST(SemanticRules, EmptySourceAndThresholdsOff) {
  EXPECT_TRUE(walker_findings("").empty());
  LintSettings off;
  off.max_nesting_depth = off.max_cyclomatic_complexity = off.max_function_length = off.max_parameters = 0;
  EXPECT_EQ(walker_places(nested_ifs(7) + lambda_with_statements(40) + "x == True\n", off), Places{"I101@44:1"});
}

}  // namespace
}  // namespace brisel::tools
