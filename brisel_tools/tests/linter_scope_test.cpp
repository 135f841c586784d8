// The scope walk over real texts: unused variables and parameters, names
// not defined, wild imports, keywords as names and shadowing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/linter/driver.h"
#include "brisel_tools/src/linter/scope_rules.h"

namespace brisel::tools {
namespace {

using Places = std::vector<std::string>;

// "code@line:column" of the scope findings, in order.
Places scope_places(const std::string& source, bool check_names = false) {
  LintSettings settings;
  settings.check_style = false;
  settings.check_names = check_names;
  Places out;
  for (const Diagnostic& d : lint_source(source, settings)) {
    if (d.code[1] == '2' && d.code[0] != 'I') {
      out.push_back(d.code + "@" + std::to_string(d.line) + ":" + std::to_string(d.column));
    }
  }
  return out;
}

TEST(ScopeLints, UnusedNames) {
  const struct {
    const char* source;
    Places expected;
  } cases[] = {
      {"", {}},
      {"x = 1\n", {}},  // module level is never reported
      {"f = () => {\n  y = 2\n}\n", {"W200@2:3"}},
      {"f = (self, _a, b) => { 1 }\n", {"W201@1:16"}},
      {"f = (a, *rest) => { a }\n", {"W201@1:10"}},
      // A starred loop target is a variadic parameter; in an assignment it
      // is a variable.
      {"for a, *rest in xs { a }\n", {"W201@1:9"}},
      {"f = () => {\n  a, *r = xs\n  a\n}\n", {"W200@2:7"}},
      {"match v { P{a, b} => { a } }\n", {"W200@1:16"}},
      {"match v { (_, x) => { x } }\n", {}},
      {"for i in xs { x = i }\n", {"W200@1:15"}},
      {"x = 0\nfor i in xs { x = i }\n", {}},  // rebinding a module variable
      {"try { 1 } except { e: ValueError => { 2 } }\n", {"W200@1:20"}},
      {"f = () => { with r = open(p) { 1 } }\n", {"W200@1:18"}},
      // Fields, methods and their parameters are outside the walk.
      {"struct S { a: int\n  m(self, q) => { 1 }\n}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_places(c.source), c.expected) << c.source;

  LintSettings settings;
  settings.check_style = false;
  const auto ds = lint_source("f = (a, b) => {\n  t = a\n}\n", settings);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].message, "Parameter 'b' is never used");
  EXPECT_EQ(ds[0].severity, Severity::Warning);
  EXPECT_EQ(ds[1].message, "Variable 't' is defined but never used");
  EXPECT_EQ(ds[1].source_line, "  t = a");
  EXPECT_FALSE(ds[1].suggestion);
}

TEST(ScopeLints, NamesNotDefined) {
  const struct {
    const char* source;
    Places expected;
  } cases[] = {
      {"print(len(META), True, None, ValueError)\n", {}},
      {"y = z + 1\n", {"E200@1:5"}},
      // One pass: a use before the definition is undefined, but a lambda
      // already sees the name it is assigned to.
      {"f = () => { g() }\ng = () => { 1 }\n", {"E200@1:13"}},
      {"fact = (n) => { fact(n) }\n", {}},
      // Attribute targets and method names are no uses.
      {"a.b = 1\n", {}},
      {"o = 1\ny = 2\no.m(y)\n", {}},
      {"import(\"mod\", \"a:b\", \"c\")\nprint(b, c)\n", {}},
      {"import(\"mod\", \"a\", alias=\"x\")\nprint(a)\n", {"E200@2:7"}},
      {"f = (x: T = d) => { x }\n", {"E200@1:9", "E200@1:13"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_places(c.source, true), c.expected) << c.source;
    EXPECT_EQ(scope_places(c.source, false), Places{}) << c.source;
  }
  LintSettings settings;
  settings.check_style = false;
  settings.check_names = true;
  const auto ds = lint_source("y = zed\n", settings);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "Name 'zed' is not defined");
  EXPECT_EQ(ds[0].severity, Severity::Error);
  // Without check_names the uses still count: the parameter is used.
  EXPECT_EQ(scope_places("f = (a) => { a }\n", false), Places{});
}

TEST(ScopeLints, WildImportKeywordsAndShadowing) {
  const struct {
    const char* source;
    Places expected;
  } cases[] = {
      {"m = import(\"mod\", wild=True)\n", {"W202@1:1"}},
      {"import(\"mod\", wild=True)\n", {}},
      {"m = import(\"mod\", wild=False)\n", {}},
      // At module level the keyword spelling is already defined.
      {"extends = 1\n", {"W203@1:1"}},
      {"f = (op, implements) => { op }\n", {"W203@1:6", "W203@1:10", "W201@1:10"}},
      {"for op in xs { op }\n", {"W203@1:5"}},
      {"x = 1\nf = () => {\n  x = 2\n}\n", {"W204@3:3", "W200@3:3"}},
      {"x = 1\nf = () => {\n  x = x + 1\n}\n", {}},
      {"_x = 1\nf = () => {\n  _x = 2\n}\n", {}},
      // A use inside a lambda nested in the value does not count, one in
      // the assigned lambda itself does.
      {"x = 1\nf = () => {\n  x = [() => { x }]\n  x\n}\n", {"W204@3:3"}},
      {"x = 1\nf = () => {\n  x = () => { x }\n  x\n}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_places(c.source), c.expected) << c.source;

  LintSettings settings;
  settings.check_style = false;
  auto ds = lint_source("m = import(\"mod\", wild=True)\n", settings);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "Wild import returns None; assignment is useless");
  EXPECT_EQ(ds[0].suggestion, "Use import(\"...\", wild=True) without assignment");
  ds = lint_source("x = 1\nf = () => {\n  x = 2\n  x\n}\n", settings);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "'x' shadows variable from outer scope");
  ds = lint_source("extends = 1\n", settings);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "'extends' is a language keyword, avoid using it as a name");
}

TEST(ScopeLints, KnownNames) {
  EXPECT_TRUE(is_known_name("print"));
  EXPECT_TRUE(is_known_name("ZeroDivisionError"));
  EXPECT_TRUE(is_known_name("while"));  // a keyword
  EXPECT_FALSE(is_known_name("printf"));
}

}  // namespace
}  // namespace brisel::tools
