// The scope walk: one pass over the syntax tree that follows the lexical
// scopes (module, lambda, for loop, match case, except clause) and reports
// W200 (variable never used), W201 (parameter never used), E200 (name not
// defined, only with check_names), W202 (assignment of a wild import), W203
// (keyword used as a name) and W204 (shadowing of an enclosing function's
// variable). Nothing defined at module level is ever reported unused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brisel_tools/src/linter/settings.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {

enum class DefinitionKind : std::uint8_t {
  Variable = 0,           // an assignment target, a type declaration's name
  Parameter = 1,          // a lambda parameter
  VariadicParameter = 2,  // a starred name, in parameters or a loop target
  LoopVariable = 3,       // a plain name of a for-loop target
  PatternVariable = 4,    // a name bound by a match pattern
  WithVariable = 5,       // the name of a with binding
  ExceptVariable = 6,     // the binding of an except clause
};

struct ScopeDefinition {
  std::string name;
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, in bytes
  std::size_t scope_index;
  DefinitionKind kind;
};

struct LintScope {
  std::vector<ScopeDefinition> definitions;  // in definition order
  CodeSet defined;
  CodeSet used;
  bool is_function;  // the module and lambdas; not loops, cases, except clauses
};

// The names every program knows without defining them: the language's
// keywords and the known builtins. They count as defined in the module
// scope of every walk.
bool is_known_name(std::string_view name);

// The stage: the walk from the root with a fresh module scope.
void run_scope_rules(LintContext& cx);

}  // namespace brisel::tools
