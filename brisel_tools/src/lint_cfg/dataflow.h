// The lints over the control-flow graph of one unit:
//   W310 "'{}' may be uninitialized": a forward definite-assignment analysis;
//   W311 "unreachable code": the positions the graph builder noted;
//   W312 "dead store: '{}' is overwritten before being read": a backward
//        liveness analysis over the stores of assignment statements.
//        A for loop's target gives the variable outside back after the
//        loop, so its write ends no earlier value.
//
//   run_dataflow_lints(cfg, lines, exempt_names, diagnostics);
//
// A unit's records come out as its W310s, then its W311s, then its W312s.
// Names are interned per graph and the sets are bit sets, so a pass over a
// graph costs its blocks times its names over 64. Passes visit the blocks
// in depth-first order from the entry (reversed for the forward analysis),
// which reaches the same fixpoint as any order in a few passes, where
// index order (a join is numbered before its branches) needs one per
// statement.
//
// Both analyses are monotone over the finite names of a unit, so each
// reaches its fixpoint; the pass limits (2n + 10 and 4n + 10 for n blocks)
// only guard against a fault. Reaching one ends that analysis of that unit
// with one finding of its own code (W310 or W312) at the unit's start
// carrying "fixpoint did not converge after {} iterations ({} blocks)"
// (for liveness "liveness fixpoint ..."); the lint call still returns
// every other finding and raises nothing.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "brisel_tools/src/lint_cfg/graph.h"
#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/settings.h"
#include "brisel_tools/src/linter/source.h"

namespace brisel::tools {

void run_dataflow_lints(const LintCfg& cfg, const SourceLines& lines, const CodeSet& exempt_names,
                        Findings& diagnostics);

// The W312 records of the unit.
Findings check_dead_stores(const LintCfg& cfg, const SourceLines& lines,
                                          const CodeSet& exempt_names);

// The builtins and constants W310 never reports (built once, any thread).
const CodeSet& known_global_names();

namespace dataflow_detail {
// The analyses with their pass limits given, so a test can reach them.
void check_uninitialized(const LintCfg& cfg, const SourceLines& lines, std::size_t pass_limit,
                         Findings& out);
Findings check_dead_stores(const LintCfg& cfg, const SourceLines& lines,
                                          const CodeSet& exempt_names, std::size_t pass_limit);
}  // namespace dataflow_detail

}  // namespace brisel::tools
