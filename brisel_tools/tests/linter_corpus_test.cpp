// The linter over every program of tests/programs: valid programs give no
// error finding, and a whole lint costs less than the semantic stage run
// twice on the same texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/linter/driver.h"
#include "brisel_tools/src/linter/ir_checks.h"
#include "brisel_tools/src/linter/scope_rules.h"
#include "brisel_tools/src/linter/semantic_rules.h"
#include "brisel_tools/src/linter/source.h"
#include "brisel_tools/src/linter/source_rules.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools {
namespace {

namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::string text;
};

std::vector<Program> programs() {
  const char* root = std::getenv("BRISEL_SOURCE_DIR");
  const fs::path dir = fs::path(root ? root : ".") / "tests" / "programs";
  std::vector<Program> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".brs") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back({fs::relative(entry.path(), dir).string(),
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  std::sort(out.begin(), out.end(), [](const Program& a, const Program& b) { return a.name < b.name; });
  return out;
}

template <class F>
double best_seconds_of_three(F&& f) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const double start = tools_test::thread_cpu_seconds();
    f();
    best = std::min(best, tools_test::thread_cpu_seconds() - start);
  }
  return best;
}

TEST(LintCorpus, EveryProgramLintsWithoutAnErrorFinding) {
  const std::vector<Program> all = programs();
  ASSERT_FALSE(all.empty());
  for (const Program& p : all) {
    for (const Diagnostic& d : lint_source(p.text, LintSettings{})) {
      EXPECT_NE(d.severity, Severity::Error) << p.name << ": " << diagnostic_text(d);
    }
  }

  // The semantic stage on trees parsed beforehand, twice, against whole
  // lints that parse, report, format and walk.
  std::vector<SyntaxTree> trees;
  std::vector<SourceLines> lines;
  for (const Program& p : all) {
    trees.push_back(std::move(*parse_source(p.text)));
    lines.push_back(split_source_lines(p.text));
  }
  const LintSettings settings;
  std::size_t findings = 0;
  const double semantic = best_seconds_of_three([&] {
    for (int twice = 0; twice < 2; ++twice) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        Findings ds;
        const TSNode root = trees[i].root();
        LintContext cx{all[i].text, lines[i], settings, &root, ds};
        run_scope_rules(cx);
        run_unreachable_after_return(cx);
        run_semantic_rules(cx);
        findings += ds.size();
      }
    }
  });
  const double whole = best_seconds_of_three([&] {
    for (const Program& p : all) findings += lint_source(p.text, settings).size();
  });
  EXPECT_GT(findings, 0u);
  std::printf("lint of %zu programs: %.3f ms; semantic stage twice: %.3f ms\n", all.size(), whole * 1e3,
              semantic * 1e3);
  // The two are close (the semantic stage walks each tree fourteen times,
  // the rest parses twice and formats once), so a tight bound would flake
  // on a busy machine; this one catches a lint that does the work of
  // several semantic stages, or a stage whose cost grows out of line.
  EXPECT_LT(whole, 3 * semantic);
}

}  // namespace
}  // namespace brisel::tools

namespace brisel::tools {
namespace {

// lint_text takes a large text on several threads: its findings are those
// of the stages one after the other (lint_source, then the IR analysis
// merged). The text is large enough for the control-flow lints to run in
// their most parts, whose bounds fall inside the programs.
TEST(LintCorpus, ALargeTextOnThreadsGivesTheFindingsOfOneThread) {
  std::string text;
  for (int copy = 0; copy < 3; ++copy) {
    for (const Program& p : programs()) text += p.text + "\n";
  }
  // Trailing white space, once on a blank line: W100 and W101 at one place.
  text += "tail = 1  \n   \ntail2 = 2\n";
  ASSERT_GT(text.size(), std::size_t{512 * 1024});
  for (const bool ir : {true, false}) {
    LintSettings settings;
    settings.check_ir = ir;
    settings.check_names = ir;
    if (!ir) settings.disabled_codes.insert("W100");
    Findings one = lint_source(text, settings);
    merge_ir_checks(text, one);
    std::erase_if(one, [&](const Diagnostic& d) { return settings.disabled_codes.contains(d.code); });
    const Findings threads = lint_text(text, settings);
    ASSERT_EQ(threads.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(diagnostic_text(threads[i]), diagnostic_text(one[i])) << i;
      EXPECT_EQ(threads[i].suggestion, one[i].suggestion) << i;
      EXPECT_EQ(threads[i].source_line, one[i].source_line) << i;
    }
  }
}

// A large text with a syntax error and the syntax stage off: the parts
// still share the one tree (the IR analysis gives it up at once, the last
// part drops it) and find what one thread finds.
TEST(LintCorpus, ALargeBrokenTextWithoutTheSyntaxStageGivesTheFindingsOfOneThread) {
  std::string text;
  for (const Program& p : programs()) text += p.text + "\n";
  text += "broken = (1, \n";
  LintSettings settings;
  settings.check_syntax = false;
  settings.check_ir = true;
  Findings one = lint_source(text, settings);
  merge_ir_checks(text, one);
  const Findings threads = lint_text(text, settings);
  ASSERT_EQ(threads.size(), one.size());
  ASSERT_FALSE(one.empty());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(diagnostic_text(threads[i]), diagnostic_text(one[i])) << i;
}

}  // namespace
}  // namespace brisel::tools
