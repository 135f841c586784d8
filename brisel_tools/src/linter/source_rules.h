// The rules the lint driver runs on the text itself: E100 (the text does
// not parse), W100 and W102 (layout against the formatter's text), W101
// (trailing white space) and W300 (statements after a return).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/source.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {

// The tree of `source`, or the one E100 that ends the run: the runtime
// refuses the language, the parser gives no tree, the tree holds a syntax
// error (the finding then carries the report's text and position), or it is
// nested deeper than the rule walks may descend (too_deep_report).
std::variant<SyntaxTree, Diagnostic> check_syntax(std::string_view source, const SourceLines& lines);

// The rule walks descend the tree recursively, and a chain of operators is
// a level a term (the parser takes chains of any length); past the depth
// every compile road refuses too ("expression nested too deeply"), a tree
// is not walked. The report names the first node past that depth
// ("expression nested too deeply at line 2, column 9"); nothing for a tree
// within it.
std::optional<std::string> too_deep_report(TSNode root);

// The line and column a syntax-error report names ("... at line 3, column
// 7. hint"); 1 for a piece that does not read as a number, (1, 1) when the
// report names no position.
std::pair<std::size_t, std::size_t> syntax_error_position(std::string_view report);

// W100 for each line that differs from the formatted text, then W102 when
// the line counts differ. Nothing when `formatted` is the source itself or
// the source has no lines.
void add_layout_findings(LintContext& cx, std::string_view formatted);
// The text add_layout_findings compares the source with: the formatter's,
// with its default settings; nothing when the formatter fails.
std::optional<std::string> layout_target(const LintContext& cx);

// The style stage: the layout findings when the formatter gives a text,
// then W101 for each line with trailing white space.
void run_style_rules(LintContext& cx);
// Its two halves, for a driver that runs them apart: the formatter and the
// layout findings; W101.
void run_layout_rules(LintContext& cx);
void add_trailing_whitespace_findings(LintContext& cx);

// W300 for every statement after a return in the same block, except those
// on the return's own line.
void run_unreachable_after_return(LintContext& cx);

}  // namespace brisel::tools
