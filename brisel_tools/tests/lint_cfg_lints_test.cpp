// The control-flow lints (W310 to W313) over real texts: the dataflow
// analyses, the units and their captured names, the redundant-else rule.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/lint_cfg/cfg_lints.h"
#include "brisel_tools/src/lint_cfg/dataflow.h"
#include "brisel_tools/src/lint_cfg/units.h"
#include "brisel_tools/src/linter/driver.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools {
namespace {

using tools_test::ParsedTree;
using Places = std::vector<std::string>;

// "code@line:column" of run_cfg_lints, in the order it gives them.
Places cfg_places(const std::string& source) {
  ParsedTree t(source);
  const SourceLines lines = split_source_lines(t.source());
  Places out;
  for (const Diagnostic& d : run_cfg_lints(t.root(), t.source(), lines)) {
    out.push_back(d.code + "@" + std::to_string(d.line) + ":" + std::to_string(d.column));
  }
  return out;
}

struct Case {
  const char* source;
  Places expected;
};

void expect_places(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(cfg_places(c.source), c.expected) << c.source;
}

TEST(CfgLints, Uninitialized) {
  expect_places({
      {"if c { y = 1 }\nprint(y)\n", {"W310@2:7"}},
      {"if c { y = 1 } else { y = 2 }\nprint(y)\n", {}},
      // Never assigned in the unit: left to the undefined-name check.
      {"print(z)\n", {}},
      // Names of the known table, even when assigned somewhere.
      {"if c { print = 1 }\nprint(1)\nTrue\n", {}},
      // One report per name, at the first read.
      {"if c { y = 1 }\ny\ny\ny\n", {"W310@2:1"}},
      // The value is read before the assignment's write.
      {"f = () => { x = x + 1\n x }\n", {"W310@1:17"}},
      // Code only reached through a loop that may not run.
      {"for i in r { k = i }\nk\n", {"W310@2:1"}},
      {"while c { w = 1; break }\nw\n", {"W310@2:1"}},
      // An endless loop is left by its breaks only.
      {"while True {\n  x = g()\n  if x { break }\n}\nprint(x)\n", {}},
      {"while True {\n  if g() { break }\n  x = g()\n}\nprint(x)\n", {"W310@5:7"}},
      // A finally body runs after a return too, with what was assigned
      // before the try.
      {"f = (log, x) => { try { return x } finally { log.append(x) } }\n", {}},
      {"f = (x) => { try { y = 1\n return x } finally { print(y) } }\n", {"W310@2:29"}},
      {"f = (x) => { try { y = g(x) } finally { h() }\n y }\n", {}},
  });
}

TEST(CfgLints, DeadStores) {
  expect_places({
      {"x = 1\nx = 2\nprint(x)\n", {"W312@1:1"}},
      // The last store, never read again, is dead when the name is read elsewhere.
      {"x = 1\nprint(x)\nx = 2\n", {"W312@3:1"}},
      {"x = 1\nx = 2\n", {}},
      // Writes that are no assignment statements are never reported.
      {"for i in r { }\ni = 0\nprint(i)\n", {}},
      {"match v { n => { n } }\nn = 1\nn = 2\nn\n", {"W312@2:1"}},
      // A store read on one path only is live.
      {"x = 1\nif c { x = 2 }\nprint(x)\n", {}},
      {"x = 1\nwhile c { print(x); x = x + 1 }\n", {}},
      // The variable outside a for loop is given back after it.
      {"w = 1\nfor w in r { print(w) }\nprint(w)\n", {}},
      // A store the finally body or a handler reads when the try body raises.
      {"f = (c) => { r = 0\n try { r = g(c) } finally { print(r) } }\n", {}},
      {"n = 0\nwhile True {\n  try { n = n + 1\n g()\n break }\n"
       "  except { e: ValueError => { if n > 3 { raise e } } }\n}\n",
       {}},
      {"x = 1\nprint(x)\ntry { x = 2 } except { e: ValueError => { } }\n", {"W312@3:7"}},
      // Records of a unit: W310s, then W311s, then W312s.
      {"x = 1\nx = 2\nif c { y = 1 }\nprint(x, y)\n", {"W310@4:10", "W312@1:1"}},
  });
}

TEST(CfgLints, Unreachable) {
  expect_places({
      {"f = (c) => {\n  if c { return 1 } else { raise ValueError() }\n  print(c)\n}\n", {"W311@3:3"}},
      {"f = (c) => {\n  return c\n  print(c)\n}\n", {}},
  });
}

TEST(CfgLints, FunctionUnitsAndCapturedNames) {
  expect_places({
      // Read from the module: captured, assigned on entry.
      {"x = 1\nf = () => { print(x) }\n", {}},
      // Assigned plainly in the lambda: its own, read before written (and
      // that last store is never read).
      {"x = 1\nf = () => { print(x)\n x = 2 }\n", {"W310@2:19", "W312@3:2"}},
      // Only updated from its own value: still captured, and the store is
      // not a dead one either.
      {"x = 1\nf = () => { x = x + 1 }\n", {}},
      // A parameter of the enclosing lambda is captured.
      {"f = (a) => { g = () => { a = a + 1 }\n g }\n", {}},
      // Own parameters are written first and never W312.
      {"f = (a) => { a = 1\n a = 2\n a }\n", {"W312@1:14"}},
      // Names bound deep inside an enclosing scope count, a nested
      // function's do not.
      {"if c { for k in r { } }\nf = () => { print(k) }\n", {}},
      {"h = () => { m = 1 }\nf = () => { print(m)\n m = m + 1 }\n", {"W310@2:19", "W312@3:2"}},
      // A store a function reads when it runs is not dead in the code
      // around it, however deep the function.
      {"n = 0\nprint(n)\nn = 10\nshow = () => { print(n) }\n", {}},
      {"f = () => { x = 1\n print(x)\n x = 2\n g = () => { h = () => { x } } }\n", {}},
      {"f = () => { x = 1\n print(x)\n x = 2 }\ng = () => { x }\n", {"W312@3:2"}},
      // Methods are units too.
      {"struct P { x\n  get(self) => { if self { r = 1 }\n return r } }\n", {"W310@3:9"}},
  });
}

TEST(CfgLints, RedundantElse) {
  const char* kElse = "redundant else: previous branch always exits; flatten this block to the enclosing scope";
  const char* kElif = "redundant elif: previous branch always exits; this can be a top-level if";
  const struct {
    const char* source;
    Places expected;
    const char* message;
  } cases[] = {
      {"f = (c) => { if c { return 1 } else { print(c) } }\n", {"W313@1:32"}, kElse},
      {"f = (c) => { if c { return 1 } elif d { print(c) } }\n", {"W313@1:32"}, kElif},
      {"f = (c) => { if c { return 1 } elif d { return 2 } else { print(c) } }\n", {"W313@1:52"}, kElse},
      {"f = (c) => { if c { print(c) } elif d { return 2 } else { print(c) } }\n", {"W313@1:52"}, kElse},
      // One finding per chain, at the first clause after an exit.
      {"f = (c) => { if c { return 1 } elif d { c } elif e { c } }\n", {"W313@1:32"}, kElif},
      {"f = (c) => { if c { return 1 } }\n", {}, nullptr},
      {"f = (c) => { if c { return 1 } else { return 2 } }\n", {}, nullptr},
      // A trailing comment ends the block: it does not exit.
      {"f = (c) => { if c { return 1\n # done\n } else { c } }\n", {}, nullptr},
      // A nested if exits only with an else; a match only with an unguarded
      // catch-all arm.
      {"f = (c) => { if c { if d { return 1 } } else { c } }\n", {}, nullptr},
      {"f = (c) => { if c { if d { return 1 } else { return 2 } } else { c } }\n", {"W313@1:59"}, kElse},
      {"f = (c) => { if c { match d { 1 => { return 1 }\n _ => { return 2 } } } else { c } }\n", {"W313@2:24"},
       kElse},
      {"f = (c) => { if c { match d { 1 => { return 1 }\n _ if c => { return 2 } } } else { c } }\n", {}, nullptr},
      // break and continue count even outside a loop.
      {"if c { break } else { c }\n", {"W313@1:16"}, kElse},
  };
  for (const auto& c : cases) {
    ParsedTree t(c.source);
    const SourceLines lines = split_source_lines(t.source());
    Places got;
    for (const Diagnostic& d : run_cfg_lints(t.root(), t.source(), lines)) {
      if (d.code != "W313") continue;
      got.push_back(d.code + "@" + std::to_string(d.line) + ":" + std::to_string(d.column));
      EXPECT_EQ(d.message, c.message) << c.source;
      EXPECT_EQ(d.severity, Severity::Hint);
      EXPECT_EQ(d.source_line, std::string(lines[d.line - 1]));
    }
    EXPECT_EQ(got, c.expected) << c.source;
  }
}

TEST(CfgLints, LintUnitsAndScopeNames) {
  ParsedTree t(
      "struct S { m(self)\n  n(self, *rest) => { rest } }\n"
      "f = (a, b) => { g = () => { a } }\n");
  std::vector<LintUnit> units;
  collect_lint_units(t.root(), t.source(), units);
  // The bodiless method gives none; outer lambdas before inner ones.
  ASSERT_EQ(units.size(), 3u);
  auto names = [](const LintUnit& u) {
    std::vector<std::string> out;
    for (const UnitParam& p : u.params) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(units[0]), (std::vector<std::string>{"self", "rest"}));
  EXPECT_EQ(names(units[1]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(names(units[2]).empty());
  // From the unit's own function up to the root.
  EXPECT_TRUE(ts_node_eq(units[2].ancestors.back(), t.root()));
  EXPECT_STREQ(ts_node_type(units[2].ancestors.front()), "lambda_expr");

  ParsedTree scope(
      "a = b = 1\nfor (k, *rest) in r { }\ntry { } except { e: Exception => { } }\n"
      "match v { Point { px, py } => { }\n Color.red => { }\n (q, _) => { }\n Big => { } }\n"
      "with w = open(p) { }\nenum E { A }\nf = (p) => { inner = 1 }\n");
  CodeSet found;
  collect_scope_names(scope.root(), TSNode{}, scope.source(), found);
  std::vector<std::string> sorted(found.begin(), found.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Big", "a", "b", "e", "f", "k", "px", "py", "q", "red"}));
}

TEST(CfgLints, FixpointLimitEndsTheAnalysisWithOneFinding) {
  ParsedTree t("while c { y = 1 }\ny\n");
  const LintCfg cfg = build_unit_cfg(CfgBuilder(t.source()), t.root(), {});
  const SourceLines lines = split_source_lines(t.source());
  Findings out;
  dataflow_detail::check_uninitialized(cfg, lines, 1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].code, "W310");
  EXPECT_EQ(out[0].message, "fixpoint did not converge after 2 iterations (" + std::to_string(cfg.blocks.size()) +
                                " blocks)");
  const Findings dead = dataflow_detail::check_dead_stores(cfg, lines, {}, 1);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].code, "W312");
  EXPECT_EQ(dead[0].message.rfind("liveness fixpoint did not converge after 2 iterations", 0), 0u);
}

TEST(CfgLints, DriverRunsThemOnlyWithCheckIr) {
  // A suppression comment silences the codes it names on its own line.
  const std::string source = "x = 1  # noqa: W101\nx = 2\nprint(x)\ny = 1  # noqa: W312\ny = 2\ny\n";
  LintSettings settings;
  settings.check_style = false;
  auto codes = [&] {
    Places out;
    for (const Diagnostic& d : lint_source(source, settings)) {
      if (d.code[1] == '3' && d.code[2] == '1') out.push_back(d.code + "@" + std::to_string(d.line));
    }
    return out;
  };
  EXPECT_EQ(codes(), Places{});
  settings.check_ir = true;
  settings.check_semantic = false;
  EXPECT_EQ(codes(), Places{"W312@1"});
}

// A generated text of `blocks` copies of a chunk of ordinary code: module
// names, branches, loops and functions that read module names, and one
// name live from the first line to the last.
std::string generated_text(std::size_t blocks) {
  std::string out = "total = 0\n";
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::string n = std::to_string(i);
    out += "v" + n + " = " + n + "\n";
    out += "if v" + n + " > 2 {\n  w" + n + " = v" + n + " + 1\n} else {\n  w" + n + " = 0\n}\n";
    out += "for i in range(w" + n + ") {\n  if i == 3 { break }\n  v" + n + " = v" + n + " + i\n}\n";
    out += "f" + n + " = (a, b) => {\n  t = a + v" + n + "\n  if t { return b }\n  return t\n}\n";
    out += "total = total + w" + n + "\n";
  }
  return out + "print(total)\n";  // 17 lines a copy
}

double lint_seconds(const std::string& source) {
  LintSettings settings;
  settings.check_style = false;
  settings.check_semantic = false;
  settings.check_ir = true;
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    // The thread's own processor time: other processes on a loaded machine
    // stretch the wall clock, not this.
    const double start = tools_test::thread_cpu_seconds();
    const Findings found = lint_source(source, settings);
    best = std::min(best, tools_test::thread_cpu_seconds() - start);
    EXPECT_TRUE(found.empty()) << found.front().code << " at " << found.front().line;
  }
  return best;
}

TEST(CfgLints, GeneratedTextLintsInLinearTime) {
  const double small = lint_seconds(generated_text(150));   // 2,552 lines
  const double large = lint_seconds(generated_text(600));   // 10,202 lines
  // Four times the text; quadratic growth would take sixteen times as long.
  EXPECT_LT(large, small * 8) << small << " s then " << large << " s";
}

}  // namespace
}  // namespace brisel::tools
