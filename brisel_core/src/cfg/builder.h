// Lowering of structured IR into a ControlFlowGraph.
//
// The lowering is shallow: `if`, `while`, `for`, `return`, `break` and
// `continue` at the top level and in the bodies of if/while/for become
// blocks and edges; a `match` stays whole in its block (the block also
// names the match's merge block) and gets one case block per case, seen
// only by the analyses; every other statement, a nested block statement and
// a `try` included, stays whole in the block where it occurs. A loop header
// holds a copy of the whole loop statement, so the rebuild (cfg/region.h)
// can make the loop again.
//
// Blocks each construct creates, in order (ids are consecutive):
//   build_cfg  "entry", "exit"
//   if         "if_then", "if_else", "if_merge" (an elif chain becomes an
//              if nested in the else block)
//   while      "while_header", "while_body", "while_exit"
//   for        "for_header", "for_body", "for_exit"
//   match      "match_merge", then "match_case_{i}" as each case is lowered
//
// After a `return`, `break` or `continue` there is no current block, and the
// statements that follow in the same body are dropped. Lowering never fails:
// a malformed control statement loses its missing parts.
//
// The lowering keeps its own work stack, so nesting depth never becomes
// native stack depth.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

struct CfgBuilder {
  explicit CfgBuilder(std::string name) { graph.name = std::move(name); }

  ControlFlowGraph graph;
  std::optional<BlockId> current_block;  // empty: the next statement is unreachable
  std::vector<BlockId> break_targets;     // loop exits, innermost last
  std::vector<BlockId> continue_targets;  // loop headers, innermost last
};

// Lowers the statements from a fresh "entry" to "exit"; consumes the builder.
ControlFlowGraph build_cfg(CfgBuilder builder, ir::Nodes statements);
// Lowers one statement at the current block.
void lower_to_cfg(CfgBuilder& builder, ir::IR statement);
// Lowers a branch or loop body: an OpBlock statement by statement (its
// keyword arguments dropped), anything else as one statement.
void lower_body(CfgBuilder& builder, ir::IR body);
// The body of each case of a match (element 2 of a case tuple of at least
// three elements), copied.
std::vector<std::optional<ir::IR>> collect_case_bodies(std::span<const ir::IR> cases);

}  // namespace brisel::cfg
