// The linter: runs the enabled rule groups over a program text and its
// syntax tree, drops the findings that suppression comments and the
// disabled codes remove, and orders the rest by position.
//
//   LintSettings settings;
//   settings.disabled_codes.insert("W101");
//   Findings found = lint_source(source, settings);
//
// No stage fails the call. In particular the dataflow analyses of the
// control-flow stage (lint_cfg/dataflow.h) have pass limits only as guards:
// reaching one ends that analysis of that unit with one finding of its
// code (W310 or W312) saying the fixpoint did not converge, and the run
// goes on.
//
// Keeps nothing between calls; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/settings.h"

namespace brisel::tools {

// Every problem of the text is a finding; there is no failure result. A
// text that does not parse (with check_syntax on) gives exactly one E100,
// which no suppression comment removes.
Findings lint_source(std::string_view source, const LintSettings& settings);

// What lint_code gives Python: lint_source, then (with check_semantic) the
// findings of the semantic analysis of the text's IR merged in, and the
// disabled codes removed once more (lint_source leaves its one E100).
Findings lint_text(std::string_view source, const LintSettings& settings);

}  // namespace brisel::tools
