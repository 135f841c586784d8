// The lint codes: each code's severity, the setting without which it is
// never produced, and what it reports. Rules take a code's severity from
// here (make_diagnostic), so the table is the one place that fixes it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "brisel_tools/src/linter/diagnostic.h"

namespace brisel::tools {

// X(code, severity, "switch", what it reports)
#define BRISEL_LINT_CODES(X)                                                                             \
  X(E100, Error, "check_syntax", "syntax error, parse failure, incompatible language version")           \
  X(E200, Error, "check_semantic and check_names", "name not defined")                                   \
  X(E300, Error, "check_semantic", "type mismatch found by the semantic analysis")                       \
  X(W100, Warning, "check_style", "line differs from the formatted text")                                \
  X(W101, Warning, "check_style", "trailing whitespace")                                                 \
  X(W102, Info, "check_style", "line count differs from the formatted text")                             \
  X(W200, Warning, "check_semantic", "variable never used")                                              \
  X(W201, Warning, "check_semantic", "parameter never used")                                             \
  X(W202, Warning, "check_semantic", "assignment of a wild import")                                      \
  X(W203, Warning, "check_semantic", "keyword used as a name")                                           \
  X(W204, Warning, "check_semantic", "shadowing of an outer variable")                                   \
  X(W300, Warning, "check_semantic", "unreachable code after return")                                    \
  X(W301, Warning, "check_semantic", "dead branch")                                                      \
  X(W302, Warning, "check_semantic", "endless loop without break")                                       \
  X(W303, Info, "check_semantic", "loop condition never modified")                                       \
  X(W304, Warning, "check_semantic", "\"??\" over a subscript")                                          \
  X(W310, Warning, "check_ir", "possibly uninitialised name")                                            \
  X(W311, Warning, "check_ir", "unreachable code")                                                       \
  X(W312, Warning, "check_ir", "dead store")                                                             \
  X(W313, Hint, "check_ir", "redundant else or elif")                                                    \
  X(W401, Warning, "check_semantic", "impure call in a broadcast")                                       \
  X(I100, Hint, "check_semantic", "recursion not in tail position")                                      \
  X(I101, Hint, "check_semantic", "comparison with a boolean literal")                                   \
  X(I102, Hint, "check_semantic", "self-assignment")                                                     \
  X(I103, Hint, "check_semantic", "match without a wildcard branch")                                     \
  X(I200, Hint, "check_semantic", "nesting too deep")                                                    \
  X(I201, Hint, "check_semantic", "cyclomatic complexity too high")                                      \
  X(I202, Hint, "check_semantic", "function too long")                                                   \
  X(I203, Hint, "check_semantic", "too many parameters")

// Rows are filled by position in diagnostic.cpp, as {#code, Severity::severity, setting, reports},
// so the field order here must match that macro. Swapping `setting` and `reports` would still
// compile, since both are string views, and would mix up the two texts. The views point at string
// literals, so a row copied out by find_lint_code stays usable for the whole run of the program.
struct LintCode {
  // Spelled by the preprocessor from the macro's first argument: X(W101, ...) gives "W101".
  // find_lint_code compares the whole text, case included, so "w101" finds no row.
  std::string_view code;
  // The list names a bare enumerator and the row macro puts Severity:: before it, so a new row
  // must use one of that enum's names. make_diagnostic copies this value into the finding.
  Severity severity;
  // Text for a reader rather than a key: E200 holds "check_semantic and check_names", which is no
  // single setting's name. The stages in driver.cpp test the fields of LintSettings, so editing
  // this text turns none of them on or off.
  std::string_view setting;
  // Describes the code in general; the message of a finding is passed to make_diagnostic
  // separately.
  std::string_view reports;
};

// A view of the one static array, in the order of BRISEL_LINT_CODES; a row added to that list
// shows up here without a further edit.
std::span<const LintCode> lint_codes();

// The row of `code`; nothing for a text that is no lint code.
std::optional<LintCode> find_lint_code(std::string_view code);

}  // namespace brisel::tools
